// `live amend-signoff`: adds a note to Psyche's memory after the signoff.

#include <cstdio>
#include <string>

#include "cli/runner_decls.h"
#include "common/live/context_amendment.h"

namespace zarn {
namespace {

void print_to(std::FILE* to, const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), to);
}

// Joins with single spaces: {"fix","typo"} becomes "fix typo"; an empty list gives an empty
// message.
std::string join_words(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) {
        if (!s.empty()) s += ' ';
        s += w;
    }
    return s;
}

}  // namespace

int run_live_amend_signoff(const cli::live::AmendSignoff& c) {
    auto outcome = amend_signoff_result(c.self_id, join_words(c.message));
    if (!outcome) {
        print_to(stderr, outcome.error().message);
        return 1;
    }
    // A missing git is only a warning: the amendment still counts as done and AMENDED is printed.
    if (outcome->git_missing) {
        print_to(
            stderr,
            "amend-signoff: git could not be run; the amendment is saved without version history");
    }
    print_to(stdout, "AMENDED:" + c.self_id);
    // The exit status also depends on the flush, so a failed write of the AMENDED line yields 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace zarn
