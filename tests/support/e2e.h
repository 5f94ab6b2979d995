#pragma once
// What the end-to-end tests share: running the built zarn (to its end, or in the background with
// its output read line by line), waiting for a condition with a bound instead of a fixed sleep,
// waiting for a perch's listener to register, and loopback addresses that refuse connections.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::testing {

namespace fs = std::filesystem;

// A process id that never names a live process on either system.
constexpr std::uint32_t DEAD_PID = 4294967291u;

// A real process id that named a child of the test a moment ago and has ended since: for the
// questions DEAD_PID cannot ask, about a pid the system may hand out again. 0 when no child
// could be started (the test has then failed already).
std::uint32_t ended_pid();

// The command the plugin's hooks file runs for a hook event (its first hook).
std::string hook_command(const std::string& event);

// Wine starts processes slowly; every bounded wait gets more room there (up to 90 s).
std::chrono::milliseconds slack(std::chrono::milliseconds limit);

// Asks `done` every few milliseconds until it holds or `limit` (with slack) has passed. True
// when it held; `done` is asked once more at the end, so a slow last step still counts.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

struct Ran {
    int code = -1;  // -1 when the program could not be started or was ended by a signal
    std::string out, err;
};

// Runs a program to its end with both outputs captured. `input`, when given, is its standard
// input; otherwise it reads the null device.
Ran run_program(const fs::path& exe, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt,
                const std::optional<fs::path>& cwd = std::nullopt);

// Runs a program found on PATH by its name (a system tool such as chown or mount); nullopt when
// there is no such program, so a test can tell a missing tool from one that failed.
std::optional<Ran> run_system(const std::string& name, const std::vector<std::string>& args,
                              const std::optional<std::string>& input = std::nullopt);

// The same for the built zarn.
Ran run_zarn(const std::vector<std::string>& args,
             const std::optional<std::string>& input = std::nullopt,
             const std::optional<fs::path>& cwd = std::nullopt);

// The same in a thread of its own, so the test can act while zarn runs; the future's
// destructor waits for the run.
std::future<Ran> run_zarn_async(const std::vector<std::string>& args,
                                const std::optional<std::string>& input = std::nullopt,
                                const std::optional<fs::path>& cwd = std::nullopt);

// A zarn run in the background. It is started below the test child, which hands it its own
// standard output redirected to `out_file`; the test reads that file line by line as the lines
// come, and gets the exit code and standard error once the run has ended. The destructor ends
// the run (when it still goes) and reaps it. The arguments cannot hold a lone "--", which the
// test child takes as the end of the command.
class BackgroundZarn {
  public:
    BackgroundZarn(const fs::path& out_file, const std::vector<std::string>& args,
                   const std::optional<fs::path>& cwd = std::nullopt);
    ~BackgroundZarn();
    BackgroundZarn(const BackgroundZarn&) = delete;
    BackgroundZarn& operator=(const BackgroundZarn&) = delete;

    // The zarn process's id, once it is seen running below the test child; nullopt when it did
    // not show within `limit` (or ended first).
    std::optional<std::uint32_t> pid(std::chrono::milliseconds limit = std::chrono::seconds(15));

    // Everything printed so far, and its complete lines.
    std::string output() const;
    std::vector<std::string> lines() const;
    // Waits for a complete line that `match` accepts and returns it.
    std::optional<std::string> wait_for_line(
        const std::function<bool(const std::string&)>& match,
        std::chrono::milliseconds limit = std::chrono::seconds(15));

    bool finished() const;
    // Waits for the run to end by itself: its exit code, standard output and standard error.
    std::optional<Ran> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Ends the zarn process (through the guarded ending, which accepts only this tool) and
    // waits for the run to be reaped.
    void kill();

  private:
    struct Shared;
    fs::path out_file_;
    fs::path pid_file_;
    std::optional<std::uint32_t> pid_;
    std::shared_ptr<Shared> shared_;
};

// Whether a listener counts as started only once its perch record names it too.
enum class RecordCheck { NamesIt, Ignored };

struct ListenerSeen {
    std::uint32_t pid = 0;
    std::string address;
};

// Polls the registry (and the perch's info.json) until `id` has a listener whose process runs.
// A registration naming `replacing` does not count: it is the one being replaced (a killed
// listener leaves its row behind).
std::optional<ListenerSeen> wait_for_listener(
    const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(15),
    std::optional<std::uint32_t> replacing = std::nullopt,
    RecordCheck record = RecordCheck::NamesIt);

// Starts `zarn poll ID listen EXTRA...` in the background and waits for its registration.
// Failures are reported as test failures; the run is returned either way, so it is reaped.
std::unique_ptr<BackgroundZarn> start_listener(
    const std::string& id, const fs::path& out_file, const std::vector<std::string>& extra = {},
    std::optional<std::uint32_t> replacing = std::nullopt,
    RecordCheck record = RecordCheck::NamesIt);

// A loopback address on which every connection is refused. Its port stays bound (without
// listening) until the test process ends, so no listener started later can be given it.
std::string refused_address();

// Writes a registry row as a listener would, naming any address and process the test likes.
void add_registry_row(const std::string& id, const std::string& address, std::uint32_t pid);

// The EVENT line a listener prints for a plain message.
std::string msg_line(const std::string& from, const std::string& body);

}  // namespace zarn::testing
