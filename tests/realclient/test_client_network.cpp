// The real client, pointed at the model stub through its documented settings, must reach
// nothing but loopback: a test run that touched the network would depend on it and leak a key.
#include <gtest/gtest.h>

#include "connection_watch.h"
#include "platform/env.h"
#include "real_client.h"

namespace zarn::testing {
namespace client_network_test {

using nlohmann::json;

TEST_F(RealClientTest, ATurnWithAToolCallTalksOnlyToTheStub) {
    // Anything that goes through a proxy lands in a second stub, which must stay unasked.
    const std::uint16_t trap = start_stub(tmp() / "trap");
    ASSERT_NE(trap, 0);
    const std::string trap_url = "http://127.0.0.1:" + std::to_string(trap);
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"})
        platform::env_set(name, trap_url);
    platform::env_set("NO_PROXY", "127.0.0.1,localhost");

    // The tool call's answer is held, so the watch sees the connection to the stub: proof that
    // it would see one elsewhere too.
    script(json::array(
        {{{"tool", {{"name", "Bash"}, {"input", {{"command", "echo tool-ran-$((6*7))"}}}}},
          {"hold_ms", 1500}},
         {{"tool_result", true}, {"text", "all done"}}}));
    ConnectionWatch watch;
    const ClientRun run =
        run_client({"-p", "--output-format", "json", "--allowedTools", "Bash"}, "run the command");
    watch.stop();

    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(json::parse(run.out, nullptr, false).value("result", ""), "all done") << run.out;
    const auto calls = messages_requests();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().all_text().find("tool-ran-42"), std::string::npos)
        << "the Bash call did not run";

    EXPECT_TRUE(watch.loopback_ports().count(stub_port()))
        << "the watch never saw the client's connection";
    EXPECT_TRUE(watch.foreign().empty()) << "connected elsewhere: " << *watch.foreign().begin();
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(tmp() / "trap" / "requests", ec))
        << "a request went through the proxy";
}

}  // namespace client_network_test
}  // namespace zarn::testing
