/*
 * Checks the agent picker, which decides from a project's history and its perches whether to
 * launch one agent at once, offer a pick, propose starter ids, or resolve a typed name. build_spec
 * gets its whole world through PickInputs: the history, a fixed now, the current folder, and
 * callbacks that say whether an id is online and whether its perch started in a given folder. The
 * first tests supply these by hand through World; PickSpecPerches writes perch files under the
 * test home and uses the real lookups. Specs are compared as dumped JSON, so key order and wording
 * matter.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/home/agent_ids.h"
#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/agent_picker.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn {
namespace agent_picker_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::write_file;

// A fixed now makes ago() and every rendered age the same on each run.
constexpr std::int64_t NOW = 1'800'000'000;
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 86400;

std::string ago(std::int64_t seconds) {
    return format_iso_utc(NOW - seconds);
}

TEST(StarterPrefix, KeepsIdCharactersUpToFiftyTwo) {
    const std::string sixty(60, 'a');
    // Only id characters survive: dots, spaces, parentheses and every byte above ASCII are
    // dropped, so the accented name keeps caf-x_y. A name with nothing left has no prefix, and
    // sixty a's are cut to 52.
    struct Case {
        std::string name;
        std::optional<std::string> prefix;
    } cases[] = {
        {"my.project", "myproject"},
        {"foo bar", "foobar"},
        {"repo(1)", "repo1"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"...", std::nullopt},
        {sixty, std::string(52, 'a')},
        {"caf\xC3\xA9-x_y", "caf-x_y"},
        {"\xC3\xA9\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(starter_pool_repo_prefix(c.name), c.prefix) << c.name;
    // The cap keeps the longest label a valid id.
    EXPECT_TRUE(is_valid_agent_id(*starter_pool_repo_prefix(sixty) + "-bug-handler"));
}

// The core with its world given by hand: which ids are online, which perches started here. It
// also records every id it was asked about, so an id a perch path would refuse is seen.
struct World {
    std::set<std::string> online;
    std::set<std::string> here;
    // Both callbacks record here every id they are given, so a test can check afterwards that none
    // was invalid.
    std::vector<std::string> asked;

    // The callbacks capture this, so a World must outlive the PickInputs it returns.
    PickInputs inputs(std::vector<AgentEntry> history,
                      std::optional<std::string> cwd_name = "repo") {
        PickInputs in;
        in.history = std::move(history);
        in.now = NOW;
        in.canonical_cwd = "/work/repo";
        in.cwd_name = std::move(cwd_name);
        in.online = [this](const std::string& id) {
            asked.push_back(id);
            return online.count(id) > 0;
        };
        // Only the fixed folder /work/repo can match, and only for ids listed in here.
        in.cwd_matches = [this](const std::string& id, const fs::path& dir) {
            asked.push_back(id);
            return dir == "/work/repo" && here.count(id) > 0;
        };
        return in;
    }
};

std::vector<std::string> labels(const Json& spec) {
    std::vector<std::string> out;
    for (const auto& o : spec.at("options")) out.push_back(o.at("label").get<std::string>());
    return out;
}

TEST(PickSpecKinds, KindAndOrderFollowTheHistory) {
    using V = std::vector<std::string>;
    // One offline id among live ones is launched directly (auto). Several offline ids become a
    // pick of three, newest first, with ties in byte order, so B comes before a. No usable id
    // gives starters named after the folder, and all live gives three forks.
    struct Case {
        const char* what;
        std::vector<AgentEntry> history;
        std::set<std::string> online;
        std::string kind;
        V options;  // labels, or the id for `auto`
    } cases[] = {
        {"one offline among online ones",
         {{"a", ago(HOUR)}, {"b", ago(2 * HOUR)}, {"c", ago(DAY)}},
         {"a", "c"},
         "auto",
         {"b"}},
        {"offline agents newest first",
         {{"five", ago(5 * DAY)}, {"three", ago(3 * HOUR)}, {"one", ago(DAY)}},
         {},
         "pick",
         {"three", "one", "five"}},
        {"equal times by id in byte order",
         {{"b", ago(HOUR)}, {"a", ago(HOUR)}, {"B", ago(HOUR)}, {"ab", ago(HOUR)}},
         {},
         "pick",
         {"B", "a", "ab"}},
        {"an unreadable time sorts last",
         {{"bad", "yesterday"}, {"old", ago(400 * DAY)}, {"new", ago(60)}},
         {},
         "pick",
         {"new", "old", "bad"}},
        {"invalid ids are skipped before classifying",
         {{"../x", ago(60)}, {"good", ago(HOUR)}, {"a b", ago(60)}, {"", ago(60)}},
         {},
         "auto",
         {"good"}},
        {"a history of nothing but an invalid id",
         {{"../x", ago(60)}},
         {},
         "prompt-new",
         {"repo-bug-handler", "repo-executor", "repo-planner"}},
        {"everyone online: three forks, newest first",
         {{"p", ago(5 * HOUR)},
          {"q", ago(HOUR)},
          {"r", ago(4 * HOUR)},
          {"s", ago(2 * HOUR)},
          {"t", ago(3 * HOUR)}},
         {"p", "q", "r", "s", "t"},
         "all-live",
         {"Fork q", "Fork s", "Fork t"}},
    };
    for (const auto& c : cases) {
        World world;
        world.online = c.online;
        const Json spec = build_spec(std::nullopt, world.inputs(c.history));
        EXPECT_EQ(spec.at("kind"), c.kind) << c.what;
        if (c.kind == "auto") {
            // An auto spec carries only kind and id; any extra key fails this comparison.
            EXPECT_EQ(spec.dump(), Json({{"kind", "auto"}, {"id", c.options[0]}}).dump()) << c.what;
        } else {
            EXPECT_EQ(labels(spec), c.options) << c.what;
        }
        // Invalid history entries must be dropped before any lookup, so every id asked about is
        // valid.
        for (const auto& id : world.asked)
            EXPECT_TRUE(is_valid_agent_id(id)) << c.what << ": " << id;
    }
}

TEST(PickSpecKinds, PickListsEveryOfflineAgentButOffersThree) {
    World world;
    std::vector<AgentEntry> history;
    for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) {
        // The digit in each id is its age in days, so a1 is newest and a5 oldest.
        history.push_back({id, ago((id[1] - '0') * DAY)});
    }
    // The unreadable time is listed last as 57y: 1,800,000,000 s over 31,536,000 s a year is 57,
    // so it ages as time 0.
    history.push_back({"bad", "not a time"});
    const Json spec = build_spec(std::nullopt, world.inputs(history));
    ASSERT_EQ(spec.at("kind"), "pick");
    // Only three options are offered, while body_addendum lists all six known agents.
    ASSERT_EQ(spec.at("options").size(), 3u);
    EXPECT_EQ(spec.at("options")[0].dump(), R"({"label":"a1","description":"1d ago"})");
    EXPECT_EQ(spec.at("body_addendum"),
              "All known agents in this repo:\n- a1 \xE2\x80\x94 1d ago\n- a2 \xE2\x80\x94 2d "
              "ago\n- a3 \xE2\x80\x94 3d ago\n- a4 \xE2\x80\x94 4d ago\n- a5 \xE2\x80\x94 5d "
              "ago\n- bad \xE2\x80\x94 57y ago\n\n(Or type a different name as 'Other'.)");
}

TEST(PickSpecKinds, PromptNewOffersThreeStartersAndListsAllTen) {
    World world;
    const Json spec = build_spec(std::nullopt, world.inputs({}));
    ASSERT_EQ(spec.at("kind"), "prompt-new");
    const std::string body = spec.at("body_addendum");
    // rfind at position 0 checks that the body starts with this text.
    EXPECT_EQ(body.rfind("No agents in this repo's history yet. Pick a starter or type your own "
                         "short single-word ID.\n\nFull starter pool:\n- repo-bug-handler "
                         "\xE2\x80\x94 starter: bug investigation specialist\n",
                         0),
              0u)
        << body;
    EXPECT_NE(body.find("\n- repo-runner \xE2\x80\x94 starter: build/CI runs\n\n(Or type any other "
                        "ID \xE2\x80\x94 must match [A-Za-z0-9_-]{1,64}.)"),
              std::string::npos)
        << body;
    for (const auto& starter : STARTER_POOL) {
        EXPECT_NE(body.find("- repo-" + std::string(starter.role) + " "), std::string::npos);
    }
    // Without a usable folder name the labels are the bare roles.
    for (const auto& name : {std::optional<std::string>{}, std::optional<std::string>{"..."}}) {
        const Json bare = build_spec(std::nullopt, world.inputs({}, name));
        EXPECT_EQ(labels(bare), (std::vector<std::string>{"bug-handler", "executor", "planner"}));
    }
}

TEST(PickSpecKinds, AllLiveSaysWhereEachForkWasStarted) {
    World world;
    world.online = {"here", "there"};
    world.here = {"here"};
    // here started in this folder and is 90 s old, shown as 1m ago, this repo; there matches no
    // folder and shows other repo. The newer fork comes first.
    const Json spec =
        build_spec(std::nullopt, world.inputs({{"there", ago(2 * HOUR)}, {"here", ago(90)}}));
    // An all-live spec has a header and a question but no body_addendum.
    EXPECT_EQ(spec.dump(),
              R"j({"kind":"all-live","header":"Agent","question":"All known agents in this repo )j"
              R"j(are currently live. Fork one or type a fresh name in Other.","options":[)j"
              R"j({"label":"Fork here","description":"live (1m ago, this repo)"},)j"
              R"j({"label":"Fork there","description":"live (2h ago, other repo)"}]})j");
}

TEST(PickSpecDump, OneCompactDocumentWithTheDashRaw) {
    World world;
    const Json spec =
        build_spec(std::nullopt, world.inputs({{"x", ago(30)}, {"y", ago(2 * 7 * DAY)}}));
    // 30 s and 14 days render as 30s and 2w; dump_spec gives one compact line and keeps the dash
    // as raw bytes, not as an escape.
    EXPECT_EQ(dump_spec(spec),
              "{\"kind\":\"pick\",\"header\":\"Agent\",\"question\":\"Which agent to launch?\","
              "\"options\":[{\"label\":\"x\",\"description\":\"30s ago\"},{\"label\":\"y\","
              "\"description\":\"2w ago\"}],\"body_addendum\":\"All known agents in this repo:\\n- "
              "x \xE2\x80\x94 30s ago\\n- y \xE2\x80\x94 2w ago\\n\\n(Or type a different name as "
              "'Other'.)\"}");
    // A typed name is echoed as given; bytes that are not UTF-8 are replaced, not thrown on.
    const Json odd = build_spec(std::string("a\xFF"), world.inputs({}));
    EXPECT_NE(dump_spec(odd).find("\"name\":\"a\xEF\xBF\xBD\""), std::string::npos);
}

TEST(LastPathComponent, IgnoresTrailingSeparatorsAndHasNoneForRoots) {
    struct Case {
        std::string path;
        std::optional<std::string> last;
    } cases[] = {
        {"/home/u/other-repo", "other-repo"},
        {"/home/u/other-repo/", "other-repo"},
        {"/home/u/other-repo//", "other-repo"},
        {"rel/dir", "dir"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"/a/..", std::nullopt},
    };
    // Trailing separators are stripped before the last part is taken; a root, an empty path, . and
    // a path ending in .. have none.
    for (const auto& c : cases) EXPECT_EQ(last_path_component(c.path), c.last) << c.path;
}

// Perches on disk, judged by the real online test and folder comparison.
class PickSpecPerches : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        // here_ is canonical because the picker's current folder is canonical; the second
        // other-repo under b gives two folders with the same last name.
        here_ = fs::canonical(make(tmp() / "repo"));
        there_ = make(tmp() / "a" / "other-repo");
        fs::create_directories(tmp() / "b" / "other-repo");
    }
    static fs::path make(const fs::path& p) {
        fs::create_directories(p);
        return p;
    }
    // The online fixture: `ready` and the text pid a busy listener leaves.
    void perch(const std::string& folder, const std::string& zarn_id,
               std::optional<std::string> cwd, bool online) {
        auto info = InfoJson::create(zarn_id, "listen", 1, "", PerchState::Live, std::nullopt,
                                     std::move(cwd));
        info.pid = PidValue::text("BUSY");
        fs::create_directories(perch_dir(folder));
        write_file(info_file(folder), info.to_json());
        // Offline perches get the info record but no ready file.
        if (online) write_file(ready_file(folder), "");
    }
    // Records the path with forward slashes, so a match must not depend on the separator.
    std::string slashed(const fs::path& p) {
        return platform::path_to_utf8(fs::path(p.generic_string()));
    }
    PickInputs inputs(std::vector<AgentEntry> history) {
        PickInputs in;
        in.history = std::move(history);
        in.now = NOW;
        in.canonical_cwd = here_;
        // enumerate_perches is called here, so a case must write its perches before building the
        // inputs.
        in.perches = enumerate_perches();
        in.online = [](const std::string& id) { return is_perch_online(id); };
        in.cwd_matches = perch_cwd_matches;
        return in;
    }
    fs::path here_, there_;
};

TEST_F(PickSpecPerches, CwdWrittenWithForwardSlashesMatchesTheCurrentFolder) {
    perch("fwd", "fwd", slashed(here_), true);
    perch("trail", "trail", slashed(here_) + "/", true);
    perch("away", "away", slashed(there_), true);
    perch("unset", "unset", std::nullopt, true);
    fs::create_directories(perch_dir("broken"));
    write_file(info_file("broken"), "{");
    EXPECT_TRUE(perch_cwd_matches("fwd", here_));
    EXPECT_TRUE(perch_cwd_matches("trail", here_));
    EXPECT_FALSE(perch_cwd_matches("away", here_));
    // Perches that never said where they started count as this repository's.
    EXPECT_TRUE(perch_cwd_matches("unset", here_));
    // The broken record, whose info file does not parse, is counted like one with no cwd.
    EXPECT_TRUE(perch_cwd_matches("broken", here_));
    // An unreadable current folder matches no recorded one.
    EXPECT_FALSE(perch_cwd_matches("fwd", fs::path()));
}

TEST_F(PickSpecPerches, ResolveTable) {
    struct Perch {
        std::string folder, zarn_id;
        std::optional<std::string> cwd;  // "HERE", "THERE", "THERE2", "THERE/" or a literal
        bool online;
    };
    // In these cases, folders with the same last name appear once in other_repos, and perches with
    // no cwd add a single <unknown>. Perches are matched by zarn_id: folder alias counts for n,
    // while folder n holding zarn_id m does not. A folder named n-w1 is not counted even though
    // its zarn_id is n.
    struct Case {
        const char* what;
        std::string name;
        bool in_history;
        std::vector<Perch> perches;
        std::string expect;  // in_this_repo_history, live, other_repos as compact JSON
    } cases[] = {
        {"known here, no perch", "n", true, {}, R"(true,"live":false,"other_repos":[])"},
        {"known, online here",
         "n",
         true,
         {{"n", "n", "HERE", true}},
         R"(true,"live":true,"other_repos":[])"},
        {"online elsewhere",
         "n",
         false,
         {{"n", "n", "THERE", true}},
         R"(false,"live":true,"other_repos":["other-repo"])"},
        {"offline elsewhere",
         "n",
         false,
         {{"n", "n", "THERE", false}},
         R"(false,"live":false,"other_repos":["other-repo"])"},
        {"two folders of one name, trailing separator",
         "n",
         false,
         {{"n", "n", "THERE/", false}, {"n2", "n", "THERE2", false}},
         R"(false,"live":false,"other_repos":["other-repo"])"},
        {"no cwd, unknown here",
         "n",
         false,
         {{"n", "n", std::nullopt, false}, {"n2", "n", std::nullopt, false}},
         R"(false,"live":false,"other_repos":["<unknown>"])"},
        {"no cwd, known here",
         "n",
         true,
         {{"n", "n", std::nullopt, false}},
         R"(true,"live":false,"other_repos":[])"},
        {"a worker perch is ignored",
         "n",
         false,
         {{"n-w1", "n", "THERE", true}},
         R"(false,"live":false,"other_repos":[])"},
        {"known here and live elsewhere",
         "n",
         true,
         {{"n", "n", "THERE", true}},
         R"(true,"live":true,"other_repos":["other-repo"])"},
        {"matched by zarn_id, not folder",
         "n",
         false,
         {{"alias", "n", "THERE", true}, {"n", "m", "/x/wrong", true}},
         R"(false,"live":true,"other_repos":["other-repo"])"},
    };
    for (const auto& c : cases) {
        // Clearing the zarnery folder keeps perches of earlier cases out of later ones.
        fs::remove_all(home() / "zarnery");
        for (const auto& p : c.perches) {
            std::optional<std::string> cwd = p.cwd;
            if (cwd == "HERE") cwd = slashed(here_);
            if (cwd == "THERE") cwd = slashed(there_);
            if (cwd == "THERE/") cwd = slashed(there_) + "/";
            if (cwd == "THERE2") cwd = slashed(tmp() / "b" / "other-repo");
            perch(p.folder, p.zarn_id, cwd, p.online);
        }
        // zz keeps the history non-empty, so only whether the name itself is present decides
        // in_this_repo_history.
        std::vector<AgentEntry> history{{"zz", ago(60)}};
        if (c.in_history) history.push_back({c.name, ago(60)});
        const Json spec = build_spec(c.name, inputs(history));
        EXPECT_EQ(spec.dump(), R"({"kind":"resolve","name":")" + c.name +
                                   R"(","in_this_repo_history":)" + c.expect + "}")
            << c.what;
    }
}

TEST_F(PickSpecPerches, AnInvalidNameReadsNothing) {
    perch("x", "x", std::nullopt, true);
    PickInputs in = inputs({{"x", ago(60)}});
    // Any online lookup throws, so the test fails if an invalid name reaches one.
    in.online = [](const std::string&) -> bool { throw std::logic_error("read a perch"); };
    const Json spec = build_spec(std::string("../etc/passwd"), in);
    // The spec still carries every resolve key, with false and empty values, plus the validation
    // error.
    EXPECT_EQ(spec.dump(),
              R"({"kind":"resolve","name":"../etc/passwd","error":"invalid id: invalid agent_id )"
              R"('../etc/passwd': must match [A-Za-z0-9_-]{1,64}","in_this_repo_history":false,)"
              R"("live":false,"other_repos":[]})");
}

}  // namespace agent_picker_test
}  // namespace zarn
