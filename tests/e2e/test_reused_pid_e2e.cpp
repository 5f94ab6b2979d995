// A perch record can name a pid that another process of this tool holds by now: a listener
// ended by force leaves its record (and its registry row, naming the same pid), and the system
// hands that pid to a later process, another perch's listener among them. `stop`,
// `cleanup-session` and `live signoff` end a recorded listener only while it provably is the one
// that recorded itself: it holds the perch's registered listening socket, or it started when the
// perch's side file says.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/registry.h"
#include "common/session/recorded_start.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/socket_address.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "support/test_env.h"

namespace zarn {
namespace reused_pid_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Ran;
using testing::run_zarn;
using testing::write_file;

std::string cleaned_line(const std::string& id) {
    return "\x1b[36m\xe2\x9c\x96 CLEANED:" + id + " (session cleanup)\x1b[0m\n";
}

class ReusedPidE2E : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        reaper_ = std::make_unique<testing::ProcessReaper>(home());
    }
    void TearDown() override {
        listeners_.clear();
        EXPECT_TRUE(reaper_->end_all().empty()) << "a process of the test was left running";
    }

    // A real listener serving `id`; its pid once its record and registry row name it.
    std::uint32_t listener(const std::string& id) {
        listeners_.push_back(testing::start_listener(id, tmp() / (id + ".out")));
        const auto pid = listeners_.back()->pid();
        EXPECT_TRUE(pid.has_value());
        if (!pid) return 0;
        reaper_->track(*pid);
        return *pid;
    }

    // A perch in service whose record names `pid`, with `session` and `state`.
    void perch(const std::string& id, std::uint32_t pid, const std::string& session,
               PerchState state) {
        InfoJson info =
            InfoJson::create(id, "listen", pid, session, state, std::nullopt, std::nullopt);
        fs::create_directories(perch_dir(id));
        ASSERT_TRUE(write_info_json(info_file(id), info).ok());
        write_file(ready_file(id), "");
    }

    std::unique_ptr<testing::ProcessReaper> reaper_;
    std::vector<std::unique_ptr<testing::BackgroundZarn>> listeners_;
};

std::optional<std::uint32_t> recorded_pid(const std::string& id) {
    auto info = read_info_json(info_file(id));
    if (!info) return std::nullopt;
    return info->pid.as_numeric();
}

TEST_F(ReusedPidE2E, ARecordNamingAnotherPerchsListenerLeavesThatListenerRunning) {
    const std::uint32_t other = listener("yy");
    ASSERT_NE(other, 0u);
    const auto other_row = lookup_registration("yy", zarnery_dir());
    ASSERT_TRUE(other_row.has_value());
    const auto other_started = platform::process_start_time(other);
    ASSERT_TRUE(other_started.has_value());

    enum class Command { Stop, Cleanup, Signoff };
    struct Situation {
        const char* name;
        bool stale_row;        // a row left by a listener ended by force, naming the reused pid
        bool stale_side_file;  // the dead listener's start, recorded for the same pid
    };
    const Situation situations[] = {
        {"nothing beside the record", false, false},
        {"a stale registry row", true, false},
        {"the dead listener's start time", false, true},
        {"a stale row and the dead listener's start time", true, true},
    };
    int n = 0;
    for (const Command command : {Command::Stop, Command::Cleanup, Command::Signoff}) {
        for (const Situation& s : situations) {
            const std::string id = "xx" + std::to_string(n++);
            const std::string session = "sess-" + id;
            SCOPED_TRACE(id + ": " + s.name);
            perch(id, other, session,
                  command == Command::Signoff ? PerchState::Live : PerchState::Listener);
            if (s.stale_row) testing::add_registry_row(id, testing::refused_address(), other);
            if (s.stale_side_file) write_recorded_start(perch_dir(id), other, *other_started - 1);

            Ran r;
            switch (command) {
                case Command::Stop:
                    r = run_zarn({"stop", id});
                    EXPECT_EQ(r.out, id + ": listener process " + std::to_string(other) +
                                         " is already gone\n" + id + ": stopped\n");
                    break;
                case Command::Cleanup:
                    r = run_zarn({"cleanup-session", session});
                    EXPECT_EQ(r.err, cleaned_line(id));
                    break;
                case Command::Signoff:
                    r = run_zarn({"live", "signoff", id});
                    EXPECT_EQ(r.out, "SIGNED_OFF: " + id + "\n");
                    break;
            }
            EXPECT_EQ(r.code, 0) << r.err;
            // The perch is out of service all the same, its record kept.
            EXPECT_FALSE(fs::exists(ready_file(id)));
            EXPECT_EQ(recorded_pid(id), other);

            // The other perch's listener is untouched: the same process, its row, its record.
            ASSERT_TRUE(platform::process_alive(other));
            EXPECT_EQ(platform::process_start_time(other), other_started);
            const auto row = lookup_registration("yy", zarnery_dir());
            ASSERT_TRUE(row.has_value());
            EXPECT_EQ(row->address, other_row->address);
            EXPECT_EQ(row->pid, other);
            EXPECT_EQ(recorded_pid("yy"), other);
            EXPECT_TRUE(fs::exists(ready_file("yy")));
        }
    }
    // And it still serves its own perch.
    const Ran sent = run_zarn({"send", "yy", "tester"}, std::string("still here"));
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_TRUE(listeners_[0]
                    ->wait_for_line([](const std::string& line) {
                        return line.find(">still here</EVENT>") != std::string::npos;
                    })
                    .has_value())
        << listeners_[0]->output();
}

// Each proof on its own is enough to end a perch's own listener: the socket it holds when its
// start-time file is gone, the start-time file when its registry row is gone.
TEST_F(ReusedPidE2E, EitherProofAloneEndsThePerchsOwnListener) {
    struct Case {
        const char* id;
        bool drop_side_file;
        bool drop_row;
    };
    const Case cases[] = {{"by-socket", true, false}, {"by-start-time", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::uint32_t pid = listener(c.id);
        ASSERT_NE(pid, 0u);
        ASSERT_EQ(recorded_pid(c.id), pid);
        const auto row = lookup_registration(c.id, zarnery_dir());
        ASSERT_TRUE(row.has_value());
        const auto address = parse_socket_address(row->address);
        ASSERT_TRUE(address.has_value());
        if (c.drop_side_file &&
            platform::listening_socket_holder(*address, pid) == platform::ListenerHolder::Unknown) {
            // Wine names no owner for a listening socket: the socket cannot vouch there.
            listeners_.back()->kill();
            continue;
        }
        ASSERT_TRUE(recorded_start(perch_dir(c.id), pid).has_value());
        if (c.drop_side_file) fs::remove(recorded_start_file(perch_dir(c.id)));
        if (c.drop_row) {
            ASSERT_TRUE(unregister_agent(c.id, zarnery_dir()).ok());
        }

        const Ran r = run_zarn({"stop", c.id});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.id) + ": ended listener process " + std::to_string(pid) +
                             "\n" + c.id + ": stopped\n");
        EXPECT_TRUE(eventually([&] { return !platform::process_alive(pid); }, 10s));
        EXPECT_FALSE(lookup_registration(c.id, zarnery_dir()).has_value());
        EXPECT_FALSE(fs::exists(ready_file(c.id)));
    }
}

}  // namespace reused_pid_e2e_test
}  // namespace zarn
