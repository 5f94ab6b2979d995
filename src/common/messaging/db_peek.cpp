/*
 * Opens an existing SQLite file read-only through a small RAII wrapper, prepares one statement,
 * steps it and turns the outcome into a Result. Each query opens its own connection, and the
 * wrapper's destructor finalizes the statement and closes the connection on every return path. A
 * path that is not a regular file is NotFound before SQLite sees it. Busy or locked databases
 * become Timeout, and other SQLite failures become Database.
 */
#include "common/messaging/db_peek.h"

#include <sqlite3.h>

#include <system_error>

#include "platform/clock.h"
#include "util/time.h"
#include "platform/fs.h"

namespace zarn {
namespace {

// One connection and at most one prepared statement. Calls go open, then prepare, then step;
// stmt() and text() read the row that step last made ready.
class ReadOnlyDb {
  public:
    ~ReadOnlyDb() {
        if (stmt_) sqlite3_finalize(stmt_);
        if (db_) sqlite3_close_v2(db_);
    }

    Status open(const std::filesystem::path& file) {
        std::error_code ec;
        // A directory or a missing path fails here too. Checking first gives a clear NotFound and
        // leaves SQLite nothing it could create.
        if (!std::filesystem::is_regular_file(file, ec)) {
            return make_error(ErrorKind::NotFound,
                              platform::path_to_utf8(file) + " does not exist");
        }
        name_ = platform::path_to_utf8(file);
        // SQLite usually hands back a handle even when opening fails, so fail can quote its
        // message and the destructor closes it.
        if (sqlite3_open_v2(name_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            return fail("cannot open");
        }
        // Set before anything else: a reader of ours gives up at once instead of waiting.
        if (sqlite3_busy_timeout(db_, 0) != SQLITE_OK) return fail("cannot set busy timeout");
        return {};
    }

    Status prepare(const char* sql) {
        // Preparing again finalizes the previous statement, so only one is ever held.
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            return fail("cannot read");
        return {};
    }

    // True while a row is ready.
    Result<bool> step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // The rc is used only to word the message; fail takes the error kind from the connection's
        // own error code.
        return fail(rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? "busy" : "cannot read");
    }

    sqlite3_stmt* stmt() { return stmt_; }
    std::string text(int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        // The byte count keeps embedded NUL bytes; a NULL column gives an empty string.
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

  private:
    Error fail(const char* what) {
        // A null connection is never busy, so a failure before the handle exists is a Database
        // error.
        const bool busy =
            db_ && (sqlite3_errcode(db_) == SQLITE_BUSY || sqlite3_errcode(db_) == SQLITE_LOCKED);
        std::string msg = std::string(what) + " " + name_;
        if (db_) msg += std::string(": ") + sqlite3_errmsg(db_);
        return make_error(busy ? ErrorKind::Timeout : ErrorKind::Database, msg);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string name_;
};

}  // namespace

Result<SpoolCounts> peek_spool_counts(const std::filesystem::path& spool_db) {
    ReadOnlyDb db;
    if (auto s = db.open(spool_db); !s) return s.error();
    // A ttl of zero or less never expires. With created_at 100 and ttl 60, a row counts through
    // now 160 and drops out at 161. SUM of the boolean counts deferred rows, and COALESCE turns
    // the NULL sum of no rows into 0.
    if (auto s = db.prepare(
            "SELECT COUNT(*), COALESCE(SUM(deferred <> 0), 0) FROM messages WHERE delivered = 0 "
            "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)");
        !s) {
        return s.error();
    }
    sqlite3_bind_int64(db.stmt(), 1, now_unix());
    auto row = db.step();
    if (!row) return row.error();
    // An aggregate query always yields one row, so having none is reported as Corrupt.
    if (!*row) return make_error(ErrorKind::Corrupt, "no count");
    return SpoolCounts{sqlite3_column_int64(db.stmt(), 0), sqlite3_column_int64(db.stmt(), 1)};
}

Result<std::string> quick_check(const std::filesystem::path& db_file) {
    ReadOnlyDb db;
    if (auto s = db.open(db_file); !s) return s.error();
    if (auto s = db.prepare("PRAGMA quick_check"); !s) return s.error();
    auto row = db.step();
    if (!row) return row.error();
    // Only the first result row is read; no row at all is treated as "ok".
    return *row ? db.text(0) : std::string("ok");
}

Result<std::vector<RegistryRow>> peek_registry_rows(const std::filesystem::path& registry_file) {
    ReadOnlyDb db;
    if (auto s = db.open(registry_file); !s) return s.error();
    if (auto s = db.prepare("SELECT id, address, pid FROM agents ORDER BY id"); !s)
        return s.error();
    std::vector<RegistryRow> rows;
    for (;;) {
        auto row = db.step();
        if (!row) return row.error();
        // Rows are returned once stepping reports done; an error part way through drops the rows
        // gathered so far.
        if (!*row) return rows;
        rows.push_back(RegistryRow{db.text(0), db.text(1), sqlite3_column_int64(db.stmt(), 2)});
    }
}

}  // namespace zarn
