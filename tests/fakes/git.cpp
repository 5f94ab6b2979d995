// A stand-in `git` for tests of what we do when git misbehaves. It appends its arguments, one
// line per call, to the file named by ZARN_FAKE_GIT_LOG, then acts as ZARN_FAKE_GIT_MODE says:
//   url      print ZARN_FAKE_GIT_URL and a line end, exit 0 (the default)
//   fail     print "fatal: not a git repository" on standard error, exit 128
//   invalid  print bytes that are not UTF-8, exit 0
//   hang     sleep for two minutes, as a git stuck on a lock or a network folder would
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (const char* log = std::getenv("ZARN_FAKE_GIT_LOG")) {
        if (std::FILE* f = std::fopen(log, "ab")) {
            for (int i = 1; i < argc; ++i) std::fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
            std::fputs("\n", f);
            std::fclose(f);
        }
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
    const char* url = std::getenv("ZARN_FAKE_GIT_URL");
    std::printf("%s\n", url ? url : "");
    return 0;
}
