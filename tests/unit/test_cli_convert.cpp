#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/convert.h"
#include "cli/fields.h"
#include "cli/table.h"

namespace zarn::cli {
namespace cli_convert_test {

const std::vector<std::string> LIST_WORDS = {"w"};

std::size_t index_of(const CommandDecl& row, std::string_view id) {
    for (std::size_t i = 0; i < row.args.size(); ++i) {
        if (row.args[i].id == id) return i;
    }
    ADD_FAILURE() << row.name << " declares no " << id;
    return MAX_ARGS - 1;
}

// A value of the declared type in every slot, as the parser would leave it.
Matches full_matches(const CommandDecl& row) {
    Matches m;
    for (std::size_t i = 0; i < row.args.size(); ++i) {
        Slot& s = m.slots[i];
        s.set = true;
        switch (row.args[i].type) {
            case ValueType::Bool:
                s.number = 1;
                break;
            case ValueType::U64:
            case ValueType::U32:
                s.number = 7;
                break;
            case ValueType::Words:
                s.list = Words::of_strings(LIST_WORDS);
                break;
            default:
                s.text = "v";
                break;
        }
    }
    return m;
}

bool counts_as_required(const ArgDecl& a) {
    return a.presence != Presence::Optional || a.form == ArgForm::Flag;
}

template <class T>
ConversionError error_of(const Converted<T>& c) {
    const auto* e = std::get_if<ConversionError>(&c);
    EXPECT_NE(e, nullptr) << "converted without error";
    return e != nullptr ? *e : ConversionError{};
}

// Which record a row builds: "top N", "live N", or for a hook the event it carries.
struct Built {
    std::set<std::size_t> top, live;
};

// Each declared command converts from a full set of its values; every field the record reads is
// declared under the same id and type; removing an argument fails exactly when the record needs
// it, naming that id; no two rows build the same record, except that every argument-less hook
// builds the one Hook record carrying its own row's name and host logic.
void check_rows(const CommandDecl& group, Built& built) {
    for (const CommandDecl& row : group.subcommands) {
        if (row.has_subcommands()) {
            check_rows(row, built);
            continue;
        }
        SCOPED_TRACE(std::string(row.name));
        const Matches full = full_matches(row);
        Converted<Commands> ok = build_record(row, full);
        ASSERT_EQ(ok.index(), 0u) << error_of(ok).message;
        const Commands& record = std::get<Commands>(ok);
        if (const auto* hook = std::get_if<Hook>(&record)) {
            EXPECT_EQ(hook->event.name, row.name);
            EXPECT_NE(hook->event.serve, nullptr);
            EXPECT_EQ(hook->event.serve, row.serve);
            built.top.insert(record.index());
        } else if (const auto* live = std::get_if<Live>(&record)) {
            EXPECT_TRUE(built.live.insert(live->command.index()).second) << "built twice";
        } else {
            EXPECT_TRUE(built.top.insert(record.index()).second) << "built twice";
        }
        for (std::size_t i = 0; i < row.args.size(); ++i) {
            const ArgDecl& a = row.args[i];
            Matches less = full;
            less.slots[i] = Slot{};
            Converted<Commands> c = build_record(row, less);
            if (counts_as_required(a)) {
                EXPECT_EQ(error_of(c).message,
                          "the following required argument was not provided: " + std::string(a.id));
            } else {
                EXPECT_EQ(c.index(), 0u) << a.id << " should be optional";
            }
        }
    }
}

TEST(CliConvert, RecordsAgreeWithTheTable) {
    Built built;
    check_rows(command_tree(), built);
    // Every record but `Live` itself, and every `live` record, has a row that builds it.
    EXPECT_EQ(built.top.size() + 1, std::variant_size_v<Commands>);
    EXPECT_EQ(built.live.size(), std::variant_size_v<LiveCommands>);
}

// A row the parser could not serve is refused when the table is compiled; each kind of fault,
// planted in a small tree, is caught.
Commands build_whoami(Fields&) {
    return Whoami{};
}
constexpr CommandDecl row_of(std::string_view name, CommandBuilder build,
                             std::span<const CommandDecl> subs = {},
                             std::span<const ArgDecl> args = {}) {
    CommandDecl c;
    c.name = name;
    c.build = build;
    c.subcommands = subs;
    c.args = args;
    return c;
}
constexpr ArgDecl TEN_ARGS[10] = {};
constexpr CommandDecl FINE[] = {row_of("fine", build_whoami)};
constexpr CommandDecl BARE[] = {row_of("fine", build_whoami), row_of("bare", nullptr)};
constexpr CommandDecl NESTED_BARE[] = {row_of("grp", nullptr, BARE)};
constexpr CommandDecl BUILT_GROUP[] = {row_of("grp", build_whoami, FINE)};
constexpr CommandDecl TOO_MANY_ARGS[] = {row_of("wide", build_whoami, {}, TEN_ARGS)};
constexpr CommandDecl DEPTH_3[] = {row_of("b", nullptr, FINE)};
constexpr CommandDecl DEPTH_4[] = {row_of("a", nullptr, DEPTH_3)};
constexpr CommandDecl DEPTH_2[] = {row_of("a", nullptr, FINE)};

TEST(CliConvert, TheTableCheckRefusesEachKindOfFault) {
    EXPECT_TRUE(table_is_sound(command_tree()));
    EXPECT_TRUE(table_is_sound(row_of("zarn", nullptr, DEPTH_2)));
    EXPECT_TRUE(table_is_sound(row_of("zarn", nullptr, FINE)));
    EXPECT_FALSE(table_is_sound(row_of("zarn", nullptr, BARE)));
    EXPECT_FALSE(table_is_sound(row_of("zarn", nullptr, NESTED_BARE)));
    EXPECT_FALSE(table_is_sound(row_of("zarn", nullptr, BUILT_GROUP)));
    EXPECT_FALSE(table_is_sound(row_of("zarn", nullptr, TOO_MANY_ARGS)));
    EXPECT_FALSE(table_is_sound(row_of("zarn", nullptr, DEPTH_4)));
}

TEST(CliConvert, ErrorTexts) {
    const CommandDecl& root = command_tree();
    // A group has no record of its own.
    EXPECT_EQ(error_of(build_record(*root.find_subcommand("live"), Matches{})).message,
              "the subcommand 'live' wasn't recognized");

    // The first missing field in record order is named; flags count as required here.
    const CommandDecl& echo = *root.find_subcommand("_echo-commune");
    Matches m;
    m.slots[index_of(echo, "self_id")] = Slot{true, "a1", 0, {}};
    EXPECT_EQ(error_of(build_record(echo, m)).message,
              "the following required argument was not provided: force");
}

TEST(CliConvert, AbsentValuesAndOutOfRangeGeneration) {
    const CommandDecl& root = command_tree();
    const CommandDecl& alarm = *root.find_subcommand("new-alarm");
    Matches m;
    m.slots[index_of(alarm, "self_id")] = Slot{true, "a1", 0, {}};
    m.slots[index_of(alarm, "time_spec")] = Slot{true, "+1h", 0, {}};
    Converted<Commands> got = build_record(alarm, m);
    ASSERT_EQ(got.index(), 0u) << error_of(got).message;
    EXPECT_EQ(std::get<NewAlarm>(std::get<Commands>(got)),
              (NewAlarm{"a1", "+1h", std::nullopt, {}}));

    const CommandDecl& wrapper = *root.find_subcommand("_psyche-wrapper");
    Matches w = full_matches(wrapper);
    w.slots[index_of(wrapper, "gen")].number = 4294967296u;
    EXPECT_EQ(error_of(build_record(wrapper, w)).message,
              "the following required argument was not provided: gen");
}

}  // namespace cli_convert_test
}  // namespace zarn::cli
