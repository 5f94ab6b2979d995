/*
 * Tests of the perch record, info.json: how InfoJson parses and writes it, how the pid helpers
 * read it from a folder, and how update_record edits it under a file lock. Parsing accepts an
 * object with six required keys or a positional array, and rejects duplicate known keys and
 * trailing text with fixed messages. Writing emits known keys in a fixed order and appends unknown
 * members after them, so members from a newer version survive. update_record reads the record
 * under info.json.lock, passes it to an edit that returns Write or Skip, and never touches a
 * record that fails to parse. Separate processes and threads then contend for that lock to show no
 * change is lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/listener.h"
#include "common/process/spawn.h"
#include "common/session/perch_creation.h"
#include "common/session/project_history.h"
#include "common/session/session_lookup.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace perch_record_test {

using testing::HomeTest;
namespace fs = std::filesystem;

// The six required members, with `extra` spliced in before the closing brace.
std::string record(const std::string& pid = "1234", const std::string& state = "\"live\"",
                   const std::string& extra = "") {
    // Pid and state are spliced in raw, so callers pass JSON literals with their quotes; extra
    // must begin with a comma.
    return "{\"zarn_id\":\"legacy\",\"started\":\"2026-01-01 00:00:00 PST\",\"mode\":\"listen\","
           "\"pid\":" +
           pid + ",\"session_id\":\"sid-legacy\",\"state\":" + state + extra + "}";
}

TEST(InfoJson, ReadsAPrettyRecordWithOnlyTheRequiredKeys) {
    // Indented text with a trailing newline and no optional keys: whitespace is accepted, and
    // every optional field reads as unset.
    const std::string text =
        "{\n  \"zarn_id\": \"legacy\",\n  \"started\": \"2026-01-01 00:00:00 PST\",\n"
        "  \"mode\": \"listen\",\n  \"pid\": 1234,\n  \"session_id\": \"sid-legacy\",\n"
        "  \"state\": \"live\"\n}\n";
    auto r = InfoJson::from_json(text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->zarn_id, "legacy");
    EXPECT_EQ(r->started, "2026-01-01 00:00:00 PST");
    EXPECT_EQ(r->mode, "listen");
    EXPECT_EQ(r->pid, PidValue::numeric(1234));
    EXPECT_EQ(r->session_id, "sid-legacy");
    EXPECT_EQ(r->state, PerchState::Live);
    EXPECT_FALSE(r->parent_pid || r->parent_id || r->agent_id || r->cwd);
    EXPECT_TRUE(r->project_history.empty());
}

TEST(InfoJson, PidForms) {
    struct Case {
        std::string pid;
        std::optional<PidValue> expected;  // nothing: the whole record fails
    };
    // A pid is either a JSON string, kept as text even when it holds digits, or an integer from 0
    // to 4294967295. Anything else, including a fraction, an exponent, 2^32, null or a container,
    // fails the whole record with one fixed message.
    const std::vector<Case> cases = {
        {"0", PidValue::numeric(0)},
        {"4294967295", PidValue::numeric(4294967295u)},
        {"\"BUSY\"", PidValue::text("BUSY")},
        {"\"1234\"", PidValue::text("1234")},  // digits in a string are still text
        {"\"\"", PidValue::text("")},
        {"-1", std::nullopt},
        {"4294967296", std::nullopt},
        {"12.5", std::nullopt},
        {"1e3", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = InfoJson::from_json(record(c.pid));
        if (c.expected) {
            ASSERT_TRUE(r.ok()) << c.pid << ": " << r.error().message;
            EXPECT_EQ(r->pid, *c.expected) << c.pid;
        } else {
            ASSERT_FALSE(r.ok()) << c.pid;
            EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum PidValue")
                << c.pid;
        }
    }
    // A text pid never turns into a number, so callers that need a process id get nothing from it.
    EXPECT_EQ(PidValue::text("1234").as_numeric(), std::nullopt);
}

TEST(InfoJson, StateForms) {
    const std::string expected_list =
        "one of `listener`, `capsule`, `live`, `psyche`, `spine`, `touch`, `working`";
    struct Case {
        std::string state;
        std::optional<PerchState> expected;
        std::string error;  // checked when not empty
    };
    // A state is one of seven lowercase names, or an object with exactly one of them as its key
    // and null as its value. An unknown or wrongly cased name gets an error listing the accepted
    // names.
    const std::vector<Case> cases = {
        {"\"listener\"", PerchState::Listener, ""},
        {"\"capsule\"", PerchState::Capsule, ""},
        {"\"live\"", PerchState::Live, ""},
        {"\"psyche\"", PerchState::Psyche, ""},
        {"\"spine\"", PerchState::Spine, ""},
        {"\"touch\"", PerchState::Touch, ""},
        {"\"working\"", PerchState::Working, ""},
        {"{\"live\":null}", PerchState::Live, ""},
        {"\"Live\"", std::nullopt, "unknown variant `Live`, expected " + expected_list},
        {"\"idle\"", std::nullopt, "unknown variant `idle`, expected " + expected_list},
        {"{\"nope\":null}", std::nullopt, "unknown variant `nope`, expected " + expected_list},
        {"{\"live\":1}", std::nullopt, ""},
        {"{\"live\":null,\"spine\":null}", std::nullopt, ""},
        {"{}", std::nullopt, ""},
        {"2", std::nullopt, ""},
        {"null", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = InfoJson::from_json(record("1", c.state));
        if (c.expected) {
            ASSERT_TRUE(r.ok()) << c.state << ": " << r.error().message;
            EXPECT_EQ(r->state, *c.expected) << c.state;
        } else {
            ASSERT_FALSE(r.ok()) << c.state;
            if (!c.error.empty()) {
                EXPECT_EQ(r.error().message, c.error);
            }
        }
    }
}

TEST(InfoJson, FieldTypesAndStructureTable) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: reads; "*": fails with any message
    };
    const std::string ok;
    // Optional fields take null as unset but refuse a wrong type; project_history must be a list
    // of strings and does not accept null. Unknown keys may repeat, but a known key may not, even
    // when both values are null.
    const std::vector<Case> cases = {
        {"parent_pid null is unset", record("1", "\"live\"", ",\"parent_pid\":null"), ok},
        {"parent_pid negative", record("1", "\"live\"", ",\"parent_pid\":-5"), "*"},
        {"parent_pid too large", record("1", "\"live\"", ",\"parent_pid\":4294967296"), "*"},
        {"parent_pid fraction", record("1", "\"live\"", ",\"parent_pid\":7.0"), "*"},
        {"cwd null", record("1", "\"live\"", ",\"cwd\":null"), ok},
        {"cwd number", record("1", "\"live\"", ",\"cwd\":5"), "*"},
        {"history not list", record("1", "\"live\"", ",\"project_history\":\"x\""), "*"},
        {"history null", record("1", "\"live\"", ",\"project_history\":null"), "*"},
        {"history of numbers", record("1", "\"live\"", ",\"project_history\":[1]"), "*"},
        {"unknown keys, repeated", record("1", "\"live\"", ",\"x\":{\"y\":[]},\"x\":2"), ok},
        {"repeated cwd", record("1", "\"live\"", ",\"cwd\":\"a\",\"cwd\":\"a\""),
         "duplicate field `cwd`"},
        {"repeated null optional", record("1", "\"live\"", ",\"agent_id\":null,\"agent_id\":null"),
         "duplicate field `agent_id`"},
        {"repeated pid", record("1", "\"live\"", ",\"pid\":1"), "duplicate field `pid`"},
        {"session_id null",
         "{\"zarn_id\":\"a\",\"started\":\"s\",\"mode\":\"m\",\"pid\":1,"
         "\"session_id\":null,\"state\":\"live\"}",
         "*"},
        {"empty session_id",
         "{\"zarn_id\":\"a\",\"started\":\"s\",\"mode\":\"m\",\"pid\":1,"
         "\"session_id\":\"\",\"state\":\"live\"}",
         ok},
        {"lacks started and state",
         "{\"zarn_id\":\"a\",\"mode\":\"m\",\"pid\":1,\"session_id\":\"s\"}",
         "missing field `started`"},
        {"empty object", "{}", "missing field `zarn_id`"},
        {"line break after", record() + "\r\n", ok},
        {"text after", record() + "x", "trailing characters"},
        {"second object after", record() + record(), "trailing characters"},
        {"byte-order mark", "\xEF\xBB\xBF" + record(), "*"},
        {"not an object", "\"legacy\"", "*"},
        {"null", "null", "*"},
        {"number", "7", "*"},
        {"array of ten", "[\"a\",\"s\",\"m\",1,\"sid\",\"live\",null,null,null,null]", ok},
        {"array of eleven",
         "[\"a\",\"s\",\"m\",\"BUSY\",\"sid\",\"live\",7,\"p\",\"g\",\"/c\",[\"r\"]]", ok},
        {"array of nine", "[\"a\",\"s\",\"m\",1,\"sid\",\"live\",null,null,null]",
         "invalid length 9, expected struct InfoJson with 11 elements"},
        {"array of twelve", "[\"a\",\"s\",\"m\",1,\"sid\",\"live\",null,null,null,null,[],0]", "*"},
        {"array with a bad pid", "[\"a\",\"s\",\"m\",-1,\"sid\",\"live\",null,null,null,null]",
         "data did not match any variant of untagged enum PidValue"},
    };
    // The array form takes the ten scalar fields in key order plus an optional project history;
    // nine or twelve elements fail. A line break after the record is allowed, while any other
    // trailing text, a second object or a leading byte-order mark fails.
    for (const auto& c : cases) {
        auto r = InfoJson::from_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            if (c.error != "*") {
                EXPECT_EQ(r.error().message, c.error) << c.name;
            }
        }
    }
}

TEST(InfoJson, ArrayFormFillsFieldsInKeyOrder) {
    auto r = InfoJson::from_json(
        "[\"a\",\"s\",\"m\",\"BUSY\",\"sid\",\"touch\",7,\"p\",\"g\",\"/c\",[\"r1\",\"r2\"]]");
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Positional values land in the fields in the same order as the object keys, BUSY stays a text
    // pid, and the eleventh element becomes the project history.
    InfoJson expected{"a", "s", "m",  PidValue::text("BUSY"), "sid", PerchState::Touch, 7,
                      "p", "g", "/c", {"r1", "r2"},           {}};
    EXPECT_EQ(*r, expected);
}

TEST(InfoJson, WritesCompactKeysInFixedOrder) {
    InfoJson full{"alpha",
                  "2026-01-01 00:00:00 PST",
                  "listen",
                  PidValue::numeric(42),
                  "sid",
                  PerchState::Capsule,
                  7,
                  "par",
                  "agt",
                  "/repo/foo",
                  {"r1", "r2"},
                  {}};
    // Keys are written without spaces in a fixed order: the six required ones, then each optional
    // that is set, then project_history.
    EXPECT_EQ(full.to_json(),
              "{\"zarn_id\":\"alpha\",\"started\":\"2026-01-01 00:00:00 PST\",\"mode\":\"listen\","
              "\"pid\":42,\"session_id\":\"sid\",\"state\":\"capsule\",\"parent_pid\":7,"
              "\"parent_id\":\"par\",\"agent_id\":\"agt\",\"cwd\":\"/repo/foo\","
              "\"project_history\":[\"r1\",\"r2\"]}");

    InfoJson bare{"b", "t", "m", PidValue::text("BUSY"), "", PerchState::Working, {}, {}, {},
                  {},  {},  {}};
    // Unset optionals and an empty history are left out entirely, while an empty session_id is
    // still written.
    EXPECT_EQ(bare.to_json(),
              "{\"zarn_id\":\"b\",\"started\":\"t\",\"mode\":\"m\",\"pid\":\"BUSY\","
              "\"session_id\":\"\",\"state\":\"working\"}");

    InfoJson odd = bare;
    odd.cwd = std::string("C:\\x\t\"q\"\x01\xC3\xA9");
    EXPECT_EQ(odd.to_json(),
              "{\"zarn_id\":\"b\",\"started\":\"t\",\"mode\":\"m\",\"pid\":\"BUSY\","
              "\"session_id\":\"\",\"state\":\"working\",\"cwd\":\"C:"
              "\\\\x\\t\\\"q\\\"\\u0001\xC3\xA9\"}");
    auto back = InfoJson::from_json(odd.to_json());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, odd);
}

TEST(InfoJson, RewriteKeepsCarriedFieldsAndUnknownOnesAfterThem) {
    // Known keys come back in their fixed order; unknown ones follow in the order read, with
    // their values as written (a number's literal, nesting, a repeat).
    const std::string text =
        "{\"agent_id\":\"ag\",\"zzz\":1.50,\"state\":\"live\",\"parent_id\":\"pa\",\"pid\":9,"
        "\"nested\":{\"b\":[true,null,\"\\u00e9\\n\"],\"a\":{}},\"session_id\":\"s\","
        "\"mode\":\"listen\",\"zzz\":-0,\"started\":\"t\",\"zarn_id\":\"x\"}";
    auto r = InfoJson::from_json(text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const std::string rewritten = r->to_json();
    EXPECT_EQ(rewritten,
              "{\"zarn_id\":\"x\",\"started\":\"t\",\"mode\":\"listen\",\"pid\":9,"
              "\"session_id\":\"s\",\"state\":\"live\",\"parent_id\":\"pa\",\"agent_id\":\"ag\","
              "\"zzz\":1.50,\"nested\":{\"b\":[true,null,\"\xC3\xA9\\n\"],\"a\":{}},\"zzz\":-0}");
    // A second round trip changes nothing.
    auto again = InfoJson::from_json(rewritten);
    ASSERT_TRUE(again.ok());
    // Equality covers unknown members too, so the second read matches the first and writes the
    // same bytes.
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(again->to_json(), rewritten);
}

TEST(InfoJson, CreateStampsNowAndLeavesCarriedFieldsUnset) {
    auto live = InfoJson::create("alpha", "listen", 4321, "sid", PerchState::Live, 99,
                                 std::string("/repo/foo"));
    // create takes started from the current time and sets pid, parent_pid and cwd from its
    // arguments, leaving parent_id and agent_id unset.
    EXPECT_FALSE(live.started.empty());
    EXPECT_EQ(live.pid, PidValue::numeric(4321));
    EXPECT_EQ(live.parent_pid, 99u);
    EXPECT_FALSE(live.parent_id || live.agent_id);
    EXPECT_NE(live.to_json().find(",\"cwd\":\"/repo/foo\""), std::string::npos);

    // With no parent pid or cwd given, neither key appears in the written text.
    auto listener = InfoJson::create("beta", "listen", 1, "s", PerchState::Listener, {}, {});
    EXPECT_EQ(listener.to_json().find("cwd"), std::string::npos);
    EXPECT_EQ(listener.to_json().find("parent_pid"), std::string::npos);
}

class InfoFile : public HomeTest {};

TEST_F(InfoFile, PidReadersTable) {
    struct Case {
        std::string name;
        std::optional<std::string> contents;  // nothing: no info.json at all
        std::optional<std::uint32_t> pid;
        std::optional<std::uint32_t> parent_pid;
    };
    // Only a numeric pid and a set parent_pid are returned. A missing, truncated or non-UTF-8
    // record gives nothing from either reader, while a text pid still lets the parent pid through.
    const std::vector<Case> cases = {
        {"numeric", record("1234", "\"live\"", ",\"parent_pid\":77"), 1234u, 77u},
        {"busy", record("\"BUSY\"", "\"live\"", ",\"parent_pid\":77"), std::nullopt, 77u},
        {"no parent", record("5"), 5u, std::nullopt},
        {"missing file", std::nullopt, std::nullopt, std::nullopt},
        {"torn", record("5").substr(0, 20), std::nullopt, std::nullopt},
        {"not utf-8", record("5", "\"live\"", ",\"cwd\":\"\xFF\""), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder under tmp, so no case sees another case's file.
        const fs::path dir = tmp() / c.name;
        fs::create_directories(dir);
        if (c.contents) testing::write_file(dir / "info.json", *c.contents);
        EXPECT_EQ(get_pid_from_info(dir), c.pid) << c.name;
        EXPECT_EQ(get_parent_pid_from_info(dir), c.parent_pid) << c.name;
    }
}

TEST_F(InfoFile, WriteThenReadGivesTheSameRecordAndNoLeftovers) {
    const fs::path dir = tmp() / "perch";
    fs::create_directories(dir);
    auto rec =
        InfoJson::create("alpha", "listen", 12, "sid", PerchState::Live, 3, std::string("/w"));
    rec.project_history = {"one"};
    ASSERT_TRUE(write_info_json(dir / "info.json", rec).ok());
    // The file holds exactly the text that to_json produces.
    EXPECT_EQ(testing::read_file(dir / "info.json"), rec.to_json());
    auto back = read_info_json(dir / "info.json");
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, rec);
    for (const auto& e : fs::directory_iterator(dir)) {
        // Only the record and the lock's side file: no temporary file left beside them.
        const auto name = e.path().filename();
        EXPECT_TRUE(name == "info.json" || name == "info.json.lock") << name;
    }

    auto missing = read_info_json(dir / "none.json");
    ASSERT_FALSE(missing.ok());
    // A missing file reports NotFound, which keeps it distinct from a record that fails to parse.
    EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
}

// The record of perch "alpha" in the test's home: `extra` spliced in after the required keys.
class UpdateRecord : public HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        // Each test starts with alpha's folder present but empty, so update_record finds the perch
        // but no record.
        fs::create_directories(perch_dir("alpha"));
    }
    void plant(const std::string& text) { testing::write_file(info_file("alpha"), text); }
    std::string text() { return testing::read_file(info_file("alpha")); }
};

TEST_F(UpdateRecord, CreatesSkipsAndLeavesUnreadableRecordsAlone) {
    // A missing record is handed over as nothing; the edit decides whether one comes to be.
    int calls = 0;
    // When no record exists the edit sees an empty optional, and returning Skip leaves no file
    // behind.
    auto skip = [&](std::optional<InfoJson>& rec) {
        ++calls;
        EXPECT_FALSE(rec.has_value());
        return RecordWrite::Skip;
    };
    ASSERT_TRUE(update_record("alpha", skip).ok());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(info_file("alpha")));
    auto created = InfoJson::create("alpha", "listen", 5, "s", PerchState::Listener, {}, {});
    // Filling the optional and returning Write creates the record as exactly to_json's output.
    ASSERT_TRUE(update_record("alpha", [&](std::optional<InfoJson>& rec) {
                    rec = created;
                    return RecordWrite::Write;
                }).ok());
    EXPECT_EQ(text(), created.to_json());

    // A record that does not read may be a newer kind: the edit never sees it, nothing is written.
    const std::string unreadable[] = {"{not json", record("5", "\"live\"", ",\"cwd\":\"\xFF\""),
                                      "{\"zarn_id\":\"alpha\"}", record("5", "\"hatching\""),
                                      record("5", "\"live\"", ",\"parent_pid\":\"later\"")};
    // Broken JSON, a non-UTF-8 byte, missing required keys, an unknown state and a wrongly typed
    // optional each give Corrupt before the edit runs. The file keeps its planted bytes.
    for (const auto& bytes : unreadable) {
        plant(bytes);
        calls = 0;
        auto r = update_record("alpha", skip);
        ASSERT_FALSE(r.ok()) << bytes;
        EXPECT_EQ(r.kind(), ErrorKind::Corrupt) << bytes;
        EXPECT_EQ(calls, 0) << bytes;
        EXPECT_EQ(text(), bytes);
    }

    // No perch folder, or an id that cannot be one: no edit, and no folder made.
    auto missing = update_record("beta", skip);
    // A perch id with no folder gives NotFound without creating the folder, and a path-like id
    // gives Invalid; neither one calls the edit.
    EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(perch_dir("beta")));
    EXPECT_EQ(update_record("../alpha", skip).kind(), ErrorKind::Invalid);
    EXPECT_EQ(calls, 0);
}

TEST_F(UpdateRecord, GivesUpWhileAnotherWriterHoldsTheLock) {
    plant(record());
    fs::path lock_path = info_file("alpha");
    lock_path += ".lock";
    // Holding info.json.lock from the test makes update_record wait out its 100 ms limit.
    auto held = platform::FileLock::acquire(lock_path, std::chrono::seconds(5));
    ASSERT_TRUE(held.ok()) << held.error().message;
    bool called = false;
    auto r = update_record(
        "alpha",
        [&](std::optional<InfoJson>&) {
            called = true;
            return RecordWrite::Write;
        },
        std::chrono::milliseconds(100));
    // The wait ends in Timeout, the edit never runs, and the record keeps its planted text.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::Timeout);
    EXPECT_FALSE(called);
    EXPECT_EQ(text(), record());
}

TEST_F(UpdateRecord, SixteenConcurrentWritersLoseNoChange) {
    plant(record());
    const fs::path go = tmp() / "go";
    constexpr int WRITERS = 16;
    std::vector<std::string> keys, repos;
    std::vector<Result<CapturedOutput>> outcomes(WRITERS, make_error(ErrorKind::Other, "not run"));
    std::vector<std::thread> threads;
    for (int k = 0; k < WRITERS; ++k) {
        // Even-numbered writers add an unknown key and odd ones append a repo to project_history,
        // so each writer leaves a distinct, checkable change.
        const bool as_key = k % 2 == 0;
        const std::string name = (as_key ? "key-" : "repo-") + std::to_string(k);
        (as_key ? keys : repos).push_back(name);
        threads.emplace_back([&, k, as_key, name] {
            // Each writer is a separate process running the record_writer helper with the perch
            // id, the kind of change, its name and the go-file path.
            outcomes[k] = testing::started(testing::fake_exe("record_writer"), [&] {
                return spawn_capture_no_inherit(
                    testing::fake_exe("record_writer"),
                    {"alpha", as_key ? "key" : "repo", name, platform::path_to_utf8(go)}, {});
            });
        });
    }
    // Every writer is started and waiting before any may begin: they all meet at the lock.
    testing::write_file(go, "");
    for (auto& t : threads) t.join();
    for (int k = 0; k < WRITERS; ++k) {
        ASSERT_TRUE(outcomes[k].ok()) << outcomes[k].error().message;
        EXPECT_EQ(outcomes[k]->exit_code, 0) << outcomes[k]->err;
    }
    // Had any read-modify-write lost a race, a key or repo would be missing; sorting removes any
    // dependence on which writer won the lock first.
    auto rec = InfoJson::from_json(text());
    ASSERT_TRUE(rec.ok()) << rec.error().message;
    std::vector<std::string> got_keys;
    for (const auto& m : rec->unknown_members) got_keys.push_back(m.key);
    std::sort(got_keys.begin(), got_keys.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(got_keys, keys);
    auto got_repos = rec->project_history;
    std::sort(got_repos.begin(), got_repos.end());
    std::sort(repos.begin(), repos.end());
    EXPECT_EQ(got_repos, repos);
}

// A UUID-shaped id, so the session id check accepts it.
constexpr const char* SETUP_SESSION = "7c8d9e0f-1111-4222-8333-944455556666";

// Every writer of the record keeps the members a newer version put there, after its own keys and
// in the order they stood.
TEST_F(UpdateRecord, EveryWriterKeepsUnknownMembers) {
    // The planted pid is this process, so a listener bound here finds its own pid in the record.
    const std::uint32_t self = static_cast<std::uint32_t>(platform::current_pid());
    // These unknown members sit among the known keys in the planted text, and every writer must
    // move them, in this order, to just before the closing brace.
    const std::string unknown = R"(,"wings":{"span":[1,2.50]},"hatched":null)";
    const std::string planted =
        R"({"zarn_id":"alpha","wings":{"span":[1,2.50]},"started":"t","mode":"listen","pid":)" +
        std::to_string(self) + R"(,"session_id":"","hatched":null,"state":"live"})";
    const fs::path proj = tmp() / "proj";
    fs::create_directories(proj);
    // The setup case checks that cwd was recorded, so the process is first moved into a project
    // folder of its own.
    fs::current_path(proj);
    struct Case {
        std::string name;
        std::function<void()> write;
        std::function<void(const InfoJson&)> check;  // the writer's own change took effect
    };
    const Case cases[] = {
        // Set up again by the session that holds it, whose listener is this process.
        {"setup",
         [] {
             // The record's session is set to the same id that ZARN_SESSION_ID then names, so
             // setup runs as the session holding the perch.
             patch_session_id("alpha", SETUP_SESSION);
             platform::env_set("ZARN_SESSION_ID", SETUP_SESSION);
             ASSERT_TRUE(setup_perch("alpha", "listen").ok());
         },
         [](const InfoJson& r) { EXPECT_TRUE(r.cwd.has_value()); }},
        {"listener end",
         [] {
             // The listener is dropped as the lambda returns, and its end is the write under test:
             // it leaves the pid as BUSY.
             auto l = Listener::bind("alpha", std::chrono::milliseconds(100));
             ASSERT_TRUE(l.ok()) << l.error().message;
         },
         [](const InfoJson& r) { EXPECT_EQ(r.pid, PidValue::text("BUSY")); }},
        {"session id", [] { patch_session_id("alpha", "new-session"); },
         [](const InfoJson& r) { EXPECT_EQ(r.session_id, "new-session"); }},
        {"project history", [] { append_project_history("alpha", {"r1"}); },
         [](const InfoJson& r) { EXPECT_EQ(r.project_history, std::vector<std::string>{"r1"}); }},
    };
    for (const auto& c : cases) {
        plant(planted);
        c.write();
        const std::string after = text();
        auto rec = InfoJson::from_json(after);
        ASSERT_TRUE(rec.ok()) << c.name << ": " << rec.error().message;
        c.check(*rec);
        ASSERT_GE(after.size(), unknown.size() + 1) << c.name;
        // The rewritten text must end with the unknown members and the closing brace, which proves
        // they were carried after the writer's own keys.
        EXPECT_EQ(after.substr(after.size() - unknown.size() - 1), unknown + "}") << c.name;
    }
}

// The end's pid check is made under the record's lock, so a listener that starts while the old
// one is ending keeps its pid.
TEST_F(UpdateRecord, AnEndingListenerNeverOverwritesANewerListenersPid) {
    const std::uint32_t self = static_cast<std::uint32_t>(platform::current_pid());
    InfoJson mine = InfoJson::create("alpha", "listen", self, "s", PerchState::Live, {}, {});
    InfoJson newer = mine;
    newer.pid = PidValue::numeric(self + 1);
    plant(mine.to_json());
    // The listener binds to a record whose pid is this process.
    auto bound = Listener::bind("alpha", std::chrono::milliseconds(100));
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    auto listener = std::make_unique<Listener>(std::move(*bound));

    fs::path lock_path = info_file("alpha");
    lock_path += ".lock";
    // The test holds the record's lock first, so the listener's end must wait before it can check
    // and rewrite the pid.
    auto held = platform::FileLock::acquire(lock_path, std::chrono::seconds(5));
    ASSERT_TRUE(held.ok()) << held.error().message;
    std::atomic<bool> ended{false};
    // Dropping the listener runs its end on another thread, where it blocks on the lock.
    std::thread ender([&] {
        listener.reset();
        ended = true;
    });
    // The newer listener writes its record while the old one waits for the lock.
    testing::write_file(info_file("alpha"), newer.to_json());
    EXPECT_FALSE(ended.load());
    { auto release = std::move(*held); }
    ender.join();
    // The ending listener finds a pid that is not its own under the lock, so the record stays byte
    // for byte as the newer listener wrote it.
    EXPECT_EQ(text(), newer.to_json());
}

}  // namespace perch_record_test
}  // namespace zarn
