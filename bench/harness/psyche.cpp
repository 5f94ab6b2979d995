// A psyche's turn: a message waiting in the psyche's spool to the start of the client call that
// carries it, against a bare spawn of the same client. The wrapper runs for real, with a stand-in
// client (bench/client/stand_in_client.cpp) first on PATH that notes when it starts and ends.
//
// Each stand-in call holds its answer until the harness has stored the next message: while the
// client runs no inner poll listens, so `zarn send` stores it. Releasing the call starts the
// measured stretch: the wrapper reads the answer, starts its inner poll, which finds the row,
// prints it and exits, and the wrapper starts the next client call. The sample runs from the
// moment the previous call answered to the moment the next one started.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/live_perches.h"
#include "figures.h"
#include "home.h"
#include "samples.h"
#include "spawn.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

const std::string SELF = "bench-self";
const std::string PSYCHE = SELF + "-psyche";
const std::string SELF_SESSION = "3f6c2d1a-8b4e-4f7a-9c2d-6e1f0a3b5c7d";

// "INDEX NANOSECONDS" lines, by index.
std::map<long long, std::int64_t> read_marks(const std::string& path) {
    std::map<long long, std::int64_t> out;
    std::ifstream in(path);
    long long index = 0;
    std::int64_t ns = 0;
    while (in >> index >> ns) out[index] = ns;
    return out;
}

// Waits (bounded, polling) until `path` holds a mark for `index`; false on time-out or when the
// wrapper has ended.
bool wait_mark(const std::string& path, long long index, pid_t wrapper) {
    const std::int64_t deadline = now_ns() + std::int64_t{30} * 1000000000;
    while (now_ns() < deadline) {
        if (read_marks(path).count(index)) return true;
        int status = 0;
        if (waitpid(wrapper, &status, WNOHANG) == wrapper) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

void touch(const std::string& path) {
    std::ofstream(path).flush();
}

// Self's perch as a live session leaves it (its record names this process, which outlives the
// wrapper) and the psyche perch as `live start` lays it out.
void lay_out_perches(const ScratchHome& home) {
    setenv("MIVO_HOME", home.mivo_home().c_str(), 1);
    const auto me = static_cast<std::uint32_t>(getpid());
    fs::create_directories(zarn::perch_dir(SELF));
    touch(zarn::ready_file(SELF).string());
    auto info = zarn::InfoJson::create(SELF, "listen", me, SELF_SESSION, zarn::PerchState::Live, me,
                                       home.root());
    if (!zarn::write_info_json(zarn::info_file(SELF), info))
        throw std::runtime_error("cannot write Self's record");
    if (!zarn::prepare_psyche_perch(SELF))
        throw std::runtime_error("cannot lay out the psyche perch");
}

class Wrapper {
  public:
    Wrapper(const Spawner& spawner, const std::string& zarn, const std::string& log)
        : pid_(spawner.spawn({zarn, "_psyche-wrapper", SELF, "3600", "0", PSYCHE + "-0-00-00"},
                             Streams{"/dev/null", -1, log})) {}
    ~Wrapper() { stop(); }
    pid_t pid() const { return pid_; }

    // Taking `ready` away is the wrapper's orderly stop; `release` lets a held client call answer.
    void stop(const std::function<void()>& release = nullptr) {
        if (pid_ < 0) return;
        std::error_code ec;
        fs::remove(zarn::ready_file(PSYCHE), ec);
        if (release) release();
        const std::int64_t deadline = now_ns() + std::int64_t{30} * 1000000000;
        int status = 0;
        while (now_ns() < deadline && waitpid(pid_, &status, WNOHANG) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGTERM);
            wait_exit(pid_);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_;
};

struct PsycheRun {
    Samples turn, bare;
    std::string failure;  // empty when every turn came through
    int failed_sends = 0;
};

// Turns of one build's wrapper, each against a bare spawn of the stand-in client.
PsycheRun measure_turns(const Options& o, const std::string& zarn) {
    PsycheRun run;
    ScratchHome home(o.scratch);
    lay_out_perches(home);
    const std::string stand_in = harness_folder() + "/stand-in";
    const std::string client_dir = home.root() + "/client";
    fs::create_directories(client_dir);
    std::vector<std::string> env = home.env();
    env[0] = "PATH=" + stand_in + ":/usr/local/bin:/usr/bin:/bin";
    env.push_back("BENCH_CLIENT_DIR=" + client_dir);
    std::vector<std::string> bare_env = env;
    bare_env.push_back("BENCH_CLIENT_BARE=1");
    env.push_back("ZARN_SESSION_ID=" + SELF_SESSION);
    const Spawner spawner(env), bare(bare_env);

    const std::string starts = client_dir + "/starts", ends = client_dir + "/ends";
    const std::string body = home.root() + "/body.txt";
    Wrapper wrapper(spawner, zarn, home.root() + "/wrapper.err");
    // The wrapper's first call starts Psyche's session; it is held like every later one.
    long long held = 0;
    if (!wait_mark(starts, held, wrapper.pid())) {
        run.failure = "FAILED: the wrapper never called the client (see " + home.root() + ")";
        return run;
    }
    const auto release = [&](long long index) {
        touch(client_dir + "/go-" + std::to_string(index));
    };

    bool lost = false;
    // A run is a whole turn with a send before it: at most 200 keep the figure under a minute.
    interleave(
        o.warmup, std::min(o.runs, 200),
        [&](int i, bool rec) {
            if (lost) return;
            write_text_file(body, "bench psyche message " + std::to_string(i));
            Streams io;
            io.stdin_path = body;
            io.stderr_path = home.root() + "/send.err";
            if (wait_exit(spawner.spawn({zarn, "send", PSYCHE, "bench-from"}, io)) != 0)
                ++run.failed_sends;
            release(held);
            if (!wait_mark(starts, held + 1, wrapper.pid()) ||
                !wait_mark(ends, held, wrapper.pid())) {
                lost = true;
                return;
            }
            const std::int64_t answered = read_marks(ends).at(held);
            ++held;
            if (rec) run.turn.add(read_marks(starts).at(held) - answered);
        },
        [&](int, bool rec) {
            const std::string mark = client_dir + "/bare-start";
            std::error_code ec;
            fs::remove(mark, ec);
            const std::int64_t t0 = now_ns();
            wait_exit(bare.spawn({stand_in + "/claude"}));
            std::ifstream in(mark);
            std::int64_t started = 0;
            if (in >> started && rec) run.bare.add(started - t0);
        });
    wrapper.stop([&] { release(held); });
    if (lost) run.failure = "FAILED: a message never reached the client (see " + home.root() + ")";
    return run;
}

// Reports one build's turns; 1 when a turn or a send failed.
int report_turns(const std::string& label, const PsycheRun& run) {
    if (!run.failure.empty()) {
        report_value(label, run.failure);
        return 1;
    }
    report(label, run.turn, run.bare);
    if (run.failed_sends > 0) {
        report_value("  checks", std::to_string(run.failed_sends) + " sends failed");
        return 1;
    }
    return 0;
}

}  // namespace

int psyche_figures(const Options& o) {
    const PsycheRun cand = measure_turns(o, o.zarn);
    int status = report_turns("psyche turn: spooled message to client start", cand);
    if (o.before.empty()) return status;
    // The earlier build's wrapper runs after the candidate's, in a home of its own, each against
    // the bare spawns measured beside it.
    const PsycheRun before = measure_turns(o, o.before);
    status |= report_turns("  earlier build: spooled message to client start", before);
    if (status == 0) report("  candidate against the earlier build", cand.turn, before.turn);
    return status;
}

}  // namespace bench
