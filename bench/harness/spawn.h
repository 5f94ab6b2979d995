#pragma once
// Starting the measured programs: posix_spawn with an explicit environment and explicit
// standard streams, and waiting for them. Nothing here goes through a shell.

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct Streams {
    std::string stdin_path = "/dev/null";   // read from this file
    int stdout_fd = -1;                     // -1: /dev/null
    std::string stderr_path = "/dev/null";  // appended to
};

class Spawner {
  public:
    explicit Spawner(std::vector<std::string> env) : env_(std::move(env)) {}
    // Starts argv[0] (an absolute path) and returns its pid; throws on failure.
    pid_t spawn(const std::vector<std::string>& argv, const Streams& io = {}) const;

  private:
    std::vector<std::string> env_;
};

// Waits for the child and returns its exit code, or -1 when a signal ended it.
int wait_exit(pid_t pid);

// The folder of the harness's own executable, where its helper programs are built.
std::string harness_folder();

// Writes `text` over the file at `path` (the body a sender reads on standard input).
void write_text_file(const std::string& path, const std::string& text);

}  // namespace bench
