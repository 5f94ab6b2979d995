// A registry row outlives a listener that was killed without its orderly end, and its port may be
// taken by somebody else's listener afterwards. A message for that perch must never reach that
// other listener: it goes to the perch's spool, and the stale row goes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/home/zarnery.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/process/process_lookup.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "support/wine_start.h"
#include "util/net_address.h"

namespace zarn {
namespace stale_row_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::DEAD_PID;
using testing::eventually;
using testing::Ran;

const std::vector<std::string> AS_NOBODY = {"--reuid=65534", "--regid=65534", "--clear-groups"};

class StaleRow : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        ASSERT_TRUE(open_registry(z()).ok());
    }

    void TearDown() override {
        testing::write_file(stop_file(), "");
        for (const std::uint32_t pid : idle_)
            platform::end_process_guarded(pid, platform::EndScope::Process);
        for (const std::uint32_t pid : started_) {
            if (!eventually([&] { return !is_process_alive(pid); }, 10s)) {
                platform::end_process_guarded(pid, platform::EndScope::Process);
            }
        }
    }

    fs::path z() { return zarnery_dir(); }
    fs::path stop_file() { return tmp() / "stop"; }
    fs::path printed_file(const std::string& id) {
        return (id == "stranger" ? stranger_home() : tmp()) / ("printed-" + id + ".txt");
    }
    std::string printed(const std::string& id) {
        return fs::exists(printed_file(id)) ? testing::read_file(printed_file(id)) : "";
    }

    // A stand-in program copied under this tool's own file name, so that it passes for one.
    fs::path as_tool(const std::string& fake, const std::string& folder) {
        const fs::path copy = tmp() / folder / testing::zarn_exe().filename();
        fs::create_directories(copy.parent_path());
        fs::copy_file(testing::fake_exe(fake), copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    std::uint32_t start(platform::SpawnSpec spec) {
        auto pid = testing::start_child(spec);
        EXPECT_TRUE(pid.ok()) << (pid.ok() ? "" : pid.error().message);
        if (!pid) return 0;
        started_.push_back(*pid);
        return *pid;
    }

    // A listener of perch `id` that writes what it takes to its printed file; `wrapper` runs it
    // as another user, in a home of that user's own (ours it would refuse as another user's).
    // Returns its pid once it has registered.
    std::uint32_t start_listener(const std::string& id,
                                 const std::optional<fs::path>& wrapper = std::nullopt) {
        platform::SpawnSpec spec;
        spec.args = {platform::path_to_utf8(as_tool("frame_listener", "bin-" + id)), id,
                     platform::path_to_utf8(printed_file(id)), "0",
                     platform::path_to_utf8(stop_file())};
        if (wrapper) {
            const auto env = platform::find_program("env");
            if (!env || !give_stranger_a_home()) return 0;
            spec.exe = *wrapper;
            spec.args.insert(spec.args.begin(),
                             {platform::path_to_utf8(*env),
                              "MIVO_HOME=" + platform::path_to_utf8(stranger_home())});
            spec.args.insert(spec.args.begin(), AS_NOBODY.begin(), AS_NOBODY.end());
        } else {
            spec.exe = spec.args.front();
            spec.args.erase(spec.args.begin());
        }
        const std::uint32_t pid = start(spec);
        if (wrapper) {
            // Another user's registry is never opened from here: our opening could create its
            // side files under our owner, which that user could then not open.
            EXPECT_TRUE(eventually([&] { return !address_of(id).empty(); }, 20s))
                << "listener " << id;
        } else {
            EXPECT_TRUE(eventually([&] { return lookup_pid(id, z()) == pid; }, 20s))
                << "listener " << id;
        }
        return pid;
    }

    // The address a listener registered: read from our registry, or for the other user's
    // listener from the note it wrote once registered.
    std::string address_of(const std::string& id) {
        if (id != "stranger") return lookup_address(id, z()).value_or("");
        const fs::path bound = fs::path(printed_file(id)).concat(".bound");
        return fs::exists(bound) ? testing::read_file(bound) : "";
    }

    // A process of this tool (by its file name) that listens on nothing.
    std::uint32_t start_idle_tool_process() {
        platform::SpawnSpec spec;
        spec.exe = as_tool("zarn_test_child", "bin-idle");
        spec.args = {"sleep", "60000"};
        const std::uint32_t pid = start(spec);
        idle_.push_back(pid);
        EXPECT_TRUE(eventually([&] { return platform::runs_this_tool(pid); }, 20s));
        return pid;
    }

    // The other user's listener lives in a home of its own, owned by that user; it only has to
    // pass through the test's folder to reach it, its stand-in and the stop file.
    fs::path stranger_home() { return tmp() / "stranger"; }
    bool give_stranger_a_home() {
        if (!platform::find_program("chown")) return false;
        fs::create_directories(stranger_home());
        fs::permissions(tmp(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const auto given = testing::run_system(
            "chown", {"-R", "65534:65534", platform::path_to_utf8(stranger_home())});
        return given && given->code == 0;
    }

    Ran send(const std::string& target, const std::string& body) {
        return testing::run_zarn({"send", target, "me"}, body + "\n");
    }

    std::vector<std::string> spooled(const std::string& id) {
        std::vector<std::string> bodies;
        if (!fs::exists(z() / id / "spool.db")) return bodies;
        const auto rows = peek_all(id, z()).value();
        for (const auto& row : rows) bodies.push_back(row.from_id + ": " + row.body);
        return bodies;
    }

  private:
    std::vector<std::uint32_t> started_;
    std::vector<std::uint32_t> idle_;  // ended at once; the listeners end by their stop file
};

// Whether this system's connection table names the owner of a listening socket: our own.
bool listener_owners_are_named() {
    auto listening = platform::listen_loopback();
    auto conn = platform::connect_to(platform::local_address(*listening).value(), 2000ms);
    return conn &&
           platform::far_end_holder(*conn, static_cast<std::uint32_t>(platform::current_pid())) ==
               platform::FarEnd::Held;
}

// Whose process the stale row names.
enum class RowPid { Dead, IdleToolProcess, PortHolder };
// Who holds the port the stale row names.
enum class PortHolder { OtherPerchListener, OtherUserListener };

TEST_F(StaleRow, AMessageForAStaleRowIsSpooledAndNeverPrintedByWhoeverHoldsItsPort) {
    struct Case {
        const char* name;
        PortHolder holder;
        RowPid row_pid;
    };
    const Case cases[] = {
        // The killed listener's pid is gone: the plain case after a SIGKILL.
        {"other perch, dead pid", PortHolder::OtherPerchListener, RowPid::Dead},
        {"other user, dead pid", PortHolder::OtherUserListener, RowPid::Dead},
        // The pid was reused by a process of this tool that does not hold the port.
        {"other perch, pid of an idle zarn", PortHolder::OtherPerchListener,
         RowPid::IdleToolProcess},
        {"other user, pid of an idle zarn", PortHolder::OtherUserListener, RowPid::IdleToolProcess},
        // The row names the very process on the port; for another user that is still a stranger.
        {"other user, the port holder's own pid", PortHolder::OtherUserListener,
         RowPid::PortHolder},
    };
    std::optional<fs::path> setpriv;
    std::uint32_t other_user = 0;
    std::uint32_t other_perch = start_listener("carol");
    std::uint32_t idle = start_idle_tool_process();
    if (!platform::is_windows()) {
        setpriv = platform::find_program("setpriv");
        if (setpriv) other_user = start_listener("stranger", setpriv);
    }
    const bool owners_named = listener_owners_are_named();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.row_pid == RowPid::IdleToolProcess && !owners_named) {
            // Wine's table lists every listening socket with owner 0, so a live process of this
            // tool and user cannot be told apart from the one on the port; Windows names it.
            std::printf("skipped: %s (listening sockets have no named owner here)\n", c.name);
            continue;
        }
        const bool by_other_user = c.holder == PortHolder::OtherUserListener;
        if (by_other_user && other_user == 0) {
            std::printf("skipped: %s (no second user account here)\n", c.name);
            continue;
        }
        const std::string holder_id = by_other_user ? "stranger" : "carol";
        const std::uint32_t holder_pid = by_other_user ? other_user : other_perch;
        const std::string target = std::string("t").append(std::to_string(&c - cases));
        const std::uint32_t row_pid = c.row_pid == RowPid::Dead              ? DEAD_PID
                                      : c.row_pid == RowPid::IdleToolProcess ? idle
                                                                             : holder_pid;
        const std::string holder_address = address_of(holder_id);
        ASSERT_FALSE(holder_address.empty());
        testing::add_registry_row(target, holder_address, row_pid);

        const Ran r = send(target, "for " + target + " only");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(spooled(target), std::vector<std::string>{"me: for " + target + " only"});
        EXPECT_FALSE(lookup_registration(target, z()).has_value())
            << "the stale row is still there";
        // The holder's own row is untouched, and it printed nothing at all.
        if (!by_other_user) {
            EXPECT_EQ(lookup_pid(holder_id, z()), holder_pid);
        }
        EXPECT_EQ(printed(holder_id), "");
    }

    // The same listener does take what is meant for it, by a frame, and keeps its row: the
    // refusals above were about the stale rows, not about the listener.
    const Ran r = send("carol", "for carol");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lookup_pid("carol", z()), other_perch);
    if (!platform::is_windows()) {
        EXPECT_EQ(printed("carol"), "__REPLY_TO__:me|for carol|\n");
        EXPECT_EQ(spooled("carol"), std::vector<std::string>{});
    } else {
        // Under wine the frame between two processes arrives in some runs and is spooled in
        // others (each look at wine's connection table costs tens to hundreds of milliseconds):
        // whichever way it took, it arrived once.
        const bool framed = printed("carol") == "__REPLY_TO__:me|for carol|\n";
        EXPECT_EQ(spooled("carol").size(), framed ? 0u : 1u);
    }
}

// The listener's own guard, for a sender that skips the checks above: a frame written by another
// user is reset without an offer to take it, so its sender knows to spool it.
TEST_F(StaleRow, AListenerResetsAFrameFromAnotherUser) {
    if (platform::is_windows()) GTEST_SKIP() << "needs a second user account";
    const auto setpriv = platform::find_program("setpriv");
    if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
    const std::uint32_t stranger = start_listener("stranger", setpriv);
    if (stranger == 0) GTEST_SKIP() << "cannot run a listener as another user (not root?)";
    const auto address = parse_socket_address(address_of("stranger"));
    ASSERT_TRUE(address.has_value());

    // Where the system names a connection's owner at accept, the reset can come before the
    // connection is even made, or before the frame is written; either way, no offer.
    auto conn = platform::connect_to(*address, 2000ms);
    if (!conn.ok()) {
        EXPECT_EQ(conn.error().kind, ErrorKind::Refused) << conn.error().message;
    } else {
        SocketStream stream(*conn, Clock::now() + 5s);
        char byte;
        auto written = write_framed_message(stream, "me", "not yours");
        auto n = written.ok() ? stream.read_some(&byte, 1) : Result<std::size_t>(written.error());
        ASSERT_FALSE(n.ok()) << "the listener answered a stranger's frame";
        EXPECT_EQ(n.error().kind, ErrorKind::Refused) << n.error().message;
    }
    EXPECT_EQ(printed("stranger"), "");
}

}  // namespace stale_row_e2e_test
}  // namespace zarn
