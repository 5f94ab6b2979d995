#pragma once
// The psyche wrapper's whole state and its turn loop. Every effect (the inner poll, the client,
// deliveries, detached children, sleeping, the clock, the hand-over probe, leaving the process)
// goes through the interfaces `WrapperPorts` holds, so a scripted run ends in milliseconds.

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
#include "common/live/psyche_wrapper.h"
#include "live/wrapper/control_arms.h"
#include "live/wrapper/echo_cadence.h"
#include "live/wrapper/handover.h"
#include "live/wrapper/inflight.h"
#include "live/wrapper/orphan_check.h"
#include "live/wrapper/ports.h"
#include "util/result.h"

namespace zarn {

inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
inline constexpr std::chrono::seconds SESSION_REFRESH_AGE{86400};
// A resume that failed for another reason than the time limit is run once more after this.
inline constexpr std::chrono::seconds RESUME_RETRY_DELAY{5};
// How long the first tier of a pulse recovery waits before resuming again.
inline constexpr std::chrono::seconds RECOVERY_DELAY{30};

struct WrapperPorts {
    std::shared_ptr<WrapperClient> client;
    std::shared_ptr<WrapperProcesses> processes;
    std::shared_ptr<WrapperClock> clock;
    std::shared_ptr<WrapperMessaging> messaging;

    // The wrapper's own features, reached as seams so a test can take each one out of a run.
    // Each is handed only what it reads and changes of the wrapper.
    // True when Self is confirmed gone.
    std::function<bool(const OrphanWatch&)> check_orphan;
    // The echo cadence: may start an echo commune and set the one-shot override.
    std::function<void(const CadenceTurn&)> fire_echo_commune_if_due;
    // Hands over to `target`; returns only when the successor could not be started.
    std::function<void(const WrapperHandoff&, const WrapperExe& target)> perform_wrapper_handoff;
    // How the hand-over sees a wrapper of the agent running (its successor showing).
    ProcessPort wrappers = system_process_port();
    // The next inner poll's interval from the one-shot override and the configured period;
    // consumes the override.
    std::function<std::uint64_t(std::optional<std::uint64_t>& next_pulse_override,
                                std::uint64_t period)>
        select_pulse_period;
};

// The real processes, files and clock; the seams as they stand today.
WrapperPorts production_wrapper_ports();

class WrapperState {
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

    // Who the wrapper serves and the arguments it was started with, then what its turns change.
    // The constructor fills the first ones in this order, and psyche_id is made from self_id, so
    // self_id stays first.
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
    // Set when this turn looked for a newer version; the turn's inner poll is told so.
    bool looked_for_handoff = false;
    // What the echo cadence carries from turn to turn.
    EchoCadenceMemory echo_cadence;

  private:
    enum class Turn { Next, Leave };
    Turn turn(std::uint32_t& consecutive_empty);
    Turn after_blank_output(std::uint32_t& consecutive_empty);
    void deferred_handoff();
    // One message taken from the perch (by this turn's poll, or left by an earlier turn or
    // wrapper with `tries` offers begun): acted on by the control arm that takes it, or offered
    // to Psyche and kept until answered.
    Turn handle_message(const std::string& message, std::uint32_t tries);
    Turn act_on_control(const ControlVerdict& verdict, const std::string& message);
    // A control message is not kept: its record goes before the arm acts, so that no later
    // wrapper acts on it a second time.
    void let_go_of_record();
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
    // What each feature seam is handed, borrowed from this state for one call.
    OrphanWatch orphan_watch();
    CadenceTurn cadence_turn();
    WrapperHandoff handoff_view();
    WrapperLog log_sink() const;
    // One client call; a call that could not start (no client found, a refused batch-script
    // start) says why in the log, since its answer alone is just "no response".
    ClientRun call_client(const ClientCall& call);
    ClientCall session_call(const std::string& program, std::vector<std::string> args,
                            const std::string& text) const;
    ClientAnswer resume_once(const std::string& program, const std::string& text);
    ClientAnswer resume_with_retry(const std::string& text);
    bool ensure_session();

    WrapperPorts ports_;
    // The message whose record could not be written again before its last offer, with the
    // offers begun: the record on file still counts fewer.
    std::optional<InflightMessage> offered_past_record_;
};

// The inner poll's arguments: "--" keeps an id that begins with '-' a positional.
std::vector<std::string> inner_poll_args(const std::string& psyche_id, std::uint64_t interval);

}  // namespace zarn
