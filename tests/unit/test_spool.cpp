#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "common/home/zarnery.h"
#include "common/messaging/spool.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "support/spool_drains.h"
#include "support/test_env.h"
#include "support/wine_start.h"
#include "util/time.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zarn {
namespace spool_test {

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
        auto st =
            db->prepare("SELECT id, from_id, body, delivered, deferred FROM messages ORDER BY id");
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

    // The claim notes as (row id, pid).
    std::vector<std::pair<std::int64_t, std::int64_t>> claim_notes(const std::string& perch) {
        auto db = open_spool(perch, base());
        EXPECT_TRUE(db.ok());
        auto st = db->prepare("SELECT id, pid FROM claims ORDER BY id");
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        if (!st) return out;
        while (*st->step()) out.emplace_back(st->column_int64(0), st->column_int64(1));
        return out;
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
    // Beside the table, two partial indexes and nothing else (SQLite's own autoindex aside).
    auto idx = db->prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY "
        "name");
    std::vector<std::pair<std::string, std::string>> indexes;
    while (*idx->step()) indexes.emplace_back(idx->column_text(0), idx->column_text(1));
    EXPECT_EQ(indexes,
              (std::vector<std::pair<std::string, std::string>>{
                  {"messages_expiring",
                   "CREATE INDEX messages_expiring ON messages (created_at) WHERE ttl_seconds > 0"},
                  {"messages_undelivered",
                   "CREATE INDEX messages_undelivered ON messages (id) WHERE delivered = 0"}}));
    EXPECT_EQ(db->journal_mode(), "wal");
    EXPECT_EQ(db->busy_timeout(), 5000);
}

TEST_F(SpoolTest, AnOlderSpoolGainsItsMissingColumnsAndKeepsItsRows) {
    const fs::path dir = base() / "old";
    fs::create_directories(dir);
    {
        auto db = sqlite::Connection::open(dir / "spool.db");
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id "
                             "TEXT NOT NULL, "
                             "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER "
                             "NOT NULL DEFAULT 0)")
                        .ok());
        ASSERT_TRUE(
            db->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'kept', 1)")
                .ok());
    }
    ASSERT_TRUE(spool_message_deferred("old", "bob", "new", base()).ok());
    EXPECT_EQ(rows("old"),
              (std::vector<RowState>{{1, "alice", "kept", 0, 0}, {2, "bob", "new", 0, 1}}));
    EXPECT_EQ(*drain_non_deferred("old", base()),
              std::vector<std::string>{"__REPLY_TO__:alice\nkept"});
}

// A spool an older build made (rollback journal, no version stored, columns and indexes
// missing) is set up once: it gains what it lacks and the version, and later opens leave the
// schema alone until the stored version is behind again.
TEST_F(SpoolTest, AnOldSpoolIsSetUpOnceAndThenOnlyWhenItsVersionIsBehind) {
    const fs::path file = base() / "old" / "spool.db";
    fs::create_directories(file.parent_path());
    const auto raw = [&](const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(platform::path_to_utf8(file).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    };
    raw("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'kept', 1)");
    const auto look = [&](const std::string& sql) {
        auto db = sqlite::Connection::open_read_only(file);
        EXPECT_TRUE(db.ok());
        auto st = db->prepare(sql);
        EXPECT_TRUE(st.ok()) << sql;
        return (st && *st->step()) ? st->column_text(0) : std::string("<none>");
    };
    const std::string INDEXES =
        "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
        "sql IS NOT NULL ORDER BY name)";

    put("old", "bob", "new");
    EXPECT_EQ(look("PRAGMA user_version"), "1");
    EXPECT_EQ(look("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(look(INDEXES), "messages_expiring,messages_undelivered");
    EXPECT_EQ(rows("old"),
              (std::vector<RowState>{{1, "alice", "kept", 0, 0}, {2, "bob", "new", 0, 0}}));

    // Set up now: an index gone since is not looked for on the next sends.
    raw("DROP INDEX messages_expiring");
    put("old", "bob", "again");
    EXPECT_EQ(look(INDEXES), "messages_undelivered");
    // A stored version behind ours brings the set-up back.
    raw("PRAGMA user_version = 0");
    put("old", "bob", "last");
    EXPECT_EQ(look(INDEXES), "messages_expiring,messages_undelivered");
    EXPECT_EQ(look("PRAGMA user_version"), "1");
    EXPECT_EQ(*drain_non_deferred("old", base()),
              (std::vector<std::string>{"__REPLY_TO__:alice\nkept", "__REPLY_TO__:bob\nnew",
                                        "__REPLY_TO__:bob\nagain", "__REPLY_TO__:bob\nlast"}));
}

// Counts the disk syncs SQLite asks for, file by file, through a VFS that wraps the default one
// and is made the default while it lives.
class SyncCounter {
  public:
    SyncCounter() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "sync-counter";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.xOpen = &SyncCounter::open;
        active = this;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~SyncCounter() {
        active = nullptr;
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    SyncCounter(const SyncCounter&) = delete;
    SyncCounter& operator=(const SyncCounter&) = delete;

    // Syncs of files whose name ends in `suffix`.
    int syncs(const std::string& suffix) const {
        int n = 0;
        for (const std::string& name : synced_) {
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                ++n;
            }
        }
        return n;
    }
    void reset() { synced_.clear(); }

  private:
    struct File {
        sqlite3_file base;
        SyncCounter* counter;
        std::string* name;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

    static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        SyncCounter* self = active;
        File* f = of(file);
        std::memset(f, 0, sizeof(File));
        const int rc = self->real_->xOpen(self->real_, name, f->real(), flags, out_flags);
        if (f->real()->pMethods == nullptr) return rc;
        self->methods_ = *f->real()->pMethods;
        self->methods_.xClose = [](sqlite3_file* x) {
            File* g = of(x);
            delete g->name;
            return g->real()->pMethods->xClose(g->real());
        };
        self->methods_.xSync = [](sqlite3_file* x, int flags) {
            File* g = of(x);
            g->counter->synced_.push_back(*g->name);
            return g->real()->pMethods->xSync(g->real(), flags);
        };
#define ZARN_FORWARD(member)                                         \
    self->methods_.member = [](sqlite3_file* x, auto... a) {         \
        return of(x)->real()->pMethods->member(of(x)->real(), a...); \
    }
        ZARN_FORWARD(xRead);
        ZARN_FORWARD(xWrite);
        ZARN_FORWARD(xTruncate);
        ZARN_FORWARD(xFileSize);
        ZARN_FORWARD(xLock);
        ZARN_FORWARD(xUnlock);
        ZARN_FORWARD(xCheckReservedLock);
        ZARN_FORWARD(xFileControl);
        ZARN_FORWARD(xShmMap);
        ZARN_FORWARD(xShmLock);
        ZARN_FORWARD(xShmUnmap);
        ZARN_FORWARD(xFetch);
        ZARN_FORWARD(xUnfetch);
#undef ZARN_FORWARD
        self->methods_.xSectorSize = [](sqlite3_file* x) {
            return of(x)->real()->pMethods->xSectorSize(of(x)->real());
        };
        self->methods_.xDeviceCharacteristics = [](sqlite3_file* x) {
            return of(x)->real()->pMethods->xDeviceCharacteristics(of(x)->real());
        };
        self->methods_.xShmBarrier = [](sqlite3_file* x) {
            of(x)->real()->pMethods->xShmBarrier(of(x)->real());
        };
        f->counter = self;
        f->name = new std::string(name != nullptr ? name : "");
        f->base.pMethods = &self->methods_;
        return rc;
    }

    // The VFS's own data stays the wrapped one's: its other calls may read it.
    static inline SyncCounter* active = nullptr;
    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    std::vector<std::string> synced_;
};

// A spooled message holds its only copy once its sender has exited: every send, into a new
// spool or one set up long ago, waits for the disk before it reports success.
TEST_F(SpoolTest, EverySpooledSendWaitsForTheDisk) {
    SyncCounter counter;
    for (int i = 0; i < 3; ++i) {
        counter.reset();
        put("durable", "alice", "m" + std::to_string(i));
        EXPECT_GE(counter.syncs("spool.db-wal"), 1) << "send " << i;
    }
    counter.reset();
    ASSERT_TRUE(spool_message_deferred("durable", "alice", "later", base()).ok());
    EXPECT_GE(counter.syncs("spool.db-wal"), 1) << "deferred send";
    EXPECT_EQ(rows("durable").size(), 4u);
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
    EXPECT_EQ(peek_all("p", base())->size(), 1u);                // the deferred row waits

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

// Nobody keeps a spool open between sends and hook calls, so each one first reads every frame
// its WAL holds since the WAL last began anew. That must stay short however many messages pass,
// drained or not, and no row may be lost on the way back into the database.
TEST_F(SpoolTest, TheWalStaysShortWhileMessagesComeAndGo) {
    constexpr int MESSAGES = 300;
    struct Case {
        std::string perch;
        int drain_every;  // 0: nobody drains
        int pending;
    };
    const Case cases[] = {{"drained", 3, MESSAGES - (MESSAGES + 2) / 3}, {"kept", 0, MESSAGES}};
    for (const auto& c : cases) {
        for (int i = 0; i < MESSAGES; ++i) {
            put(c.perch, "alice", "message " + std::to_string(i));
            if (c.drain_every > 0 && i % c.drain_every == 0) {
                ASSERT_TRUE(drain_one(c.perch, base()).ok());
            }
        }
        std::error_code ec;
        const auto wal_bytes = fs::file_size(base() / c.perch / "spool.db-wal", ec);
        ASSERT_FALSE(ec) << ec.message();
        // A frame is a page and its 24-byte header; the WAL has a 32-byte header of its own.
        // Room for one more transaction's pages past the checkpoint point.
        const std::uintmax_t page = 4096;
        EXPECT_LE(wal_bytes, 32 + (SPOOL_CHECKPOINT_PAGES + 32) * (page + 24)) << c.perch;
        EXPECT_EQ(*pending_count(c.perch, base()), c.pending) << c.perch;
        EXPECT_EQ(rows(c.perch).size(), static_cast<std::size_t>(MESSAGES)) << c.perch;
    }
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
    exec("p",
         "CREATE TRIGGER no_mark_2 BEFORE UPDATE ON messages WHEN OLD.id = 2 "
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
        exec("p",
             "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'edge', " +
                 std::to_string(now - 10) +
                 std::string(", 10), ('a', 'gone', ").append(std::to_string(now - 11)) + ", 10)");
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
    exec("p",
         "CREATE TRIGGER no_mark_3 BEFORE UPDATE ON messages WHEN OLD.id = 3 AND NEW.delivered = 1 "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto first = drain_all("p", base());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, (std::vector<std::string>{"__REPLY_TO__:s\nm1", "__REPLY_TO__:s\nm2"}));
    exec("p", "DROP TRIGGER no_mark_3");
    auto rest = drain_all("p", base());
    EXPECT_EQ(*rest, (std::vector<std::string>{"__REPLY_TO__:s\nm3", "__REPLY_TO__:s\nm4",
                                               "__REPLY_TO__:s\nm5"}));
}

TEST_F(SpoolTest, AMarkFailureOnTheFirstRowIsReported) {
    put("p", "s", "m1");
    exec("p",
         "CREATE TRIGGER no_mark BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); "
         "END");
    auto r = drain_non_deferred("p", base());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::Database);
    EXPECT_FALSE(drain_one("p", base()).ok());
}

TEST_F(SpoolTest, ASinkThatFailsGivesEveryClaimedRowBack) {
    for (int i = 1; i <= 4; ++i) put("p", "", std::string("m").append(std::to_string(i)));
    std::vector<std::string> offered;
    auto n = drain("p", base(), DrainRequest{DrainScope::NonDeferred, 3},
                   [&](const std::vector<ClaimedRow>& got) {
                       for (const auto& r : got) offered.push_back(r.text());
                       EXPECT_EQ(claim_notes("p").size(), got.size());  // noted while they are out
                       return false;                                    // printing failed
                   });
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(offered, (std::vector<std::string>{"m1", "m2", "m3"}));  // oldest first, at most 3
    EXPECT_TRUE(claim_notes("p").empty());
    EXPECT_EQ(*drain_all("p", base()), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
}

TEST_F(SpoolTest, GiveBackMakesAHandedOutRowPendingAgainAndDropsItsNote) {
    put("p", "alice", "once");
    put("p", "bob", "twice");
    std::int64_t first = 0;
    auto n = drain("p", base(), DrainRequest{DrainScope::All, 1},
                   [&](const std::vector<ClaimedRow>& got) {
                       first = got.at(0).id;
                       return true;
                   });
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(*pending_count("p", base()), 1);
    // A caller whose own delivery failed after the drain, with a note still standing.
    exec("p", std::string("INSERT INTO claims (id, pid, started) VALUES (")
                      .append(std::to_string(first)) +
                  ", 1, 1)");
    ASSERT_TRUE(give_back("p", first, base()).ok());
    EXPECT_TRUE(claim_notes("p").empty());
    EXPECT_EQ(*drain_all("p", base()),
              (std::vector<std::string>{"__REPLY_TO__:alice\nonce", "__REPLY_TO__:bob\ntwice"}));
    // Giving back a row that is not out changes nothing.
    ASSERT_TRUE(give_back("p", 999, base()).ok());
    EXPECT_EQ(*pending_count("p", base()), 0);
}

// Another process that keeps running while a test looks at it: a test child that sleeps, with
// its start time once the system reports one. (The test's own parent will not do: under wine it
// may be a process this one cannot see.) It is ended when the test lets it go, so no process
// outlives the test.
struct RunningOther {
    testing::ProcessReaper reaper;
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> started;
    explicit RunningOther(const fs::path& home) : reaper(home) {
        platform::SpawnSpec spec;
        spec.exe = testing::fake_exe("zarn_test_child");
        spec.args = {"sleep", "60000"};
        if (auto p = testing::start_child(spec)) pid = *p;
        reaper.track(pid);
        if (pid == 0) return;
        testing::eventually(
            [&] {
                started = platform::process_start_time(pid);
                return started.has_value();
            },
            std::chrono::seconds(60));
    }
};

// A claim note names its claimer by pid and start time; a row whose claimer is gone, or whose
// pid now belongs to a process started at another time, is handed out again.
TEST_F(SpoolTest, RowsOfAGoneClaimerAreHandedOutAgain) {
    const auto self = static_cast<std::uint32_t>(platform::current_pid());
    const auto self_start = platform::process_start_time(self);
    ASSERT_TRUE(self_start.has_value());
    EXPECT_EQ(platform::process_start_time(self), self_start);  // stable for one process
    const RunningOther other(home());
    const std::uint32_t parent = other.pid;
    const auto parent_start = other.started;
    ASSERT_TRUE(parent != 0 && parent_start.has_value());
    constexpr std::int64_t NEVER_A_PID = 0x7FFFFFF0;
    EXPECT_EQ(platform::process_start_time(static_cast<std::uint32_t>(NEVER_A_PID)), std::nullopt);

    struct Case {
        const char* what;
        std::int64_t pid;
        std::optional<std::int64_t> started;
        bool handed_again;
    };
    const auto s = static_cast<std::int64_t>(*self_start);
    const auto ps = static_cast<std::int64_t>(*parent_start);
    const auto me = static_cast<std::int64_t>(self);
    const auto up = static_cast<std::int64_t>(parent);
    const std::vector<Case> cases = {
        {"this process", me, s, false},
        {"this pid, earlier process", me, s - 1, true},
        {"running other process", up, ps, false},
        {"running other process, no start time noted", up, std::nullopt, false},
        {"pid reused by a running process", up, ps + 7, true},
        {"no such process", NEVER_A_PID, 5, true},
        {"pid 0", 0, std::nullopt, true},
        {"negative pid", -1, std::nullopt, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) put("p", "", cases[i].what);
    ASSERT_TRUE(mark_delivered("p", {1, 2, 3, 4, 5, 6, 7, 8}, base()).ok());
    ASSERT_TRUE(give_back("p", 999, base()).ok());  // creates the note table
    std::vector<std::string> want;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        exec("p", std::string("INSERT INTO claims (id, pid, started) VALUES (")
                          .append(std::to_string(i + 1)) +
                      ", " + std::to_string(c.pid) + ", " +
                      (c.started ? std::to_string(*c.started) : "NULL") + ")");
        if (c.handed_again) want.push_back(c.what);
    }
    EXPECT_EQ(*drain_all("p", base()), want);
    EXPECT_EQ(claim_notes("p").size(), 3u);  // the living claimers' notes stay
}

#ifndef _WIN32
// A claimer killed inside its sink: the rows it held go to the next drain, oldest first.
TEST_F(SpoolTest, AClaimerKilledInsideItsSinkLeavesItsRowsToTheNextDrain) {
    for (int i = 1; i <= 3; ++i) put("p", "", std::string("m").append(std::to_string(i)));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        (void)drain("p", base(), DrainRequest{DrainScope::NonDeferred, 2},
                    [&](const std::vector<ClaimedRow>&) {
                        (void)!::write(ready[1], "x", 1);
                        for (;;) ::pause();  // stalls here until killed
                        return true;
                    });
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the child is inside its sink, rows claimed
    ::close(ready[0]);
    EXPECT_EQ(*pending_count("p", base()), 1);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(*drain_non_deferred("p", base()), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_TRUE(claim_notes("p").empty());
}
#endif

// A row of many megabytes: its claim holds the write lock only to mark rows by their ids (the
// bodies are read before, without it), so sends to the same perch while it is drained all land,
// and every row is handed out once.
TEST_F(SpoolTest, SendsToAPerchLandWhileALargeRowIsClaimed) {
    // SQLite's own update of a row still passes over the whole row, about a second for 32 MiB on
    // a quiet machine and many times that under wine; a size well inside the senders' wait keeps
    // the test steady under load.
    const std::string big(platform::is_windows() ? (2u << 20) : (10u << 20), 'b');
    put("p", "", big);
    std::atomic<int> sent{0};
    std::atomic<bool> drained{false};
    std::vector<std::string> failures;
    std::thread sender([&] {
        // At least a few sends on either side of the drain, and sends for as long as it runs.
        for (int i = 0; i < 10 || !drained; ++i) {
            auto r = spool_message("p", "", "small " + std::to_string(i), base());
            if (!r) failures.push_back(r.error().message);
            sent = i + 1;
        }
    });
    ASSERT_TRUE(testing::eventually([&] { return sent >= 3; }));
    std::multiset<std::string> got;
    for (int round = 0; round < 3 && got.count(big) == 0; ++round) {
        auto r = drain("p", base(), DrainRequest{DrainScope::NonDeferred, 1},
                       [&](const std::vector<ClaimedRow>& rows) {
                           for (const auto& row : rows) got.insert(row.text());
                           return true;
                       });
        EXPECT_TRUE(r.ok()) << r.error().message;
    }
    drained = true;
    sender.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    auto rest = drain_non_deferred("p", base());
    ASSERT_TRUE(rest.ok());
    got.insert(rest->begin(), rest->end());
    EXPECT_EQ(got.count(big), 1u);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(sent) + 1);
    for (int i = 0; i < sent; ++i) EXPECT_EQ(got.count("small " + std::to_string(i)), 1u) << i;
}

TEST_F(SpoolTest, TwoDrainersHandOutEachRowOnce) {
    // Every drain opens the database afresh, which takes many times longer under wine.
    const int N = platform::is_windows() ? 200 : 500;
    for (int i = 0; i < N; ++i) put("p", "", std::to_string(i));
    std::vector<std::string> got[2];
    std::atomic<bool> go{false};
    auto drainer = [&](int k) {
        while (!go) std::this_thread::yield();
        for (int round = 0; round < 5000; ++round) {
            // The two drainers take batches of different sizes.
            auto r =
                drain("p", base(), DrainRequest{DrainScope::NonDeferred, k == 0 ? 2u : 7u},
                      [&](const std::vector<ClaimedRow>& rows) {
                          for (const auto& row : rows) got[k].push_back(row.text());
                          std::this_thread::yield();  // let the other drainer look at the same rows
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
    for (const auto& mine : got)
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end(), [](const auto& x, const auto& y) {
            return std::stoi(x) < std::stoi(y);
        }));  // each drainer sees rows oldest first
}

// A kept drainer reads its spool again only when another connection wrote to it, or while
// another claimer holds rows (its death writes nothing).
TEST_F(SpoolTest, AKeptDrainerLooksAgainOnlyWhenSomethingMayHaveChanged) {
    auto kept = SpoolDrainer::open("p", base());
    ASSERT_TRUE(kept.ok());
    std::vector<std::string> printed;
    auto pass = [&] {
        if (!kept->may_have_news()) return false;
        for (;;) {
            auto r = kept->drain(DrainRequest{DrainScope::NonDeferred, 1},
                                 [&](const std::vector<ClaimedRow>& rows) {
                                     printed.push_back(rows.front().text());
                                     return true;
                                 });
            EXPECT_TRUE(r.ok());
            if (!r || *r == 0) return true;
        }
    };
    EXPECT_TRUE(pass());   // the first look always reads
    EXPECT_FALSE(pass());  // nothing written since
    put("p", "", "a");
    put("p", "", "b");
    EXPECT_TRUE(pass());
    EXPECT_EQ(printed, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(pass());  // its own claims do not count as news

    put("p", "", "held");
    ASSERT_TRUE(mark_delivered("p", {3}, base()).ok());
    const RunningOther other(home());
    ASSERT_NE(other.pid, 0u);
    exec("p", std::string("INSERT INTO claims (id, pid, started) VALUES (3, ")
                      .append(std::to_string(other.pid)) +
                  ", NULL)");
    EXPECT_TRUE(pass());
    EXPECT_TRUE(pass());  // held by a running claimer: looked at again and again
    exec("p", "UPDATE claims SET pid = 0x7FFFFFF0 WHERE id = 3");  // that claimer is gone
    EXPECT_TRUE(pass());
    EXPECT_EQ(printed.back(), "held");
    EXPECT_FALSE(pass());
}

// Every lookup of pending or expiring rows goes through a partial index, so a spool that
// keeps every message ever received stays as fast as a new one.
TEST_F(SpoolTest, PendingAndExpiringRowsAreFoundThroughTheirIndexes) {
    auto db = open_spool("p", base());
    ASSERT_TRUE(db.ok());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC",
         "messages_undelivered"},
        {"SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id "
         "ASC",
         "messages_undelivered"},
        {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
         "ttl_seconds >= ?1)",
         "messages_undelivered"},
        {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 "
         "OR created_at + "
         "ttl_seconds >= ?1)",
         "messages_undelivered"},
        {"DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1",
         "messages_expiring"},
    };
    for (const auto& [sql, index] : cases) {
        auto st = db->prepare("EXPLAIN QUERY PLAN " + sql);
        ASSERT_TRUE(st.ok()) << sql;
        std::string plan;
        while (*st->step()) plan += st->column_text(3) + "; ";
        EXPECT_NE(plan.find("USING INDEX " + index), std::string::npos) << sql << "\n" << plan;
    }
}

TEST_F(SpoolTest, ConcurrentSendersIntoANewSpoolAllLand) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (!spool_message("fresh", std::string("s").append(std::to_string(t)),
                                   std::to_string(i), base()))
                    ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(*pending_count("fresh", base()), 200);
}

TEST_F(SpoolTest, TheMarkerIsWrittenBesideTheSpoolAfterEverySuccessfulInsert) {
    const fs::path marker = base() / "p" / ".has-messages";
    put("p", "", "x");
    ASSERT_TRUE(fs::exists(marker));
    testing::write_file(marker, "stale");
    ASSERT_TRUE(spool_message_deferred("p", "", "y", base()).ok());
    EXPECT_EQ(fs::file_size(marker), 0u);

    // Another base: the spool and its marker both live there; the zarnery's folder of the same
    // name is left alone.
    testing::TempDir other;
    fs::create_directories(base() / "elsewhere");
    ASSERT_TRUE(spool_message("elsewhere", "", "z", other.path()).ok());
    EXPECT_TRUE(fs::exists(other.path() / "elsewhere" / "spool.db"));
    EXPECT_TRUE(fs::exists(other.path() / "elsewhere" / ".has-messages"));
    EXPECT_FALSE(fs::exists(base() / "elsewhere" / ".has-messages"));
}

TEST_F(SpoolTest, AFailedInsertIsReportedAndLeavesNoMarker) {
    ASSERT_TRUE(open_spool("p", base()).ok());
    exec("p",
         "CREATE TRIGGER no_insert BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'full'); "
         "END");
    auto s = spool_message("p", "a", "b", base());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.kind(), ErrorKind::Database);
    EXPECT_FALSE(fs::exists(base() / "p" / ".has-messages"));
}

TEST_F(SpoolTest, IdsThatAreNotPerchIdsNeverBecomeFolders) {
    for (const std::string& id :
         std::vector<std::string>{"../escape", "a/b", "", ".", "..", "x y", std::string(72, 'a')}) {
        auto s = spool_message(id, "", "x", base());
        ASSERT_FALSE(s.ok()) << id;
        EXPECT_EQ(s.kind(), ErrorKind::Invalid);
    }
    EXPECT_FALSE(fs::exists(home() / "escape"));
    EXPECT_TRUE(spool_message(std::string(64, 'a') + "-psyche", "", "x", base()).ok());
}

}  // namespace spool_test
}  // namespace zarn
