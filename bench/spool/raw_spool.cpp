/*
 * Issues the spool's statements on one SQLite connection held for the object's lifetime. The
 * constructor opens the file, applies OpenTweaks, switches to WAL and ensures the messages table
 * and its columns exist. Stmt prepares a statement and finalizes it at scope end. claim_one and
 * drain_non_deferred purge expired rows first, then mark selected ids delivered with a conditional
 * UPDATE.
 */
#include "raw_spool.h"

#include <ctime>
#include <stdexcept>
#include <vector>

namespace bench {
namespace {

const char* const CREATE =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

class Stmt {
  public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
        }
    }
    ~Stmt() { sqlite3_finalize(st_); }
    sqlite3_stmt* get() { return st_; }
    // Steps once: true for a row, false when done, and a throw carrying SQLite's message on any
    // other code.
    bool row() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE)
            throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db_));
        return false;
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

bool claim(sqlite3* db, std::int64_t id) {
    // The delivered = 0 condition makes an already claimed row change nothing; sqlite3_changes
    // then reports 0, so claim returns false.
    Stmt st(db, "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0");
    sqlite3_bind_int64(st.get(), 1, id);
    st.row();
    return sqlite3_changes(db) > 0;
}

}  // namespace

RawSpool::RawSpool(const std::string& file, const OpenTweaks& t) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        throw std::runtime_error("cannot open " + file);
    }
    if (t.no_checkpoint_on_close)
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A locked database is retried for up to 5000 ms before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    if (t.synchronous_normal) exec("PRAGMA synchronous=NORMAL");
    if (t.autocheckpoint_pages > 0) {
        exec(("PRAGMA wal_autocheckpoint=" + std::to_string(t.autocheckpoint_pages)).c_str());
    }
    if (t.mmap_bytes > 0) exec(("PRAGMA mmap_size=" + std::to_string(t.mmap_bytes)).c_str());
    exec(CREATE);
    // Results ignored: on a table CREATE just made, the column exists and the ALTER fails; it only
    // succeeds on an older table lacking it.
    sqlite3_exec(db_, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
                 nullptr, nullptr, nullptr);
}

RawSpool::~RawSpool() {
    sqlite3_close_v2(db_);
}

void RawSpool::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(msg);
    }
}

void RawSpool::purge() {
    // A row with created_at 1000 and ttl_seconds 60 is deleted once the clock passes 1060; rows
    // with ttl 0, as this class writes them, are never purged.
    Stmt st(db_, "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
    sqlite3_bind_int64(st.get(), 1, std::time(nullptr));
    st.row();
}

void RawSpool::insert(const std::string& from, const std::string& body, int deferred) {
    Stmt st(db_, deferred ? "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                            "deferred) VALUES (?1, ?2, ?3, ?4, 1)"
                          : "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                            "deferred) VALUES (?1, ?2, ?3, ?4, 0)");
    // SQLITE_TRANSIENT makes SQLite copy the text, since from and body belong to the caller.
    sqlite3_bind_text(st.get(), 1, from.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 2, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.get(), 3, std::time(nullptr));
    sqlite3_bind_int64(st.get(), 4, 0);
    st.row();
}

bool RawSpool::claim_one() {
    purge();
    std::int64_t id = 0;
    {
        Stmt st(
            db_,
            "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1");
        if (!st.row()) return false;
        id = sqlite3_column_int64(st.get(), 0);
    }
    // The select is finalized at the end of its block before the UPDATE runs; ids come ascending,
    // so the oldest undelivered row is claimed.
    return claim(db_, id);
}

int RawSpool::drain_non_deferred() {
    purge();
    std::vector<std::int64_t> ids;
    {
        Stmt st(db_,
                "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER "
                "BY id ASC");
        while (st.row()) ids.push_back(sqlite3_column_int64(st.get(), 0));
    }
    int n = 0;
    // All ids are collected before any update and each is claimed in its own statement; a claim
    // that changed nothing adds 0.
    for (auto id : ids) n += claim(db_, id);
    return n;
}

void RawSpool::deliver_everything() {
    exec("UPDATE messages SET delivered = 1 WHERE delivered = 0");
}

void RawSpool::add_history(int rows) {
    // BEGIN IMMEDIATE takes the write lock before the first insert, and the whole batch commits as
    // one transaction.
    exec("BEGIN IMMEDIATE");
    Stmt st(db_,
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
            "VALUES (?1, ?2, ?3, 0, 1, 0)");
    const std::string body(160, 'h');  // a typical short agent message
    for (int i = 0; i < rows; ++i) {
        sqlite3_bind_text(st.get(), 1, "history-sender", -1, SQLITE_STATIC);
        sqlite3_bind_text(st.get(), 2, body.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(st.get(), 3, std::time(nullptr));
        st.row();
        // Reset lets the one prepared statement run again with fresh bindings; SQLITE_STATIC holds
        // because the literal and body outlive the statement.
        sqlite3_reset(st.get());
    }
    exec("COMMIT");
}

}  // namespace bench
