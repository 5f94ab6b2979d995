#pragma once
// Pieces the perch commands share: finding the calling session's perch, the session-id shape
// check, and the one-line description of a perch that `list` and `list-working` print.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/session/perch_discovery.h"

namespace zarn {

// A Claude Code session UUID (8-4-4-4-12 hexadecimal digits) or our synthetic form
// (<digits>-<digits>). Anything else from outside is not used as a session id.
bool is_plausible_session_id(std::string_view session_id);

// A UUID (8-4-4-4-12 hex digits) or the tool's synthetic form (digits, '-', digits): the only
// session ids that go into a record.
bool is_session_id_shape(const std::string& s);

// ZARN_SESSION_ID when set, non-empty and plausible.
std::optional<std::string> session_id_from_env();

// By ZARN_SESSION_ID when it is usable, else by the Claude Code process we run under.
std::optional<std::string> find_calling_perch();

// Unix seconds of a record's `started` text ("2026-01-01 00:00:00 PST"), read as local time.
std::optional<std::int64_t> parse_started(std::string_view started);

// "<id>  <state>  <online|offline>  pid=<pid>  started <age>  pending=<n>"; the pending count
// is "-" when the perch has no spool and "?" when it could not be read.
std::string describe_perch(const std::string& id, const InfoJson& info, bool online,
                           std::int64_t now);

// The sorted listing, so output and actions come in a stable order.
PerchListing sorted_perches();

}  // namespace zarn
