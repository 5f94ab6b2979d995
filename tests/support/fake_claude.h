#pragma once
// Drives the fake `claude`/`lumo` client from a test: puts its folder first on PATH, points it
// at a fresh state folder, scripts its answers and reads back the calls it recorded.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace zarn::testing {

namespace fs = std::filesystem;

// The folder holding the client copies `claude` and `lumo` (never the fakes folder, whose fake
// `git` would shadow the real one).
fs::path client_bin_dir();

// The pid a host started with `--pid-file` wrote there, once it is there (a bounded wait).
std::optional<std::uint32_t> host_pid(const fs::path& pid_file);

// The plugin's folder as the host knows it, `<scratch>/plugin/1.10.10` with a copy of the
// executable under test beside where its hooks file would be; its path.
fs::path make_plugin_root(const fs::path& scratch);

// Runs the fake client as the host of hooks to its end: `args` are its options and steps,
// `input` its standard input. With `before`, the host first writes its pid to a file in
// `scratch` and waits: `before` runs with that pid (for fixtures that name the host as a
// session's Claude Code process), then the host goes on.
Ran run_fake_host(const fs::path& scratch, const std::vector<std::string>& args,
                  const std::optional<std::string>& input,
                  const std::function<void(std::uint32_t host)>& before = nullptr);

class FakeClaude {
  public:
    // Sets FAKE_CLAUDE_DIR to `state_dir` (created) and puts client_bin_dir() first on PATH.
    explicit FakeClaude(const fs::path& state_dir);

    const fs::path& dir() const { return dir_; }
    // Appends one answer to script.jsonl (members as claude_client.h lists them).
    void script(const nlohmann::json& entry) const;
    // Every finished call, oldest first.
    std::vector<nlohmann::json> calls() const;
    // The session ids the fake created.
    std::vector<std::string> sessions() const;

  private:
    fs::path dir_;
};

}  // namespace zarn::testing
