#include "common/live/claude_client.h"

#include <charconv>
#include <random>
#include <unordered_map>

#include "common/process/spawn.h"
#include "platform/env.h"
#include "platform/test_seam.h"
#include "util/json_depth.h"
#include "util/json_strict.h"
#include "util/utf8.h"

namespace zarn {

namespace {

constexpr std::string_view SESSION_MISSING = "No conversation found with session ID";

bool marker_type_char(char c, bool first) {
    if (c >= 'A' && c <= 'Z') return true;
    return !first && ((c >= '0' && c <= '9') || c == '_');
}

// The TYPE of a tag whose name starts at `name` and ends with `]`, or empty.
std::string_view tag_type(std::string_view text, std::size_t name) {
    std::size_t i = name;
    while (i < text.size() && i - name < 33 && marker_type_char(text[i], i == name)) ++i;
    const std::size_t len = i - name;
    if (len == 0 || len > 32 || i >= text.size() || text[i] != ']') return {};
    return text.substr(name, len);
}

// The type of an opening tag `[TYPE]` starting at `at`, or empty.
std::string_view opening_tag(std::string_view text, std::size_t at) {
    if (text[at] != '[') return {};
    return tag_type(text, at + 1);
}

}  // namespace

std::chrono::milliseconds client_time_limit() {
    return platform::seam_limit(CLIENT_LIMIT_TEST_ENV, CLIENT_TIME_LIMIT);
}

EnvPairs client_env(const EnvPairs& caller) {
    EnvPairs env;
    for (const auto& pair : caller) {
        if (!env_key_eq(pair.first, "ZARN_SESSION_ID")) env.push_back(pair);
    }
    return env_with(std::move(env), "ZARN_SKIP_RESUME", "1");
}

std::vector<std::string> init_client_args(const std::string& session_uuid) {
    return {"-p",   "--session-id",      session_uuid, "--output-format",
            "json", "--permission-mode", "acceptEdits"};
}

std::vector<std::string> resume_client_args(const std::string& session_uuid) {
    return {"-p",   "--resume",          session_uuid, "--output-format",
            "json", "--permission-mode", "acceptEdits"};
}

std::string new_uuid_v4() {
    std::random_device rd;
    std::uniform_int_distribution<int> nibble(0, 15);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        int v = nibble(rd);
        if (i == 12) v = 4;            // version 4
        if (i == 16) v = 8 | (v & 3);  // RFC 4122 variant
        out += hex[v];
    }
    return out;
}

ClientRun run_client(const ClientCall& call, std::chrono::milliseconds limit) {
    ClientRun run;
    const auto exe = find_program(call.program);
    // The client's installer may link it on Windows through a batch script only; that goes
    // through the system's cmd.exe, which is no place for any other program's arguments.
    const bool client_name = call.program == "claude" || call.program == "lumo";
    const auto script = exe || !client_name ? std::nullopt : find_cmd_script(call.program);
    if (!exe && !script) {
        run.failure = call.program + " not found on PATH";
        return run;
    }
    auto r = exe ? spawn_piped_capture(*exe, call.args, call.env, call.input, call.cwd, limit,
                                       CLIENT_ANSWER_LIMIT)
                 : spawn_piped_capture_cmd(*script, call.args, call.env, call.input, call.cwd,
                                           limit, CLIENT_ANSWER_LIMIT);
    if (!r) {
        if (r.kind() == ErrorKind::Timeout) {
            run.started = true;
            run.timed_out = true;
        }
        run.failure = r.error().message;
        return run;
    }
    run.started = true;
    run.exit_code = r->exit_code;
    run.out_over_limit = r->out_over_limit;
    run.out = std::move(r->out);
    run.err = std::move(r->err);
    return run;
}

ClientAnswer read_client_answer(const ClientRun& run) {
    ClientAnswer a;
    a.exit_code = run.timed_out ? -1 : run.exit_code;
    a.timed_out = run.timed_out;
    a.session_missing = run.err.find(SESSION_MISSING) != std::string::npos;
    if (!run.started || run.timed_out || run.exit_code != 0) return a;
    if (run.out_over_limit) {
        a.over_limit = true;
        return a;
    }
    const std::string out = utf8::lossy(run.out);
    if (utf8::trim_white_space(out).empty()) return a;
    // The JSON answer is one object; its last line carries it when the client printed more.
    const auto trimmed = utf8::trim_white_space(out);
    const auto line_start = trimmed.rfind('\n');
    const auto last = trimmed.substr(line_start == std::string_view::npos ? 0 : line_start + 1);
    if (!json::nesting_within(last, CLIENT_ANSWER_DEPTH)) {
        a.over_limit = true;
        return a;
    }
    // A byte-order mark before the answer has always been read past.
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    const auto answer = last.starts_with(BOM) ? last.substr(BOM.size()) : last;
    // The bound above counts brackets; the reader counts a value inside the deepest bracket as
    // one level more.
    const auto doc = json::parse(answer, CLIENT_ANSWER_DEPTH + 1);
    const json::Value* result = doc && doc->is_object() ? doc->find("result") : nullptr;
    if (result == nullptr) {
        a.response = out;
        return a;
    }
    if (const json::Value* e = doc->find("is_error");
        e && e->kind == json::Kind::Bool && e->boolean) {
        a.is_error = true;
        return a;
    }
    a.response = result->is_string() ? result->text : std::string();
    return a;
}

namespace claude {

std::vector<std::pair<std::string, std::string>> parse_markers(std::string_view response) {
    // Where each type's closing tags stand, found in one pass: an opening tag without its
    // closing one then costs no search to the end of the answer, and the whole parse stays
    // linear however many such tags an answer holds.
    struct Closings {
        std::vector<std::size_t> at;  // in order
        std::size_t next = 0;         // the first not yet passed
    };
    std::unordered_map<std::string_view, Closings> closings;
    for (auto slash = response.find("[/"); slash != std::string_view::npos;
         slash = response.find("[/", slash + 1)) {
        const auto type = tag_type(response, slash + 2);
        if (!type.empty()) closings[type].at.push_back(slash);
    }
    std::vector<std::pair<std::string, std::string>> markers;
    std::size_t at = 0;
    while (at < response.size()) {
        const auto open = response.find('[', at);
        if (open == std::string_view::npos) break;
        const auto type = opening_tag(response, open);
        const auto found = type.empty() ? closings.end() : closings.find(type);
        if (found == closings.end()) {
            at = open + 1;
            continue;
        }
        // The openings of one type are met in order, so its closings are passed only once.
        Closings& c = found->second;
        const auto content_start = open + type.size() + 2;
        while (c.next < c.at.size() && c.at[c.next] < content_start) ++c.next;
        if (c.next == c.at.size()) {
            at = open + 1;
            continue;
        }
        const auto end = c.at[c.next];
        const auto content = response.substr(content_start, end - content_start);
        markers.emplace_back(std::string(type), std::string(utf8::trim_white_space(content)));
        at = end + type.size() + 3;
    }
    return markers;
}

}  // namespace claude

}  // namespace zarn
