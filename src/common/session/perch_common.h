#pragma once
// Pieces the perch commands share: finding the calling session's perch, the session-id shape
// check, and the one-line description of a perch that `list` and `list-working` print.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/session/perch_discovery.h"

namespace zarn {

// 8-4-4-4-12 hexadecimal digits with dashes, either letter case: a Claude Code session UUID.
bool is_uuid_shape(std::string_view s);
// A session UUID or the tool's synthetic form (<digits>-<digits>, both halves non-empty, at
// most 48 characters in all). Anything else from outside is never used as a session id: not
// on a command line, in a path or in a record.
bool is_session_id_shape(std::string_view s);

// Text from records, folder names and errors with every control character (and DEL) shown as
// '?', so that it cannot break a one-line-per-item layout or play tricks on a terminal.
std::string printable(std::string_view s);

// Psyche, spine and touch perches: run by the tool's own services, not by a Claude Code
// session. They never belong to a session, `stop --all` leaves them be, and they may be ready
// without a running listener.
bool is_service_perch(PerchState state);

// ZARN_SESSION_ID when set, non-empty and plausible.
std::optional<std::string> session_id_from_env();

// By ZARN_SESSION_ID when it is usable, else by the Claude Code process we run under.
std::optional<std::string> find_calling_perch();

// Unix seconds of a record's `started` text ("2026-01-01 00:00:00 PST"), read as local time.
std::optional<std::int64_t> parse_started(std::string_view started);
// The same text read by its own zone label ("PST", "PDT", "UTC", "UTC+HH:MM", "UTC-HH:MM", as
// the writer's time zone gave it), so the instant is the same whatever the reader's zone; none
// for any other label or text.
std::optional<std::int64_t> parse_started_in_its_zone(std::string_view started);

// "<id>  <state>  <online|offline>  pid=<pid>  started <age>  pending=<n>"; the pending count
// is "-" when the perch has no spool and "?" when it could not be read.
std::string describe_perch(const std::string& id, const InfoJson& info, bool online,
                           std::int64_t now);

// The sorted listing, so output and actions come in a stable order.
PerchListing sorted_perches();

}  // namespace zarn
