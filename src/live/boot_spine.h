#pragma once
// The Spine: `live boot-spine` starts it, and it keeps the Touch loop running and passes each
// dead Psyche that Touch reports on to that agent's Self. It never revives anything itself: a
// revive starts a paid Claude session, which only the user or Self may ask for.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/live/psyche_wrapper.h"
#include "common/live/service_loop.h"
#include "common/messaging/deliver.h"
#include "util/result.h"

namespace zarn {

inline constexpr std::string_view PSYCHE_DEAD_MARKER = "PSYCHE_DEAD: ";
// "spine-" and "touch-" before it must leave a valid perch id.
inline constexpr std::size_t MAX_BOOT_ID = 58;

// The dead psyche's id in a message: after the first "PSYCHE_DEAD: ", up to the first '<' or line
// feed, trimmed of white space, when what is left is non-empty and only [A-Za-z0-9_-]. It is not
// held to the agent-id length: a caller checks it before it becomes a path.
std::optional<std::string> extract_psyche_dead_id(std::string_view message);

// The agent of a psyche id `<agent>-psyche` whose agent part passes the agent-id rule.
std::optional<std::string> psyche_agent(std::string_view psyche_id);

// What Self is told: "PSYCHE_DEAD: <agent>-psyche", then a line with the revive hint.
std::string psyche_dead_notice(const std::string& agent_id);

struct SpinePort {
    // The running Touch's pid, when Touch's perch is online with a live process of this tool.
    std::function<std::optional<std::uint32_t>()> touch_running;
    std::function<Result<std::uint32_t>()> start_touch;
    std::function<bool(std::uint32_t pid)> alive;
    std::function<bool(const std::string& id)> has_record;
    std::function<Result<DeliveryRoute>(const std::string& target, const std::string& from,
                                        const std::string& body)>
        deliver;
    std::function<void(const std::string& line)> log;
};

class Spine {
  public:
    Spine(std::string spine_id, SpinePort port)
        : id_(std::move(spine_id)), port_(std::move(port)) {}

    // Starts Touch when it does not run; at most one start a round. A Touch just started that
    // still runs gets two more rounds to come online before another is started beside it.
    RoundOutcome round();
    // Reads one message; a PSYCHE_DEAD for an agent with a Self perch is passed on to Self.
    // False only when telling Self failed in a way a later try may mend.
    bool take(const std::string& event_line);

  private:
    struct Starting {
        std::uint32_t pid = 0;
        int rounds_waited = 0;
    };
    std::string id_;
    SpinePort port_;
    std::optional<Starting> starting_;
};

enum class BootStatus { Started, AlreadyRunning, InvalidId, SpawnFailed };

struct BootOutcome {
    BootStatus status = BootStatus::Started;
    std::string spine_id;
    std::string touch_id;
    std::uint32_t pid = 0;  // the Spine started, or the one already running
    std::string detail;
};

// Starts `_spine-wrapper -- spine-<id> touch-<id>` detached with the caller's whole environment,
// unless a Spine of that id already runs.
BootOutcome boot_spine(const std::string& id, const ProcessPort& port, const EnvPairs& env);

}  // namespace zarn
