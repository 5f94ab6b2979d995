#include <cstdio>
#include <exception>
#include <string>

#include "cli/app.h"
#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/live/psyche_wrapper.h"
#include "live/wrapper/log_format.h"
#include "live/wrapper/runner.h"
#include "live/wrapper/state.h"
#include "platform/fs.h"
#include "util/fatal.h"

namespace zarn {
namespace {

// A state that has read nothing yet, for the log alone: what a wrapper that does not go on says.
WrapperState log_only(const cli::PsycheWrapper& args) {
    WrapperState note(args.self_id, args.period, args.gen, args.session_name,
                      production_wrapper_ports());
    note.log_path = perch_dir(note.psyche_id) / "wrapper.log";
    return note;
}

// One wrapper per agent: a second one would serve the same perch and run a second paid session.
// Checked before anything is read or changed (a hand-over's saved state, the log's start line).
// The exit code when this wrapper must not run, or -1 when it goes on.
int take_place(const cli::PsycheWrapper& args) {
    const auto check = take_wrapper_slot(
        args.self_id, static_cast<std::uint32_t>(platform::current_pid()), system_process_port());
    if (check.slot == WrapperSlot::Named || check.slot == WrapperSlot::Claimed) return -1;
    const WrapperState note = log_only(args);
    switch (check.slot) {
        case WrapperSlot::Taken:
            note.log(log_text("another wrapper of {} runs (pid {}): this one ends", args.self_id,
                              check.other));
            return 0;
        case WrapperSlot::LockFailed:
            note.log(log_text("not started: {}", check.detail));
            return 1;
        case WrapperSlot::ClaimFailed:
            note.log(log_text("pid file not written: {}", check.detail));
            return -1;
        default:
            return -1;
    }
}

}  // namespace

int run_psyche_wrapper(const cli::PsycheWrapper& args) {
    if (auto ok = validate_agent_id(args.self_id); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().message.c_str());
        return 1;
    }
    if (args.period == 0) {
        // Every poll would print PULSE_TRIGGER at once and Psyche would be called without pause.
        // Refused before the slot is taken: a wrapper that never runs must not leave the pid file
        // naming it, nor take up a hand-over's saved state.
        log_only(args).log("period 0 refused: the pulse period must be at least one second");
        std::fprintf(stderr, "_psyche-wrapper: the period must be at least 1 second\n");
        return 1;
    }
    if (const int code = take_place(args); code >= 0) return code;
    auto state = WrapperState::make(args.self_id, args.period, args.gen, args.session_name,
                                    production_wrapper_ports());
    return run_wrapper_to_end(state);
}

int run_wrapper_to_end(WrapperState& state) {
    try {
        state.run();
    } catch (const Fatal& stop) {
        state.log(std::string("stopped: ") + stop.what());
        state.cleanup();
        return 1;
    } catch (const std::exception& e) {
        // A fault of ours: the perch is still stopped in order, so no session waits on a
        // wrapper that is gone.
        const std::string line = cli::internal_error_text(e);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        try {
            state.log("stopped: " + line.substr(0, line.size() - 1));
            state.cleanup();
        } catch (const std::exception&) {
            // Nothing more can be done in order; the exit code still tells.
        }
        return 1;
    }
    return 0;
}

}  // namespace zarn
