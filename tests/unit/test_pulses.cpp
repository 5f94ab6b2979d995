/*
 * Tests timed pulses: per-owner JSON lists of epoch/message alarms kept in a file beside a lock
 * file. Pure tests pin the exact output format and the tolerant parser. The HomeTest-based tests
 * cover load and write-back round trips and choosing the next future epoch. They also cover firing
 * due alarms into a spool through a Recorder writer, and draining that re-reads the file under a
 * lock it never waits for. Adds are checked too: they wait up to a timeout for the lock and lose
 * nothing under concurrency.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/home/zarnery.h"
#include "common/messaging/pulses.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/lock.h"
#include "support/test_env.h"

namespace zarn {
namespace pulses_test {

using testing::HomeTest;
using testing::read_file;
using testing::write_file;

TEST(PulseFile, ExactBytes) {
    // An empty list is exactly "[]". A non-empty one uses two-space indentation, one object per
    // entry and no final line feed.
    EXPECT_EQ(format_pulse_file({}), "[]");
    EXPECT_EQ(format_pulse_file({{1700000000, "first"}, {1700000100, "second"}}),
              "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n"
              "  {\n    \"epoch\": 1700000100,\n    \"message\": \"second\"\n  }\n]");
    EXPECT_EQ(format_pulse_file({{-5, "q\"\\\n\t\x01\x7f caf\xC3\xA9"}}),
              "[\n  {\n    \"epoch\": -5,\n    \"message\": \"q\\\"\\\\\\n\\t\\u0001\x7f "
              "caf\xC3\xA9\"\n  }\n]");
    // Broken UTF-8 is written as U+FFFD, one for each bad sequence, rather than refused.
    EXPECT_EQ(format_pulse_file({{1,
                                  "a\xFF"
                                  "b\xE2\x82"}}),
              "[\n  {\n    \"epoch\": 1,\n    \"message\": \"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"\n  }\n]");
}

TEST(PulseFile, ReadingSkipsDamage) {
    struct Case {
        std::string text;
        std::vector<AlarmEntry> want;
    };
    // Text that is not a complete JSON array yields nothing at all, whether it is empty, an object
    // or a truncated array. Inside an array, an item is kept only if it is an object with an
    // integer epoch in int64 range and a string message. Extra keys are ignored. So only 3 of the
    // 10 items survive, and 9223372036854775808, one past INT64_MAX, is dropped.
    const std::vector<Case> cases = {
        {"", {}},
        {"{}", {}},
        {"not json", {}},
        {"[{\"epoch\": 1, \"message\": \"a\"}", {}},
        {R"([{"epoch": 1, "message": "a"}, 7, {"epoch": 2}, {"message": "m"},
             {"epoch": 1.5, "message": "frac"}, {"epoch": "3", "message": "s"},
             {"epoch": 4, "message": 4}, {"epoch": 9223372036854775808, "message": "big"},
             {"epoch": 9223372036854775807, "message": "max", "extra": true},
             {"epoch": -9223372036854775808, "message": "min"}])",
         {{1, "a"}, {INT64_MAX, "max"}, {INT64_MIN, "min"}}},
        {"[]", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pulse_entries(c.text), c.want) << c.text;
}

class Pulses : public HomeTest {};

TEST_F(Pulses, RoundTripAndMissingFile) {
    const auto path = pulse_file("alpha");
    // Before anything is written, loading gives no entries and no modification time.
    auto none = load_with_mtime(path);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_FALSE(none.mtime.has_value());

    const std::vector<AlarmEntry> two = {{1700000000, "first"}, {1700000100, "second"}};
    ASSERT_TRUE(write_back(path, two).ok());
    auto back = load_with_mtime(path);
    EXPECT_EQ(back.entries, two);
    EXPECT_TRUE(back.mtime.has_value());

    ASSERT_TRUE(write_back(path, {}).ok());
    EXPECT_EQ(read_file(path), "[]");
    // No temporary file is left beside it.
    int files = 0;
    // After the two writes, the parent folder must hold exactly one entry.
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);

    // Unreadable content loads as no entries, yet the modification time is still reported because
    // the file exists.
    write_file(path, "garbage");
    auto damaged = load_with_mtime(path);
    EXPECT_TRUE(damaged.entries.empty());
    EXPECT_TRUE(damaged.mtime.has_value());
}

TEST_F(Pulses, NextEpochIsTheSmallestFutureOne) {
    const std::int64_t now = now_unix();
    // Past entries are skipped and the vector's order does not matter, so now+100 is the answer.
    // All-past and empty lists give nullopt.
    EXPECT_EQ(next_pulse_epoch({{now + 500, "b"}, {now - 10, "due"}, {now + 100, "a"}}), now + 100);
    EXPECT_EQ(next_pulse_epoch({{now - 1, "x"}, {now - 1000, "y"}}), std::nullopt);
    EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
}

// The writer lambda captures this. stop is checked first and throws, fail returns a Database
// error, and otherwise the (target, from, body) row is stored and success is returned.
struct Recorder {
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    bool fail = false;
    bool stop = false;
    SpoolWriter writer() {
        return [this](std::string_view t, std::string_view f, std::string_view b) -> Status {
            if (stop) throw std::runtime_error("boom");
            if (fail) return make_error(ErrorKind::Database, "disk I/O error");
            rows.emplace_back(t, f, b);
            return {};
        };
    }
};

TEST_F(Pulses, FiringSpoolsFromTheOwnerToItself) {
    const std::int64_t now = now_unix();
    Recorder rec;
    auto r =
        fire_expired_inline({{now - 60, "due one"}, {now + 3600, "later"}}, "alpha", rec.writer());
    // Only the entry 60 seconds in the past fires, and the future one is returned as remaining.
    EXPECT_EQ(r.fired, 1u);
    EXPECT_EQ(r.remaining, (std::vector<AlarmEntry>{{now + 3600, "later"}}));
    ASSERT_EQ(rec.rows.size(), 1u);
    const auto& [target, from, body] = rec.rows[0];
    EXPECT_EQ(target, "alpha");
    EXPECT_EQ(from, "alpha");
    // The body must begin with the "TIMED PULSE (target=" prefix and carry the message after "):
    // ".
    EXPECT_EQ(body.rfind("TIMED PULSE (target=", 0), 0u);
    EXPECT_NE(body.find("): due one"), std::string::npos);
}

TEST_F(Pulses, FailedSpoolWriteKeepsTheAlarm) {
    const std::int64_t now = now_unix();
    // One pass returns an error and the other throws. Both must keep the alarm in remaining with
    // nothing fired, each logging its own stderr line.
    for (bool throws : {false, true}) {
        Recorder rec;
        rec.fail = !throws;
        rec.stop = throws;
        ::testing::internal::CaptureStderr();
        auto r = fire_expired_inline({{now - 5, "keep me"}}, "alpha", rec.writer());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.fired, 0u);
        EXPECT_EQ(r.remaining, (std::vector<AlarmEntry>{{now - 5, "keep me"}}));
        EXPECT_NE(err.find(throws ? "[FIRE-PANIC] alpha: "
                                  : "[FIRE-ERROR] spool write failed for alpha: disk I/O error"),
                  std::string::npos)
            << err;
    }
}

TEST_F(Pulses, DrainRewritesOnlyWhenSomethingFired) {
    const auto path = pulse_file("alpha");
    const std::int64_t now = now_unix();

    std::vector<AlarmEntry> empty;
    Recorder rec;
    // With an empty cache nothing fires, and neither the pulse file nor its lock file is created.
    drain_due_into_cache(empty, "alpha", path, rec.writer());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(pulse_lock_path(path)));

    std::vector<AlarmEntry> entries = {{now - 1, "fire-me"}, {now + 3600, "stay"}};
    ASSERT_TRUE(write_back(path, entries).ok());
    // The due entry is spooled, the cache is replaced by what remains, and the file is rewritten
    // to match it.
    drain_due_into_cache(entries, "alpha", path, rec.writer());
    EXPECT_EQ(entries, (std::vector<AlarmEntry>{{now + 3600, "stay"}}));
    EXPECT_EQ(read_file(path), format_pulse_file(entries));
    EXPECT_EQ(rec.rows.size(), 1u);

    // Nothing due: the file is not touched.
    const auto before = std::filesystem::last_write_time(path);
    drain_due_into_cache(entries, "alpha", path, rec.writer());
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    EXPECT_EQ(rec.rows.size(), 1u);
}

TEST_F(Pulses, DrainTraceLinesNameTheClockReading) {
    const auto path = pulse_file("alpha");
    // Setting this variable turns on the DRAIN-DEBUG lines checked below.
    platform::env_set("MIVO_TRACE", "1");
    const std::int64_t before = now_unix();
    std::vector<AlarmEntry> entries = {{before + 3600, "later"}};
    Recorder rec;
    ::testing::internal::CaptureStderr();
    drain_due_into_cache(entries, "alpha", path, rec.writer());
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::int64_t after = now_unix();

    const std::string head = "[DRAIN-DEBUG] called with 1 entries\n[DRAIN-DEBUG] now_secs()=";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    const std::size_t comma = err.find(',', head.size());
    ASSERT_NE(comma, std::string::npos) << err;
    // The clock value printed between the head and the first comma must fall within the readings
    // taken around the call. With before 1000 and after 1001, either 1000 or 1001 passes.
    const std::int64_t now = std::stoll(err.substr(head.size(), comma - head.size()));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    // The rest lists the entries as (epoch, "message") pairs, then a summary with nothing fired.
    EXPECT_EQ(err.substr(comma), ", entries: [(" + std::to_string(before + 3600) +
                                     ", \"later\")]\n[DRAIN-DEBUG] fired=0, remaining=1\n");
}

TEST_F(Pulses, DrainFiresFromTheFileNotFromAStaleCopy) {
    const auto path = pulse_file("alpha");
    const std::int64_t now = now_unix();
    // The listener's copy knows one due alarm; meanwhile new-alarm added two more.
    std::vector<AlarmEntry> copy = {{now - 10, "old"}};
    ASSERT_TRUE(
        write_back(path, {{now - 10, "old"}, {now - 1, "added due"}, {now + 999, "added later"}})
            .ok());
    Recorder rec;
    // The file holds two due entries although the copy knows only one. Both are spooled, and the
    // copy becomes the file's single future entry.
    drain_due_into_cache(copy, "alpha", path, rec.writer());
    EXPECT_EQ(rec.rows.size(), 2u);
    EXPECT_EQ(copy, (std::vector<AlarmEntry>{{now + 999, "added later"}}));
    EXPECT_EQ(parse_pulse_entries(read_file(path)), copy);
}

TEST_F(Pulses, DrainNeverWaitsForTheLockAndLosesNothing) {
    const auto path = pulse_file("alpha");
    const std::int64_t now = now_unix();
    std::vector<AlarmEntry> entries = {{now - 1, "due"}};
    ASSERT_TRUE(write_back(path, entries).ok());
    Recorder rec;
    {
        // The test holds the lock itself, so the drain must give up within 500 ms without spooling
        // and leave the cache untouched.
        auto held = platform::FileLock::try_acquire(pulse_lock_path(path));
        ASSERT_TRUE(held.ok());
        const auto t0 = std::chrono::steady_clock::now();
        drain_due_into_cache(entries, "alpha", path, rec.writer());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        EXPECT_TRUE(rec.rows.empty());
        EXPECT_EQ(entries.size(), 1u);
    }
    // Once the lock is released, the same entry fires, the cache empties and the file becomes
    // "[]".
    drain_due_into_cache(entries, "alpha", path, rec.writer());
    EXPECT_EQ(rec.rows.size(), 1u);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(read_file(path), "[]");

    // A failing spool keeps the alarm in the file for the next pass.
    entries = {{now - 1, "retry"}};
    ASSERT_TRUE(write_back(path, entries).ok());
    rec.fail = true;
    ::testing::internal::CaptureStderr();
    // The captured stderr keeps the failure line out of the test output.
    drain_due_into_cache(entries, "alpha", path, rec.writer());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(parse_pulse_entries(read_file(path)), (std::vector<AlarmEntry>{{now - 1, "retry"}}));
}

TEST_F(Pulses, ConcurrentAddsLoseNothing) {
    const auto path = pulse_file("alpha");
    constexpr int THREADS = 8, EACH = 25;
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // Epochs of 1700000000 + t*1000 + i with i below 25 never collide across threads.
                // The 200 adds each wait up to 20 s for the lock, and the file must end with all
                // 200.
                const AlarmEntry e{1700000000 + t * 1000 + i,
                                   std::string("t").append(std::to_string(t))};
                if (!add_pulse_entry(path, e, std::chrono::seconds(20)).ok()) ++failures;
            }
        });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(parse_pulse_entries(read_file(path)).size(),
              static_cast<std::size_t>(THREADS * EACH));
}

TEST_F(Pulses, AddRefusesToClobberAnUnreadableFile) {
    const auto path = pulse_file("alpha");
    // A folder where the file should be cannot be read as the pulse list.
    std::filesystem::create_directories(path);
    // The add must fail rather than replace the folder, and the folder must still exist
    // afterwards.
    auto r = add_pulse_entry(path, {1, "x"}, std::chrono::milliseconds(100));
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(Pulses, AddWaitsBoundedlyForTheLock) {
    const auto path = pulse_file("alpha");
    auto held = platform::FileLock::try_acquire(pulse_lock_path(path));
    ASSERT_TRUE(held.ok());
    auto second = platform::FileLock::try_acquire(pulse_lock_path(path));
    // A second try_acquire on a held lock must be refused. The ternary maps an unexpected success
    // to Other so the check fails.
    EXPECT_EQ(second.ok() ? ErrorKind::Other : second.kind(), ErrorKind::Refused);
    // The add waits 150 ms, reports Timeout and never creates the pulse file.
    auto r = add_pulse_entry(path, {1, "x"}, std::chrono::milliseconds(150));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::Timeout);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace pulses_test
}  // namespace zarn
