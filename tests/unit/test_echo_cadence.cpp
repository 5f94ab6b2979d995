// The wrapper's echo-commune cadence: the decision over the sentinel's age, the shortened next
// wait, and one turn's acts (fire once, consume the sentinel, skip an unusable session).
#include "live/wrapper/echo_cadence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "platform/file_birth.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/shortcuts.h"
#include "support/test_env.h"

namespace zarn {
namespace echo_cadence_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = EchoFireDecision::Kind;
using Clock = std::chrono::system_clock;

// Builds an EchoDuration from whole seconds and nanoseconds, in that field order.
constexpr EchoDuration secs(std::uint64_t s, std::uint32_t ns = 0) {
    return {s, ns};
}

// The decision over the sentinel file alone, as a turn makes it before its own memory counts.
EchoFireDecision echo_fire_decision(const fs::path& sentinel, EchoDuration window) {
    // No birth time is read as no sentinel, so the default decision is returned;
    // AbsentFreshAndZeroWindow shows that default is SkipNoSentinel.
    if (!platform::file_birth_time(sentinel)) return {};
    // The age is read separately from the birth check; if the file goes in between, the age is
    // nullopt, which decide_echo_fire treats as Fire.
    return decide_echo_fire(sentinel_age(sentinel), window);
}

bool should_fire(const fs::path& sentinel, EchoDuration window) {
    return echo_fire_decision(sentinel, window).kind == Kind::Fire;
}

// Turns the platform birth time into a system_clock time_point by taking its seconds and nanos as
// an offset from the clock's epoch, so tests can set an injected now relative to the file.
Clock::time_point birth_of(const fs::path& p) {
    auto b = platform::file_birth_time(p);
    EXPECT_TRUE(b.ok());
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(b->time.seconds) + std::chrono::nanoseconds(b->time.nanos)));
}

// Fire when the age is unknown or at least the window; otherwise SkipSentinelFresh with remaining
// equal to window minus age to the nanosecond, e.g. 300.999999999 s of 900 leaves 599.000000001 s.
TEST(EchoFireDecide, AgeAgainstWindow) {
    struct Case {
        std::optional<EchoDuration> age;
        EchoDuration window;
        EchoFireDecision expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, secs(900), {Kind::Fire, {}}},  // vanished between the two reads
        {secs(0), secs(900), {Kind::SkipSentinelFresh, secs(900)}},
        {secs(899, 500000000), secs(900), {Kind::SkipSentinelFresh, secs(0, 500000000)}},
        {secs(300, 999999999), secs(900), {Kind::SkipSentinelFresh, secs(599, 1)}},
        {secs(900), secs(900), {Kind::Fire, {}}},  // equal to the window is due
        {secs(899, 999999999), secs(900), {Kind::SkipSentinelFresh, secs(0, 1)}},
        {secs(900, 1), secs(900), {Kind::Fire, {}}},
        {secs(UINT64_MAX), secs(900), {Kind::Fire, {}}},
        {secs(0), secs(0), {Kind::Fire, {}}},
    };
    for (const auto& c : cases) {
        const auto got = decide_echo_fire(c.age, c.window);
        EXPECT_EQ(got, c.expected) << (c.age ? c.age->seconds : 0) << "s";
    }
}

// pulse_override_for drops the fraction and never goes below 60: age 600.5 s leaves 299.5 s,
// giving 299; age 839.000000001 s leaves 60.999999999 s, giving 60; age 899 s leaves 1 s, raised
// to 60.
TEST(EchoFireDecide, OverrideIsWholeSecondsLeftWithAFloorOfOneMinute) {
    struct Case {
        EchoDuration age;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {secs(14 * 60), 60}, {secs(10 * 60), 300}, {secs(899), 60},
        {secs(0), 900},      {secs(839, 1), 60},   {secs(600, 500000000), 299},
    };
    for (const auto& c : cases) {
        const auto d = decide_echo_fire(c.age, ECHO_COMMUNE_WINDOW);
        ASSERT_EQ(d.kind, Kind::SkipSentinelFresh);
        EXPECT_EQ(pulse_override_for(d.remaining), c.expected) << c.age.seconds;
    }
}

// Gives each test a sentinel path in its own temp directory; write_sentinel truncates or appends
// an empty write, so a test can rewrite the file without removing it.
class EchoSentinelFile : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        sentinel_ = tmp() / ".more-done";
    }
    void write_sentinel(std::ios::openmode mode = std::ios::trunc) {
        std::ofstream(sentinel_, std::ios::binary | mode) << "";
    }
    fs::path sentinel_;
};

// An absent file gives SkipNoSentinel even for a zero window; a new file leaves a remaining time
// in (0, window] and an age under five seconds, and with a zero window it fires at once.
TEST_F(EchoSentinelFile, AbsentFreshAndZeroWindow) {
    for (auto window : {secs(900), secs(0)}) {
        EXPECT_EQ(echo_fire_decision(sentinel_, window).kind, Kind::SkipNoSentinel);
        EXPECT_FALSE(should_fire(sentinel_, window));
    }
    EXPECT_FALSE(sentinel_age(sentinel_).has_value());

    write_sentinel();
    const auto d = echo_fire_decision(sentinel_, ECHO_COMMUNE_WINDOW);
    ASSERT_EQ(d.kind, Kind::SkipSentinelFresh);
    EXPECT_GT(d.remaining, secs(0));
    EXPECT_LE(d.remaining, ECHO_COMMUNE_WINDOW);
    EXPECT_FALSE(should_fire(sentinel_, ECHO_COMMUNE_WINDOW));
    ASSERT_TRUE(sentinel_age(sentinel_).has_value());
    EXPECT_LT(*sentinel_age(sentinel_), secs(5));
    EXPECT_TRUE(should_fire(sentinel_, secs(0)));
}

// An injected now 100 s before the file's birth gives a negative age, which saturates to
// UINT64_MAX seconds, so a clock behind the file never holds back a fire.
TEST_F(EchoSentinelFile, ACreationTimeAheadOfTheClockIsTheLargestAgeAndFires) {
    write_sentinel();
    const auto reading = sentinel_reading(sentinel_, birth_of(sentinel_) - 100s);
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->age, secs(UINT64_MAX));
    EXPECT_EQ(decide_echo_fire(reading->age, ECHO_COMMUNE_WINDOW).kind, Kind::Fire);
}

TEST_F(EchoSentinelFile, OnlyRemovingAndWritingAgainMakesItFresh) {
    write_sentinel();
    const auto first = birth_of(sentinel_);
    const auto due_time = first + 900s;  // the moment the first sentinel becomes due
    // Reads the sentinel at an injected now and returns the decision against the standard window.
    auto at = [&](Clock::time_point now) {
        auto r = sentinel_reading(sentinel_, now);
        EXPECT_TRUE(r.has_value());
        return decide_echo_fire(r ? std::optional(r->age) : std::nullopt, ECHO_COMMUNE_WINDOW).kind;
    };
    ASSERT_EQ(at(due_time), Kind::Fire);
    // The file clock must move on before the sentinel is made again.
    ASSERT_TRUE(testing::eventually([&] { return Clock::now() > first + 50ms; }, 5s));

    // Wine derives a file's creation time from Linux metadata that a write changes, so the
    // Windows build can check this only on Windows itself.
    const bool keeps_creation =
        platform::file_birth_time(sentinel_)->is_creation && !platform::is_windows();
    if (keeps_creation) {
        write_sentinel(std::ios::app);
        write_sentinel(std::ios::trunc);
        EXPECT_EQ(at(due_time), Kind::Fire) << "writing again must keep the sentinel's age";
    }
    fs::remove(sentinel_);
    write_sentinel();
    EXPECT_EQ(at(due_time), Kind::SkipSentinelFresh);
    // The skip comes after the remove-and-recreate check so that part runs on every platform.
    if (!keeps_creation) GTEST_SKIP() << "no creation time that outlives a write to check here";
}

// One turn of the cadence with a recording spawner and an injected clock.
class EchoCadenceTurn : public testing::HomeTest {
  protected:
    // The sentinel lives in the psyche perch directory, while the session to fire with comes from
    // the selfa info record.
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(perch_dir("selfa"));
        fs::create_directories(perch_dir("selfa-psyche"));
        sentinel_ = perch_dir("selfa-psyche") / ".more-done";
        set_session(UUID);
    }
    // Rewrites selfa's info record with the given session_id; ASSERT inside this helper ends only
    // the helper on failure, not the test.
    void set_session(const std::string& session) {
        ASSERT_TRUE(write_info_json(info_file("selfa"),
                                    InfoJson::create("selfa", "listen", 4242, session,
                                                     PerchState::Live, std::nullopt, std::nullopt))
                        .ok());
    }
    void make_sentinel() { std::ofstream(sentinel_, std::ios::binary) << ""; }
    // memory_ and override_ carry over between turns; the log callback records every line, and the
    // spawner records the session it was given and reports start_ok_.
    void turn(Clock::time_point now) {
        fire_echo_commune_if_due(
            perch_dir("selfa-psyche"), "selfa", now, memory_, override_,
            [this](const std::string& line) { log_.push_back(line); },
            [this](const std::string& session) {
                fired_.push_back(session);
                return start_ok_;
            });
    }

    static constexpr const char* UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    fs::path sentinel_;
    EchoCadenceMemory memory_;
    std::optional<std::uint64_t> override_;
    std::vector<std::string> log_, fired_;
    bool start_ok_ = true;
};

// With no sentinel a pending override is left alone; a fresh sentinel replaces it with the whole
// seconds left, checked as 840 to 900 to allow for time spent in the test and for the floor.
TEST_F(EchoCadenceTurn, NoSentinelKeepsAPendingOverrideAndAFreshOneReplacesIt) {
    override_ = 123;
    turn(Clock::now());
    EXPECT_EQ(override_, 123u);
    make_sentinel();
    override_ = 5000;
    turn(Clock::now());
    ASSERT_TRUE(override_.has_value());
    EXPECT_GE(*override_, 840u);
    EXPECT_LE(*override_, 900u);
    EXPECT_TRUE(fired_.empty());
    EXPECT_TRUE(fs::exists(sentinel_));
}

// After a successful fire the sentinel is gone and the override cleared, so the next turn finds
// nothing to fire, and a fire that starts cleanly logs nothing.
TEST_F(EchoCadenceTurn, ADueSentinelFiresOnceAndIsConsumed) {
    make_sentinel();
    const auto now = Clock::now() + 1000s;
    turn(now);
    ASSERT_EQ(fired_, std::vector<std::string>{UUID});
    EXPECT_FALSE(fs::exists(sentinel_));
    EXPECT_FALSE(override_.has_value());
    turn(now + 1s);
    EXPECT_EQ(fired_.size(), 1u);
    EXPECT_TRUE(log_.empty());
}

// A start that reports failure leaves the sentinel in place, so the next turn tries again and
// removes it only once the start succeeds.
TEST_F(EchoCadenceTurn, AFailedStartKeepsTheSentinelForTheNextTurn) {
    make_sentinel();
    start_ok_ = false;
    turn(Clock::now() + 1000s);
    EXPECT_EQ(fired_.size(), 1u);
    EXPECT_TRUE(fs::exists(sentinel_));
    start_ok_ = true;
    turn(Clock::now() + 1001s);
    EXPECT_EQ(fired_.size(), 2u);
    EXPECT_FALSE(fs::exists(sentinel_));
}

// An empty, path-like or malformed session_id, or no info record at all, removes the sentinel
// without starting anything and logs the same single line.
TEST_F(EchoCadenceTurn, AnUnusableSessionIdSkipsAndRemovesTheSentinel) {
    for (const std::string session : {"", "../x", "not a session", "MISSING_RECORD"}) {
        if (session == "MISSING_RECORD") {
            fs::remove(info_file("selfa"));
        } else {
            set_session(session);
        }
        make_sentinel();
        log_.clear();
        turn(Clock::now() + 1000s);
        EXPECT_TRUE(fired_.empty()) << session;
        EXPECT_FALSE(fs::exists(sentinel_)) << session;
        EXPECT_EQ(
            log_,
            std::vector<std::string>{"[ECHO-FIRE] cadence: no usable Self session_id, skipped"})
            << session;
    }
}

// memory_ holds the time of the last fire, so a sentinel made again right after it waits the
// window counted from the fire: 10 s later the override is 900 minus 10, or 890, and at 900 s it
// fires again.
TEST_F(EchoCadenceTurn, ASentinelThatReadsAsDueRightAfterAFireWaitsForTheWindow) {
    make_sentinel();
    const auto fire_time = Clock::now() + 1000s;
    turn(fire_time);
    ASSERT_EQ(fired_.size(), 1u);
    // The idle hook makes it again at once; where the old creation time carries over, it reads
    // as 1000 s old ten seconds after the fire.
    make_sentinel();
    turn(fire_time + 10s);
    EXPECT_EQ(fired_.size(), 1u);
    EXPECT_TRUE(fs::exists(sentinel_));
    EXPECT_EQ(override_, 890u);
    turn(fire_time + 900s);
    EXPECT_EQ(fired_.size(), 2u);
}

}  // namespace echo_cadence_test
}  // namespace zarn
