#pragma once
// The hook road of a message: before a tool use or when the user submits a prompt, the messages
// waiting in the session's spool (deferred ones included) are handed to the session as one
// `<zarn_messages>` block of the same EVENT lines its listener would print. Rows leave the spool
// only once the block has been written and flushed; a failed write gives them back.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/messaging/spool.h"

namespace zarn::hook_messages {

// Claude Code shows hook context over 10,000 characters only as a short preview and a file
// path, so a block stays well below that; whole messages that do not fit wait for the next hook.
inline constexpr std::size_t BLOCK_BUDGET = 9000;

// The EVENT line of one row (no line feed), with every `</zarn_messages` (any case, whatever
// follows it) that a typed envelope carries written as `&lt;/zarn_messages` (and a `>` right
// behind it as `&gt;`), so no message ends the block.
std::string block_line(const ClaimedRow& row);

// "<zarn_messages>\n", one line per row with its line feed, "</zarn_messages>".
std::string messages_block(const std::vector<ClaimedRow>& rows);

// Whether `text` is usable as a hook's input and names a subagent's session (`agent_type`
// present; only its presence counts).
bool input_names_subagent(std::string_view input);

// The perch whose messages this hook hands over: none for a subagent's input; by the input's
// session id when it has the session-id shape; else by the Claude Code process above us.
std::optional<std::string> hook_perch(std::string_view input);

enum class HandOver {
    Nothing,      // nothing waited (or there is no spool)
    Written,      // a block was written and its rows settled
    NotWritten,   // the block could not be written: its rows were given back
    SpoolError,   // the spool could not be read: the rows wait for the next hook
    SpoolLocked,  // another process held the spool's lock past the wait: the rows wait too
};

// Takes the oldest waiting rows of `perch_id` that fit the block budget (at least one), and
// gives the block to `write`; the rows are settled only when it returns true. A perch without
// `spool.db` is not touched: nothing is opened or created.
HandOver hand_over(const std::string& perch_id, const std::filesystem::path& zarnery,
                   const std::function<bool(const std::string& block)>& write);

// A hook command's whole run: reads the input, hands over any waiting block as one
// hookSpecificOutput line under `event` on standard output. 0, or 1 with one line on standard
// error when the block could not be written.
int run_hand_over_hook(std::string_view event);

}  // namespace zarn::hook_messages
