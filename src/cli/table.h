#pragma once
// The declared command tree. This one table drives parsing, help and usage texts, the `help`
// sub-command and the conversion into records, so a command or argument is described once: each
// command's row holds the builder of its record. The table is constant data, laid out by the
// compiler: a command line is matched against it where it lies, and nothing is built at start.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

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
    // Whether `word` (without its leading "--") is this argument's long name; compared in place.
    bool long_name_is(std::string_view word) const;
    bool takes_value() const { return form == ArgForm::Positional || form == ArgForm::Option; }
};

class Fields;
// Makes a command's record from its matched values (see cli/fields.h).
using CommandBuilder = Commands (*)(Fields&);

struct CommandDecl {
    std::string_view name;
    std::string_view about;
    Visibility visibility = Visibility::Listed;
    std::span<const std::string_view> hidden_aliases;
    std::span<const ArgDecl> args;
    std::span<const CommandDecl> subcommands;
    bool requires_subcommand = false;
    bool help_when_empty = false;
    std::string_view version;        // answered to -V/--version; only the root has one
    std::string_view after_help;     // closing lines of the help: what the rows cannot say
    CommandBuilder build = nullptr;  // every row without sub-commands has one, a group none
    HookServe serve = nullptr;       // an argument-less hook's host logic (see Hook)

    constexpr bool has_subcommands() const { return !subcommands.empty(); }
    // A sub-command by exact name or hidden alias; nullptr when none matches.
    const CommandDecl* find_subcommand(std::string_view word) const;
};

// The most arguments one row declares, and the deepest command path ("zarn live fork"): the
// matcher keeps its state in arrays of these sizes, and the table is checked against them when
// it is compiled.
inline constexpr std::size_t MAX_ARGS = 9;
inline constexpr std::size_t MAX_DEPTH = 3;

// The whole tree.
const CommandDecl& command_tree();

// Whether `tree` and every row below it keep the rules the parser relies on: a command row has a
// builder and a group none (so every command line that matches becomes a record), a row declares
// at most MAX_ARGS arguments, and no path is deeper than MAX_DEPTH words. The table is checked
// with it when it is compiled.
constexpr bool table_is_sound(const CommandDecl& tree, std::size_t depth = 1) {
    if (depth > MAX_DEPTH || tree.args.size() > MAX_ARGS) return false;
    if (tree.has_subcommands() != (tree.build == nullptr)) return false;
    for (const CommandDecl& row : tree.subcommands) {
        if (!table_is_sound(row, depth + 1)) return false;
    }
    return true;
}

}  // namespace zarn::cli
