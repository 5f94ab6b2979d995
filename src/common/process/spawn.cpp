/*
 * Every entry point first checks its arguments and environment with check_spawn_input, then builds
 * a platform::SpawnSpec through make_spec and hands it to one platform runner. A refused argument
 * therefore returns an error before any process exists. Captured runs come back as
 * platform::ChildOutput and are moved field by field into CapturedOutput by to_captured. The two
 * piped captures share capture_piped, which adds the working folder and output limit to the spec.
 * It then picks run_piped_raw for a prebuilt command line or run_piped for an argument list.
 */
#include "common/process/spawn.h"

#include <algorithm>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "util/utf8.h"

namespace zarn {
namespace {

platform::SpawnSpec make_spec(const std::filesystem::path& exe,
                              const std::vector<std::string>& args, const EnvPairs& envs) {
    platform::SpawnSpec spec;
    spec.exe = exe;
    spec.args = args;
    // Only a non-empty list is stored, so an empty EnvPairs leaves spec.env unset rather than set
    // to an empty list.
    if (!envs.empty()) spec.env = envs;
    return spec;
}

CapturedOutput to_captured(platform::ChildOutput&& child) {
    CapturedOutput out;
    out.out = std::move(child.out);
    out.err = std::move(child.err);
    out.exit_code = child.exit_code;
    out.out_over_limit = child.out_over_limit;
    out.err_over_limit = child.err_over_limit;
    return out;
}

// The piped run behind both captures: `raw_line`, when given, is the whole command line after
// the program, taken as it stands instead of being built from the argument list.
Result<CapturedOutput> capture_piped(platform::SpawnSpec spec, const std::string* raw_line,
                                     const std::optional<std::string>& input,
                                     const std::optional<std::filesystem::path>& cwd,
                                     std::optional<std::chrono::milliseconds> time_limit,
                                     std::size_t output_limit) {
    spec.cwd = cwd;
    spec.output_limit = output_limit;
    // raw_line is non-null only when it comes from spawn_piped_capture_cmd, where it carries the
    // cmd_script_line text. spawn_piped_capture passes nullptr, so the spec's argument list is
    // used instead.
    auto r = raw_line != nullptr ? platform::run_piped_raw(spec, *raw_line, input, time_limit)
                                 : platform::run_piped(spec, input, time_limit);
    // Runner errors, such as the Timeout kind when time_limit passes, go back to the caller
    // unchanged; no partial output is returned with them.
    if (!r) return r.error();
    return to_captured(std::move(r.value()));
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name) {
    return platform::find_program(name);
}

std::optional<std::filesystem::path> find_cmd_script(const std::string& name) {
    return platform::find_cmd_script(name);
}

Result<CapturedOutput> spawn_capture_no_inherit(const std::filesystem::path& exe,
                                                const std::vector<std::string>& args,
                                                const EnvPairs& envs) {
    if (auto ok = check_spawn_input(args, envs); !ok) return ok.error();
    auto r = platform::run_captured_isolated(make_spec(exe, args, envs));
    if (!r) return r.error();
    return to_captured(std::move(r.value()));
}

Result<std::uint32_t> spawn_detached_no_inherit(const std::filesystem::path& exe,
                                                const std::vector<std::string>& args,
                                                const EnvPairs& envs) {
    if (auto ok = check_spawn_input(args, envs); !ok) return ok.error();
    return platform::start_detached(make_spec(exe, args, envs));
}

Result<CapturedOutput> spawn_piped_capture(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvPairs& envs,
    const std::optional<std::string>& input, const std::optional<std::filesystem::path>& cwd,
    std::optional<std::chrono::milliseconds> time_limit, std::size_t output_limit) {
    if (auto ok = check_spawn_input(args, envs); !ok) return ok.error();
    return capture_piped(make_spec(exe, args, envs), nullptr, input, cwd, time_limit, output_limit);
}

bool cmd_safe_args(const std::vector<std::string>& args) {
    return std::all_of(args.begin(), args.end(),
                       [](const std::string& a) { return cmd_safe_arg(a); });
}

Result<CapturedOutput> spawn_piped_capture_cmd(
    const std::filesystem::path& script, const std::vector<std::string>& args, const EnvPairs& envs,
    const std::optional<std::string>& input, const std::optional<std::filesystem::path>& cwd,
    std::optional<std::chrono::milliseconds> time_limit, std::size_t output_limit) {
    if (auto ok = check_spawn_input(args, envs); !ok) return ok.error();
    const std::string script_text = platform::path_to_utf8(script);
    // cmd_script_line gives nothing when the script path or an argument holds cmd's own syntax.
    // Such a run is refused as Invalid rather than escaped.
    const auto line = cmd_script_line(script_text, args);
    if (!line) {
        return make_error(ErrorKind::Invalid,
                          "refused to run " + script_text +
                              " through cmd.exe: an argument holds cmd's own syntax");
    }
    const auto cmd = platform::system_cmd_exe();
    if (!cmd) return make_error(ErrorKind::Invalid, "no system cmd.exe to run " + script_text);
    // The spec for cmd.exe carries no arguments and only the environment pairs. Its whole command
    // line after the program is `line`, passed through as raw_line.
    return capture_piped(make_spec(*cmd, {}, envs), &*line, input, cwd, time_limit, output_limit);
}

Result<int> spawn_and_wait_inherit_stdio(const std::filesystem::path& exe,
                                         const std::vector<std::string>& args,
                                         const EnvPairs& set_on_top) {
    if (auto ok = check_spawn_input(args, set_on_top); !ok) return ok.error();
    platform::SpawnSpec spec;
    spec.exe = exe;
    spec.args = args;
    // With nothing to set, spec.env stays unset. Otherwise the caller's full environment is copied
    // and each pair is applied through env_with in list order, so nothing the caller has is
    // removed.
    if (!set_on_top.empty()) {
        EnvPairs env = platform::env_all();
        for (const auto& [name, value] : set_on_top) env = env_with(std::move(env), name, value);
        spec.env = std::move(env);
    }
    // The child shares the caller's standard streams, so nothing is captured and the result is
    // only the exit code from run_foreground.
    return platform::run_foreground(spec);
}

}  // namespace zarn
