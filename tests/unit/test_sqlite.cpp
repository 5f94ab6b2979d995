#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/sqlite.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn {
namespace sqlite_test {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(Sqlite, OpenSetsWalAndBusyTimeout) {
    TempDir dir;
    auto db = sqlite::Connection::open(dir.path() / "x.db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(db->journal_mode(), "wal");
    EXPECT_EQ(db->busy_timeout(), 5000);
}

TEST(Sqlite, OpenFailureIsAnErrorNotACrash) {
    TempDir dir;
    auto db = sqlite::Connection::open(dir.path() / "missing-folder" / "x.db");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.kind(), ErrorKind::Database);
}

// Many first opens of one new file at the same moment: the WAL switch and the table creation
// must wait for each other's locks instead of failing at once.
TEST(Sqlite, ConcurrentFirstOpensAllSucceed) {
    TempDir dir;
    const auto file = dir.path() / "shared.db";
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 20; ++i) {
                auto db = sqlite::Connection::open(file);
                if (!db) {
                    ADD_FAILURE() << db.error().message;
                    ++failures;
                    continue;
                }
                if (auto s = db->exec("CREATE TABLE IF NOT EXISTS t (v INTEGER)"); !s) {
                    ADD_FAILURE() << s.error().message;
                    ++failures;
                    continue;
                }
                auto st = db->prepare("INSERT INTO t (v) VALUES (?1)");
                if (!st || !st->bind(1, std::int64_t{t * 100 + i}).run()) ++failures;
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto db = sqlite::Connection::open(file);
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int64(0), 12 * 20);
}

TEST(Sqlite, BoundTextIsStoredVerbatim) {
    TempDir dir;
    auto db = sqlite::Connection::open(dir.path() / "x.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)").ok());
    const std::string hostile = std::string("x'); DROP TABLE t; --\0tail\xE2\x82\xAC", 27);
    ASSERT_TRUE(db->prepare("INSERT INTO t (v) VALUES (?1)")->bind(1, hostile).run().ok());
    auto st = db->prepare("SELECT v FROM t");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_type(0), sqlite::ColumnType::Text);
    EXPECT_EQ(st->column_text(0), hostile);
}

TEST(Sqlite, TransactionWithoutCommitRollsBack) {
    TempDir dir;
    auto db = sqlite::Connection::open(dir.path() / "x.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)").ok());
    {
        auto tx = sqlite::ImmediateTransaction::begin(*db);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)").ok());
    }
    {
        auto tx = sqlite::ImmediateTransaction::begin(*db);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)").ok());
        ASSERT_TRUE(tx->commit().ok());
    }
    auto st = db->prepare("SELECT group_concat(v) FROM t");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), "2");
}

// The database and the side files SQLite keeps beside it hold messages: only their owner may
// read them, whatever the umask.
TEST(Sqlite, NewFilesArePrivateToTheirOwner) {
    if (platform::is_windows()) GTEST_SKIP() << "POSIX modes";
    TempDir dir;
    const auto file = dir.path() / "private.db";
    auto db = sqlite::Connection::open(file);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)").ok());
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('secret')").ok());
    auto other = sqlite::Connection::open(file);  // a second connection keeps the side files
    ASSERT_TRUE(other.ok());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const auto p = dir.path() / (std::string("private.db") + suffix);
        ASSERT_TRUE(fs::exists(p)) << suffix;
        const auto perms = fs::status(p).permissions();
        EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << suffix;
    }
}

TEST(Sqlite, AReadOnlyOpenCreatesNothingChangesNothingAndReportsALockAsBusy) {
    TempDir dir;
    const auto file = dir.path() / "r.db";
    auto missing = sqlite::Connection::open_read_only(file);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(file));

    auto writer = sqlite::Connection::open(file);
    ASSERT_TRUE(writer->exec("CREATE TABLE t (v INTEGER)").ok());
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (1)").ok());
    {
        auto reader = sqlite::Connection::open_read_only(file);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        auto st = reader->prepare("SELECT COUNT(*) FROM t");
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->column_int64(0), 1);
        EXPECT_FALSE(reader->exec("INSERT INTO t VALUES (2)").ok());
    }
    EXPECT_EQ(sqlite::quick_check(file).value(), "ok");

    // A writer that keeps its lock makes the reader give up instead of waiting.
    ASSERT_TRUE(writer->exec("PRAGMA locking_mode=EXCLUSIVE").ok());
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (3)").ok());
    auto busy = sqlite::quick_check(file);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.kind(), ErrorKind::Timeout);  // reported as busy, not as damage
}

// Asking whether a writer holds the lock is a look: it answers right either way and leaves the
// files as it found them. Closed as the only connection it used to copy the WAL into the
// database and delete it, so that every single poll paid three disk syncs and the next writer
// a new WAL.
TEST(Sqlite, AskingForTheWriteLockAnswersAndLeavesTheWalAlone) {
    TempDir dir;
    const auto file = dir.path() / "w.db";
    const auto wal = dir.path() / "w.db-wal";
    EXPECT_FALSE(sqlite::write_lock_held(file));
    EXPECT_FALSE(fs::exists(file));
    {
        auto writer = sqlite::Connection::open(file);
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE(writer->exec("CREATE TABLE t (v INTEGER)").ok());
        ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (1)").ok());
    }
    std::error_code ec;
    const auto wal_bytes = fs::file_size(wal, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_GT(wal_bytes, 0u);
    EXPECT_FALSE(sqlite::write_lock_held(file));
    EXPECT_EQ(fs::file_size(wal, ec), wal_bytes);

    auto holder = sqlite::Connection::open(file);
    ASSERT_TRUE(holder.ok());
    auto begun = sqlite::ImmediateTransaction::begin(*holder);
    ASSERT_TRUE(begun.ok());
    EXPECT_TRUE(sqlite::write_lock_held(file));
}

}  // namespace sqlite_test
}  // namespace zarn
