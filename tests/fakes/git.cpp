// A stand-in `git` for tests of what we do when git misbehaves. It appends its arguments, one
// line per call, to the file named by ZARN_FAKE_GIT_LOG, and the folder it was started in to the
// file named by ZARN_FAKE_GIT_CWD_LOG, then acts as ZARN_FAKE_GIT_MODE says:
//   url        print ZARN_FAKE_GIT_URL and a line end, exit 0 (the default)
//   fail       print "fatal: not a git repository" on standard error, exit 128
//   invalid    print bytes that are not UTF-8, exit 0
//   quiet      print nothing, exit 0
//   noversion  as quiet, but `--version` fails with exit 1 (a git that is there but broken)
//   hang       sleep for two minutes, as a git stuck on a lock or a network folder would
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/fs.h"

namespace {

void append_line(const char* file, const std::string& line) {
    if (std::FILE* f = std::fopen(file, "ab")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* log = std::getenv("ZARN_FAKE_GIT_LOG")) {
        std::string line;
        for (int i = 1; i < argc; ++i) {
            if (i > 1) line += ' ';
            line += argv[i];
        }
        append_line(log, line);
    }
    if (const char* log = std::getenv("ZARN_FAKE_GIT_CWD_LOG")) {
        std::error_code ec;
        append_line(log, zarn::platform::path_to_utf8(std::filesystem::current_path(ec)));
    }
    const char* mode_env = std::getenv("ZARN_FAKE_GIT_MODE");
    const std::string mode = mode_env ? mode_env : "url";
    if (mode == "fail") {
        std::fputs("fatal: not a git repository\n", stderr);
        return 128;
    }
    if (mode == "hang") {
        std::this_thread::sleep_for(std::chrono::minutes(2));
        return 0;
    }
    if (mode == "invalid") {
        std::fwrite("\xff\xfe/org/bad.git\n", 1, 15, stdout);
        return 0;
    }
    if (mode == "noversion") return argc > 1 && std::string(argv[1]) == "--version" ? 1 : 0;
    if (mode == "quiet") return 0;
    const char* url = std::getenv("ZARN_FAKE_GIT_URL");
    std::printf("%s\n", url ? url : "");
    return 0;
}
