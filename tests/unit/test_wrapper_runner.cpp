// The wrapper's run as its runner ends it: a stop or any other standard exception still ends in
// order (logged, perch stopped) with exit 1.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "common/home/zarnery.h"
#include "live/wrapper/runner.h"
#include "support/scripted_wrapper_ports.h"
#include "support/test_env.h"
#include "util/fatal.h"

namespace zarn {
namespace wrapper_runner_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class WrapperRunner : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(perch_dir("t-psyche"));
        write_file(ready_file("t-psyche"), "");
    }

    // A wrapper whose first client call (the fresh session at start) throws.
    WrapperState wrapper(std::function<void()> fault) {
        WrapperPorts p;
        testing::script_clock(p).on_now = [] { return std::chrono::steady_clock::time_point{}; };
        testing::script_processes(p).on_environment = [] { return EnvPairs{{"PATH", "/bin"}}; };
        auto& client = testing::script_client(p);
        client.on_passive_context = [](const std::string&) { return std::string(); };
        client.on_run = [fault](const ClientCall&) -> ClientRun {
            fault();
            return {};
        };
        return WrapperState::make("t", 60, 1, "t-psyche-1-00-00", std::move(p));
    }
};

TEST_F(WrapperRunner, AnyExceptionEndsInOrderWithExitOne) {
    struct Case {
        std::function<void()> fault;
        std::string logged;  // the log's last line, after its clock
        std::string err;     // standard error
    };
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("disk on fire"); },
         "stopped: zarn: internal error: disk on fire", "zarn: internal error: disk on fire\n"},
        {[] { throw std::bad_alloc(); }, "stopped: zarn: internal error: std::bad_alloc",
         "zarn: internal error: std::bad_alloc\n"},
        {[] { zarn::stop("home unusable"); }, "stopped: home unusable", ""},
    };
    for (const auto& c : cases) {
        write_file(ready_file("t-psyche"), "");
        fs::remove(perch_dir("t-psyche") / "wrapper.log");
        auto state = wrapper(c.fault);
        ::testing::internal::CaptureStderr();
        const int code = run_wrapper_to_end(state);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1) << c.logged;
        EXPECT_EQ(err, c.err);
        const std::string log = read_file(perch_dir("t-psyche") / "wrapper.log");
        ASSERT_GE(log.size(), c.logged.size() + 1) << log;
        EXPECT_EQ(log.substr(log.size() - c.logged.size() - 1), c.logged + "\n") << log;
        // The clean-up ran: the perch is stopped, so nothing takes the wrapper for alive.
        EXPECT_FALSE(fs::exists(ready_file("t-psyche"))) << c.logged;
    }
}

}  // namespace wrapper_runner_test
}  // namespace zarn
