#pragma once
// The upkeep of live agents behind the small live commands, where they are more than printing:
// which agents `--all` stops, what `pulse-wait` waits for, the section `context-save` appends,
// and what clearing a stopped psyche removes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/live/psyche_wrapper.h"

namespace zarn {

// Whether `id` is a live agent, running or stopped: its perch is in the live state, its Psyche
// has a perch, Psyche's context is stored, or a wrapper of it left its pid file. A perch whose
// record cannot be read counts for what its name says; one whose record names another kind (an
// ordinary listener's) does not. Commands that act on an agent tell a mistyped id, or another
// session's perch, from a stopped agent by it, and look before they take any lock.
bool live_agent_known(const std::string& id);

// "NO_AGENT: <id> is not a live agent (no live perch, psyche perch or stored context)": the
// refusal of a command that acts on an agent, for an id live_agent_known does not know.
std::string no_agent_text(const std::string& id);

// Every agent that has a wrapper pid file or a perch in state `psyche`, sorted and once each.
// Ids come from file and folder names, so any that fail the agent-id rule are left out.
std::vector<std::string> live_agents_to_stop();

enum class WaitSignal {
    None,
    Message,  // an undelivered, non-deferred spool row: what a listener would print next
    Pulse,    // a pulse in the agent's pulse file is due
};

// One look at agent `id`'s spool and pulse file; neither is changed.
WaitSignal pulse_wait_signal(const std::string& id, std::int64_t now);

// The summary words joined with one blank and trimmed of white space at both ends.
std::string join_summary(const std::vector<std::string>& words);

// "\n## Context Save (<time>)\n<summary>\n".
std::string context_save_section(std::string_view summary, std::string_view rfc3339_time);

enum class ClearOutcome {
    Cleared,
    Running,  // a wrapper of the agent runs: nothing was touched
};

// Takes a stopped psyche back to a clean slate for its next start: soft-stops `<id>-psyche` and
// removes its hand-over state, its `.more-done` and the wrapper pid file. The record, the spool,
// the context files and the status record stay.
ClearOutcome clear_psyche(const std::string& self_id, const ProcessPort& port);

}  // namespace zarn
