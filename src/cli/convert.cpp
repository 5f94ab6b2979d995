#include "cli/convert.h"

#include "cli/fields.h"
#include "cli/table.h"

namespace zarn::cli {

namespace {

// Finds the row named by the matched sub-command and runs its builder; a group row passes the
// sub-command's own matches on to its rows.
Converted<Commands> convert_group(const Matches& m, const CommandDecl& group) {
    if (m.subcommand.empty() || m.sub == nullptr) {
        return ConversionError{ConversionErrorKind::MissingSubcommand,
                               "a subcommand is required but one was not provided"};
    }
    for (const CommandDecl& row : group.subcommands) {
        if (row.name != m.subcommand) continue;
        if (row.has_subcommands()) return convert_group(*m.sub, row);
        if (row.build == nullptr) break;
        Fields fields(*m.sub);
        Commands c = row.build(fields);
        if (fields.error) return *fields.error;
        return c;
    }
    return ConversionError{ConversionErrorKind::UnrecognizedSubcommand,
                           "the subcommand '" + m.subcommand + "' wasn't recognized"};
}

}  // namespace

Converted<Commands> commands_from_matches(const Matches& m) {
    return convert_group(m, command_tree());
}

Converted<LiveCommands> live_from_matches(const Matches& m) {
    Converted<Commands> c = convert_group(m, *command_tree().find_subcommand("live"));
    if (auto* e = std::get_if<ConversionError>(&c)) return *e;
    return std::get<Live>(std::get<Commands>(std::move(c))).command;
}

Converted<Cli> cli_from_matches(const Matches& m) {
    bool declared = false;
    for (const CommandDecl& c : command_tree().subcommands)
        declared = declared || c.name == m.subcommand;
    if (!declared) return Cli{};
    Converted<Commands> c = commands_from_matches(m);
    if (auto* e = std::get_if<ConversionError>(&c)) return *e;
    return Cli{std::get<Commands>(std::move(c))};
}

}  // namespace zarn::cli
