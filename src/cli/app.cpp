#include "cli/app.h"

#include <cstdio>
#include <exception>

#include "cli/help.h"
#include "cli/parser.h"
#include "platform/fs.h"
#include "platform/process_init.h"
#include "util/fatal.h"

namespace zarn::cli {

namespace {

// Texts go out as the bytes they are (UTF-8), never through a format.
bool write_all(std::FILE* stream, const std::string& text) {
    if (text.empty()) return true;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
}

}  // namespace

int run(Words args, Runners& runners, std::string& out, std::string& err) {
    try {
        ParseOutcome outcome = parse_words(args);
        if (auto* help = std::get_if<HelpRequest>(&outcome)) {
            out += help->text;
            return EXIT_OK;
        }
        if (auto* version = std::get_if<VersionRequest>(&outcome)) {
            out += version->text;
            return EXIT_OK;
        }
        if (auto* error = std::get_if<UsageError>(&outcome)) {
            err += render_usage_error(error->message, error->usage);
            return EXIT_USAGE;
        }
        // The parser answers every command line without a command with the root help, so an
        // empty record cannot come from it; should one appear, it runs nothing either.
        return dispatch(std::get<Cli>(outcome), runners).value_or(EXIT_OK);
    } catch (const Fatal& f) {
        err += f.what();
        err += "\n";
        return EXIT_FAIL;
    } catch (const std::exception& e) {
        // The last resort: a fault of ours ends with a word and an exit code, not an abort.
        err += internal_error_text(e);
        return EXIT_FAIL;
    }
}

int run(const std::vector<std::string>& args, Runners& runners, std::string& out,
        std::string& err) {
    return run(Words::of_strings(args), runners, out, err);
}

std::string internal_error_text(const std::exception& e) {
    return std::string("zarn: internal error: ") + e.what() + "\n";
}

int main(int argc, char** argv) {
    std::string out;
    std::string err;
    int code = 0;
    if (platform::is_windows()) {
        // argv there is in the ANSI code page; the words are read again as UTF-16.
        code = run(platform::utf8_args(argc, argv), production_runners(), out, err);
    } else {
        // POSIX words are already the bytes the caller passed: they are matched where they lie,
        // so no command pays for copies of its words before it runs.
        code = run(Words::of_argv(argc, argv), production_runners(), out, err);
    }
    // Help that cannot be written (a closed pipe) is a failure the caller should see.
    if (!write_all(stdout, out) && code == EXIT_OK) code = EXIT_FAIL;
    write_all(stderr, err);
    return code;
}

}  // namespace zarn::cli
