/*
 * Starts measured programs with posix_spawn, waits for them, and offers two file helpers.
 * Spawner::spawn builds null-terminated argv and envp pointer arrays, fixes the child's three
 * standard streams and closes every other descriptor from 3 up. It returns the pid that wait_exit
 * later reaps.
 */
#include "spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {

pid_t Spawner::spawn(const std::vector<std::string>& argv, const Streams& io) const {
    std::vector<char*> args;
    // The pointers borrow from argv and env_, which stay alive until posix_spawn has returned.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, io.stdin_path.c_str(), O_RDONLY, 0);
    if (io.stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, io.stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, io.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    pid_t pid = 0;
    // args[0] is used as the path with no PATH search, so it must name the executable itself.
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    // A wait interrupted by a signal is retried; any other waitpid error gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string harness_folder() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cannot find the harness's own folder");
    // readlink adds no terminating NUL, so n gives the length; "/opt/b/harness" yields "/opt/b".
    std::string path(buf, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

void write_text_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose is checked too, since buffered bytes may only fail to reach the file when they are
    // flushed at close.
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace bench
