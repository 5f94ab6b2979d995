/*
 * Carries out the Touch health loop: run_touch_wrapper opens a service perch, fills a TouchPort
 * with lambdas for the perch listing, process checks, message delivery and log, and hands
 * Touch::round and Touch::take to the perch's serve loop. Each round, watched_agents picks the
 * agents, read_psyche gathers one PsycheReading for each, touch_verdict turns it into a verdict,
 * and DeathTally::record, whose map lives on across rounds, picks the deaths to send to the Spine.
 * A failed delivery calls DeathTally::retry so that the same death is offered again next round.
 */
#include "live/touch_loop.h"

#include <algorithm>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/live/service_perch.h"
#include "common/messaging/registry.h"
#include "common/session/perch_common.h"
#include "live/boot_spine.h"

namespace zarn {
namespace fs = std::filesystem;

// The poll check comes first: a live registered poll is enough, whatever the pid file says. The
// last return is reached only for a PidFileState value outside the three cases.
PsycheVerdict touch_verdict(const PsycheReading& reading) {
    if (reading.poll_running) return PsycheVerdict::Alive;
    switch (reading.pid_file) {
        case PidFileState::Unknown:
            return PsycheVerdict::Unknown;
        case PidFileState::None:
            return PsycheVerdict::Dead;
        case PidFileState::Pid:
            return reading.wrapper_running ? PsycheVerdict::Alive : PsycheVerdict::Dead;
    }
    return PsycheVerdict::Unknown;
}

// The poll check reads the psyche perch (agent id plus PSYCHE_SUFFIX), while the pid file and the
// wrapper check use the bare agent id.
PsycheReading read_psyche(const std::string& agent_id, const ProcessPort& port) {
    const std::string psyche = agent_id + std::string(PSYCHE_SUFFIX);
    PsycheReading reading;
    if (const auto pid = get_pid_from_info(perch_dir(psyche))) {
        // Any copy of this tool passes the name check, and another agent's `zarn poll` may have
        // got a dead inner poll's pid: the registration under the psyche's own id tells them apart.
        const auto row = lookup_registration(psyche, zarnery_dir());
        // All four must hold: the pid alive, a registration row for the psyche, that row holding
        // the same pid, and is_own_launch matching a poll for this psyche's info file.
        reading.poll_running = port.alive(*pid) && row && row->pid == *pid &&
                               port.is_own_launch(*pid, {"poll"}, info_file(psyche));
    }
    // Read even when the poll is running, though touch_verdict then ignores both fields.
    reading.pid_file = read_wrapper_pid(agent_id).state;
    reading.wrapper_running = wrapper_running(agent_id, port);
    return reading;
}

// has_ready gets the psyche perch id, not the agent id. Sorting fixes the order of the round's
// verdicts and reports, whatever the listing's order.
std::vector<std::string> watched_agents(
    const PerchListing& perches, const std::function<bool(const std::string& id)>& has_ready) {
    std::vector<std::string> agents;
    for (const auto& [id, info] : perches) {
        if (info.state != PerchState::Psyche || !is_psyche_id(id)) continue;
        std::string agent = id.substr(0, id.size() - PSYCHE_SUFFIX.size());
        if (!is_valid_agent_id(agent) || !has_ready(id)) continue;
        agents.push_back(std::move(agent));
    }
    std::sort(agents.begin(), agents.end());
    return agents;
}

// The new map is built from this round only, so ids absent from it drop out. Trace for one psyche:
// Dead gives 1, not reported; Dead gives 2, reported now; Dead stays 2 (capped), already reported;
// Unknown gives 0, still reported; Dead, Dead reach 2 again with no new report. Only Alive or
// absence clears reported.
std::vector<std::string> DeathTally::record(
    const std::vector<std::pair<std::string, PsycheVerdict>>& round) {
    std::map<std::string, Tally> next;
    std::vector<std::string> report;
    for (const auto& [psyche, verdict] : round) {
        // tallies_[psyche] runs only after count has found the key, so it inserts nothing.
        Tally tally = tallies_.count(psyche) ? tallies_[psyche] : Tally{};
        switch (verdict) {
            case PsycheVerdict::Alive:
                tally = Tally{};
                break;
            case PsycheVerdict::Unknown:
                // No verdict: the run of dead rounds is broken, but a death already reported
                // stays reported.
                tally.dead_in_a_row = 0;
                break;
            case PsycheVerdict::Dead:
                // The cap keeps a long death from growing the counter without bound.
                tally.dead_in_a_row = std::min(tally.dead_in_a_row + 1, 2);
                if (tally.dead_in_a_row == 2 && !tally.reported) {
                    tally.reported = true;
                    report.push_back(psyche);
                }
                break;
        }
        next[psyche] = tally;
    }
    tallies_ = std::move(next);
    return report;
}

// With dead_in_a_row still 2, the next Dead verdict meets the report condition again. An id
// already dropped from tallies_ is ignored.
void DeathTally::retry(const std::string& psyche_id) {
    auto it = tallies_.find(psyche_id);
    if (it != tallies_.end()) it->second.reported = false;
}

// When the Spine's perch is offline, the round ends before any look, so nothing is tallied for it.
RoundOutcome Touch::round() {
    if (!port_.spine_online()) {
        port_.log("the Spine's perch " + spine_id_ + " is offline; ending");
        return RoundOutcome::End;
    }
    std::vector<std::pair<std::string, PsycheVerdict>> verdicts;
    int dead = 0;
    int unknown = 0;
    for (const std::string& agent : port_.watched()) {
        const PsycheVerdict v = touch_verdict(port_.read(agent));
        // Each bool adds 0 or 1; the counts serve only the log line.
        dead += v == PsycheVerdict::Dead;
        unknown += v == PsycheVerdict::Unknown;
        verdicts.emplace_back(agent + std::string(PSYCHE_SUFFIX), v);
    }
    port_.log("round: " + std::to_string(verdicts.size()) + " psyches, " + std::to_string(dead) +
              " dead, " + std::to_string(unknown) + " unknown");
    // A failed delivery is logged and handed to retry, and the remaining reports are still tried.
    for (const std::string& psyche : tally_.record(verdicts)) {
        auto sent = port_.deliver(spine_id_, touch_id_, std::string(PSYCHE_DEAD_MARKER) + psyche);
        if (sent) {
            port_.log("reported PSYCHE_DEAD: " + psyche);
        } else {
            port_.log("could not report " + psyche + ": " + sent.error().message);
            tally_.retry(psyche);
        }
    }
    // Failed deliveries do not end the loop; only the Spine's perch going offline does.
    return RoundOutcome::Continue;
}

bool Touch::take(const std::string& event_line) {
    // Only the first 200 characters are logged, passed through printable.
    port_.log("message: " + printable(event_line.substr(0, 200)));
    return true;
}

// Returns 1 when the service perch cannot be opened, else 0 once serve returns.
int run_touch_wrapper(const cli::TouchWrapper& args) {
    auto opened = ServicePerch::start_runner(args.spine_id, args.touch_id, args.touch_id,
                                             PerchState::Touch, "touch.log", "TOUCH_FAILED");
    if (!opened) return 1;
    ServicePerch& perch = *opened;
    const ProcessPort processes = system_process_port();
    TouchPort port;
    // The lambdas capture args, processes and perch by reference; they stay valid because serve
    // runs before this function returns.
    port.spine_online = [&] { return is_perch_online(args.spine_id); };
    port.watched = [] {
        // The listing is taken afresh on each call, so agents started or stopped between rounds
        // are seen in the next round.
        return watched_agents(enumerate_perches(), [](const std::string& id) {
            std::error_code ec;
            // An error from exists counts as no ready file, so that agent is left out of the
            // round.
            return fs::exists(ready_file(id), ec);
        });
    };
    port.read = [&](const std::string& agent) { return read_psyche(agent, processes); };
    port.deliver = [](const std::string& target, const std::string& from, const std::string& body) {
        return deliver_message(target, from, body);
    };
    port.log = [&](const std::string& line) { perch.log(line); };
    Touch touch(args.spine_id, args.touch_id, port);
    perch.serve([&] { return touch.round(); },
                [&](const std::string& line) { return touch.take(line); });
    return 0;
}

}  // namespace zarn
