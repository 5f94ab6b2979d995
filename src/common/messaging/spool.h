#pragma once
// The per-perch message spool: `spool.db` in the perch folder, a store-and-forward queue between
// processes. Senders insert rows; receivers claim undelivered rows oldest first. Rows stay in
// the table after delivery; two partial indexes (undelivered rows, rows with a lifetime) keep
// claims, counts and purges as fast at a hundred thousand rows of history as at none. Every
// operation opens its own connection and closes it on return, except a kept SpoolDrainer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/messaging/frame.h"
#include "common/messaging/sqlite.h"
#include "util/result.h"

namespace zarn {

struct SpooledMessage {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
};

// The WAL size, in pages, at which a commit to a spool copies the WAL back into the database.
inline constexpr int SPOOL_CHECKPOINT_PAGES = 64;

enum class DrainScope { All, NonDeferred };

Result<sqlite::Connection> open_spool(std::string_view perch_id, const std::filesystem::path& base);

Status spool_message(std::string_view target, std::string_view from, std::string_view body,
                     const std::filesystem::path& base);
Status spool_message_deferred(std::string_view target, std::string_view from, std::string_view body,
                              const std::filesystem::path& base);

Result<std::int64_t> pending_count(std::string_view perch_id, const std::filesystem::path& base);
Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id,
                                                const std::filesystem::path& base);

Result<std::int64_t> purge_expired(sqlite::Connection& db);

struct ClaimedRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::string text() const { return compose_row_text(from_id, body); }
};

// What one drain may take: oldest first, at most `max_rows` rows of the scope. A listener that
// prints as it goes asks for one row at a time, so a kill costs at most the row being printed.
// A reader whose output has a size limit also gives `max_bytes`: rows are taken while their
// sizes (`row_bytes`, by default the length of `text()`) add up to no more than it, but the
// oldest row is always taken, so an oversized message still leaves alone rather than never.
struct DrainRequest {
    DrainScope scope = DrainScope::NonDeferred;
    std::size_t max_rows = std::numeric_limits<std::size_t>::max();
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    std::function<std::size_t(const ClaimedRow&)> row_bytes = nullptr;
};

// Gets the claimed rows, oldest first. True: every row was handed on, and they are settled as
// delivered. False: none counts as handed on, and every row is given back.
using DrainSink = std::function<bool(const std::vector<ClaimedRow>& rows)>;

// The one way rows leave the spool. Claims the oldest rows of the request in one transaction,
// leaving a note of the claiming process (pid and start time) beside each, hands them to `sink`,
// then drops the notes, or gives every row back when the sink fails. A claimer that dies between
// its claim and the settling leaves its notes behind; the next drain of any process gives those
// rows back first. Returns how many rows were settled (0 when they were given back). When a row
// cannot be marked, the claim keeps the rows before it; it fails only when it could mark none.
Result<std::size_t> drain(std::string_view perch_id, const std::filesystem::path& base,
                          const DrainRequest& request, const DrainSink& sink);

// A drainer that keeps its connection, for a listener that looks at its spool between waits:
// `may_have_news` costs one pragma, so an idle listener does not re-read an unchanged spool.
class SpoolDrainer {
  public:
    static Result<SpoolDrainer> open(std::string_view perch_id, const std::filesystem::path& base);

    // False only when no other connection has committed since the last call and no row is held
    // by another claimer (whose death changes nothing in the file).
    bool may_have_news();
    Result<std::size_t> drain(const DrainRequest& request, const DrainSink& sink);
    // True when no row waits (deferred ones included) and no claimer holds one.
    Result<bool> holds_nothing();
    // `note` is called each time this drainer starts to wait for another process's lock.
    void say_when_kept_waiting(std::function<void()> note) {
        db_.say_when_kept_waiting(std::move(note));
    }

  private:
    SpoolDrainer(std::string perch_id, std::filesystem::path base, sqlite::Connection db)
        : perch_id_(std::move(perch_id)), base_(std::move(base)), db_(std::move(db)) {}

    std::string perch_id_;
    std::filesystem::path base_;
    sqlite::Connection db_;
    bool notes_ready_ = false;
    bool others_hold_rows_ = false;
    std::optional<std::int64_t> seen_version_;
};

Result<std::vector<SpooledMessage>> peek_all(std::string_view perch_id,
                                             const std::filesystem::path& base);

// All or nothing, in one BEGIN IMMEDIATE transaction. An empty list opens nothing.
Status mark_delivered(std::string_view perch_id, const std::vector<std::int64_t>& ids,
                      const std::filesystem::path& base);

// Sets a claimed row undelivered again and drops its claim note, for a caller whose delivery of
// it failed.
Status give_back(std::string_view perch_id, std::int64_t row_id, const std::filesystem::path& base);

struct SpoolCounts {
    std::int64_t pending = 0;           // undelivered and unexpired, deferred included
    std::int64_t pending_deferred = 0;  // of those, stored for the hook path
};

// Counts of an existing spool file, for listings and health checks: NotFound when there is no
// spool (none is created), Timeout rather than waiting on a writer, nothing changed.
Result<SpoolCounts> peek_spool_counts(const std::filesystem::path& spool_db);

// Writes the empty `.has-messages` marker in the target's perch folder under `base` (the
// zarnery folder). Failures (no such perch folder) are ignored; no folder is created for it,
// and nothing is thrown.
void touch_has_messages(std::string_view target, const std::filesystem::path& base) noexcept;

// The hooks' way past an unchanged spool. A hook writes its stamp before it looks at the rows,
// and keeps it only when it then found the spool holding nothing. Every way a row becomes pending
// (a stored message, a give-back, a gone claimer's rows) writes the `.has-messages` marker
// afterwards; so while the marker is older than the stamp, no row can wait. A missing marker (a
// soft stop removes it while rows may wait) or stamp says nothing.
bool spool_quiet_since_hook_stamp(const std::filesystem::path& perch_folder);
// Writes the stamp under a name of this process's own, before the look, so that it carries the
// time of the look; its path, or nullopt when it could not be written. Only keep_hook_stamp puts
// it where the next hook reads it: a hook ended before that (a client ends a hook that takes too
// long) leaves no stamp behind, so the next hook looks and gives the ended hook's rows back.
std::optional<std::filesystem::path> write_hook_stamp(const std::filesystem::path& perch_folder);
// After a look that found the spool holding nothing: moves the stamp written before it into place.
void keep_hook_stamp(const std::filesystem::path& perch_folder,
                     const std::optional<std::filesystem::path>& written);
// After any other look: removes the stamp written before it and the one in place.
void drop_hook_stamp(const std::filesystem::path& perch_folder,
                     const std::optional<std::filesystem::path>& written);

}  // namespace zarn
