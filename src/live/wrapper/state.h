#pragma once
// The psyche wrapper's whole state and its turn loop. Every effect (the inner poll, the client,
// deliveries, detached children, sleeping, the clock, the hand-over probe, leaving the process)
// goes through `WrapperPorts`, so a scripted run ends in milliseconds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/live/claude_client.h"
#include "common/process/spawn.h"
#include "live/wrapper/control_arms.h"
#include "live/wrapper/echo_cadence.h"
#include "live/wrapper/inflight.h"
#include "live/wrapper/orphan.h"
#include "util/result.h"

namespace zarn {

class WrapperState;

inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
inline constexpr std::chrono::seconds SESSION_REFRESH_AGE{86400};
// A resume that failed for another reason than the time limit is run once more after this.
inline constexpr std::chrono::seconds RESUME_RETRY_DELAY{5};
// How long the first tier of a pulse recovery waits before resuming again.
inline constexpr std::chrono::seconds RECOVERY_DELAY{30};

struct WrapperPorts {
    using Exe = std::filesystem::path;
    using Args = std::vector<std::string>;

    // The inner poll: runs a child to its end with both outputs captured.
    std::function<Result<CapturedOutput>(const Exe&, const Args&, const EnvPairs&)> capture;
    // One client call.
    std::function<ClientRun(const ClientCall&)> client;
    std::function<void(std::string_view to, std::string_view from, std::string_view body)> deliver;
    std::function<Result<std::uint32_t>(const Exe&, const Args&, const EnvPairs&)> spawn_detached;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    // The wrapper's own environment.
    std::function<EnvPairs()> environment;
    // The newer installed executable to hand over to; a candidate passed over is logged.
    std::function<std::optional<Exe>(WrapperState&)> handoff_available;
    // Ends the process at once, skipping every clean-up (a successful hand-over).
    std::function<void(int code)> exit_process;
    // Commits Psyche's memory after a fresh session.
    std::function<void(const std::string& self_id, std::uint32_t gen)> version_memory;

    // Seams for work that lands elsewhere; each does nothing of its own until then.
    // True when Self is confirmed gone.
    std::function<bool(WrapperState&)> check_orphan;
    // The echo cadence: may start an echo commune and set the one-shot override.
    std::function<void(WrapperState&)> fire_echo_commune_if_due;
    // Hands over to `target`; returns only when the successor could not be started.
    std::function<void(WrapperState&, const Exe& target)> perform_wrapper_handoff;
    // The passive-context block appended to every client input.
    std::function<std::string(const WrapperState&)> compose_passive_context;
    // The next inner poll's interval; consumes the override.
    std::function<std::uint64_t(WrapperState&)> select_pulse_period;
    // The control-message arms.
    std::function<bool(std::string_view)> is_init_signoff_envelope;
    std::function<bool(FireDispatcher&, std::string_view)> handle_fire_echo_commune_arm;
    std::function<FileDropOutcome(FileDropDispatcher&, std::string_view)> handle_file_drop_arm;
    std::function<std::string(std::string_view timestamp, std::string_view body)>
        compose_commune_payload;
    // Folds a signoff drop whose final run failed into `<id>.md`, deleting the drop file.
    std::function<void(const std::filesystem::path& base, const std::string& self_id)> fold_pending;
    // Whether a recorded process still runs (Self's Claude process or listener).
    std::function<bool(std::uint32_t pid)> process_alive;
    // The echo commune run to its end when Self is gone.
    std::function<DispatchOutcome(const Exe&, const Args&)> orphan_fire;
};

// The real processes, files and clock; the seams as they stand today.
WrapperPorts production_wrapper_ports();

class WrapperState : public FireDispatcher, public FileDropDispatcher {
public:
    // The caller has checked `self_id` with the id rule.
    WrapperState(std::string self_id, std::uint64_t period, std::uint32_t gen,
                 std::string session_name, WrapperPorts ports);
    static WrapperState make(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                             const std::string& session_name, WrapperPorts ports);

    void run();
    void log(std::string_view message) const;
    // Exit code and standard output, or nothing when the child could not be started.
    std::optional<std::pair<std::int32_t, std::string>> poll_psyche();
    void cleanup();

    // True when Self is gone and stayed gone through the grace period.
    bool check_orphan();
    // Starts `target` as this wrapper's successor and ends the process; returns only when the
    // successor could not be started.
    void perform_wrapper_handoff(const std::filesystem::path& target);

    // Psyche's session.
    void init_session();
    std::optional<std::string> resume_session_checked(const std::string& message);
    std::pair<std::string, std::int32_t> resume_session_with_exit(const std::string& envelope);
    bool final_session(const std::string& envelope);
    void handle_pulse_trigger_recovery(const std::string& message);

    // The control arms' operations.
    void fire_echo_commune_force(const std::string& prior_session, bool forward_to_self,
                                 const std::string& source);
    // True when the child started: the cadence keeps its sentinel for the next turn otherwise.
    bool fire_echo_commune_inner(const std::string& session_uuid, bool force, bool forward_to_self);
    FileDropOutcome process_file_drop(const std::string& kind, const std::string& path);
    void drain_stale_init_signoffs();

    void dispatch_force(const std::string& prior_session, bool forward_to_self,
                        const std::string& source) override;
    FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) override;
    void log_line(const std::string& message) override { log(message); }
    std::string requester_id() const override { return self_id; }

    // Fields, in the order the wrapper's description gives them.
    std::string self_id;
    std::string psyche_id;
    std::string session_uuid;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    std::uint32_t iteration = 0;
    std::filesystem::path log_path;
    std::filesystem::path exe;
    std::string cli_binary = "claude";
    std::chrono::steady_clock::time_point last_fresh_launch;
    std::optional<std::uint64_t> next_pulse_override;
    bool hydrated_from_handoff = false;
    // What the echo cadence carries from turn to turn.
    EchoCadenceMemory echo_cadence;

private:
    enum class Turn { Next, Leave };
    Turn turn(std::uint32_t& consecutive_empty);
    Turn after_blank_output(std::uint32_t& consecutive_empty);
    void deferred_handoff();
    void handle_markers(const std::string& message, const std::string& response);
    // The message kept from an earlier turn or an earlier wrapper, if one is waiting; a file that
    // cannot be read as one is logged and moved aside.
    std::optional<InflightMessage> take_kept_message();
    // Offers a message that must not be lost: kept on file while the client is asked, given up
    // with a notice to its sender and Self after MAX_INFLIGHT_TRIES turns without an answer.
    Turn offer_kept(InflightMessage kept);
    void give_up(const InflightMessage& kept);
    std::filesystem::path inflight_path() const;
    bool ready() const;
    // Takes over the predecessor's session when this process was started by a hand-over.
    void hydrate_from_handoff();
    std::filesystem::path handoff_state_path() const;
    // One client call; a call that could not start (no client found, a refused batch-script
    // start) says why in the log, since its answer alone is just "no response".
    ClientRun call_client(const ClientCall& call);
    ClientCall session_call(const std::string& program, std::vector<std::string> args,
                            const std::string& text) const;
    ClientAnswer resume_once(const std::string& program, const std::string& text);
    ClientAnswer resume_with_retry(const std::string& text);
    bool ensure_session();

    WrapperPorts ports_;
};

// True when any line of the message, trimmed, begins with "PULSE_TRIGGER".
bool is_pulse_message(std::string_view message);

// The inner poll's arguments: "--" keeps an id that begins with '-' a positional.
std::vector<std::string> inner_poll_args(const std::string& psyche_id, std::uint64_t interval);

}  // namespace zarn
