// The agent-id history reader. Any file content: reading never fails or crashes, every entry it
// yields has a time, and writing the roster and reading it back gives the same roster (entries
// whose id is empty cannot be written in a form that reads back, so they drop out). The RFC 3339
// reader inverts the UTC formatter over every instant the roster can hold.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/home/agent_ids.h"
#include "fuzz_check.h"
#include "util/json_strict.h"

using namespace zarn;
using fuzz::show;
namespace fs = std::filesystem;

namespace {

// One folder per fuzzing process, named after its pid. libFuzzer ends without running exit
// handlers, so each start removes the folders of processes that are gone.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        // Memory-backed when the machine has it: the reader works on files, and a disk would
        // slow every run down to its pace.
        const fs::path base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        const std::string prefix = "zarn-fuzz-ids-";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(base, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) != 0) continue;
            const long pid = std::atol(name.c_str() + prefix.size());
            if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                fs::remove_all(entry.path(), ec);
            }
        }
        const fs::path mine = base / (prefix + std::to_string(getpid()));
        fs::create_directories(mine, ec);
        if (ec) std::abort();
        return mine;
    }();
    return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The reader reports malformed JSON on standard error; that line is expected here and would
// only slow the run, so it goes to /dev/null while the reader runs.
AgentIdsState read_quietly(const fs::path& path) {
    std::fflush(stderr);
    const int saved = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(null_fd);
    AgentIdsState st = agent_ids::read_from(path);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return st;
}

void check_roster(std::string_view input) {
    const fs::path file = work_dir() / "LIVE_AGENT_IDS.json";
    write_file(file, input);
    const AgentIdsState st = read_quietly(file);
    for (const auto& e : st.ids) FUZZ_CHECK(!e.last_active.empty(), show(input));

    const std::string text = agent_ids::to_json(st);
    FUZZ_CHECK(json::parse(text).ok(), show(text));

    const fs::path copy = work_dir() / "nested" / "copy.json";
    FUZZ_CHECK(agent_ids::write_to(copy, st).ok(), show(input));
    const AgentIdsState back = read_quietly(copy);
    AgentIdsState expected = st;
    expected.version = 2;
    std::erase_if(expected.ids, [](const AgentEntry& e) { return e.id.empty(); });
    FUZZ_CHECK(back == expected, show(input) + " -> " + show(text));
}

void check_time(FuzzedDataProvider& p) {
    // Every instant from 1970 to the end of year 9999, the range the roster's times come from.
    const auto t = p.ConsumeIntegralInRange<std::int64_t>(0, 253402300799);
    const std::string iso = format_iso_utc(t);
    FUZZ_CHECK(iso_to_epoch(iso) == t, show(iso) + " from " + std::to_string(t));
    (void)iso_to_epoch(p.ConsumeRemainingBytesAsString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_roster(fuzz::as_text(data, size));
    FuzzedDataProvider p(data, size);
    check_time(p);
    return 0;
}
