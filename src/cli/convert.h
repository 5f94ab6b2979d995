#pragma once
// Turns the parser's matches into the typed record. For matches the parser produced from this
// table the conversion cannot fail; the errors guard against matches built any other way.

#include <string>
#include <variant>

#include "cli/commands.h"
#include "cli/matches.h"

namespace zarn::cli {

enum class ConversionErrorKind {
    MissingSubcommand,
    UnrecognizedSubcommand,
    MissingRequiredArgument
};

struct ConversionError {
    ConversionErrorKind kind;
    std::string message;
};

template <class T>
using Converted = std::variant<T, ConversionError>;

// `command` is absent unless the matches name one of the top-level commands.
Converted<Cli> cli_from_matches(const Matches& m);
// The top-level command named by the matches' sub-command.
Converted<Commands> commands_from_matches(const Matches& m);
// The `live` sub-command named by the `live` command's own matches.
Converted<LiveCommands> live_from_matches(const Matches& m);

}  // namespace zarn::cli
