#pragma once
// Drives the fake `claude`/`lumo` client from a test: puts its folder first on PATH, points it
// at a fresh state folder, scripts its answers and reads back the calls it recorded.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace zarn::testing {

namespace fs = std::filesystem;

// The folder holding the client copies `claude` and `lumo` (never the fakes folder, whose fake
// `git` would shadow the real one).
fs::path client_bin_dir();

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
