// A stand-in for the client a psyche wrapper runs (`claude -p ...`), for the psyche figure. It
// notes the moment it started (CLOCK_MONOTONIC, shared by every process on the machine) in the
// folder named by BENCH_CLIENT_DIR and answers as the client does, with one JSON line.
//
// BENCH_CLIENT_BARE=1: the harness's own bare spawn; writes its start to `bare-start` and exits.
// Otherwise each call takes the next index N (the lines of `starts` before its own), appends its
// start there, reads its input to the end, waits (bounded) for the harness to create `go-N`,
// appends the moment it answers to `ends` and exits 0. The wait lets the harness store the
// next message while no inner poll runs, so that message is in the spool when the turn starts.

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool append_line(const std::string& path, const std::string& line) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
}

// Counts the lines of `starts` and appends this call's, under a lock on the file.
long long take_index(const std::string& path, long long started) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    flock(fd, LOCK_EX);
    long long lines = 0;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) {
        for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    const std::string line = std::to_string(lines) + " " + std::to_string(started) + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok ? lines : -1;
}

}  // namespace

int main() {
    const long long started = now_ns();
    const char* dir_env = std::getenv("BENCH_CLIENT_DIR");
    if (!dir_env) return 2;
    const std::string dir = dir_env;
    if (const char* bare = std::getenv("BENCH_CLIENT_BARE"); bare && *bare) {
        return append_line(dir + "/bare-start", std::to_string(started) + "\n") ? 0 : 1;
    }
    const long long index = take_index(dir + "/starts", started);
    if (index < 0) return 1;
    char buf[65536];
    while (read(0, buf, sizeof buf) > 0) {
    }
    const std::string go = dir + "/go-" + std::to_string(index);
    for (int i = 0; i < 60000 && access(go.c_str(), F_OK) != 0; ++i) usleep(500);
    append_line(dir + "/ends", std::to_string(index) + " " + std::to_string(now_ns()) + "\n");
    std::fputs("{\"type\":\"result\",\"result\":\"ok\",\"is_error\":false}\n", stdout);
    return 0;
}
