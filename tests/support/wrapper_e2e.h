#pragma once
// What the end-to-end tests of a real psyche wrapper share: a newer copy of the tool announced
// where Claude Code's plugin manifest says the tool is installed, a Self whose record names this
// test process, the client calls the fake client has started, and (POSIX) the wrappers of an
// agent that run below the test's home.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/process_reaper.h"
#include "support/test_env.h"

namespace zarn::testing {

namespace fs = std::filesystem;

// Names `install` as the tool's install folder in the plugin manifest under `claude_dir`.
void announce_install(const fs::path& claude_dir, const fs::path& install);

// A copy of the built zarn that reports NEXT_VERSION in `version_dir` (created; named
// NEXT_VERSION, as a hand-over goes only to a build that answers as its folder's version),
// announced under `claude_dir`. Returns the copy.
fs::path install_newer_copy(const fs::path& claude_dir, const fs::path& version_dir);

// Self's perch `self_id`, live with session `uuid` in the folder `cwd`, ready, its record naming
// this test process (which outlives every wrapper it starts).
void plant_self(const std::string& self_id, const std::string& uuid,
                const std::optional<fs::path>& cwd = std::nullopt);

// plant_self, and the psyche's perch, ready.
void plant_live_self(const std::string& self_id, const std::string& uuid);

// The pid of the first call of `role` that the fake client recorded as started, once there is
// one within `limit`.
std::optional<std::uint32_t> started_client(
    const FakeClaude& fake, const std::string& role,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

// The built zarn run from a project folder (`<tmp>/<project_name()>`), with every process the
// test learns of ended at tear-down.
class ProjectTest : public HomeTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The project folder's name, which some outputs show.
    virtual std::string project_name() const { return "project"; }

    Ran zarn(const std::vector<std::string>& args,
             const std::optional<std::string>& input = std::nullopt);

    fs::path project_;
    std::optional<ProcessReaper> reaper_;
};

// A live agent `t` run by the built zarn from a project folder, with the fake client first on
// PATH.
class LiveAgentTest : public ProjectTest {
  protected:
    void SetUp() override;
    // A wrapper a failed test left behind goes down in order, inner listener and all, so the
    // leak check that follows speaks only of real leaks.
    void TearDown() override;

    std::optional<FakeClaude> fake_;
};

#ifndef _WIN32
// Running wrappers of `id` that belong to this test's home: other tests run agents named alike.
std::set<std::uint32_t> wrappers_of(const std::string& id, const fs::path& home);
#endif

}  // namespace zarn::testing
