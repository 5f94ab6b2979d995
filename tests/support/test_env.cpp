#include "support/test_env.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/home/zarnery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/leftovers.h"

namespace zarn::testing {

void clean_environment() {
    // The folders the environment pointed to before are checked again where it points next.
    forget_checked_folders();
    static const char* fixed[] = {
        "MIVO_HOME",     "LOCALAPPDATA",      "USERPROFILE",     "HOME",
        "XDG_DATA_HOME", "CLAUDE_CONFIG_DIR", "CLAUDE_ENV_FILE", "CLAUDE_CODE_TEAM_NAME"};
    for (const char* name : fixed) platform::env_unset(name);
    for (const auto& [name, value] : platform::env_all()) {
        // The stage's own log of wine's restarts is no setting of the tool: a start made again
        // by a test, or by a stand-in the tool starts, must still reach it.
        if (name == "ZARN_WINE_RUN_LOG") continue;
        if (name.rfind("ZARN_", 0) == 0 || name.rfind("MIVO_", 0) == 0) platform::env_unset(name);
    }
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    const fs::path base = fs::temp_directory_path();
    for (;;) {
        fs::path p = base / ("zarn-test-" + std::to_string(platform::current_pid()) + "-" +
                             std::to_string(counter.fetch_add(1)));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = fs::canonical(p);
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

HomeTest::KeptProcessState::KeptProcessState()
    : cwd(fs::current_path()), env(platform::env_all()) {}

HomeTest::KeptProcessState::~KeptProcessState() {
    std::error_code ec;
    fs::current_path(cwd, ec);
    // Windows keeps each drive's working folder as a variable named "=X:": the folder above.
    const auto drive_entry = [](const std::string& name) { return name.starts_with('='); };
    for (const auto& [name, value] : platform::env_all()) {
        if (!drive_entry(name)) platform::env_unset(name);
    }
    for (const auto& [name, value] : env) {
        if (!drive_entry(name)) platform::env_set(name, value);
    }
}

HomeTest::~HomeTest() {
    // The grace is paid only when something still runs; wine ends a process more slowly, and a
    // sanitized program runs its leak check on the way out.
    for (const auto& p : end_leftovers(tmp(), slack(std::chrono::seconds(2)))) {
        if (is_console_host(p)) {
            std::printf("note: wine's console host %u (%s) was left alone; it was ended\n", p.pid,
                        p.command_line.c_str());
            continue;
        }
        ADD_FAILURE() << "process " << p.pid << " (" << p.command_line
                      << ") was still running at the end of the test; it was ended";
    }
}

void HomeTest::SetUp() {
    clean_environment();
    platform::env_set("MIVO_HOME", platform::path_to_utf8(home()));
    const fs::path user = tmp() / "user";
    fs::create_directories(user);
    platform::env_set("HOME", platform::path_to_utf8(user));
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // One read of the whole size: the tests read whole builds (tens of MB under the sanitizers),
    // and a stream copy in small pieces made that the slowest part of several tests.
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    std::string text(ec ? 0 : static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in) {  // grown since its size was read: take the rest too
        std::ostringstream rest;
        rest << in.rdbuf();
        text += rest.str();
    }
    return text;
}

void write_file(const fs::path& p, const std::string& contents) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << contents;
}

fs::path zarn_exe() {
    return platform::u8path(ZARN_EXE_PATH);
}

fs::path fake_exe(const std::string& name) {
    return platform::u8path(std::string(ZARN_FAKES_DIR) + "/" + name +
                            (platform::is_windows() ? ".exe" : ""));
}

fs::path next_build_exe() {
    return platform::u8path(ZARN_NEXT_EXE_PATH);
}

void make_stand_in_build(const fs::path& exe, const std::string& version) {
    fs::copy_file(fake_exe("version_teller"), exe, fs::copy_options::overwrite_existing);
    {
        std::ofstream out(exe, std::ios::binary | std::ios::app);
        out << "\n@version=" << version << "\n";
    }
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace zarn::testing
