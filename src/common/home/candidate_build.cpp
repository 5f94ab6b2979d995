#include "common/home/candidate_build.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/exe_check.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "util/version.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// What a refused file looked like when it was refused, and why.
struct RefusedCandidate {
    std::uintmax_t size = 0;
    fs::file_time_type changed;
    std::string why;
};

struct CandidateMemo {
    std::mutex lock;
    std::map<std::string, RefusedCandidate> refused;  // key: path, NUL, version
};

CandidateMemo& candidate_memo() {
    static CandidateMemo memo;
    return memo;
}

// The file's size and change time, following links as running it does.
std::optional<std::pair<std::uintmax_t, fs::file_time_type>> candidate_identity(
    const fs::path& exe) {
    std::error_code ec;
    const auto size = fs::file_size(exe, ec);
    if (ec) return std::nullopt;
    const auto changed = fs::last_write_time(exe, ec);
    if (ec) return std::nullopt;
    return std::pair{size, changed};
}

Status refuse_candidate(std::string why) {
    return make_error(ErrorKind::Refused, std::move(why));
}

// Runs the file once and reads its answer. `started` tells whether the file could be started at
// all: a file still open for writing cannot, and may be whole a moment later.
Status ask_candidate_version(const fs::path& exe, const Version& want, bool& started) {
    platform::SpawnSpec spec;
    spec.exe = exe;
    spec.args = {"--version"};
    spec.output_limit = 256;
    auto ran =
        platform::run_piped(spec, std::nullopt, std::chrono::milliseconds(CANDIDATE_ANSWER_LIMIT));
    started = ran.ok() || ran.kind() == ErrorKind::Timeout;
    if (!ran && ran.kind() == ErrorKind::Timeout) {
        return refuse_candidate("did not answer --version in time");
    }
    static constexpr std::string_view NAME = "zarn ";
    const std::string_view out = ran ? std::string_view(ran->out) : std::string_view();
    const bool answered = ran && ran->exit_code == 0 && out.size() > NAME.size() + 1 &&
                          out.substr(0, NAME.size()) == NAME && out.back() == '\n';
    if (answered) {
        const auto told = parse_version(out.substr(NAME.size(), out.size() - NAME.size() - 1));
        if (told && *told == want) return {};
    }
    return refuse_candidate("does not report itself as this version");
}

}  // namespace

Status check_candidate_build(const fs::path& exe, std::string_view version) {
    if (auto ok = platform::check_runnable_candidate(exe); !ok) return ok;
    const auto want = parse_version(version);
    if (!want) return refuse_candidate("its folder names no version");

    const std::string key = platform::path_to_utf8(exe) + '\0' + std::string(version);
    const auto before = candidate_identity(exe);
    CandidateMemo& memo = candidate_memo();
    if (before) {
        std::lock_guard<std::mutex> hold(memo.lock);
        auto it = memo.refused.find(key);
        if (it != memo.refused.end() && it->second.size == before->first &&
            it->second.changed == before->second) {
            return refuse_candidate(it->second.why);
        }
    }
    bool started = false;
    Status answer = ask_candidate_version(exe, *want, started);
    if (!answer && started && before) {
        std::lock_guard<std::mutex> hold(memo.lock);
        memo.refused[key] = RefusedCandidate{before->first, before->second, answer.error().message};
    }
    return answer;
}

}  // namespace zarn
