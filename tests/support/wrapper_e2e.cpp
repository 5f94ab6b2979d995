#include "support/wrapper_e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/wrapper_pid_file.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "support/test_env.h"

namespace zarn::testing {

void announce_install(const fs::path& claude_dir, const fs::path& install) {
    // The path goes through nlohmann::json so that quotes and the backslashes of Windows paths are
    // escaped. The rest is fixed text holding one plugin entry.
    write_file(claude_dir / "plugins" / "installed_plugins.json",
               R"({"plugins":{"mivo@quorl":[{"installPath":)" +
                   nlohmann::json(platform::path_to_utf8(install)).dump() + "}]}}");
}

fs::path install_newer_copy(const fs::path& claude_dir, const fs::path& version_dir) {
    fs::create_directories(version_dir);
    // The copy takes this build's file name, but its bytes come from the newer build.
    const fs::path copy = version_dir / zarn_exe().filename();
    fs::copy_file(next_build_exe(), copy);
    announce_install(claude_dir, version_dir);
    return copy;
}

void plant_self(const std::string& self_id, const std::string& uuid,
                const std::optional<fs::path>& cwd) {
    fs::create_directories(perch_dir(self_id));
    write_file(ready_file(self_id), "");
    // The running test process stands in both pid places of the record, so a check on either pid
    // finds a live process.
    const auto me = static_cast<std::uint32_t>(platform::current_pid());
    std::optional<std::string> cwd_text;
    if (cwd) cwd_text = platform::path_to_utf8(*cwd);
    EXPECT_TRUE(write_info_json(
        info_file(self_id),
        InfoJson::create(self_id, "listen", me, uuid, PerchState::Live, me, cwd_text)));
}

void plant_live_self(const std::string& self_id, const std::string& uuid) {
    plant_self(self_id, uuid);
    // A live self also needs its -psyche perch with a ready file; for example, self_id "t" plants
    // "t" and "t-psyche".
    const std::string psyche = self_id + "-psyche";
    fs::create_directories(perch_dir(psyche));
    write_file(ready_file(psyche), "");
}

std::optional<std::uint32_t> started_client(const FakeClaude& fake, const std::string& role,
                                            std::chrono::milliseconds limit) {
    std::optional<std::uint32_t> pid;
    eventually(
        [&] {
            // Each try rereads the whole file from the start. A line that is not valid JSON parses
            // to a discarded value without throwing and is passed over, as a half-written last
            // line would be.
            std::ifstream in(fake.dir() / "started.jsonl", std::ios::binary);
            for (std::string line; std::getline(in, line);) {
                const auto j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_object() && j.value("role", "") == role) {
                    // The first line naming this role wins. pid stays empty if no try finds one.
                    pid = j["pid"].get<std::uint32_t>();
                    return true;
                }
            }
            return false;
        },
        limit);
    return pid;
}

void ProjectTest::SetUp() {
    HomeTest::SetUp();
    project_ = tmp() / project_name();
    fs::create_directories(project_);
    reaper_.emplace(home());
}

void ProjectTest::TearDown() {
    reaper_.reset();
}

Ran ProjectTest::zarn(const std::vector<std::string>& args,
                      const std::optional<std::string>& input) {
    return run_zarn(args, input, project_);
}

void LiveAgentTest::SetUp() {
    ProjectTest::SetUp();
    fake_.emplace(tmp() / "fake-claude");
}

void LiveAgentTest::TearDown() {
    // Stops wrapper "t" through the tool only when its pid file holds a pid, and does so before
    // the reaper goes; the run's result is ignored.
    if (read_wrapper_pid("t").state == PidFileState::Pid) (void)zarn({"live", "stop", "t"});
    ProjectTest::TearDown();
}

#ifndef _WIN32
namespace {
// A process forked but not yet running a program of its own (the kernel marks it so) still
// shows its parent's command line: a wrapper's child on its way to the client or an inner poll
// looks like a second wrapper for that moment.
bool forked_without_exec(std::uint32_t pid) {
    const std::string stat = proc_file_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may itself hold ')' or blanks, so the fields are
    // read after the last ')'.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return false;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state, ppid, pgrp, session, tty, tpgid;
    unsigned long flags = 0;
    // After the name the fields run state, ppid, pgrp, session, tty, tpgid, then flags. A stat
    // that is empty or cut short, as happens once the process is gone, counts as not forked.
    if (!(fields >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags)) return false;
    constexpr unsigned long FORKED_NO_EXEC = 0x40;
    return (flags & FORKED_NO_EXEC) != 0;
}
}  // namespace

std::set<std::uint32_t> wrappers_of(const std::string& id, const fs::path& home) {
    std::set<std::uint32_t> found;
    const std::vector<std::string> leading{"_psyche-wrapper", "--", id};
    for (const auto& entry : processes_naming_home(home)) {
        const std::uint32_t pid = entry.first;
        if (forked_without_exec(pid)) continue;
        // Read again after that look: a child that has just run its own program is named by it.
        const std::vector<std::string> words = proc_command_line(pid);
        // A wrapper's words are its program followed by the three leading words, e.g. "zarn
        // _psyche-wrapper -- t". The size check makes sure the program word is there before the
        // match is made from the second word on.
        if (words.size() > leading.size() &&
            std::equal(leading.begin(), leading.end(), words.begin() + 1))
            found.insert(pid);
    }
    return found;
}
#endif

}  // namespace zarn::testing
