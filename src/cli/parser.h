#pragma once
// Turns the program's words into a record, or into one of the answers that run nothing: a help
// text, the version, or a usage error. The words are matched where they lie against the constant
// command table; only the record of the matched command copies what it keeps.

#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "cli/matches.h"
#include "cli/words.h"

namespace zarn::cli {

struct HelpRequest {
    std::string command;  // whose help: "zarn", "zarn live", "zarn live fork"
    std::string text;
};
struct VersionRequest {
    std::string text;
};
struct UsageError {
    std::string message;
    std::string usage;  // the usage line of the command the error belongs to
};

using ParseOutcome = std::variant<Cli, HelpRequest, VersionRequest, UsageError>;

// `words` is the whole argument list, program path first (it takes no part in matching).
ParseOutcome parse_words(Words words);

// The words matched against the table without building a record: the matched row and its slots,
// or the answer that ends the parse before that (help, the version, a usage error). The slots
// point into `words`. Parsing is this and the row's builder; the matcher's own checks use it.
struct LeafMatch {
    const CommandDecl* row = nullptr;
    Matches matches;
};
std::variant<LeafMatch, ParseOutcome> match_words(Words words);
ParseOutcome parse_cli(const std::vector<std::string>& args);

}  // namespace zarn::cli
