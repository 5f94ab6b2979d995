#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home/refused_builds.h"
#include "common/home/zarnery.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "util/result.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zarn {
namespace refused_builds_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::chrono::seconds MINUTE{60};
const std::string SILENT = "did not answer --version in time";

Status refusal(const std::string& why) {
    return make_error(ErrorKind::Refused, why);
}

BuildLook look_at(const std::string& path, const std::string& version = "999.0.0",
                  std::uint64_t size = 100, std::int64_t seconds = 1700000000,
                  std::uint32_t nanos = 5) {
    return BuildLook{platform::u8path(path), version, platform::FileStamp{size, {seconds, nanos}}};
}

class RefusedBuilds : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(home());
    }
    fs::path memory() const { return home() / std::string(REFUSED_BUILDS_FILE); }
};

// A refusal holds for that very file only: any other path, version, size or change time is a
// file nobody has judged yet.
TEST_F(RefusedBuilds, ARefusalHoldsForThatFileAlone) {
    remember_build_verdict(look_at("/p/999.0.0/zarn"), refusal("exited 3"));
    EXPECT_EQ(remembered_refusal(look_at("/p/999.0.0/zarn")), "exited 3");
    EXPECT_EQ(refused_builds_path(), memory());

    struct Case {
        std::string name;
        BuildLook look;
    };
    const std::vector<Case> others = {
        {"another path", look_at("/p/999.0.0/zarn2")},
        {"another version", look_at("/p/999.0.0/zarn", "999.0.1")},
        {"another size", look_at("/p/999.0.0/zarn", "999.0.0", 101)},
        {"another second", look_at("/p/999.0.0/zarn", "999.0.0", 100, 1700000001)},
        {"another nanosecond", look_at("/p/999.0.0/zarn", "999.0.0", 100, 1700000000, 6)},
    };
    for (const auto& c : others) EXPECT_EQ(remembered_refusal(c.look), std::nullopt) << c.name;

    // A later verdict on a changed file replaces what was known about the path.
    const auto changed = look_at("/p/999.0.0/zarn", "999.0.0", 200);
    remember_build_verdict(changed, refusal("does not report itself as this version"));
    EXPECT_EQ(remembered_refusal(changed), "does not report itself as this version");
    EXPECT_EQ(remembered_refusal(look_at("/p/999.0.0/zarn")), std::nullopt);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(memory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// An acceptance wins in either order: a run that went wrong elsewhere must not shut out a build
// that answered.
TEST_F(RefusedBuilds, AnAcceptedBuildIsNeverRememberedAsRefused) {
    const auto look = look_at("/p/999.0.0/zarn");
    const auto t0 = std::chrono::system_clock::now();
    remember_build_verdict(look, Status{});
    remember_build_verdict(look, refusal("does not report itself as this version"));
    EXPECT_EQ(remembered_refusal(look), std::nullopt);
    remember_build_verdict(look, refusal(SILENT), BuildRun::TimedOut, t0);
    remember_build_verdict(look, refusal(SILENT), BuildRun::TimedOut, t0 + 2 * MINUTE);
    EXPECT_EQ(remembered_refusal(look), std::nullopt);

    const auto other = look_at("/q/999.0.0/zarn");
    remember_build_verdict(other, refusal("does not report itself as this version"));
    ASSERT_TRUE(remembered_refusal(other).has_value());
    remember_build_verdict(other, Status{});
    EXPECT_EQ(remembered_refusal(other), std::nullopt);
    remember_build_verdict(other, refusal("does not report itself as this version"));
    EXPECT_EQ(remembered_refusal(other), std::nullopt);
}

// A time-out refuses for good only when a look at least a minute after the first time-out times
// out again; a verdict about the file itself holds from its first run. Each case is a sequence of
// runs of one file at times (seconds from a start), then what the memory refuses it for.
TEST_F(RefusedBuilds, OnlyATimeOutConfirmedAMinuteLaterIsRemembered) {
    enum class Ran { TimedOut, Wrong, Answered };
    struct Run {
        Ran ran;
        int at;
    };
    struct Case {
        std::string name;
        std::vector<Run> runs;
        std::optional<std::string> refused;
    };
    const std::string wrong = "does not report itself as this version";
    const std::vector<Case> cases = {
        {"one time-out", {{Ran::TimedOut, 0}}, std::nullopt},
        {"two less than a minute apart", {{Ran::TimedOut, 0}, {Ran::TimedOut, 59}}, std::nullopt},
        {"two a minute apart", {{Ran::TimedOut, 0}, {Ran::TimedOut, 60}}, SILENT},
        {"two an hour apart", {{Ran::TimedOut, 0}, {Ran::TimedOut, 3600}}, SILENT},
        {"the first moment is kept, not moved on",
         {{Ran::TimedOut, 0}, {Ran::TimedOut, 40}, {Ran::TimedOut, 80}},
         SILENT},
        {"an answer in between starts over",
         {{Ran::TimedOut, 0}, {Ran::Answered, 30}, {Ran::TimedOut, 90}, {Ran::TimedOut, 200}},
         std::nullopt},
        {"a clock set back starts the count again",
         {{Ran::TimedOut, 500}, {Ran::TimedOut, 0}, {Ran::TimedOut, 59}},
         std::nullopt},
        {"a clock set back, then a minute",
         {{Ran::TimedOut, 500}, {Ran::TimedOut, 0}, {Ran::TimedOut, 60}},
         SILENT},
        {"a wrong answer at once", {{Ran::Wrong, 0}}, wrong},
        {"a wrong answer after a time-out", {{Ran::TimedOut, 0}, {Ran::Wrong, 5}}, wrong},
        {"a refusal stays through later time-outs",
         {{Ran::Wrong, 0}, {Ran::TimedOut, 1}, {Ran::TimedOut, 100}},
         wrong},
    };
    const auto t0 = std::chrono::system_clock::now();
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove(memory(), ignored);
        const auto look = look_at("/p/999.0.0/zarn");
        for (const auto& r : c.runs) {
            const auto at = t0 + std::chrono::seconds(r.at);
            if (r.ran == Ran::TimedOut) {
                remember_build_verdict(look, refusal(SILENT), BuildRun::TimedOut, at);
            } else {
                remember_build_verdict(look, r.ran == Ran::Wrong ? refusal(wrong) : Status{},
                                       BuildRun::Judged, at);
            }
        }
        EXPECT_EQ(remembered_refusal(look), c.refused) << c.name;
    }

    // A pending time-out is kept within the memory's bounds like any entry, and the oldest go
    // first: the first time-out of a file pushed out by newer ones is forgotten.
    fs::remove(memory());
    const auto first = look_at("/p/first");
    remember_build_verdict(first, refusal(SILENT), BuildRun::TimedOut, t0);
    for (std::size_t i = 0; i < MAX_REFUSED_BUILDS_ENTRIES; ++i) {
        remember_build_verdict(look_at("/p/" + std::to_string(i)), refusal(SILENT),
                               BuildRun::TimedOut, t0);
    }
    EXPECT_EQ(nlohmann::json::parse(read_file(memory()))["builds"].size(),
              MAX_REFUSED_BUILDS_ENTRIES);
    remember_build_verdict(first, refusal(SILENT), BuildRun::TimedOut, t0 + 2 * MINUTE);
    EXPECT_EQ(remembered_refusal(first), std::nullopt);
    const auto newest = look_at("/p/" + std::to_string(MAX_REFUSED_BUILDS_ENTRIES - 1));
    remember_build_verdict(newest, refusal(SILENT), BuildRun::TimedOut, t0 + MINUTE);
    EXPECT_EQ(remembered_refusal(newest), SILENT);
}

// Whatever lies in the memory's place, a look finds nothing there and does not stop; the next
// verdict then writes a good memory over it.
TEST_F(RefusedBuilds, AnUnreadableMemoryIsNothingRemembered) {
    const auto look = look_at("/p/999.0.0/zarn");
    remember_build_verdict(look, refusal("no"));
    const std::string good = read_file(memory());
    ASSERT_EQ(remembered_refusal(look), "no");

    nlohmann::json padded = nlohmann::json::parse(good);
    padded["pad"] = std::string(MAX_REFUSED_BUILDS_BYTES, ' ');
    nlohmann::json wrong_types = nlohmann::json::parse(good);
    wrong_types["builds"][0]["size"] = "100";
    nlohmann::json bad_nanos = nlohmann::json::parse(good);
    bad_nanos["builds"][0]["changed"][1] = 1000000000u;
    nlohmann::json bad_verdict = nlohmann::json::parse(good);
    bad_verdict["builds"][0]["verdict"] = "maybe";
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"torn in half", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"not JSON", "{broken"},
        {"a list", "[]"},
        {"builds not a list", R"({"builds":5})"},
        {"nested deeply", std::string(50000, '[') + std::string(50000, ']')},
        {"past the size cap", padded.dump()},
        {"size as text", wrong_types.dump()},
        {"nanoseconds past a second", bad_nanos.dump()},
        {"unknown verdict", bad_verdict.dump()},
        {"bytes that are not UTF-8", std::string("{\"builds\":[\"\xff\xfe\"]}")},
    };
    for (const auto& c : cases) {
        write_file(memory(), c.text);
        EXPECT_EQ(remembered_refusal(look), std::nullopt) << c.name;
        remember_build_verdict(look, refusal("again"));
        EXPECT_EQ(remembered_refusal(look), "again") << c.name;
        EXPECT_LE(fs::file_size(memory()), MAX_REFUSED_BUILDS_BYTES) << c.name;
    }

    fs::remove(memory());
    fs::create_directories(memory());
    EXPECT_EQ(remembered_refusal(look), std::nullopt) << "a folder in its place";
    remember_build_verdict(look, refusal("again"));
    EXPECT_EQ(remembered_refusal(look), std::nullopt) << "a folder in its place";
#ifndef _WIN32
    fs::remove(memory());
    ASSERT_EQ(::mkfifo(memory().c_str(), 0600), 0);
    EXPECT_EQ(remembered_refusal(look), std::nullopt) << "a FIFO in its place, never waited on";
#endif
}

// Many builds seen over time keep the memory small: the newest are kept, a path too long to keep
// is not remembered, and a writer killed half-way leaves nothing that lasts.
TEST_F(RefusedBuilds, TheMemoryStaysSmall) {
    const std::string long_dir = "/p/" + std::string(200, 'd') + "/";
    const int count = static_cast<int>(MAX_REFUSED_BUILDS_ENTRIES) + 10;
    for (int i = 0; i < count; ++i) {
        remember_build_verdict(look_at(long_dir + std::to_string(i)), refusal("no"));
    }
    EXPECT_EQ(remembered_refusal(look_at(long_dir + std::to_string(count - 1))), "no");
    EXPECT_EQ(remembered_refusal(look_at(long_dir + "0")), std::nullopt);
    const auto doc = nlohmann::json::parse(read_file(memory()));
    EXPECT_EQ(doc["builds"].size(), MAX_REFUSED_BUILDS_ENTRIES);

    const auto huge = look_at("/p/" + std::string(MAX_REFUSED_BUILDS_BYTES, 'x'));
    remember_build_verdict(huge, refusal("no"));
    EXPECT_EQ(remembered_refusal(huge), std::nullopt);
    EXPECT_EQ(remembered_refusal(look_at(long_dir + std::to_string(count - 1))), "no");
    EXPECT_LE(fs::file_size(memory()), MAX_REFUSED_BUILDS_BYTES);

    const fs::path stale = home() / (std::string(REFUSED_BUILDS_FILE) + ".4242.0.tmp");
    write_file(stale, "{\"builds\":[");
    remember_build_verdict(look_at("/p/new"), refusal("no"));
    EXPECT_FALSE(fs::exists(stale));
}

// Writers at one moment never tear the memory nor lose one another's verdicts.
TEST_F(RefusedBuilds, WritersAtOnceKeepEveryVerdict) {
    constexpr int WRITERS = 8;
    static_assert(WRITERS <= static_cast<int>(MAX_REFUSED_BUILDS_ENTRIES));
    testing::StartGate gate(WRITERS);
    std::vector<std::thread> threads;
    for (int i = 0; i < WRITERS; ++i) {
        threads.emplace_back([&gate, i] {
            gate.arrive_and_wait();
            remember_build_verdict(look_at("/w/" + std::to_string(i)),
                                   refusal("no " + std::to_string(i)));
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < WRITERS; ++i) {
        EXPECT_EQ(remembered_refusal(look_at("/w/" + std::to_string(i))),
                  "no " + std::to_string(i));
    }
    // No writer's temporary is left behind.
    for (const auto& entry : fs::directory_iterator(home())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

}  // namespace refused_builds_test
}  // namespace zarn
