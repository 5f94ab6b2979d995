#pragma once
// What every test against the real Claude Code client shares: the pinned client the test stage
// installed into the build folder, the model stub it talks to instead of the network, a
// temporary HOME, MIVO_HOME, Claude config folder and project folder, client runs bounded in
// time, and a reaper that leaves no process behind.
//
// A build without the installed client skips every test here, with the reason the install
// stage wrote down; a skip is counted apart from passes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/process_reaper.h"
#include "support/test_env.h"

namespace zarn::testing {

// One request the stub received.
struct StubRequest {
    std::string method, path, session_id;
    nlohmann::json body;  // null unless the body was JSON
    std::string raw;

    bool is_messages() const;  // a model call (not a token count or a side request)
    std::string model() const;
    // The text of every message after the latest tool result (or of all when there is none):
    // what a hook added for this call alone, since earlier context stays in the history.
    std::string after_last_tool_result() const;
    // The text of the latest tool result, and whether the client marked it an error.
    std::string last_tool_result() const;
    bool last_tool_result_is_error() const;
    // All the text the request carries (system prompt and every message).
    std::string all_text() const;
};

struct ClientRun {
    int code = -1;  // -1 when it could not run or was ended at its time limit
    std::string out, err;
    bool timed_out = false;
};

class RealClientTest : public HomeTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The folders of this test.
    fs::path user_home() const { return tmp() / "user"; }
    fs::path config_dir() const { return user_home() / ".claude"; }
    fs::path project() const { return tmp() / "project"; }
    fs::path stub_dir() const { return tmp() / "stub"; }
    fs::path client() const { return client_; }
    std::uint16_t stub_port() const { return port_; }

    // Replaces the stub's script (a JSON array of entries, see model_stub.cpp).
    void script(const nlohmann::json& entries);
    // Every request the stub received so far, oldest first.
    std::vector<StubRequest> requests() const;
    std::vector<StubRequest> messages_requests(const std::string& session_id = "") const;

    // Writes settings.json in the config folder.
    void write_settings(const nlohmann::json& settings);

    // Runs the client with `args`, the prompt on standard input, in `cwd` (the project folder by
    // default), ended with everything it started after 60 s.
    ClientRun run_client(const std::vector<std::string>& args, const std::string& prompt,
                         const std::optional<fs::path>& cwd = std::nullopt);

    // A plugin version folder laid out by the packaging script under <tmp>/plugin; its path. The
    // folder of NEXT_VERSION gets the build that reports that version, any other this build.
    fs::path package(const std::string& version);
    // Writes settings.json in `config` holding every command of the packaged hooks file, with
    // the plugin root filled in as the host does for an installed plugin, so every client run
    // (the test's, Psyche's, the echo job's) runs the tool's hooks.
    void wire_hooks(const fs::path& config, const fs::path& root);

    // Starts another model stub keeping its files in `dir`, tracked by the reaper; its port.
    std::uint16_t start_stub(const fs::path& dir);

    ProcessReaper& reaper() { return *reaper_; }

  private:
    fs::path client_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ProcessReaper> reaper_;
};

// A fresh session id in the UUID shape the client accepts.
std::string fresh_uuid();

}  // namespace zarn::testing
