/*
 * Renders help, usage, version and usage-error texts from the command table's rows. render_help
 * puts the about text and the usage line first. It then adds either a group's list of visible
 * subcommands with help and version rows, or a leaf's arguments and options, and any after-help
 * text last. Both column layouts go through render_rows, and arg_display spells each argument the
 * same way in the usage line and in the rows.
 */
#include "cli/help.h"

#include <utility>
#include <vector>

namespace zarn::cli {

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Two-column rows, the right column aligned; no trailing blanks where a row has no text.
std::string render_rows(const Rows& rows) {
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    std::string out;
    for (const auto& [left, right] : rows) {
        out += "  " + left;
        // The gap is the widest left text plus two, minus this row's length: with lefts "a" and
        // "abc", width is 3, so "a" gets four spaces before its text and "abc" gets two.
        if (!right.empty()) out += std::string(width - left.size() + 2, ' ') + right;
        out += "\n";
    }
    return out;
}

std::string described(const ArgDecl& a) {
    std::string text(a.help);
    if (a.presence == Presence::Defaulted) {
        if (!text.empty()) text += " ";
        text += "[default: " + std::string(a.default_value) + "]";
    }
    return text;
}

std::string option_column(const ArgDecl& a) {
    // An option without a short name is padded with four spaces, the width of "-x, ", so its long
    // name lines up with those that have one.
    std::string left =
        a.short_name != 0 ? std::string("-") + a.short_name + ", " : std::string("    ");
    return left + arg_display(a);
}

bool has_options(const CommandDecl& cmd) {
    for (const ArgDecl& a : cmd.args) {
        if (a.form == ArgForm::Option || a.form == ArgForm::Flag) return true;
    }
    return false;
}

std::string group_help(const CommandDecl& cmd) {
    Rows commands;
    for (const CommandDecl& sub : cmd.subcommands) {
        // Only Listed subcommands appear, and the help row always closes the list.
        if (sub.visibility == Visibility::Listed) commands.emplace_back(sub.name, sub.about);
    }
    commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    Rows options = {{"-h, --help", "Print help"}};
    // The version row appears only when the command carries a version text.
    if (!cmd.version.empty()) options.emplace_back("-V, --version", "Print version");
    return "\nCommands:\n" + render_rows(commands) + "\nOptions:\n" + render_rows(options);
}

std::string leaf_help(const CommandDecl& cmd) {
    Rows arguments;
    Rows options;
    for (const ArgDecl& a : cmd.args) {
        if (a.form == ArgForm::Option || a.form == ArgForm::Flag) {
            options.emplace_back(option_column(a), described(a));
        } else {
            arguments.emplace_back(arg_display(a), described(a));
        }
    }
    options.emplace_back("-h, --help", "Print help");
    std::string out;
    if (!arguments.empty()) out += "\nArguments:\n" + render_rows(arguments);
    return out + "\nOptions:\n" + render_rows(options);
}

}  // namespace

std::string arg_display(const ArgDecl& a) {
    const std::string value = a.value_name();
    switch (a.form) {
        case ArgForm::Positional:
            // A required positional shows as <NAME> and an optional one as [NAME].
            return a.presence == Presence::Required ? "<" + value + ">" : "[" + value + "]";
        case ArgForm::TrailingList:
            return "[" + value + "]...";
        case ArgForm::Option:
            return "--" + a.long_name() + " <" + value + ">";
        case ArgForm::Flag:
            return "--" + a.long_name();
    }
    return value;
}

std::string render_usage(const CommandDecl& cmd, const std::string& path) {
    // A group's usage names only the command slot: angle brackets when a subcommand must follow,
    // square ones when it may be left out.
    if (cmd.has_subcommands())
        return path + (cmd.requires_subcommand ? " <COMMAND>" : " [COMMAND]");
    std::string out = path;
    // All options collapse into one [OPTIONS]; only positionals and trailing lists are spelled
    // out, in declaration order.
    if (has_options(cmd)) out += " [OPTIONS]";
    for (const ArgDecl& a : cmd.args) {
        if (a.form == ArgForm::Positional || a.form == ArgForm::TrailingList) {
            out += ' ';
            out += arg_display(a);
        }
    }
    return out;
}

std::string render_help(const CommandDecl& cmd, const std::string& path) {
    std::string out = std::string(cmd.about) + "\n\nUsage: " + render_usage(cmd, path) + "\n";
    out += cmd.has_subcommands() ? group_help(cmd) : leaf_help(cmd);
    // After-help text gets a blank line before it and ends with a newline of its own.
    if (!cmd.after_help.empty()) out.append(1, '\n').append(cmd.after_help).append(1, '\n');
    return out;
}

std::string render_version(const CommandDecl& root) {
    return std::string(root.name) + " " + std::string(root.version) + "\n";
}

std::string render_usage_error(const std::string& message, const std::string& usage) {
    // The usage line is passed in whole and placed between the message and a pointer to --help.
    return "error: " + message + "\n\nUsage: " + usage +
           "\n\nFor more information, try '--help'.\n";
}

}  // namespace zarn::cli
