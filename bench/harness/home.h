#pragma once
// A scratch home for one benchmark run, and the harness's outside view of it: the listener
// process it starts, the registry row that says the listener is ready, and spool row counts.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loopback.h"
#include "spawn.h"

namespace bench {

class ScratchHome {
  public:
    // A fresh folder under `parent`, removed again when this object goes away.
    explicit ScratchHome(const std::string& parent);
    ~ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::string& root() const { return root_; }
    std::string mivo_home() const { return root_ + "/mivo"; }
    // A clean environment: the tool finds its home here and nothing of the caller's.
    std::vector<std::string> env() const;
    // The spooled rows of a perch matching `where` (SQL text written by the harness itself);
    // -1 when the spool does not exist.
    long long count_rows(const std::string& perch, const std::string& where) const;
    bool registered(const std::string& perch) const;

  private:
    std::string root_;
};

// A `zarn poll ID` process whose standard output the harness reads line by line.
class ListenerProcess {
  public:
    ListenerProcess(const Spawner& spawner, const std::string& zarn, const std::string& id,
                    const std::string& stderr_path);
    ~ListenerProcess();
    ListenerProcess(const ListenerProcess&) = delete;
    ListenerProcess& operator=(const ListenerProcess&) = delete;

    LineReader& lines() { return *reader_; }
    // Waits, by polling the registry, until the listener has registered; false on time-out
    // or when the process has already ended.
    bool wait_ready(const ScratchHome& home, int timeout_ms);
    // Ends the process (it was started here) and reaps it.
    void stop();

  private:
    std::string id_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::unique_ptr<LineReader> reader_;
};

}  // namespace bench
