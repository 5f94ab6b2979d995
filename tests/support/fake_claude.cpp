/*
 * Sets up and reads back the fake client's files. FakeClaude points the client at a state folder
 * through FAKE_CLAUDE_DIR and puts client_bin_dir() first on PATH; script() appends JSON lines
 * there, and calls() and sessions() parse the files found there. run_fake_host runs the fake
 * claude to its end; given `before`, it first pauses the host through a pid file and a go file so
 * a fixture can act on its pid.
 */
#include "support/fake_claude.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn::testing {

namespace {

std::vector<std::string> nonempty_lines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        // Lines are split on '\n'; a '\r' left by a Windows line end is dropped and blank lines
        // are skipped. A missing file gives an empty list.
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
    // Both variables change for the whole test process and are never restored, so every child
    // started later inherits them.
    platform::env_set("FAKE_CLAUDE_DIR", platform::path_to_utf8(dir_));
    const char sep = platform::is_windows() ? ';' : ':';
    const std::string old = platform::env_get("PATH").value_or("");
    // With PATH empty or unset, the client folder stands alone and no separator is added.
    platform::env_set("PATH", platform::path_to_utf8(client_bin_dir()) +
                                  (old.empty() ? "" : std::string(1, sep) + old));
}

void FakeClaude::script(const nlohmann::json& entry) const {
    // Append mode keeps entries in the order they were scripted, one compact JSON document per
    // line.
    std::ofstream out(dir_ / "script.jsonl", std::ios::binary | std::ios::app);
    out << entry.dump() << '\n';
}

std::vector<nlohmann::json> FakeClaude::calls() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : nonempty_lines(dir_ / "calls.jsonl")) {
        // A line that is not valid JSON makes parse throw.
        out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

std::vector<std::string> FakeClaude::sessions() const {
    return nonempty_lines(dir_ / "sessions.txt");
}

fs::path make_plugin_root(const fs::path& scratch) {
    const fs::path root = scratch / "plugin" / "1.10.10";
    fs::create_directories(root);
    // copy_file throws when the copy already exists, so each scratch folder takes one plugin root.
    fs::copy_file(zarn_exe(), root / zarn_exe().filename());
    return root;
}

std::optional<std::uint32_t> host_pid(const fs::path& pid_file) {
    std::string text;
    eventually(
        [&] {
            std::error_code missing;
            // The file is read only once it exists, and any nonempty content ends the wait.
            if (fs::exists(pid_file, missing)) text = read_file(pid_file);
            return !text.empty();
        },
        std::chrono::seconds(60));
    if (text.empty()) return std::nullopt;
    // stoul throws when the content does not start with a number.
    return static_cast<std::uint32_t>(std::stoul(text));
}

Ran run_fake_host(const fs::path& scratch, const std::vector<std::string>& args,
                  const std::optional<std::string>& input,
                  const std::function<void(std::uint32_t host)>& before) {
    const fs::path pid_file = scratch / "host.pid";
    const fs::path go = scratch / "host.go";
    std::error_code ec;
    // Old pid and go files are removed first, so the wait cannot end early on files left by an
    // earlier run.
    fs::remove(pid_file, ec);
    fs::remove(go, ec);
    platform::SpawnSpec spec;
    spec.exe = fake_exe("claude");
    if (before) {
        spec.args = {"--pid-file", platform::path_to_utf8(pid_file), "--wait-for",
                     platform::path_to_utf8(go)};
    }
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    std::thread fixture;
    if (before) {
        // The thread captures by reference; the join below keeps pid_file, go and before alive
        // until it ends. The go file is written even when no pid appeared, so the host is not left
        // waiting.
        fixture = std::thread([&] {
            if (const auto pid = host_pid(pid_file)) before(*pid);
            write_file(go, "");
        });
    }
    auto r = run_child(spec, input);
    if (fixture.joinable()) fixture.join();
    EXPECT_TRUE(r.ok());
    // A failed spawn is recorded, and a default Ran is returned: code -1 with empty outputs.
    if (!r) return {};
    return {r->exit_code, r->out, r->err};
}

}  // namespace zarn::testing
