#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/messaging/spool.h"
#include "platform/clock.h"
#include "util/time.h"
#include "common/home/zarnery.h"
#include "support/test_env.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

struct RowState {
    std::int64_t id;
    std::string from_id;
    std::string body;
    std::int64_t delivered;
    std::int64_t deferred;
    bool operator==(const RowState&) const = default;
};

class SpoolTest : public testing::HomeTest {
protected:
    fs::path base() { return zarnery_dir(); }

    std::vector<RowState> rows(const std::string& perch) {
        auto db = open_spool(perch, base());
        EXPECT_TRUE(db.ok());
        auto st = db->prepare("SELECT id, from_id, body, delivered, deferred FROM messages ORDER BY id");
        std::vector<RowState> out;
        while (*st->step()) {
            out.push_back({st->column_int64(0), st->column_text(1), st->column_text(2),
                           st->column_int64(3), st->column_int64(4)});
        }
        return out;
    }

    void exec(const std::string& perch, const std::string& sql) {
        auto db = open_spool(perch, base());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->exec(sql).ok()) << sql;
    }

    void put(const std::string& perch, const std::string& from, const std::string& body) {
        ASSERT_TRUE(spool_message(perch, from, body, base()).ok());
    }
};

TEST_F(SpoolTest, SchemaIsCreatedWithTheExactStatement) {
    ASSERT_TRUE(open_spool("p1", base()).ok());
    auto db = open_spool("p1", base());
    auto st = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'messages'");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0),
              "CREATE TABLE messages (\n"
              "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
              "            from_id TEXT NOT NULL,\n"
              "            body TEXT NOT NULL,\n"
              "            created_at INTEGER NOT NULL,\n"
              "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
              "            delivered INTEGER NOT NULL DEFAULT 0,\n"
              "            deferred INTEGER NOT NULL DEFAULT 0\n"
              "        )");
    auto idx = db->prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'");
    ASSERT_TRUE(*idx->step());
    EXPECT_EQ(idx->column_int64(0), 0);  // SQLite's own autoindex aside, nothing is added
    EXPECT_EQ(db->journal_mode(), "wal");
    EXPECT_EQ(db->busy_timeout(), 5000);
}

TEST_F(SpoolTest, AnOlderSpoolGainsItsMissingColumnsAndKeepsItsRows) {
    const fs::path dir = base() / "old";
    fs::create_directories(dir);
    {
        auto db = sqlite::Connection::open(dir / "spool.db");
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                             "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)")
                        .ok());
        ASSERT_TRUE(db->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'kept', 1)").ok());
    }
    ASSERT_TRUE(spool_message_deferred("old", "bob", "new", base()).ok());
    EXPECT_EQ(rows("old"), (std::vector<RowState>{{1, "alice", "kept", 0, 0}, {2, "bob", "new", 0, 1}}));
    EXPECT_EQ(*drain_non_deferred("old", base()), std::vector<std::string>{"__REPLY_TO__:alice\nkept"});
}

TEST_F(SpoolTest, DrainsReturnTextsInOrderAndMarkOnlyWhatTheyReturn) {
    put("p", "alice", "first");
    ASSERT_TRUE(spool_message_deferred("p", "bob", "deferred-body", base()).ok());
    put("p", "", "anon\nline two");

    EXPECT_EQ(*pending_count("p", base()), 3);
    EXPECT_EQ(*pending_count_non_deferred("p", base()), 2);

    auto one = drain_one("p", base());
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, std::optional<std::string>("__REPLY_TO__:alice\nfirst"));

    auto nd = drain_non_deferred("p", base());
    ASSERT_TRUE(nd.ok());
    EXPECT_EQ(*nd, std::vector<std::string>{"anon\nline two"});  // no header, no added line feed
    EXPECT_EQ(peek_all("p", base())->size(), 1u);               // the deferred row waits

    auto all = drain_all("p", base());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, std::vector<std::string>{"__REPLY_TO__:bob\ndeferred-body"});
    EXPECT_TRUE(drain_all("p", base())->empty());
    EXPECT_EQ(*drain_one("p", base()), std::nullopt);
    // Rows stay, delivered, with their deferred flag unchanged.
    EXPECT_EQ(rows("p"), (std::vector<RowState>{{1, "alice", "first", 1, 0},
                                                {2, "bob", "deferred-body", 1, 1},
                                                {3, "", "anon\nline two", 1, 0}}));
}

TEST_F(SpoolTest, PeekMarksNothingAndMarkDeliveredIsAllOrNothing) {
    put("p", "alice", "hello");
    put("p", "bob", "world");
    put("p", "carol", "third");
    auto peek = peek_all("p", base());
    ASSERT_EQ(peek->size(), 3u);
    EXPECT_EQ((*peek)[1].from_id, "bob");
    EXPECT_EQ((*peek)[1].body, "world");
    EXPECT_GT((*peek)[1].id, (*peek)[0].id);
    EXPECT_EQ(peek_all("p", base())->size(), 3u);

    ASSERT_TRUE(mark_delivered("p", {}, base()).ok());
    EXPECT_FALSE(fs::exists(base() / "never-opened"));
    ASSERT_TRUE(mark_delivered("never-opened", {}, base()).ok());
    EXPECT_FALSE(fs::exists(base() / "never-opened"));

    // A mark that fails half-way leaves every row as it was.
    exec("p", "CREATE TRIGGER no_mark_2 BEFORE UPDATE ON messages WHEN OLD.id = 2 "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(mark_delivered("p", {1, 2, 3}, base()).ok());
    EXPECT_EQ(*pending_count("p", base()), 3);
    ASSERT_TRUE(mark_delivered("p", {3, 1, 99}, base()).ok());
    EXPECT_EQ(*pending_count("p", base()), 1);
}

TEST_F(SpoolTest, ExpiryKeepsARowUntilItsLastSecondHasPassed) {
    put("p", "a", "forever");
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::int64_t now = now_unix();
        exec("p", "DELETE FROM messages WHERE body != 'forever'");
        exec("p", "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'edge', " +
                      std::to_string(now - 10) + ", 10), ('a', 'gone', " + std::to_string(now - 11) + ", 10)");
        auto count = pending_count("p", base());
        auto texts = peek_all("p", base());
        if (now_unix() != now) continue;  // the second turned over: the edge moved, try again
        EXPECT_EQ(*count, 2);             // counted: "gone" is left out, "edge" is not
        ASSERT_EQ(texts->size(), 2u);     // peek purged "gone" only
        EXPECT_EQ((*texts)[1].body, "edge");
        EXPECT_EQ(rows("p").size(), 2u);
        return;
    }
    GTEST_SKIP() << "the clock kept turning over";
}

// A drain that cannot mark a row part-way through must still hand out the rows it already
// marked: they are delivered and no later drain returns them.
TEST_F(SpoolTest, APartialMarkFailureReturnsTheRowsAlreadyMarked) {
    for (int i = 1; i <= 5; ++i) put("p", "s", std::string("m").append(std::to_string(i)));
    exec("p", "CREATE TRIGGER no_mark_3 BEFORE UPDATE ON messages WHEN OLD.id = 3 AND NEW.delivered = 1 "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto first = drain_all("p", base());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, (std::vector<std::string>{"__REPLY_TO__:s\nm1", "__REPLY_TO__:s\nm2"}));
    exec("p", "DROP TRIGGER no_mark_3");
    auto rest = drain_all("p", base());
    EXPECT_EQ(*rest, (std::vector<std::string>{"__REPLY_TO__:s\nm3", "__REPLY_TO__:s\nm4", "__REPLY_TO__:s\nm5"}));
}

TEST_F(SpoolTest, AMarkFailureOnTheFirstRowIsReported) {
    put("p", "s", "m1");
    exec("p", "CREATE TRIGGER no_mark BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = drain_non_deferred("p", base());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::Database);
    EXPECT_FALSE(drain_one("p", base()).ok());
}

TEST_F(SpoolTest, ARowWhoseDeliveryFailedIsGivenBack) {
    for (int i = 1; i <= 4; ++i) put("p", "", std::string("m").append(std::to_string(i)));
    std::vector<std::string> printed;
    auto n = drain_each("p", base(), DrainScope::NonDeferred, [&](const std::string& t) {
        if (t == "m2") return false;  // printing failed
        printed.push_back(t);
        return true;
    });
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(printed, std::vector<std::string>{"m1"});
    EXPECT_EQ(*drain_all("p", base()), (std::vector<std::string>{"m2", "m3", "m4"}));
}

TEST_F(SpoolTest, TwoDrainersHandOutEachRowOnce) {
    constexpr int N = 500;
    for (int i = 0; i < N; ++i) put("p", "", std::to_string(i));
    std::vector<std::string> got[2];
    std::atomic<bool> go{false};
    auto drainer = [&](int k) {
        while (!go) std::this_thread::yield();
        for (int round = 0; round < 50; ++round) {
            auto r = drain_each("p", base(), DrainScope::NonDeferred, [&](const std::string& t) {
                got[k].push_back(t);
                std::this_thread::yield();  // let the other drainer read the same rows
                return true;
            });
            ASSERT_TRUE(r.ok()) << r.error().message;
            if (*r == 0 && *pending_count("p", base()) == 0) return;
        }
    };
    std::thread a(drainer, 0), b(drainer, 1);
    go = true;
    a.join();
    b.join();
    std::multiset<std::string> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(N));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<std::size_t>(N));
    EXPECT_EQ(*pending_count("p", base()), 0);
}

TEST_F(SpoolTest, ConcurrentSendersIntoANewSpoolAllLand) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (!spool_message("fresh", std::string("s").append(std::to_string(t)), std::to_string(i), base())) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(*pending_count("fresh", base()), 200);
}

TEST_F(SpoolTest, TheMarkerIsWrittenUnderTheZarneryAfterEverySuccessfulInsert) {
    const fs::path marker = base() / "p" / ".has-messages";
    put("p", "", "x");
    ASSERT_TRUE(fs::exists(marker));
    testing::write_file(marker, "stale");
    ASSERT_TRUE(spool_message_deferred("p", "", "y", base()).ok());
    EXPECT_EQ(fs::file_size(marker), 0u);

    // Another base: the spool lives there, the marker still goes under the zarnery, and only
    // when that perch folder exists.
    testing::TempDir other;
    ASSERT_TRUE(spool_message("elsewhere", "", "z", other.path()).ok());
    EXPECT_TRUE(fs::exists(other.path() / "elsewhere" / "spool.db"));
    EXPECT_FALSE(fs::exists(base() / "elsewhere"));
    fs::create_directories(base() / "elsewhere");
    ASSERT_TRUE(spool_message("elsewhere", "", "z2", other.path()).ok());
    EXPECT_TRUE(fs::exists(base() / "elsewhere" / ".has-messages"));
    EXPECT_FALSE(fs::exists(other.path() / "elsewhere" / ".has-messages"));
}

TEST_F(SpoolTest, AFailedInsertIsReportedAndLeavesNoMarker) {
    ASSERT_TRUE(open_spool("p", base()).ok());
    exec("p", "CREATE TRIGGER no_insert BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'full'); END");
    auto s = spool_message("p", "a", "b", base());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.kind(), ErrorKind::Database);
    EXPECT_FALSE(fs::exists(base() / "p" / ".has-messages"));
}

TEST_F(SpoolTest, IdsThatAreNotPerchIdsNeverBecomeFolders) {
    for (const std::string& id : std::vector<std::string>{"../escape", "a/b", "", ".", "..", "x y", std::string(72, 'a')}) {
        auto s = spool_message(id, "", "x", base());
        ASSERT_FALSE(s.ok()) << id;
        EXPECT_EQ(s.kind(), ErrorKind::Invalid);
    }
    EXPECT_FALSE(fs::exists(home() / "escape"));
    EXPECT_TRUE(spool_message(std::string(64, 'a') + "-psyche", "", "x", base()).ok());
}

}  // namespace
}  // namespace zarn
