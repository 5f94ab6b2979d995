#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/convert.h"
#include "cli/fields.h"
#include "cli/table.h"

namespace zarn::cli {
namespace cli_convert_test {

Matches with_sub(std::string name, Matches sub = {}) {
    Matches m;
    m.subcommand = std::move(name);
    m.sub = std::make_shared<Matches>(std::move(sub));
    return m;
}

// A value of the declared type for every argument, as the parser would record it.
Matches full_matches(const CommandDecl& cmd) {
    Matches m;
    for (const ArgDecl& a : cmd.args) {
        Value v;
        switch (a.type) {
            case ValueType::Bool:
                v = true;
                break;
            case ValueType::U64:
            case ValueType::U32:
                v = std::uint64_t{7};
                break;
            case ValueType::Words:
                v = std::vector<std::string>{"w"};
                break;
            default:
                v = std::string("v");
                break;
        }
        m.values[std::string(a.id)] = v;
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

// Each declared command converts into the alternative at its own position, every field the
// record reads is declared under the same id and type, and removing an argument fails exactly
// when the record needs it, naming that id. This ties the record builders to the table.
void check_group(const CommandDecl& group, auto convert, auto index_of) {
    for (std::size_t i = 0; i < group.subcommands.size(); ++i) {
        const CommandDecl& cmd = group.subcommands[i];
        if (cmd.has_subcommands()) continue;  // `live` is covered through its own group
        SCOPED_TRACE(std::string(cmd.name));
        const Matches full = full_matches(cmd);
        auto ok = convert(with_sub(std::string(cmd.name), full));
        ASSERT_EQ(ok.index(), 0u) << error_of(ok).message;
        EXPECT_EQ(index_of(ok), i);
        for (const ArgDecl& a : cmd.args) {
            Matches less = full;
            less.values.erase(std::string(a.id));
            auto c = convert(with_sub(std::string(cmd.name), less));
            if (counts_as_required(a)) {
                const ConversionError e = error_of(c);
                EXPECT_EQ(e.kind, ConversionErrorKind::MissingRequiredArgument);
                EXPECT_EQ(e.message,
                          "the following required argument was not provided: " + std::string(a.id));
            } else {
                EXPECT_EQ(c.index(), 0u) << a.id << " should be optional";
            }
        }
    }
}

TEST(CliConvert, RecordsAgreeWithTheTable) {
    const CommandDecl& root = command_tree();
    ASSERT_EQ(root.subcommands.size(), std::variant_size_v<Commands>);
    check_group(root, commands_from_matches,
                [](const Converted<Commands>& c) { return std::get<Commands>(c).index(); });
    const CommandDecl& live = *root.find_subcommand("live");
    ASSERT_EQ(live.subcommands.size(), std::variant_size_v<LiveCommands>);
    check_group(live, live_from_matches,
                [](const Converted<LiveCommands>& c) { return std::get<LiveCommands>(c).index(); });
}

// Each row carries its own builder, so the table cannot hold a command the tool cannot turn
// into a record; the tree is checked when first built.
TEST(CliConvert, EveryCommandRowHasABuilderAndNoGroupHasOne) {
    EXPECT_EQ(rows_without_builders(command_tree()), std::vector<std::string>{});

    const CommandBuilder whoami = [](Fields&) -> Commands { return Whoami{}; };
    const auto row = [](std::string_view name, CommandBuilder build) {
        CommandDecl c;
        c.name = name;
        c.build = build;
        return c;
    };
    CommandDecl inner = row("grp", nullptr);
    inner.subcommands = {row("fine", whoami), row("bare", nullptr)};
    CommandDecl built_group = row("built-grp", whoami);
    built_group.subcommands = {row("fine", whoami)};
    CommandDecl root = row("zarn", nullptr);
    root.subcommands = {row("ok", whoami), row("lacking", nullptr), inner, built_group};
    EXPECT_EQ(rows_without_builders(root),
              (std::vector<std::string>{"zarn lacking", "zarn grp bare", "zarn built-grp"}));
}

TEST(CliConvert, TheThreeErrorTexts) {
    const ConversionError none = error_of(commands_from_matches(Matches{}));
    EXPECT_EQ(none.kind, ConversionErrorKind::MissingSubcommand);
    EXPECT_EQ(none.message, "a subcommand is required but one was not provided");

    const ConversionError unknown = error_of(commands_from_matches(with_sub("deliver")));
    EXPECT_EQ(unknown.kind, ConversionErrorKind::UnrecognizedSubcommand);
    EXPECT_EQ(unknown.message, "the subcommand 'deliver' wasn't recognized");

    // The first missing field in record order is named; flags count as required here.
    Matches echo;
    echo.values["self_id"] = std::string("a1");
    const ConversionError missing =
        error_of(commands_from_matches(with_sub("_echo-commune", echo)));
    EXPECT_EQ(missing.message, "the following required argument was not provided: force");

    // The live group reports through the same texts.
    EXPECT_EQ(error_of(commands_from_matches(with_sub("live"))).message,
              "a subcommand is required but one was not provided");
    EXPECT_EQ(error_of(commands_from_matches(with_sub("live", with_sub("timed-pulse")))).message,
              "the subcommand 'timed-pulse' wasn't recognized");
}

TEST(CliConvert, AbsentValuesAndOutOfRangeGeneration) {
    Matches m;
    m.values["self_id"] = std::string("a1");
    m.values["time_spec"] = std::string("+1h");
    auto alarm = commands_from_matches(with_sub("new-alarm", m));
    ASSERT_EQ(alarm.index(), 0u);
    EXPECT_EQ(std::get<NewAlarm>(std::get<Commands>(alarm)),
              (NewAlarm{"a1", "+1h", std::nullopt, {}}));

    Matches w;
    w.values = {{"self_id", std::string("a1")},
                {"period", std::uint64_t{1}},
                {"gen", std::uint64_t{4294967296}},
                {"session_name", std::string("s")}};
    EXPECT_EQ(error_of(commands_from_matches(with_sub("_psyche-wrapper", w))).message,
              "the following required argument was not provided: gen");
}

TEST(CliConvert, MatchesWithoutADeclaredCommandGiveNoCommand) {
    auto empty = cli_from_matches(Matches{});
    ASSERT_EQ(empty.index(), 0u);
    EXPECT_FALSE(std::get<Cli>(empty).command.has_value());
    auto alias = cli_from_matches(with_sub("ask"));
    ASSERT_EQ(alias.index(), 0u);
    EXPECT_FALSE(std::get<Cli>(alias).command.has_value());
    // A declared name with a field missing is an error, not an absent command.
    EXPECT_EQ(error_of(cli_from_matches(with_sub("setup"))).message,
              "the following required argument was not provided: id");
}

}  // namespace cli_convert_test
}  // namespace zarn::cli
