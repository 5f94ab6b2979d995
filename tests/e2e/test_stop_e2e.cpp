// Ending a listener in order, and what `ring` leaves behind: `stop` asks the listener to end so
// that it unregisters, keeps a queued frame and marks its record itself; a stop signal ends a
// long wait at once; a ring perch goes when nothing waits there and is explained when something
// does.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "util/net_address.h"
#include "zarn/ring.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>
#endif

namespace zarn {
namespace stop_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HomeTest;
using testing::read_file;
using testing::zarn_exe;

using testing::eventually;
using testing::Ran;
using testing::run_zarn;
using testing::run_zarn_async;

std::optional<Registration> registration(const std::string& id) {
    return lookup_registration(id, zarnery_dir());
}

std::vector<SpooledMessage> waiting(const std::string& id) {
    auto rows = peek_all(id, zarnery_dir());
    return rows ? *rows : std::vector<SpooledMessage>{};
}

class StopE2E : public HomeTest {};

#ifndef _WIN32
// Signals go straight to our own children here; Windows has no such requests to send.

// The record's pid as written: the number, or the text marker ("BUSY").
std::string recorded_pid(const std::string& id) {
    auto info = read_info_json(info_file(id));
    if (!info) return "(unreadable)";
    if (auto n = info->pid.as_numeric()) return std::to_string(*n);
    return *info->pid.as_text();
}

// One field of /proc/<pid>/status as a number, read as hexadecimal (the signal masks).
std::optional<unsigned long long> status_mask(pid_t pid, const std::string& field) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = text.find("\n" + field + ":");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(text.substr(at + field.size() + 2), nullptr, 16);
}

char process_state(pid_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST_F(StopE2E, StopLetsTheListenerEndInOrderAndKeepAQueuedFrame) {
    auto listener = run_zarn_async({"poll", "alpha", "listen", "--timeout", "20000"});
    ASSERT_TRUE(eventually([] { return registration("alpha").has_value(); }, 10s));
    const auto row = *registration("alpha");
    const auto pid = static_cast<pid_t>(row.pid);
    ASSERT_TRUE(eventually([&] { return recorded_pid("alpha") == std::to_string(row.pid); }, 10s));

    // Held still, the listener cannot take the frame: it waits in the socket's queue, so only
    // the listener's orderly end can keep it.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'T'; }, 10s));
    auto address = parse_socket_address(row.address);
    ASSERT_TRUE(address.has_value()) << row.address;
    auto conn = platform::connect_to(*address, 5s);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    // The sender's whole side, waiting for the listener's offer as long as the test may take.
    auto sent = std::async(std::launch::async, [conn = std::move(*conn)]() mutable {
        return hand_frame_over(std::move(conn), "bob", "queued hello", Clock::now() + 60s);
    });

    auto stop = run_zarn_async({"stop", "alpha"});
    // The polite request is pending on the held listener; only then may it go on.
    const unsigned long long term = 1ull << (SIGTERM - 1);
    ASSERT_TRUE(
        eventually([&] { return (status_mask(pid, "ShdPnd").value_or(0) & term) != 0; }, 10s));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);

    const Ran stopped = stop.get();
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_EQ(stopped.out,
              "alpha: ended listener process " + std::to_string(row.pid) + "\nalpha: stopped\n");
    const Ran ended = listener.get();
    // Exit 0 is the listener's own end; a process killed by force reports -1.
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_EQ(ended.out.find("queued hello"), std::string::npos) << ended.out;

    // The frame went to the spool, and the sender was told it was taken.
    EXPECT_TRUE(sent.get());
    const auto rows = waiting("alpha");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "bob");
    EXPECT_EQ(rows[0].body, "queued hello");

    EXPECT_FALSE(registration("alpha").has_value());
    EXPECT_EQ(recorded_pid("alpha"), "BUSY");
    EXPECT_FALSE(fs::exists(ready_file("alpha")));
}

TEST_F(StopE2E, EachStopSignalEndsALongWaitAtOnceAndInOrder) {
    struct Case {
        const char* id;
        int sig;
    };
    const Case cases[] = {{"by-term", SIGTERM}, {"by-int", SIGINT}, {"by-hup", SIGHUP}};
    for (const auto& c : cases) {
        auto listener = run_zarn_async({"poll", c.id, "listen", "--timeout", "20000"});
        ASSERT_TRUE(eventually([&] { return registration(c.id).has_value(); }, 10s)) << c.id;
        const auto pid = registration(c.id)->pid;
        ASSERT_TRUE(eventually([&] { return recorded_pid(c.id) == std::to_string(pid); }, 10s));
        // Inside the 20 s wait: the listener catches the signal and sleeps.
        const unsigned long long caught = 1ull << (c.sig - 1);
        ASSERT_TRUE(eventually(
            [&] {
                const auto p = static_cast<pid_t>(pid);
                return (status_mask(p, "SigCgt").value_or(0) & caught) != 0 &&
                       process_state(p) == 'S';
            },
            10s))
            << c.id;

        const auto sent = Clock::now();
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), c.sig), 0) << c.id;
        // The wait itself ends within half a second; the rest is room for a slow machine. A wait
        // that resumes after the signal would take the whole 20 s.
        ASSERT_EQ(listener.wait_for(5s), std::future_status::ready) << c.id;
        const auto took = Clock::now() - sent;
        const Ran ended = listener.get();
        EXPECT_LT(took, 5s) << c.id;
        EXPECT_EQ(ended.code, 0) << c.id << ": " << ended.err;
        EXPECT_FALSE(registration(c.id).has_value()) << c.id;
        EXPECT_EQ(recorded_pid(c.id), "BUSY") << c.id;
    }
}
#endif

std::vector<std::string> ring_folders() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(zarnery_dir())) {
        const std::string name = platform::path_to_utf8(e.path().filename());
        if (name.rfind("ring-", 0) == 0) names.push_back(name);
    }
    return names;
}

TEST_F(StopE2E, AnsweredRingLeavesNoFolder) {
    auto ring = run_zarn_async({"ring", "bob"}, "are you there?\n");
    // bob has no listener: the question waits in its spool, naming the ring perch to answer.
    ASSERT_TRUE(eventually([] { return waiting("bob").size() == 1; }, 30s));
    const std::string me = waiting("bob")[0].from_id;
    ASSERT_EQ(me.rfind("ring-", 0), 0u) << me;
    ASSERT_TRUE(eventually([&] { return registration(me).has_value(); }, 30s));

    const Ran answer = run_zarn({"send", me, "bob"}, "yes\n");
    EXPECT_EQ(answer.code, 0) << answer.err;
    const Ran asked = ring.get();
    EXPECT_EQ(asked.code, 0) << asked.err;
    EXPECT_NE(asked.out.find(">yes</EVENT>"), std::string::npos) << asked.out;

    EXPECT_FALSE(fs::exists(perch_dir(me)));
    EXPECT_TRUE(ring_folders().empty());
    const Ran doctor = run_zarn({"doctor"});
    EXPECT_EQ(doctor.out.find("ring-"), std::string::npos) << doctor.out;
}

TEST_F(StopE2E, RingPerchLeftWithWaitingMailIsAWorkingPerchAndOnlyANote) {
    ::testing::internal::CaptureStderr();
    const int code =
        ring_main("bob", std::nullopt, MessageInput{false, "anyone?\n", std::nullopt}, 1500ms);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1) << err;
    const auto asked = waiting("bob");
    ASSERT_EQ(asked.size(), 1u);
    const std::string me = asked[0].from_id;

    // The answer comes after ring gave up, and waits in the perch's spool.
    const Ran late = run_zarn({"send", me, "bob"}, "sorry, late\n");
    EXPECT_EQ(late.code, 0) << late.err;
    ASSERT_EQ(waiting(me).size(), 1u);

    auto info = read_info_json(info_file(me));
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info->state, PerchState::Working);
    EXPECT_EQ(info->zarn_id, me);
    EXPECT_EQ(info->pid.as_text(), std::optional<std::string>("BUSY"));  // nobody listens there
    EXPECT_FALSE(fs::exists(ready_file(me)));

    const Ran listed = run_zarn({"list", "--all"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find(me + "  working  offline"), std::string::npos) << listed.out;

    const Ran doctor = run_zarn({"doctor"});
    EXPECT_NE(doctor.out.find("note: perch " + me + " (working)"), std::string::npos) << doctor.out;
    for (std::size_t at = doctor.out.find("PROBLEM:"); at != std::string::npos;
         at = doctor.out.find("PROBLEM:", at + 1)) {
        const std::string line = doctor.out.substr(at, doctor.out.find('\n', at) - at);
        EXPECT_EQ(line.find(me), std::string::npos) << line;
    }
}

}  // namespace stop_e2e_test
}  // namespace zarn
