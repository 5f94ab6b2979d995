#pragma once
// A small owning wrapper over the SQLite C API. Connections are mostly short-lived: an operation
// of the spool or the registry opens one, does its work and closes it (a listener keeps one to
// its own spool). Statements always take their values through bound parameters, never through
// the SQL text. A lock conflict surfaces as ErrorKind::Timeout, every other failure as Database.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zarn::sqlite {

// Waiting on a lock held by another process: every opener sets this before anything else.
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// SQLite's own mark for copying the WAL back into the database, in pages.
inline constexpr int DEFAULT_CHECKPOINT_PAGES = 1000;

class Statement;
class Connection;

enum class ReadWait { GiveUp, Patient };

// What a store's writers set up in its file: the WAL journal, `create` (statements that create
// what is missing), then `upgrade` (changes for files an older build made, each step judging its
// own failure). The set-up runs only on a file whose `PRAGMA user_version` is below `version`,
// which it then stores, so a file set up once is not set up again on every open. Version 0 is
// a file without a schema of ours: only the journal is set, on every open, and nothing stored.
struct Schema {
    int version = 0;
    std::string_view create;
    void (*upgrade)(Connection&) = nullptr;
};

class Connection {
  public:
    // Opens (creating when absent) the database file and sets the busy time-out first, so that
    // the first statements of concurrent openers wait instead of failing. On POSIX a new file is
    // made readable by its owner only, and SQLite gives its journal, WAL and shared-memory files
    // the same mode. Then the file is set up to `schema` (see Schema), the same patient way:
    // every writer of a store opens through here. A symbolic link at the file's name, or at a
    // name SQLite keeps beside it, is Refused and never followed (both opens).
    static Result<Connection> open(const std::filesystem::path& file, const Schema& schema = {});
    // Opens an existing file for reading only: NotFound when there is no file (none is
    // created), and nothing is set up (no journal switch, no schema). Listings and health checks
    // give up at once (Timeout) on a writer's lock; a lookup on the road of a message waits as
    // long as any opener, since giving up there would turn a live delivery into a stored one.
    static Result<Connection> open_read_only(const std::filesystem::path& file,
                                             ReadWait wait = ReadWait::GiveUp);

    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs SQL that takes no parameters and returns no rows of interest.
    Status exec(std::string_view sql);
    // exec, tried again while SQLite reports the database busy, up to the busy time-out. For
    // the set-up statements (journal mode, schema): SQLite answers some lock conflicts there
    // at once instead of waiting, for instance two first openers both switching to WAL.
    Status exec_patiently(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;
    // The WAL size, in pages, at which a commit on this connection copies the WAL back into the
    // database and empties it (DEFAULT_CHECKPOINT_PAGES unless set).
    void checkpoint_at(int pages);
    // Calls `note` each time a statement on this connection meets another connection's lock,
    // before waiting for it as long as any opener does. For the commands that would otherwise
    // sit silently on a lock: saying so costs nothing until there is a lock.
    void say_when_kept_waiting(std::function<void()> note);
    std::string journal_mode();
    int busy_timeout();
    // Changes whenever another connection commits to the database; this connection's own
    // commits leave it as it was. nullopt when it cannot be read.
    std::optional<std::int64_t> data_version();
    sqlite3* handle() const { return db_; }

    // What the connection's SQLite callbacks read; on the heap, so that it stays where they
    // were told it is when the connection moves.
    struct Waits {
        int checkpoint_pages = DEFAULT_CHECKPOINT_PAGES;
        std::function<void()> note;
    };

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    std::unique_ptr<Waits> waits_;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
  public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as ?1, ?2 ... in the SQL.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();

    ColumnType column_type(int column) const;
    std::int64_t column_int64(int column) const;
    std::string column_text(int column) const;

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    void note_bind(int rc);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    // The first failed bind, reported by the next step so that call chains stay simple.
    std::optional<Error> bind_error_;
};

// True when another connection holds the database's write lock at this moment (a writer in a
// transaction). Asked without waiting, for the commands that would otherwise sit silently on it;
// false when there is no such file or it cannot be asked.
bool write_lock_held(const std::filesystem::path& file);

// BEGIN IMMEDIATE: takes the write lock at once. Without commit() the destructor rolls back.
class ImmediateTransaction {
  public:
    static Result<ImmediateTransaction> begin(Connection& db);
    // Takes charge of a transaction already begun on `db` (by a patient BEGIN IMMEDIATE).
    static ImmediateTransaction adopt(Connection& db);
    ~ImmediateTransaction();
    ImmediateTransaction(ImmediateTransaction&& other) noexcept;
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    Status commit();

  private:
    explicit ImmediateTransaction(Connection* db) : db_(db) {}
    Connection* db_ = nullptr;
};

Error database_error(sqlite3* db, std::string_view what);

// SQLite's quick_check of an existing database, read-only and without waiting on a writer:
// "ok", or its first complaint.
Result<std::string> quick_check(const std::filesystem::path& file);

}  // namespace zarn::sqlite
