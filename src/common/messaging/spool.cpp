#include "common/messaging/spool.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "util/fatal.h"
#include "common/home/id_validate.h"
#include "platform/clock.h"
#include "util/time.h"
#include "common/home/zarnery.h"
#include "platform/fs.h"
#include "platform/process.h"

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
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view INSERT_DEFERRED =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
constexpr std::string_view PURGE =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view COUNT_ALL =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view COUNT_NON_DEFERRED =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view SELECT_ALL =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_NON_DEFERRED =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_ONE =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view SELECT_PEEK =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view MARK = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// A claim changes the row only while it is still undelivered, so of two drainers that read
// the same row only one hands it out.
constexpr std::string_view CLAIM = "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view GIVE_BACK = "UPDATE messages SET delivered = 0 WHERE id = ?1";
// A drain marks a row delivered before it hands the row out, and a process can die in between
// (killed while its reader stalls). So each claim leaves a note of the claiming process until
// the hand-out is done; a later drain gives back the rows whose claimer died. Other versions of
// the tool ignore the extra table.
constexpr std::string_view CREATE_CLAIMS =
    "CREATE TABLE IF NOT EXISTS claims (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL)";
constexpr std::string_view NOTE_CLAIM = "INSERT OR REPLACE INTO claims (id, pid) VALUES (?1, ?2)";
constexpr std::string_view DROP_CLAIM = "DELETE FROM claims WHERE id = ?1";
constexpr std::string_view LIST_CLAIMS = "SELECT id, pid FROM claims";

std::int64_t spool_now() {
    const std::int64_t t = now_unix();
    if (t < 0) stop("System clock before UNIX epoch");
    return t;
}

struct Row {
    std::int64_t id;
    std::string from_id;
    std::string body;
};

// Reads rows of (id, from_id, body); a row of other types is skipped, and a stepping error
// ends the list quietly, as the rows before it are still good.
Result<std::vector<Row>> read_rows(sqlite::Connection& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) return st.error();
    std::vector<Row> rows;
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        if (st->column_type(0) != sqlite::ColumnType::Integer ||
            st->column_type(1) != sqlite::ColumnType::Text ||
            st->column_type(2) != sqlite::ColumnType::Text) {
            continue;
        }
        rows.push_back(Row{st->column_int64(0), st->column_text(1), st->column_text(2)});
    }
    return rows;
}

// True when this call changed the row from undelivered to delivered.
Result<bool> claim(sqlite::Connection& db, std::int64_t id) {
    auto st = db.prepare(CLAIM);
    if (!st) return st.error();
    st->bind(1, id);
    if (auto s = st->run(); !s) return s.error();
    return db.changes() > 0;
}

Status run_with_id(sqlite::Connection& db, std::string_view sql, std::int64_t id) {
    auto st = db.prepare(sql);
    if (!st) return st.error();
    st->bind(1, id);
    return st->run();
}

std::int64_t own_pid() { return static_cast<std::int64_t>(platform::current_pid()); }

// The claim and the note of its claimer, in one transaction.
Result<bool> claim_noted(sqlite::Connection& db, std::int64_t id) {
    auto tx = sqlite::ImmediateTransaction::begin(db);
    if (!tx) return tx.error();
    if (auto s = db.exec(CREATE_CLAIMS); !s) return s.error();
    auto claimed = claim(db, id);
    if (!claimed || !*claimed) return claimed;  // the rollback leaves the row as it was
    auto st = db.prepare(NOTE_CLAIM);
    if (!st) return st.error();
    st->bind(1, id).bind(2, own_pid());
    if (auto s = st->run(); !s) return s.error();
    if (auto s = tx->commit(); !s) return s.error();
    return true;
}

// Gives back the rows whose claimer is no longer running: they were never handed out whole.
void give_back_abandoned(sqlite::Connection& db) {
    std::vector<std::pair<std::int64_t, std::int64_t>> notes;
    {
        auto st = db.prepare(LIST_CLAIMS);
        if (!st) return;  // no claim was ever noted here
        for (auto r = st->step(); r && *r; r = st->step()) notes.emplace_back(st->column_int64(0), st->column_int64(1));
    }
    for (const auto& [id, pid] : notes) {
        if (pid == own_pid() || (pid > 0 && pid <= 0xFFFFFFFFLL &&
                                 platform::process_alive(static_cast<std::uint32_t>(pid)))) {
            continue;
        }
        auto tx = sqlite::ImmediateTransaction::begin(db);
        if (!tx || !run_with_id(db, GIVE_BACK, id) || !run_with_id(db, DROP_CLAIM, id)) return;
        (void)tx->commit();
    }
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
    touch_has_messages(target);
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

Result<std::vector<std::string>> drain_list(std::string_view perch_id, const fs::path& base,
                                            DrainScope scope) {
    std::vector<std::string> texts;
    auto n = drain_each(perch_id, base, scope, [&](const std::string& text) {
        texts.push_back(text);
        return true;
    });
    if (!n) return n.error();
    return texts;
}

}  // namespace

std::string drained_text(std::string_view from_id, std::string_view body) {
    if (from_id.empty()) return std::string(body);
    std::string text = "__REPLY_TO__:";
    text += from_id;
    text += '\n';
    text += body;
    return text;
}

Result<sqlite::Connection> open_spool(std::string_view perch_id, const fs::path& base) {
    // The id becomes a folder name: only a perch id may.
    if (!is_valid_perch_id(perch_id)) {
        return make_error(ErrorKind::Invalid, InvalidAgentId{std::string(perch_id)}.text());
    }
    const fs::path dir = base / platform::u8path(std::string(perch_id));
    if (auto made = platform::create_private_dirs(dir); !made) return made.error();
    auto db = sqlite::Connection::open(dir / "spool.db");
    if (!db) return db.error();
    if (auto s = db->exec_patiently(CREATE_MESSAGES); !s) return s.error();
    // Spools from before these columns existed gain them here; on an up-to-date spool SQLite
    // refuses the statements, which is expected.
    (void)db->exec(ADD_DELIVERED);
    (void)db->exec(ADD_DEFERRED);
    return db;
}

Status spool_message(std::string_view target, std::string_view from, std::string_view body,
                     const fs::path& base) {
    return insert(INSERT_PLAIN, target, from, body, base);
}

Status spool_message_deferred(std::string_view target, std::string_view from,
                              std::string_view body, const fs::path& base) {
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
    auto st = db.prepare(PURGE);
    if (!st) return st.error();
    st->bind(1, now);
    if (auto s = st->run(); !s) return s.error();
    return db.changes();
}

Result<std::size_t> drain_each(std::string_view perch_id, const fs::path& base, DrainScope scope,
                               const DrainSink& sink) {
    auto db = open_spool(perch_id, base);
    if (!db) return db.error();
    if (auto p = purge_expired(*db); !p) return p.error();
    // A claim or its note lost to a power cut only hands a row out again, never loses it; so
    // this connection does not wait for the disk, which keeps the time between printing a row
    // and settling it (where a kill means a second hand-out) as short as it can be.
    (void)db->exec("PRAGMA synchronous=NORMAL");
    give_back_abandoned(*db);
    // The whole set is read before the first claim, so no reading statement is open while
    // this connection writes.
    auto rows = read_rows(*db, scope == DrainScope::All ? SELECT_ALL : SELECT_NON_DEFERRED);
    if (!rows) return rows.error();
    std::size_t handed = 0;
    for (const Row& row : *rows) {
        auto claimed = claim_noted(*db, row.id);
        if (!claimed) {
            if (handed == 0) return claimed.error();
            break;  // the rows handed out so far are delivered; the rest wait for the next drain
        }
        if (!*claimed) continue;  // another drainer took it
        const bool taken = sink(drained_text(row.from_id, row.body));
        bool settled = true;
        if (!taken) {
            if (auto s = run_with_id(*db, GIVE_BACK, row.id); !s) {
                // The note stays, so a drain after this process has ended gives the row back.
                settled = false;
                std::fprintf(stderr, "SPOOL-ERROR: could not give back message %lld of %.*s: %s\n",
                             static_cast<long long>(row.id), static_cast<int>(perch_id.size()),
                             perch_id.data(), s.error().message.c_str());
            }
        }
        // A note left behind only makes a later drain hand the row out again.
        if (settled) (void)run_with_id(*db, DROP_CLAIM, row.id);
        if (!taken) break;
        ++handed;
    }
    return handed;
}

Result<std::vector<std::string>> drain_all(std::string_view perch_id, const fs::path& base) {
    return drain_list(perch_id, base, DrainScope::All);
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id, const fs::path& base) {
    return drain_list(perch_id, base, DrainScope::NonDeferred);
}

Result<std::optional<std::string>> drain_one(std::string_view perch_id, const fs::path& base) {
    auto db = open_spool(perch_id, base);
    if (!db) return db.error();
    if (auto p = purge_expired(*db); !p) return p.error();
    for (;;) {
        Row row;
        {
            auto st = db->prepare(SELECT_ONE);
            if (!st) return st.error();
            auto r = st->step();
            if (!r) return r.error();
            if (!*r) return std::optional<std::string>();
            if (st->column_type(0) != sqlite::ColumnType::Integer ||
                st->column_type(1) != sqlite::ColumnType::Text ||
                st->column_type(2) != sqlite::ColumnType::Text) {
                return make_error(ErrorKind::Corrupt, "unreadable spool row");
            }
            row = Row{st->column_int64(0), st->column_text(1), st->column_text(2)};
        }
        auto claimed = claim(*db, row.id);
        if (!claimed) return claimed.error();
        if (*claimed) return std::optional<std::string>(drained_text(row.from_id, row.body));
        // Another drainer claimed it between our read and our claim: look again.
    }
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
    return run_with_id(*db, GIVE_BACK, row_id);
}

void touch_has_messages(std::string_view target) {
    if (!is_safe_component(target)) return;
    const fs::path marker =
        zarnery_dir() / platform::u8path(std::string(target)) / ".has-messages";
    (void)platform::touch_private_file(marker, platform::MarkerContents::Empty);
}

}  // namespace zarn
