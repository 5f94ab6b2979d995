#include "support/fake_claude.h"

#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn::testing {

namespace {

std::vector<std::string> nonempty_lines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

}  // namespace

// Absolute in the system's own form: under wine the build's folder has no drive letter, and a
// PATH entry without one is skipped as relative.
fs::path client_bin_dir() {
    return fs::absolute(platform::u8path(ZARN_CLIENT_BIN_DIR));
}

FakeClaude::FakeClaude(const fs::path& state_dir) : dir_(state_dir) {
    fs::create_directories(dir_);
    platform::env_set("FAKE_CLAUDE_DIR", platform::path_to_utf8(dir_));
    const char sep = platform::is_windows() ? ';' : ':';
    const std::string old = platform::env_get("PATH").value_or("");
    platform::env_set("PATH", platform::path_to_utf8(client_bin_dir()) +
                                  (old.empty() ? "" : std::string(1, sep) + old));
}

void FakeClaude::script(const nlohmann::json& entry) const {
    std::ofstream out(dir_ / "script.jsonl", std::ios::binary | std::ios::app);
    out << entry.dump() << '\n';
}

std::vector<nlohmann::json> FakeClaude::calls() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : nonempty_lines(dir_ / "calls.jsonl")) {
        out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

std::vector<std::string> FakeClaude::sessions() const {
    return nonempty_lines(dir_ / "sessions.txt");
}

}  // namespace zarn::testing
