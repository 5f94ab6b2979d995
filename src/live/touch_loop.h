#pragma once
// Touch: the health loop the Spine keeps running. Each round it looks at every live agent's
// psyche perch and tells the Spine about a Psyche whose wrapper is gone. A start writes `ready`
// before the pid file and a hand-over rewrites the file in place, so a single look proves
// nothing: a Psyche is reported only when two rounds in a row find it dead, and once per death.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/live/psyche_wrapper.h"
#include "common/live/service_loop.h"
#include "common/live/wrapper_pid_file.h"
#include "common/messaging/deliver.h"
#include "common/session/perch_discovery.h"
#include "util/result.h"

namespace zarn {

enum class PsycheVerdict { Alive, Dead, Unknown };

// What one look at a Psyche found.
struct PsycheReading {
    // The psyche's record names a live inner poll of this tool, registered for the psyche.
    bool poll_running = false;
    PidFileState pid_file = PidFileState::None;
    // The pid file names this agent's live wrapper.
    bool wrapper_running = false;
};

// A running poll means alive; otherwise the pid file decides: its wrapper alive means a gap
// between two polls, a missing file or a pid that is no wrapper of this agent means dead, and a
// file that names no pid (being rewritten) gives no verdict.
PsycheVerdict touch_verdict(const PsycheReading& reading);

// Reads the psyche record, the registry and the pid file of `agent_id` (already checked).
PsycheReading read_psyche(const std::string& agent_id, const ProcessPort& port);

// The agents whose psyche perch Touch checks: perches in state `psyche` named `<agent>-psyche`
// with a valid agent id whose `ready` exists (a stopped Psyche is not dead), sorted.
std::vector<std::string> watched_agents(
    const PerchListing& perches, const std::function<bool(const std::string& id)>& has_ready);

class DeathTally {
  public:
    // One round's verdicts by psyche id; returns the ids to report now. A Psyche missing from
    // the round (stopped, or its perch gone) is forgotten, as is one seen alive, so its next
    // death is reported again.
    std::vector<std::string> record(
        const std::vector<std::pair<std::string, PsycheVerdict>>& round);
    // A report that did not reach the Spine is made again next round while the Psyche stays dead.
    void retry(const std::string& psyche_id);

  private:
    struct Tally {
        int dead_in_a_row = 0;
        bool reported = false;
    };
    std::map<std::string, Tally> tallies_;
};

struct TouchPort {
    std::function<bool()> spine_online;
    std::function<std::vector<std::string>()> watched;
    std::function<PsycheReading(const std::string& agent_id)> read;
    std::function<Result<DeliveryRoute>(const std::string& target, const std::string& from,
                                        const std::string& body)>
        deliver;
    std::function<void(const std::string& line)> log;
};

class Touch {
  public:
    Touch(std::string spine_id, std::string touch_id, TouchPort port)
        : spine_id_(std::move(spine_id)), touch_id_(std::move(touch_id)), port_(std::move(port)) {}

    // Ends when the Spine's perch is offline; otherwise checks every watched Psyche and sends
    // "PSYCHE_DEAD: <psyche id>" to the Spine for each one to report.
    RoundOutcome round();
    // Touch expects no messages; what comes is logged.
    bool take(const std::string& event_line);

  private:
    std::string spine_id_;
    std::string touch_id_;
    TouchPort port_;
    DeathTally tally_;
};

}  // namespace zarn
