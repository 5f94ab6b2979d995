#include "common/messaging/spool.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "util/fatal.h"
#include "util/time.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CREATE_MESSAGES =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

constexpr std::string_view ADD_DELIVERED =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view ADD_DEFERRED =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

constexpr std::string_view INSERT_PLAIN =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 0)";
constexpr std::string_view INSERT_DEFERRED =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 1)";
constexpr std::string_view PURGE =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view COUNT_ALL =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
constexpr std::string_view COUNT_NON_DEFERRED =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1)";
constexpr std::string_view SELECT_ALL =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_NON_DEFERRED =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_PEEK =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view COUNT_BOTH =
    "SELECT COUNT(*), COALESCE(SUM(deferred <> 0), 0) FROM messages WHERE delivered = 0 "
    "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
// The purge is a write and takes the write lock even when it deletes nothing; this read finds
// out first, through the index of rows with a lifetime.
constexpr std::string_view ANY_EXPIRED =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < "
    "?1)";
// Delivered rows stay in the table for ever, so every lookup of pending or expiring rows goes
// through a partial index that holds only those rows. Other versions read and write the table
// unchanged; they only keep the indexes up to date.
constexpr std::string_view INDEX_UNDELIVERED =
    "CREATE INDEX IF NOT EXISTS messages_undelivered ON messages (id) WHERE delivered = 0";
constexpr std::string_view INDEX_EXPIRING =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at) WHERE ttl_seconds > 0";
constexpr std::string_view MARK = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view MARK_IF_PENDING =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view GIVE_BACK = "UPDATE messages SET delivered = 0 WHERE id = ?1";
// A drain marks rows delivered before it hands them out, and a process can die in between
// (killed while its reader stalls). So each claim leaves a note of the claiming process until
// the hand-out is settled; a later drain gives back the rows whose claimer is gone. The start
// time tells a dead claimer from a later process that got the same pid. Notes written by
// versions that knew only the pid have no start time and are judged by the pid alone.
constexpr std::string_view CREATE_CLAIMS =
    "CREATE TABLE IF NOT EXISTS claims (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, started "
    "INTEGER)";
constexpr std::string_view ADD_STARTED = "ALTER TABLE claims ADD COLUMN started INTEGER";
constexpr std::string_view NOTE_CLAIM =
    "INSERT OR REPLACE INTO claims (id, pid, started) VALUES (?1, ?2, ?3)";
constexpr std::string_view DROP_CLAIM = "DELETE FROM claims WHERE id = ?1";
constexpr std::string_view LIST_CLAIMS = "SELECT id, pid, started FROM claims";
constexpr const char* HAS_MESSAGES = ".has-messages";
constexpr const char* HOOK_STAMP = ".hook-stamp";
// A stamp is trusted only this long: should the wall clock step back, a marker written after the
// step could look older than the stamp, and the skip must not outlast that by much.
constexpr std::chrono::seconds STAMP_TRUST{60};

// Nothing undelivered (deferred, expired or not) and nothing held by a claimer.
constexpr std::string_view HOLDS_NOTHING =
    "SELECT NOT EXISTS (SELECT 1 FROM messages WHERE delivered = 0) "
    "AND NOT EXISTS (SELECT 1 FROM claims)";

void upgrade_spool_file(sqlite::Connection& db) {
    // Spools from before these columns existed gain them here; on an up-to-date spool SQLite
    // refuses the statements, which is expected.
    (void)db.exec(ADD_DELIVERED);
    (void)db.exec(ADD_DEFERRED);
    // Without the indexes the spool still works, only slower: a failure here stops nothing.
    (void)db.exec(INDEX_UNDELIVERED);
    (void)db.exec(INDEX_EXPIRING);
}

// Stored in the file once it is set up: opening a spool set up before skips the statements
// above, which would otherwise be most of a send's work. A change to the set-up raises it.
constexpr sqlite::Schema SPOOL_SCHEMA{1, CREATE_MESSAGES, upgrade_spool_file};

std::int64_t spool_now() {
    const std::int64_t t = now_unix();
    if (t < 0) stop("System clock before UNIX epoch");
    return t;
}

Status run_with_id(sqlite::Connection& db, std::string_view sql, std::int64_t id) {
    auto st = db.prepare(sql);
    if (!st) return st.error();
    st->bind(1, id);
    return st->run();
}

// This process as a claimer: its pid and its start time, read once per pid (a forked child
// must not pass for its parent).
struct Claimer {
    std::int64_t pid = 0;
    std::optional<std::int64_t> started;
};

const Claimer& self_claimer() {
    thread_local Claimer self;
    const auto pid = static_cast<std::int64_t>(platform::current_pid());
    if (self.pid != pid) {
        self.pid = pid;
        self.started.reset();
        if (auto t = platform::process_start_time(static_cast<std::uint32_t>(pid))) {
            self.started = static_cast<std::int64_t>(*t);
        }
    }
    return self;
}

// Whether the process that wrote a note still runs. A pid that now names a process started at
// another time was reused: its claimer is gone.
bool claimer_running(std::int64_t pid, std::optional<std::int64_t> started) {
    const Claimer& self = self_claimer();
    if (pid == self.pid) return !started || !self.started || *started == *self.started;
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
    const auto p = static_cast<std::uint32_t>(pid);
    if (!platform::process_alive(p)) return false;
    if (!started) return true;
    const auto now = platform::process_start_time(p);
    // A process we may not ask about is taken at its word: a row held too long is late, a row
    // given back under a living claimer would be handed out twice.
    return !now || static_cast<std::int64_t>(*now) == *started;
}

// The spool's pending rows of one scope, oldest first, at most `limit`. Rows of other types
// are skipped; a stepping error ends the list quietly, as the rows before it are still good.
std::size_t row_size(const DrainRequest& request, const ClaimedRow& row) {
    return request.row_bytes ? request.row_bytes(row) : row.text().size();
}

Result<std::vector<ClaimedRow>> read_pending(sqlite::Connection& db, const DrainRequest& request,
                                             std::size_t limit) {
    auto st = db.prepare(request.scope == DrainScope::All ? SELECT_ALL : SELECT_NON_DEFERRED);
    if (!st) return st.error();
    std::vector<ClaimedRow> rows;
    std::size_t used = 0;
    while (rows.size() < limit) {
        auto r = st->step();
        if (!r || !*r) break;
        if (st->column_type(0) != sqlite::ColumnType::Integer ||
            st->column_type(1) != sqlite::ColumnType::Text ||
            st->column_type(2) != sqlite::ColumnType::Text) {
            continue;
        }
        ClaimedRow row{st->column_int64(0), st->column_text(1), st->column_text(2)};
        const std::size_t size = row_size(request, row);
        // Whole rows only, in order: a row that does not fit ends the batch, so no younger
        // row overtakes it.
        if (!rows.empty() && (size > request.max_bytes || used + size > request.max_bytes)) break;
        used += size;
        rows.push_back(std::move(row));
    }
    return rows;
}

Status ensure_claim_notes(sqlite::Connection& db) {
    if (auto s = db.exec_patiently(CREATE_CLAIMS); !s) return s;
    // A note table from a version that knew only the pid gains the start time; on an
    // up-to-date table SQLite refuses, which is expected.
    (void)db.exec(ADD_STARTED);
    return {};
}

struct Abandoned {
    bool others_hold_rows = false;  // rows stay held by another claimer that still runs
    bool gave_back = false;         // rows of a gone claimer are pending again
};

// Gives back the rows whose claimer is gone: they were never handed out whole.
Abandoned give_back_abandoned(sqlite::Connection& db) {
    struct Note {
        std::int64_t id, pid;
        std::optional<std::int64_t> started;
    };
    std::vector<Note> notes;
    Abandoned out;
    {
        auto st = db.prepare(LIST_CLAIMS);
        if (!st) return out;
        for (auto r = st->step(); r && *r; r = st->step()) {
            std::optional<std::int64_t> started;
            if (st->column_type(2) == sqlite::ColumnType::Integer) started = st->column_int64(2);
            notes.push_back(Note{st->column_int64(0), st->column_int64(1), started});
        }
    }
    for (const Note& n : notes) {
        if (claimer_running(n.pid, n.started)) {
            out.others_hold_rows = out.others_hold_rows || n.pid != self_claimer().pid;
            continue;
        }
        auto tx = sqlite::ImmediateTransaction::begin(db);
        if (!tx || !run_with_id(db, GIVE_BACK, n.id) || !run_with_id(db, DROP_CLAIM, n.id)) {
            out.others_hold_rows = true;
            return out;
        }
        out.gave_back = tx->commit().ok() || out.gave_back;
    }
    return out;
}

// Marks the chosen rows delivered and notes this process beside each, in one short write
// transaction that takes each row by its id, and only while it is still undelivered: another
// drainer may have taken it since the look. No body is read under the write lock, where a body
// of tens of megabytes would keep every sender to this perch waiting; the bodies were read by
// the look, and a stored row's text never changes, so what was read is what is claimed.
Result<std::vector<ClaimedRow>> claim(sqlite::Connection& db, std::vector<ClaimedRow> chosen) {
    auto tx = sqlite::ImmediateTransaction::begin(db);
    if (!tx) return tx.error();
    std::vector<ClaimedRow> rows;
    bool refused = false;
    Error first_failure;
    for (ClaimedRow& row : chosen) {
        auto s = run_with_id(db, MARK_IF_PENDING, row.id);
        if (!s) {
            refused = true;
            first_failure = s.error();
            break;  // the rows after a refused mark wait for the next drain
        }
        if (db.changes() == 1) rows.push_back(std::move(row));
    }
    if (refused && rows.empty()) return first_failure;
    const Claimer& self = self_claimer();
    for (const ClaimedRow& row : rows) {
        auto st = db.prepare(NOTE_CLAIM);
        if (!st) return st.error();
        st->bind(1, row.id).bind(2, self.pid);
        if (self.started) st->bind(3, *self.started);
        if (auto s = st->run(); !s) return s.error();
    }
    if (auto s = tx->commit(); !s) return s.error();
    return rows;
}

// After a hand-out: drops the notes, and when the sink failed, sets the rows undelivered first.
// A note left behind by a failure here only makes a later drain hand a row out again.
bool settle(sqlite::Connection& db, const std::vector<ClaimedRow>& rows, bool taken) {
    auto tx = sqlite::ImmediateTransaction::begin(db);
    if (!tx) return false;
    for (const ClaimedRow& row : rows) {
        if (!taken && !run_with_id(db, GIVE_BACK, row.id)) return false;
        if (!run_with_id(db, DROP_CLAIM, row.id)) return false;
    }
    return tx->commit().ok();
}

Result<std::size_t> drain_on(sqlite::Connection& db, std::string_view perch_id,
                             const fs::path& base, const DrainRequest& request,
                             const DrainSink& sink) {
    if (auto p = purge_expired(db); !p) return p.error();
    if (request.max_rows == 0) return std::size_t{0};
    // The look, without the write lock: an empty spool costs senders no wait, and the rows'
    // bodies are read here, where no sender waits on the read.
    auto pending = read_pending(db, request, request.max_rows);
    if (!pending) return pending.error();
    if (pending->empty()) return std::size_t{0};
    auto rows = claim(db, std::move(*pending));
    if (!rows) return rows.error();
    if (rows->empty()) return std::size_t{0};  // another drainer was quicker
    const bool taken = sink(*rows);
    const bool settled = settle(db, *rows, taken);
    // Rows pending again are news for whoever skips the spool while the marker is older than
    // its last look.
    if (!taken) touch_has_messages(perch_id, base);
    if (!settled && !taken) {
        // The notes stay, so a drain after this process has ended gives the rows back.
        std::fprintf(stderr, "SPOOL-ERROR: could not give back %zu message(s) of %.*s\n",
                     rows->size(), static_cast<int>(perch_id.size()), perch_id.data());
    }
    return taken ? rows->size() : std::size_t{0};
}

Status insert(std::string_view sql, std::string_view target, std::string_view from,
              std::string_view body, const fs::path& base) {
    auto db = open_spool(target, base);
    if (!db) return db.error();
    const std::int64_t now = spool_now();
    auto st = db->prepare(sql);
    if (!st) return st.error();
    st->bind(1, from).bind(2, body).bind(3, now).bind(4, std::int64_t{0});
    if (auto s = st->run(); !s) return s;
    touch_has_messages(target, base);
    return {};
}

Result<std::int64_t> count(std::string_view sql, std::string_view perch_id, const fs::path& base) {
    auto db = open_spool(perch_id, base);
    if (!db) return db.error();
    const std::int64_t now = spool_now();
    auto st = db->prepare(sql);
    if (!st) return st.error();
    st->bind(1, now);
    auto r = st->step();
    if (!r) return r.error();
    if (!*r) return make_error(ErrorKind::Database, "count returned no row");
    return st->column_int64(0);
}

}  // namespace

Result<sqlite::Connection> open_spool(std::string_view perch_id, const fs::path& base) {
    // The id becomes a folder name: only a perch id may.
    if (!is_valid_perch_id(perch_id)) {
        return make_error(ErrorKind::Invalid, InvalidAgentId{std::string(perch_id)}.text());
    }
    const fs::path dir = base / platform::u8path(std::string(perch_id));
    if (auto made = platform::create_private_dirs(dir); !made) return made.error();
    auto db = sqlite::Connection::open(dir / "spool.db", SPOOL_SCHEMA);
    if (!db) return db.error();
    // Nobody keeps most spools open, so each send and each hook call starts by rebuilding the
    // WAL's index, reading and checksumming every frame since the WAL last began anew (up to
    // 4 MB at SQLite's own checkpoint point). Emptying the WAL far sooner keeps that read short;
    // the copy it costs now and then is cheaper than the reads it saves.
    db->checkpoint_at(SPOOL_CHECKPOINT_PAGES);
    return db;
}

Status spool_message(std::string_view target, std::string_view from, std::string_view body,
                     const fs::path& base) {
    return insert(INSERT_PLAIN, target, from, body, base);
}

Status spool_message_deferred(std::string_view target, std::string_view from, std::string_view body,
                              const fs::path& base) {
    return insert(INSERT_DEFERRED, target, from, body, base);
}

Result<std::int64_t> pending_count(std::string_view perch_id, const fs::path& base) {
    return count(COUNT_ALL, perch_id, base);
}

Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id, const fs::path& base) {
    return count(COUNT_NON_DEFERRED, perch_id, base);
}

Result<std::int64_t> purge_expired(sqlite::Connection& db) {
    const std::int64_t now = spool_now();
    {
        auto any = db.prepare(ANY_EXPIRED);
        if (!any) return any.error();
        any->bind(1, now);
        auto r = any->step();
        if (!r) return r.error();
        if (*r && any->column_int64(0) == 0) return std::int64_t{0};
    }
    auto st = db.prepare(PURGE);
    if (!st) return st.error();
    st->bind(1, now);
    if (auto s = st->run(); !s) return s.error();
    return db.changes();
}

Result<std::size_t> drain(std::string_view perch_id, const fs::path& base,
                          const DrainRequest& request, const DrainSink& sink) {
    auto drainer = SpoolDrainer::open(perch_id, base);
    if (!drainer) return drainer.error();
    return drainer->drain(request, sink);
}

Result<SpoolDrainer> SpoolDrainer::open(std::string_view perch_id, const fs::path& base) {
    auto db = open_spool(perch_id, base);
    if (!db) return db.error();
    // A claim or its note lost to a power cut only hands a row out again, never loses it; so
    // this connection does not wait for the disk, which keeps the time between printing a row
    // and settling it (where a kill means a second hand-out) as short as it can be.
    (void)db->exec("PRAGMA synchronous=NORMAL");
    return SpoolDrainer(std::string(perch_id), base, std::move(*db));
}

bool SpoolDrainer::may_have_news() {
    const auto version = db_.data_version();
    const bool unchanged = version && seen_version_ && *version == *seen_version_;
    seen_version_ = version;
    return !unchanged || others_hold_rows_;
}

Result<std::size_t> SpoolDrainer::drain(const DrainRequest& request, const DrainSink& sink) {
    if (!notes_ready_) {
        if (auto s = ensure_claim_notes(db_); !s) return s.error();
        notes_ready_ = true;
    }
    const Abandoned abandoned = give_back_abandoned(db_);
    others_hold_rows_ = abandoned.others_hold_rows;
    if (abandoned.gave_back) touch_has_messages(perch_id_, base_);
    return drain_on(db_, perch_id_, base_, request, sink);
}

Result<bool> SpoolDrainer::holds_nothing() {
    auto st = db_.prepare(HOLDS_NOTHING);
    if (!st) return st.error();
    auto r = st->step();
    if (!r) return r.error();
    if (!*r) return make_error(ErrorKind::Database, "no answer");
    return st->column_int64(0) != 0;
}

Result<std::vector<SpooledMessage>> peek_all(std::string_view perch_id, const fs::path& base) {
    auto db = open_spool(perch_id, base);
    if (!db) return db.error();
    if (auto p = purge_expired(*db); !p) return p.error();
    auto st = db->prepare(SELECT_PEEK);
    if (!st) return st.error();
    std::vector<SpooledMessage> out;
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        if (st->column_type(0) != sqlite::ColumnType::Integer ||
            st->column_type(1) != sqlite::ColumnType::Text ||
            st->column_type(2) != sqlite::ColumnType::Text ||
            st->column_type(3) != sqlite::ColumnType::Integer) {
            continue;
        }
        out.push_back(SpooledMessage{st->column_int64(0), st->column_text(1), st->column_text(2),
                                     st->column_int64(3)});
    }
    return out;
}

Status mark_delivered(std::string_view perch_id, const std::vector<std::int64_t>& ids,
                      const fs::path& base) {
    if (ids.empty()) return {};
    auto db = open_spool(perch_id, base);
    if (!db) return db.error();
    auto tx = sqlite::ImmediateTransaction::begin(*db);
    if (!tx) return tx.error();
    for (std::int64_t id : ids) {
        if (auto s = run_with_id(*db, MARK, id); !s) return s;  // the rollback undoes every mark
    }
    return tx->commit();
}

Status give_back(std::string_view perch_id, std::int64_t row_id, const fs::path& base) {
    auto db = open_spool(perch_id, base);
    if (!db) return db.error();
    if (auto s = ensure_claim_notes(*db); !s) return s;
    auto tx = sqlite::ImmediateTransaction::begin(*db);
    if (!tx) return tx.error();
    if (auto s = run_with_id(*db, GIVE_BACK, row_id); !s) return s;
    if (auto s = run_with_id(*db, DROP_CLAIM, row_id); !s) return s;
    if (auto s = tx->commit(); !s) return s;
    touch_has_messages(perch_id, base);
    return {};
}

Result<SpoolCounts> peek_spool_counts(const fs::path& spool_db) {
    auto db = sqlite::Connection::open_read_only(spool_db);
    if (!db) return db.error();
    auto st = db->prepare(COUNT_BOTH);
    if (!st) return st.error();
    st->bind(1, spool_now());
    auto r = st->step();
    if (!r) return r.error();
    if (!*r) return make_error(ErrorKind::Corrupt, "no count");
    return SpoolCounts{st->column_int64(0), st->column_int64(1)};
}

void touch_has_messages(std::string_view target, const fs::path& base) noexcept {
    // Called right after a message is stored, also from a listener's clean-up: a marker that
    // cannot be written must never turn a stored message into a failure, nor throw.
    try {
        if (!is_safe_component(target)) return;
        const fs::path folder = base / platform::u8path(std::string(target));
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return;
        (void)platform::touch_private_file(folder / HAS_MESSAGES, platform::MarkerContents::Empty);
    } catch (...) {
    }
}

namespace {

std::optional<fs::file_time_type> regular_file_time(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec)) || ec) return std::nullopt;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

}  // namespace

bool spool_quiet_since_hook_stamp(const fs::path& perch_folder) {
    const auto marker = regular_file_time(perch_folder / HAS_MESSAGES);
    const auto stamp = regular_file_time(perch_folder / HOOK_STAMP);
    if (!marker || !stamp) return false;
    const auto now = fs::file_time_type::clock::now();
    // Equal times open the spool: the file clock ticks coarsely, so a marker written just after
    // the stamp can carry the same time.
    return *marker < *stamp && *stamp <= now && now - *stamp < STAMP_TRUST;
}

namespace {

constexpr std::string_view HOOK_STAMP_TEMP_PREFIX = ".hook-stamp.";
constexpr std::string_view HOOK_STAMP_TEMP_SUFFIX = ".tmp";

// Removes the temporary stamps of hooks that were ended before they kept or dropped theirs. No
// hook keeps its own that long; one that does only finds it gone and keeps no stamp.
void remove_stale_hook_stamps(const fs::path& perch_folder) {
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(perch_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = platform::path_to_utf8(it->path().filename());
        if (!name.starts_with(HOOK_STAMP_TEMP_PREFIX) || !name.ends_with(HOOK_STAMP_TEMP_SUFFIX)) {
            continue;
        }
        const auto written = regular_file_time(it->path());
        if (!written || now - *written < STAMP_TRUST) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

}  // namespace

std::optional<fs::path> write_hook_stamp(const fs::path& perch_folder) {
    static std::atomic<unsigned> counter{0};
    const std::string name =
        std::string(HOOK_STAMP_TEMP_PREFIX) + std::to_string(platform::current_pid()) + "." +
        std::to_string(counter.fetch_add(1)) + std::string(HOOK_STAMP_TEMP_SUFFIX);
    const fs::path temp = perch_folder / name;
    if (!platform::write_new_private_file(temp, "")) return std::nullopt;
    return temp;
}

void keep_hook_stamp(const fs::path& perch_folder, const std::optional<fs::path>& written) {
    if (!written) return;
    // A rename keeps the time the stamp was written, before the look.
    if (!platform::replace_file(*written, perch_folder / HOOK_STAMP)) {
        std::error_code ignored;
        fs::remove(*written, ignored);
    }
    remove_stale_hook_stamps(perch_folder);
}

void drop_hook_stamp(const fs::path& perch_folder, const std::optional<fs::path>& written) {
    std::error_code ec;
    if (written) fs::remove(*written, ec);
    fs::remove(perch_folder / HOOK_STAMP, ec);
    remove_stale_hook_stamps(perch_folder);
}

}  // namespace zarn
