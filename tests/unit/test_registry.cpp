#include <gtest/gtest.h>

#include <algorithm>

#include "common/home/zarnery.h"
#include "common/messaging/registry.h"
#include "platform/fs.h"
#include "platform/socket_address.h"
#include "support/test_env.h"
#include "util/net_address.h"

namespace zarn {
namespace registry_test {

namespace fs = std::filesystem;

class RegistryTest : public testing::HomeTest {
  protected:
    fs::path dir() { return zarnery_dir(); }
    std::uint32_t self() { return static_cast<std::uint32_t>(platform::current_pid()); }

    void put_raw(const std::string& id, const std::string& address, const std::string& pid_sql) {
        auto db = open_registry(dir());
        ASSERT_TRUE(db.ok());
        auto st = db->prepare(
            "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, " + pid_sql +
            ", 'then')");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind(1, id).bind(2, address).run().ok());
    }
};

TEST_F(RegistryTest, SchemaIsCreatedWithTheExactStatement) {
    auto db = open_registry(dir());
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0),
              "CREATE TABLE agents (\n"
              "            id TEXT PRIMARY KEY,\n"
              "            address TEXT NOT NULL,\n"
              "            pid INTEGER NOT NULL,\n"
              "            started TEXT NOT NULL\n"
              "        )");
    EXPECT_EQ(db->journal_mode(), "wal");
}

TEST_F(RegistryTest, TheNewestRegistrationWins) {
    ASSERT_TRUE(register_agent("a", "127.0.0.1:1000", dir()).ok());
    put_raw("a", "127.0.0.1:1000", "7");
    ASSERT_TRUE(register_agent("a", "127.0.0.1:2000", dir()).ok());
    EXPECT_EQ(lookup_address("a", dir()), "127.0.0.1:2000");
    EXPECT_EQ(lookup_pid("a", dir()), self());
    auto db = open_registry(dir());
    auto st = db->prepare("SELECT COUNT(*), started FROM agents");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int64(0), 1);
    EXPECT_FALSE(st->column_text(1).empty());
}

TEST_F(RegistryTest, LookupsNeverFail) {
    EXPECT_EQ(lookup_address("nobody", dir()), std::nullopt);
    EXPECT_EQ(lookup_pid("nobody", dir()), std::nullopt);
    EXPECT_EQ(lookup_registration("nobody", dir()), std::nullopt);
    // A registry that cannot be opened reads as "not registered".
    testing::TempDir broken;
    fs::create_directories(broken.path() / ".registry");
    EXPECT_EQ(lookup_address("a", broken.path()), std::nullopt);
    EXPECT_EQ(lookup_pid("a", broken.path()), std::nullopt);
    EXPECT_FALSE(register_agent("a", "127.0.0.1:1", broken.path()).ok());
}

// A sender's lookup only reads: a home without a registry, or with a registry that holds no
// table yet, has no listener, and the lookup leaves the folder as it found it. A registration
// made meanwhile by another connection is seen by the next lookup.
TEST_F(RegistryTest, TheSendersLookupReadsWithoutSettingAnythingUp) {
    testing::TempDir fresh;
    EXPECT_EQ(lookup_registration("a", fresh.path()), std::nullopt);
    EXPECT_FALSE(fs::exists(fresh.path() / ".registry"));

    testing::TempDir bare;
    {
        auto db = sqlite::Connection::open(bare.path() / ".registry");
        ASSERT_TRUE(db.ok());
    }
    EXPECT_EQ(lookup_registration("a", bare.path()), std::nullopt);
    ASSERT_TRUE(register_agent("a", "127.0.0.1:1", bare.path()).ok());
    const auto row = lookup_registration("a", bare.path());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->address, "127.0.0.1:1");
    EXPECT_EQ(row->pid, self());
    ASSERT_TRUE(register_agent("a", "127.0.0.1:2", bare.path()).ok());
    EXPECT_EQ(lookup_registration("a", bare.path())->address, "127.0.0.1:2");
}

// A listener keeps a connection that has read the registry open for its whole run. It must hold
// no read transaction between calls: one would stop every checkpoint from emptying the WAL, which
// then grows with each registration and is read in full by every sender that starts the index
// afresh. And it must never keep an older picture from writers or from later lookups.
TEST_F(RegistryTest, AKeptIndexConnectionBlocksNoWriterAndNoCheckpoint) {
    testing::TempDir fresh;
    EXPECT_FALSE(keep_registry_index(fresh.path()).has_value());
    EXPECT_FALSE(fs::exists(fresh.path() / ".registry"));

    ASSERT_TRUE(register_agent("a", "127.0.0.1:1", dir()).ok());
    auto kept = keep_registry_index(dir());
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(register_agent("b", "127.0.0.1:2", dir()).ok());
    ASSERT_TRUE(unregister_agent("a", dir()).ok());
    EXPECT_EQ(lookup_registration("a", dir()), std::nullopt);
    EXPECT_EQ(lookup_address("b", dir()), "127.0.0.1:2");

    auto db = open_registry(dir());
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int64(0), 0) << "the checkpoint was kept waiting";
    EXPECT_EQ(st->column_int64(1), 0) << "frames left in the WAL";
    std::error_code ec;
    EXPECT_EQ(fs::file_size(dir() / ".registry-wal", ec), 0u);
}

// Listeners come and go, each a process of its own, often with no other process holding the
// registry open in between (here: each sign-up and sign-off on a connection of its own). The WAL
// must still begin anew now and then instead of growing with every one: every sender reads all
// of it.
TEST_F(RegistryTest, TheWalStaysShortWhileListenersComeAndGo) {
    for (int i = 0; i < 200; ++i) {
        std::string id = "p";
        id += std::to_string(i % 7);
        std::string address = "127.0.0.1:";
        address += std::to_string(1000 + i);
        ASSERT_TRUE(register_agent(id, address, dir()).ok());
        ASSERT_TRUE(unregister_agent(id, dir()).ok());
    }
    ASSERT_TRUE(register_agent("last", "127.0.0.1:9", dir()).ok());
    std::error_code ec;
    const auto wal_bytes = fs::file_size(dir() / ".registry-wal", ec);
    ASSERT_FALSE(ec) << ec.message();
    // A frame is a page and its 24-byte header; the WAL has a 32-byte header of its own. Room
    // for one more transaction's pages past the checkpoint point.
    const std::uintmax_t page = 4096;
    EXPECT_LE(wal_bytes, 32 + (REGISTRY_CHECKPOINT_PAGES + 8) * (page + 24));
    EXPECT_EQ(lookup_address("last", dir()), "127.0.0.1:9");
    EXPECT_EQ(lookup_registration("p3", dir()), std::nullopt);
}

TEST_F(RegistryTest, PidsOutsideTheUnsigned32BitRangeReadAsNone) {
    struct Case {
        std::string sql;
        std::optional<std::uint32_t> expect;
    };
    const Case cases[] = {{"0", 0u},
                          {"4294967295", 4294967295u},
                          {"-1", std::nullopt},
                          {"4294967296", std::nullopt},
                          {"'x12'", std::nullopt},
                          {"1.5", std::nullopt}};
    for (const auto& c : cases) {
        put_raw("a", "127.0.0.1:1", c.sql);
        EXPECT_EQ(lookup_pid("a", dir()), c.expect) << c.sql;
        EXPECT_EQ(lookup_registration("a", dir()).has_value(), c.expect.has_value()) << c.sql;
    }
}

TEST_F(RegistryTest, ConditionalRemovalSparesANewerRegistration) {
    put_raw("a", "127.0.0.1:1000", "10");
    put_raw("b", "127.0.0.1:3000", "30");
    const Registration seen{"127.0.0.1:1000", 10};
    // Someone registered "a" again since: a different address, or the same port reused by
    // another process.
    put_raw("a", "127.0.0.1:2000", "10");
    ASSERT_TRUE(unregister_agent_if("a", seen, dir()).ok());
    EXPECT_EQ(lookup_address("a", dir()), "127.0.0.1:2000");
    put_raw("a", "127.0.0.1:1000", "11");
    ASSERT_TRUE(unregister_agent_if("a", seen, dir()).ok());
    EXPECT_EQ(lookup_pid("a", dir()), 11u);
    // Still the row that was seen: it goes, and only it.
    put_raw("a", "127.0.0.1:1000", "10");
    ASSERT_TRUE(unregister_agent_if("a", seen, dir()).ok());
    EXPECT_EQ(lookup_address("a", dir()), std::nullopt);
    EXPECT_EQ(lookup_address("b", dir()), "127.0.0.1:3000");
    ASSERT_TRUE(unregister_agent("missing", dir()).ok());
    ASSERT_TRUE(unregister_agent("b", dir()).ok());
    EXPECT_EQ(lookup_address("b", dir()), std::nullopt);
}

TEST(SocketAddressText, ParsesOnlyWholeAddressesWithPorts) {
    struct Case {
        std::string text;
        bool ok;
        std::string back;  // formatted again, when ok
    };
    const Case cases[] = {
        {"127.0.0.1:4000", true, "127.0.0.1:4000"},
        {"10.1.2.3:0", true, "10.1.2.3:0"},
        {"255.255.255.255:65535", true, "255.255.255.255:65535"},
        {"[::1]:80", true, "[::1]:80"},
        {"[::ffff:127.0.0.1]:80", true, "[::ffff:7f00:1]:80"},
        {"[2001:db8::8:0:1]:9", true, "[2001:db8::8:0:1]:9"},
        {"[1:2:3:4:5:6:7:8]:1", true, "[1:2:3:4:5:6:7:8]:1"},
        {"127.0.0.1", false, ""},
        {"127.0.0.1:", false, ""},
        {"127.0.0.1:65536", false, ""},
        {"127.0.0.1:-1", false, ""},
        {"127.0.0.1:080", false, ""},
        {"127.0.0.01:80", false, ""},
        {"127.0.0:80", false, ""},
        {"127.0.0.1.5:80", false, ""},
        {"256.0.0.1:80", false, ""},
        {"localhost:80", false, ""},
        {" 127.0.0.1:80", false, ""},
        {"127.0.0.1:80 ", false, ""},
        {"::1:80", false, ""},
        {"[::1]80", false, ""},
        {"[1::2::3]:80", false, ""},
        {"[1:2:3:4:5:6:7:8:9]:80", false, ""},
        {"[12345::]:80", false, ""},
        {"[fe80::1%2]:80", false, ""},
        {"[::]:80", true, "[::]:80"},
        {"[]:80", false, ""},
        {"[::ffff:127.0.0.01]:80", false, ""},
        {std::string("[::1\0:2]:80", 11), false, ""},  // a NUL must not end the address early
        {"", false, ""},
    };
    for (const auto& c : cases) {
        auto a = parse_socket_address(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (a) {
            EXPECT_EQ(format_socket_address(*a), c.back) << c.text;
        }
    }
}

TEST(SocketAddressText, LoopbackIsOnlyThisMachine) {
    for (const char* t : {"127.0.0.1:1", "127.200.0.9:1", "[::1]:1", "[::ffff:127.0.0.2]:1"}) {
        EXPECT_TRUE(is_loopback(*parse_socket_address(t))) << t;
    }
    for (const char* t :
         {"10.0.0.1:1", "0.0.0.0:1", "[::]:1", "[::2]:1", "[::ffff:10.0.0.1]:1", "[1::1]:1"}) {
        EXPECT_FALSE(is_loopback(*parse_socket_address(t))) << t;
    }
}

// Rows are read and removed as stored: a pid that is text or a real number is never read as
// another number, and removal names the row itself.
TEST_F(RegistryTest, RowsAreReadAndRemovedAsStored) {
    struct Case {
        std::string id, pid_sql, shown;
        std::optional<std::uint32_t> pid;
    };
    const std::vector<Case> cases = {
        {"int", "4242", "4242", 4242u},
        {"text", "'12abc'", "'12abc'", std::nullopt},
        {"real", "1234.5", "1234.5", std::nullopt},
        {"negative", "-1", "-1", std::nullopt},
        {"huge", "4294967296", "4294967296", std::nullopt},
    };
    EXPECT_EQ(read_registry_rows(dir()).kind(), ErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(dir() / ".registry"));  // a look creates nothing
    for (const auto& c : cases) put_raw(c.id, "127.0.0.1:1", c.pid_sql);
    auto rows = read_registry_rows(dir());
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows->size(), cases.size());
    for (const auto& c : cases) {
        auto it = std::find_if(rows->begin(), rows->end(),
                               [&](const RegistryRow& r) { return r.id == c.id; });
        ASSERT_NE(it, rows->end()) << c.id;
        EXPECT_EQ(it->pid_stored, c.shown) << c.id;
        EXPECT_EQ(it->pid, c.pid) << c.id;
        auto gone = remove_registry_row(*it, dir());
        ASSERT_TRUE(gone.ok()) << c.id;
        EXPECT_TRUE(*gone) << c.id;
    }
    EXPECT_TRUE(read_registry_rows(dir())->empty());
}

TEST_F(RegistryTest, ARowThatChangedOrStaysIsNotReportedGone) {
    put_raw("moved", "127.0.0.1:1", "'x'");
    put_raw("stuck", "127.0.0.1:2", "'y'");
    auto rows = read_registry_rows(dir());
    ASSERT_EQ(rows->size(), 2u);
    // A newer listener registered the id after the read: the row that was read is gone, but
    // the newer one is not removed in its place.
    ASSERT_TRUE(register_agent("moved", "127.0.0.1:3", dir()).ok());
    EXPECT_TRUE(*remove_registry_row((*rows)[0], dir()));
    EXPECT_EQ(lookup_address("moved", dir()), "127.0.0.1:3");
    // A delete that succeeds but leaves the row in place.
    auto db = open_registry(dir());
    ASSERT_TRUE(db->exec("CREATE TRIGGER keep BEFORE DELETE ON agents WHEN OLD.id = 'stuck' "
                         "BEGIN SELECT RAISE(IGNORE); END")
                    .ok());
    EXPECT_FALSE(*remove_registry_row((*rows)[1], dir()));
    EXPECT_EQ(read_registry_rows(dir())->size(), 2u);
}

}  // namespace registry_test
}  // namespace zarn
