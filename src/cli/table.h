#pragma once
// The declared command tree. This one table drives parsing, help and usage texts, the `help`
// sub-command and the conversion into records, so a command or argument is described once: each
// command's row holds the builder of its record.

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace zarn::cli {

enum class ArgForm { Positional, Option, Flag, TrailingList };
enum class ValueType { String, Path, U64, U32, Bool, Words };
enum class Presence { Required, Optional, Defaulted };
enum class Visibility { Listed, Hidden };

struct ArgDecl {
    std::string_view id;
    ArgForm form = ArgForm::Positional;
    ValueType type = ValueType::String;
    Presence presence = Presence::Required;
    std::string_view default_value;  // only with Presence::Defaulted
    std::string_view help;
    char short_name = 0;              // 0: none
    std::string_view conflicts_with;  // id of the argument this one cannot be used with

    std::string long_name() const;   // the id with hyphens: "pulse_interval" -> "pulse-interval"
    std::string value_name() const;  // the id in upper case: "pulse_interval" -> "PULSE_INTERVAL"
    bool takes_value() const { return form == ArgForm::Positional || form == ArgForm::Option; }
};

class Fields;
// Makes a command's record from its matched values (see cli/fields.h).
using CommandBuilder = Commands (*)(Fields&);

struct CommandDecl {
    std::string_view name;
    std::string_view about;
    Visibility visibility = Visibility::Listed;
    std::vector<std::string_view> hidden_aliases;
    std::vector<ArgDecl> args;
    std::vector<CommandDecl> subcommands;
    bool requires_subcommand = false;
    bool help_when_empty = false;
    std::string_view version;        // answered to -V/--version; only the root has one
    std::string_view after_help;     // closing lines of the help: what the rows cannot say
    CommandBuilder build = nullptr;  // every row without sub-commands has one, a group none

    bool has_subcommands() const { return !subcommands.empty(); }
    // A sub-command by exact name or hidden alias; nullptr when none matches.
    const CommandDecl* find_subcommand(std::string_view word) const;
    const ArgDecl* find_arg(std::string_view id) const;
};

// The whole tree, built once on first use; it stops the tool when a row breaks the rule above.
const CommandDecl& command_tree();

// The rows of `tree` (by path, "zarn live start") that break the rule: a command row without a
// builder, or a group with one. Empty for a sound table.
std::vector<std::string> rows_without_builders(const CommandDecl& tree);

}  // namespace zarn::cli
