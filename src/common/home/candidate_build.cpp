#include "common/home/candidate_build.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/home/refused_builds.h"
#include "platform/exe_check.h"
#include "platform/file_birth.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/test_seam.h"
#include "util/version.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

Status refuse_candidate(std::string why) {
    return make_error(ErrorKind::Refused, std::move(why));
}

// How one run of the file went, beyond its verdict.
enum class CandidateRun {
    // It ran and answered, or ended: what it did is a verdict about the file.
    Judged,
    // It did not answer in time, which may be the machine's doing as much as the file's.
    TimedOut,
    // It could not be started at all: a file still open for writing cannot, and may be whole a
    // moment later.
    NotStarted,
};

// Runs the file once and reads its answer; `run` tells how far the run got.
Status ask_candidate_version(const fs::path& exe, const Version& want, CandidateRun& run) {
    platform::SpawnSpec spec;
    spec.exe = exe;
    spec.args = {"--version"};
    spec.output_limit = 256;
    const auto limit = platform::seam_limit(CANDIDATE_LIMIT_TEST_ENV,
                                            std::chrono::milliseconds(CANDIDATE_ANSWER_LIMIT));
    auto ran = platform::run_piped(spec, std::nullopt, limit);
    run = ran ? CandidateRun::Judged : CandidateRun::NotStarted;
    if (!ran && ran.kind() == ErrorKind::Timeout) {
        run = CandidateRun::TimedOut;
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

Status check_candidate_build(const fs::path& exe, std::string_view version, CandidateMemory memory,
                             std::optional<std::chrono::system_clock::time_point> now) {
    if (auto ok = platform::check_runnable_candidate(exe); !ok) return ok;
    const auto want = parse_version(version);
    if (!want) return refuse_candidate("its folder names no version");

    const auto before = platform::file_stamp(exe);
    const bool kept = memory == CandidateMemory::Kept && before.ok();
    const BuildLook look{exe, std::string(version), before ? *before : platform::FileStamp{}};
    if (kept) {
        if (auto why = remembered_refusal(look)) return refuse_candidate(std::move(*why));
    }
    auto run = CandidateRun::NotStarted;
    Status answer = ask_candidate_version(exe, *want, run);
    // A file that could not be started, or that changed while it ran, was not judged as it now
    // stands: the next look runs it again.
    if (!kept || run == CandidateRun::NotStarted) return answer;
    const auto after = platform::file_stamp(exe);
    if (after && *after == *before) {
        remember_build_verdict(
            look, answer, run == CandidateRun::TimedOut ? BuildRun::TimedOut : BuildRun::Judged,
            now.value_or(std::chrono::system_clock::now()));
    }
    return answer;
}

}  // namespace zarn
