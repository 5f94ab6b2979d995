#pragma once
// Help, usage and version texts, generated from the command table. The texts are plain UTF-8
// bytes; callers write them as they are and never use them as a format.

#include <string>

#include "cli/table.h"

namespace zarn::cli {

// `path` is the command's words from the root: "zarn", "zarn live", "zarn live fork".
std::string render_help(const CommandDecl& cmd, const std::string& path);
// One line without "Usage: " and without a line feed: "zarn setup <ID> [MODE]".
std::string render_usage(const CommandDecl& cmd, const std::string& path);
std::string render_version(const CommandDecl& root);
// How an argument is named in usage lines and messages: "<ID>", "[MODE]", "[MESSAGE]...",
// "--timeout <TIMEOUT>", "--once".
std::string arg_display(const ArgDecl& arg);
// The text of a usage error: the message, then the usage line, then a pointer to --help.
std::string render_usage_error(const std::string& message, const std::string& usage);

}  // namespace zarn::cli
