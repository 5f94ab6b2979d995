#pragma once
// A test's own start of a child, made again when wine created no process for it.
//
// Under load wine at times creates no process at all for a start: CreateProcessW fails with its
// internal error (1359) and no program ran. Every start a test or a stand-in program makes
// itself goes through `started`, which makes such a start again, at most twice, and notes each
// time in the log where the Windows stage counts wine's restarts (more than two in one stage
// fail it, so a real fault cannot hide here). The platform's start makes such a start again
// itself, at most twice, so what reaches here failed three times over. Header only, so the
// stand-in programs can use it too.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zarn::testing {

inline bool wine_made_no_process(const std::string& message) {
#ifdef _WIN32
    return message.ends_with("Windows error 1359");
#else
    (void)message;
    return false;
#endif
}

// One line for the stage's count of restarts, naming the program that was started again. The
// variable is read through the platform, which sees what a test set after the program began.
inline void note_wine_restart(const std::string& what) {
    const auto log = platform::env_get_nonempty("ZARN_WINE_RUN_LOG");
    if (!log) return;
    // The stage names the log by its path on the host; wine shows the host's root as Z:.
    const std::string path = ((*log)[0] == '/' ? "Z:" : "") + *log;
    // One write at the end of the file: programs of the stage note side by side.
    (void)platform::append_to_file(
        platform::u8path(path),
        what + ": wine created no process (Windows error 1359); started again\n",
        platform::LinkAtPath::Follow);
}

// Calls `start` (which starts a program and returns a Result) and calls it again, at most
// twice, while wine created no process; `what` names the start in the log.
template <class Start>
auto started_as(const std::string& what, Start&& start) -> decltype(start()) {
    auto r = start();
    for (int again = 0; !r && again < 2 && wine_made_no_process(r.error().message); ++again) {
        note_wine_restart(what);
        r = start();
    }
    return r;
}

template <class Start>
auto started(const std::filesystem::path& exe, Start&& start) -> decltype(start()) {
    return started_as(platform::path_to_utf8(exe), std::forward<Start>(start));
}

inline std::string start_named(const platform::SpawnSpec& spec) {
    std::string what = platform::path_to_utf8(spec.exe);
    for (const auto& a : spec.args) what += " " + a;
    return what;
}

// The platform's start_detached and run_piped, made again when wine created no process.
inline Result<std::uint32_t> start_child(const platform::SpawnSpec& spec) {
    return started_as(start_named(spec), [&] { return platform::start_detached(spec); });
}

inline Result<platform::ChildOutput> run_child(
    const platform::SpawnSpec& spec, const std::optional<std::string>& input,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
    return started_as(start_named(spec),
                      [&] { return platform::run_piped(spec, input, time_limit); });
}

}  // namespace zarn::testing
