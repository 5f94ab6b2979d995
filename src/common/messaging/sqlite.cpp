#include "common/messaging/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fs.h"

namespace zarn::sqlite {

Error database_error(sqlite3* db, std::string_view what) {
    std::string msg(what);
    if (db != nullptr) {
        msg += ": ";
        msg += sqlite3_errmsg(db);
    }
    const int code = db != nullptr ? (sqlite3_errcode(db) & 0xff) : SQLITE_ERROR;
    const bool locked = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    return make_error(locked ? ErrorKind::Timeout : ErrorKind::Database, std::move(msg));
}

namespace {

// SQLite gives a new database the mode 0644 less the umask, and its side files the mode of the
// database file. Creating the file first, private to its owner, keeps every one of them private.
// A file already there, one another process or thread created a moment ago among them, is kept
// as it is and never opened here: another thread's connection may hold locks on it already.
void create_private_file(const std::filesystem::path& file) {
    // SQLite's own open reports why, when this could not make the file.
    (void)platform::create_private_file_if_absent(file);
}

// A database is one of the tool's own files, used where it lies, so a link at its name is
// refused, never followed (platform/fs.h says why): SQLite would open what the link leads to,
// keep its journal and index files beside that, and write pages into it. The names SQLite keeps
// beside the database count too, since not every system's SQLite refuses a link there itself.
Status refuse_linked_database(const std::filesystem::path& file) {
    for (const char* side : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::path name = file;
        name += side;
        if (platform::is_link_at(name)) {
            return make_error(ErrorKind::Refused, platform::path_to_utf8(name) +
                                                      " is a symbolic link; the tool does not "
                                                      "write through it");
        }
    }
    return {};
}

// SQLite's busy time-out, with a word each time a wait begins: the same pauses (1 ms growing to
// 100 ms) until BUSY_TIMEOUT_MS have passed.
int wait_and_say(void* arg, int count) {
    auto* waits = static_cast<Connection::Waits*>(arg);
    if (count == 0) waits->note();
    static constexpr int PAUSES[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    constexpr int STEPS = static_cast<int>(sizeof PAUSES / sizeof PAUSES[0]);
    int waited = 0;
    for (int i = 0; i < count && i < STEPS; ++i) waited += PAUSES[i];
    if (count > STEPS) waited += (count - STEPS) * PAUSES[STEPS - 1];
    const int pause = std::min(PAUSES[std::min(count, STEPS - 1)], BUSY_TIMEOUT_MS - waited);
    if (pause <= 0) return 0;
    sqlite3_sleep(pause);
    return 1;
}

void wait_patiently(sqlite3* db, Connection::Waits& waits) {
    if (waits.note) {
        sqlite3_busy_handler(db, wait_and_say, &waits);
    } else {
        sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    }
}

// SQLite's own automatic checkpoint copies the WAL into the database and leaves it to the next
// writer to begin the WAL anew, which that writer does only when it finds the whole WAL copied.
// A writer in a new process never finds it so: the first connection to a database that nobody
// has open rebuilds the WAL's index, and the rebuilt index counts nothing as copied. Our
// processes are short-lived, so the WAL would grow with every write for ever (every later commit
// past the mark copying it all again) and every opener would read all of it. Instead the commit
// that finds the WAL past its mark copies it and empties it. It never waits: a reader or a writer
// in the way leaves the emptying to a later commit, after copying what it can.
int empty_long_wal(void* arg, sqlite3* db, const char* name, int frames) {
    auto* waits = static_cast<Connection::Waits*>(arg);
    if (frames < waits->checkpoint_pages) return SQLITE_OK;
    sqlite3_busy_handler(db, nullptr, nullptr);
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    wait_patiently(db, *waits);
    return SQLITE_OK;
}

// Set once, before SQLite starts. By default every connection takes a lookaside arena and a
// bulk of page-cache memory up front. Ours run a few statements and end, so that memory is
// never reused, and touching it costs each short process more page faults than the small
// allocations it saves.
void configure_sqlite_memory() {
    static const bool configured = [] {
        (void)sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
        (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        return true;
    }();
    (void)configured;
}

std::optional<std::int64_t> read_user_version(Connection& db) {
    // Patient: a first opener may hold the lock while it switches the file to WAL.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    for (;;) {
        auto st = db.prepare("PRAGMA user_version");
        if (st) {
            auto r = st->step();
            if (r && *r) return st->column_int64(0);
        }
        if ((sqlite3_errcode(db.handle()) & 0xff) != SQLITE_BUSY ||
            std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The schema's set-up in one transaction: a new file pays one disk sync for it, not one for
// each statement. A failed statement inside (an expected refusal of an upgrade step) leaves the
// transaction open, and the version is stored only when the rest went through.
Status set_up_schema(Connection& db, const Schema& schema) {
    if (auto s = db.exec_patiently("BEGIN IMMEDIATE"); !s) return s;
    auto tx = ImmediateTransaction::adopt(db);
    if (!schema.create.empty()) {
        if (auto s = db.exec(schema.create); !s) return s;
    }
    if (schema.upgrade != nullptr) schema.upgrade(db);
    if (auto s = db.exec("PRAGMA user_version = " + std::to_string(schema.version)); !s) return s;
    return tx.commit();
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& file, const Schema& schema) {
    configure_sqlite_memory();
    sqlite3* raw = nullptr;
    const std::string name = platform::path_to_utf8(file);
    if (auto plain = refuse_linked_database(file); !plain) return plain.error();
    create_private_file(file);
    const int rc =
        sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Connection db(raw);  // owns the handle even when the open failed
    if (rc != SQLITE_OK) return database_error(raw, "cannot open " + name);
    // Before any statement: a concurrent opener that meets a lock must wait, not fail at once.
    if (sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS) != SQLITE_OK) {
        return database_error(raw, "cannot set busy timeout");
    }
    // Every spool and registry operation is a short-lived connection, usually the only one.
    // By default the last one to close copies the WAL into the database and deletes the WAL
    // and its index: three more disk syncs and two file removals on every message. Skipped,
    // commits stay durable in the WAL, and the commit that finds the WAL long empties it.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.checkpoint_at(DEFAULT_CHECKPOINT_PAGES);
    if (schema.version > 0) {
        // Reading the version reads the file's first page only; on a file set up before, that
        // is all the set-up costs.
        const auto version = read_user_version(db);
        if (version && *version >= schema.version) return db;
    }
    // The journal mode is kept in the file, but a switch cannot happen inside a transaction.
    if (auto s = db.exec_patiently("PRAGMA journal_mode=WAL"); !s) return s.error();
    if (schema.version > 0) {
        if (auto s = set_up_schema(db, schema); !s) return s.error();
    }
    return db;
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& file, ReadWait wait) {
    configure_sqlite_memory();
    const std::string name = platform::path_to_utf8(file);
    // Even a reader would have SQLite make its index file beside a link's target.
    if (auto plain = refuse_linked_database(file); !plain) return plain.error();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return make_error(ErrorKind::NotFound, name + " does not exist");
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) return database_error(raw, "cannot open " + name);
    // Before any statement: a look from a listing must never hang on a writer.
    if (sqlite3_busy_timeout(raw, wait == ReadWait::Patient ? BUSY_TIMEOUT_MS : 0) != SQLITE_OK) {
        return database_error(raw, "cannot set busy timeout");
    }
    return db;
}

Connection::~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), waits_(std::move(other.waits_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        waits_ = std::move(other.waits_);
    }
    return *this;
}

Status Connection::exec(std::string_view sql) {
    auto st = prepare(sql);
    if (!st) return st.error();
    for (;;) {
        auto r = st->step();
        if (!r) return r.error();
        if (!*r) return {};
    }
}

Status Connection::exec_patiently(std::string_view sql) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    for (;;) {
        auto s = exec(sql);
        if (s || (sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY ||
            std::chrono::steady_clock::now() >= deadline) {
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return database_error(db_, "cannot prepare statement");
    }
    return Statement(db_, stmt);
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

void Connection::checkpoint_at(int pages) {
    if (!waits_) waits_ = std::make_unique<Waits>();
    waits_->checkpoint_pages = pages;
    sqlite3_wal_hook(db_, empty_long_wal, waits_.get());
}

void Connection::say_when_kept_waiting(std::function<void()> note) {
    if (!waits_) waits_ = std::make_unique<Waits>();
    waits_->note = std::move(note);
    wait_patiently(db_, *waits_);
}

std::string Connection::journal_mode() {
    auto st = prepare("PRAGMA journal_mode");
    if (!st) return {};
    auto r = st->step();
    return (r && *r) ? st->column_text(0) : std::string();
}

int Connection::busy_timeout() {
    auto st = prepare("PRAGMA busy_timeout");
    if (!st) return -1;
    auto r = st->step();
    return (r && *r) ? static_cast<int>(st->column_int64(0)) : -1;
}

std::optional<std::int64_t> Connection::data_version() {
    auto st = prepare("PRAGMA data_version");
    if (!st) return std::nullopt;
    auto r = st->step();
    if (!r || !*r) return std::nullopt;
    return st->column_int64(0);
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}

void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = database_error(db_, "cannot bind parameter");
}

Statement& Statement::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    note_bind(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Result<bool> Statement::step() {
    if (bind_error_) return *bind_error_;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return database_error(db_, "statement failed");
}

Status Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return r.error();
        if (!*r) return {};
    }
}

ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Float;
        case SQLITE_TEXT:
            return ColumnType::Text;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Null;
    }
}

std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
}

Result<ImmediateTransaction> ImmediateTransaction::begin(Connection& db) {
    if (auto s = db.exec("BEGIN IMMEDIATE"); !s) return s.error();
    return ImmediateTransaction(&db);
}

ImmediateTransaction ImmediateTransaction::adopt(Connection& db) {
    return ImmediateTransaction(&db);
}

ImmediateTransaction::ImmediateTransaction(ImmediateTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

ImmediateTransaction::~ImmediateTransaction() {
    if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Status ImmediateTransaction::commit() {
    if (db_ == nullptr) return make_error(ErrorKind::Database, "transaction already ended");
    auto s = db_->exec("COMMIT");
    if (s) db_ = nullptr;  // on failure the destructor still rolls back
    return s;
}

bool write_lock_held(const std::filesystem::path& file) {
    configure_sqlite_memory();
    const std::string name = platform::path_to_utf8(file);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // A look must leave the files as it found them: closed as the only connection, it would
    // otherwise copy the WAL into the database and delete it (three disk syncs), and the next
    // writer would create the WAL anew.
    if (rc == SQLITE_OK) sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    bool held = false;
    // No busy time-out: the question is whether someone holds the lock now, not to get it.
    if (rc == SQLITE_OK && sqlite3_busy_timeout(raw, 0) == SQLITE_OK) {
        const int begun = sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) & 0xff;
        held = begun == SQLITE_BUSY || begun == SQLITE_LOCKED;
        if (begun == SQLITE_OK) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(raw);
    return held;
}

Result<std::string> quick_check(const std::filesystem::path& file) {
    auto db = Connection::open_read_only(file);
    if (!db) return db.error();
    auto st = db->prepare("PRAGMA quick_check");
    if (!st) return st.error();
    auto r = st->step();
    if (!r) return r.error();
    return *r ? st->column_text(0) : std::string("ok");
}

}  // namespace zarn::sqlite
