#include "common/messaging/registry.h"

#include "platform/clock.h"
#include "platform/fs.h"
#include "util/time.h"

namespace zarn {
namespace {

constexpr std::string_view CREATE_AGENTS =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

constexpr std::string_view UPSERT =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view SELECT_ADDRESS = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_PID = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_BOTH = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view DELETE_ID = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view DELETE_IF_SAME =
    "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";

constexpr std::string_view SELECT_ROWS =
    "SELECT rowid, id, address, quote(pid), quote(id), quote(address), pid FROM agents ORDER BY id";
constexpr std::string_view DELETE_ROW =
    "DELETE FROM agents WHERE rowid = ?1 AND quote(id) = ?2 AND quote(address) = ?3 "
    "AND quote(pid) = ?4";
constexpr std::string_view ROW_EXISTS = "SELECT 1 FROM agents WHERE rowid = ?1";

std::optional<std::uint32_t> as_pid(const sqlite::Statement& st, int column) {
    if (st.column_type(column) != sqlite::ColumnType::Integer) return std::nullopt;
    const std::int64_t v = st.column_int64(column);
    if (v < 0 || v > 4294967295LL) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

Result<sqlite::Connection> open_registry(const std::filesystem::path& dir) {
    // Set up once per file (the version stored in it says so), not on every open.
    auto db = sqlite::Connection::open(dir / ".registry", sqlite::Schema{1, CREATE_AGENTS});
    if (!db) return db;
    // Every row names a listener that is running now, and a power cut ends them all: a sign-up
    // or sign-off lost with the machine leaves nothing a reader could use. So a commit does not
    // wait for the disk (the WAL stays consistent through a crash either way), which takes two
    // disk syncs out of every listener's start and two out of its end; a psyche's inner poll
    // pays both on every turn.
    (void)db->exec("PRAGMA synchronous=NORMAL");
    // While no listener keeps the registry open, every send rebuilds the WAL's index from every
    // frame since the WAL last began anew; emptying the WAL early keeps that read short.
    db->checkpoint_at(REGISTRY_CHECKPOINT_PAGES);
    return db;
}

Status register_agent(std::string_view id, std::string_view address,
                      const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (!db) return db.error();
    auto st = db->prepare(UPSERT);
    if (!st) return st.error();
    st->bind(1, id)
        .bind(2, address)
        .bind(3, static_cast<std::int64_t>(platform::current_pid()))
        .bind(4, format_timestamp());
    return st->run();
}

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (!db) return std::nullopt;
    auto st = db->prepare(SELECT_ADDRESS);
    if (!st) return std::nullopt;
    st->bind(1, id);
    auto r = st->step();
    if (!r || !*r || st->column_type(0) != sqlite::ColumnType::Text) return std::nullopt;
    return st->column_text(0);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (!db) return std::nullopt;
    auto st = db->prepare(SELECT_PID);
    if (!st) return std::nullopt;
    st->bind(1, id);
    auto r = st->step();
    if (!r || !*r) return std::nullopt;
    return as_pid(*st, 0);
}

std::optional<Registration> lookup_registration(std::string_view id,
                                                const std::filesystem::path& dir) {
    // Every message starts here. A read-only connection skips what a writer's open costs (the
    // private-file check, the journal switch, the schema statement); a registry or table that
    // does not exist yet simply holds no listener.
    auto db = sqlite::Connection::open_read_only(dir / ".registry", sqlite::ReadWait::Patient);
    if (!db) return std::nullopt;
    auto st = db->prepare(SELECT_BOTH);
    if (!st) return std::nullopt;
    st->bind(1, id);
    auto r = st->step();
    if (!r || !*r || st->column_type(0) != sqlite::ColumnType::Text) return std::nullopt;
    auto pid = as_pid(*st, 1);
    if (!pid) return std::nullopt;
    return Registration{st->column_text(0), *pid};
}

std::optional<sqlite::Connection> keep_registry_index(const std::filesystem::path& dir) {
    auto db = sqlite::Connection::open_read_only(dir / ".registry", sqlite::ReadWait::Patient);
    if (!db) return std::nullopt;
    // The first read opens the WAL and maps its index; finishing the statement ends the read.
    auto st = db->prepare("SELECT 1 FROM agents LIMIT 1");
    if (!st || !st->step()) return std::nullopt;
    return std::move(*db);
}

Result<std::vector<RegistryRow>> read_registry_rows(const std::filesystem::path& dir) {
    auto db = sqlite::Connection::open_read_only(dir / ".registry");
    if (!db) return db.error();
    auto st = db->prepare(SELECT_ROWS);
    if (!st) return st.error();
    std::vector<RegistryRow> rows;
    for (;;) {
        auto r = st->step();
        if (!r) return r.error();
        if (!*r) return rows;
        rows.push_back(RegistryRow{st->column_int64(0), st->column_text(1), st->column_text(2),
                                   st->column_text(3), as_pid(*st, 6), st->column_text(4),
                                   st->column_text(5)});
    }
}

Result<bool> remove_registry_row(const RegistryRow& seen, const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (!db) return db.error();
    {
        auto st = db->prepare(DELETE_ROW);
        if (!st) return st.error();
        st->bind(1, seen.rowid)
            .bind(2, seen.stored_id)
            .bind(3, seen.stored_address)
            .bind(4, seen.pid_stored);
        if (auto s = st->run(); !s) return s.error();
    }
    // A trigger or a newer row can leave the row in place although the delete succeeded.
    auto st = db->prepare(ROW_EXISTS);
    if (!st) return st.error();
    st->bind(1, seen.rowid);
    auto r = st->step();
    if (!r) return r.error();
    return !*r;
}

Status unregister_agent(std::string_view id, const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (!db) return db.error();
    auto st = db->prepare(DELETE_ID);
    if (!st) return st.error();
    st->bind(1, id);
    return st->run();
}

Status unregister_agent_if(std::string_view id, const Registration& seen,
                           const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (!db) return db.error();
    auto st = db->prepare(DELETE_IF_SAME);
    if (!st) return st.error();
    st->bind(1, id).bind(2, seen.address).bind(3, static_cast<std::int64_t>(seen.pid));
    return st->run();
}

}  // namespace zarn
