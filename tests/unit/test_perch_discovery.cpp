/*
 * Tests of how perches are found and judged in a temporary home: whether one is online, which ids
 * name workers, which folders enumeration returns, what a soft stop deletes, and how list flags
 * choose a mode. The Discovery fixture writes each perch's record through write_info_json, plus an
 * optional ready marker, so the tests build the same files perches leave and then call the
 * discovery functions on them. Being online depends on both the marker and the recorded pid.
 * Enumeration reads records alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/session/list_filter.h"
#include "common/session/perch_discovery.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace perch_discovery_test {

using testing::write_file;

class Discovery : public testing::HomeTest {
  protected:
    // The record's session id is "sid-" plus the id, and the pid from create is replaced by the
    // one given. The ready marker is an empty file, written only when asked, that online checks
    // look for.
    void make_perch(const std::string& id, PidValue pid, bool ready,
                    PerchState state = PerchState::Listener) {
        InfoJson info =
            InfoJson::create(id, "listen", 0, "sid-" + id, state, std::nullopt, std::nullopt);
        info.pid = std::move(pid);
        fs::create_directories(perch_dir(id));
        ASSERT_TRUE(write_info_json(info_file(id), info).ok());
        if (ready) write_file(ready_file(id), "");
    }
    // Listing order is not part of the contract, so ids are sorted before they are compared.
    static std::vector<std::string> ids(const PerchListing& listing) {
        std::vector<std::string> out;
        for (const auto& [id, info] : listing) out.push_back(id);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Discovery, OnlineNeedsReadyARecordAndALiveOrTextPid) {
    // The test process itself is running, so its pid stands in these cases for a live perch.
    const auto own = static_cast<std::uint32_t>(platform::current_pid());
    struct Case {
        std::string id;
        PidValue pid;
        bool ready;
        bool want;
    };
    // Online needs both the ready marker and a live pid. Pid 0 and the largest 32-bit value count
    // as not alive. A text pid such as BUSY counts as online with no process check at all.
    const std::vector<Case> cases = {
        {"own", PidValue::numeric(own), true, true},
        {"own-not-ready", PidValue::numeric(own), false, false},
        {"dead", PidValue::numeric(testing::ended_pid()), true, false},
        {"zero", PidValue::numeric(0), true, false},
        {"max", PidValue::numeric(4294967295u), true, false},
        {"busy", PidValue::text("BUSY"), true, true},
        {"digits-text", PidValue::text("1"), true, true},  // text never names a process
    };
    for (const auto& c : cases) make_perch(c.id, c.pid, c.ready);
    for (const auto& c : cases) EXPECT_EQ(is_perch_online(c.id), c.want) << c.id;

    EXPECT_FALSE(is_perch_online("no-folder"));
    // A record cut off mid-object fails to read, so even with a ready marker the perch is offline.
    write_file(info_file("torn"), R"({"zarn_id":"torn","started":"x")");
    write_file(ready_file("torn"), "");
    EXPECT_FALSE(is_perch_online("torn"));
    EXPECT_FALSE(is_perch_online("../x"));  // refused as a path, not a stop
}

TEST(WorkerId, LastDashWFollowedByDigitsOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"foo-w1", true},     {"bar-w42", true},      {"agent-w0", true}, {"a-w1-w2", true},
        {"my-widget", false}, {"foo-psyche", false},  {"w1", false},      {"-w1", false},
        {"foo-w", false},     {"foo-W1", false},      {"alpha", false},   {"a-w1x", false},
        {"a-w2-wx", false},   {"a-w\xd9\xa3", false}, {"", false},
    };
    // The id needs a non-empty prefix, then -w and one or more ASCII digits at its very end. Only
    // the last -w segment is judged, so a-w1-w2 passes and a-w2-wx fails; non-ASCII bytes after -w
    // do not count as digits.
    for (const auto& [id, want] : cases) EXPECT_EQ(is_worker_perch(id), want) << id;
}

TEST_F(Discovery, EnumerationSkipsWhatDoesNotDecodeAndIgnoresReadiness) {
    // Enumeration lists any folder whose record decodes, whatever its readiness or pid. Broken
    // JSON, an unknown state value (the capitalized Live), a folder without a record and plain
    // files at the top level are all skipped.
    make_perch("one", PidValue::numeric(0), false);
    make_perch("two", PidValue::text("BUSY"), true, PerchState::Psyche);
    write_file(info_file("broken"), "{not valid json");
    write_file(info_file("bad-state"),
               R"({"zarn_id":"x","started":"","mode":"","pid":1,"session_id":"","state":"Live"})");
    fs::create_directories(perch_dir("empty"));
    write_file(zarnery_dir() / "stray-file", "{}");
    write_file(zarnery_dir() / ".registry", "");
    EXPECT_EQ(ids(enumerate_perches()), (std::vector<std::string>{"one", "two"}));
}

TEST_F(Discovery, EnumerationNamesPerchesByTheirFolder) {
    make_perch("folder-name", PidValue::numeric(1), true);
    InfoJson copied = *read_perch_record(perch_dir("folder-name"));
    copied.zarn_id = "other-name";
    ASSERT_TRUE(write_info_json(info_file("folder-name"), copied).ok());
    const auto listing = enumerate_perches();
    // The listing key is the folder name, while the record inside keeps its own differing zarn_id.
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].first, "folder-name");
    EXPECT_EQ(listing[0].second.zarn_id, "other-name");
}

TEST_F(Discovery, SoftStopRemovesMarkersAndMessageFilesOnly) {
    make_perch("s", PidValue::numeric(1), true);
    const fs::path dir = perch_dir("s");
    // Removed: the ready, poison, idle and has-messages markers, plus inbox files with a non-empty
    // stem ending in lowercase .msg, dots in the stem included.
    const std::vector<std::string> gone = {"ready",         "poison",      ".idle-ready",
                                           ".has-messages", "inbox/x.msg", "inbox/a.b.msg"};
    // Kept: the record, spool and epoch files, other inbox files, a bare .msg name, uppercase
    // .MSG, a file called msg, and a folder named like a message file along with its contents.
    const std::vector<std::string> kept = {
        "info.json",  "spool.db",    ".last-commune-epoch", "inbox/x.txt",
        "inbox/.msg", "inbox/y.MSG", "inbox/msg",           "inbox/sub.msg/keep"};
    for (const auto& f : gone) write_file(dir / f, "x");
    for (const auto& f : kept) {
        if (f != "info.json") write_file(dir / f, "x");
    }
    soft_stop_perch(dir);
    for (const auto& f : gone) EXPECT_FALSE(fs::exists(dir / f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(dir / f)) << f;
    // Once the ready marker is gone the perch is offline, yet its record still keeps it in the
    // listing.
    EXPECT_FALSE(is_perch_online("s"));
    EXPECT_EQ(ids(enumerate_perches()), std::vector<std::string>{"s"});

    // A bare perch, or none at all: nothing to do and nothing reported.
    fs::create_directories(perch_dir("bare"));
    // Neither a bare folder nor a missing one makes the stop fail, and the bare folder itself
    // stays.
    soft_stop_perch(perch_dir("bare"));
    soft_stop_perch(perch_dir("missing"));
    EXPECT_TRUE(fs::is_directory(perch_dir("bare")));
}

TEST(ListModeRule, FlagsAndWhatEachModeShows) {
    // With no flag only online perches are listed; the first flag lists all of them and the second
    // lists only offline ones.
    EXPECT_EQ(list_mode_from_flags(false, false), ListMode::Online);
    EXPECT_EQ(list_mode_from_flags(true, false), ListMode::All);
    EXPECT_EQ(list_mode_from_flags(false, true), ListMode::Offline);
    // Each row gives a mode, whether the perch is online, and whether that mode shows it.
    const std::vector<std::tuple<ListMode, bool, bool>> shows = {
        {ListMode::Online, true, true},   {ListMode::Online, false, false},
        {ListMode::All, true, true},      {ListMode::All, false, true},
        {ListMode::Offline, true, false}, {ListMode::Offline, false, true},
    };
    for (const auto& [mode, online, want] : shows) {
        EXPECT_EQ(list_mode_shows(mode, online), want) << static_cast<int>(mode) << online;
    }
}

}  // namespace perch_discovery_test
}  // namespace zarn
