#pragma once
// The client role of the fake `claude` (and `lumo`): what a wrapper or an echo job runs with
// `-p`. Everything it does is driven and recorded through the folder named by FAKE_CLAUDE_DIR:
//
//   calls.jsonl    one JSON line per finished call: name, role, argv, cwd, stdin, pid, start and
//                  end (ms since the epoch), and env (each watched variable: its value, or null
//                  when absent); an echo job's call also lists, as "excerpts", the excerpt files
//                  (echo-input-*) its working folder held when it started, with their text
//   started.jsonl  one JSON line per call as it starts (name, role, pid), so a test sees a call
//                  that was ended before it could finish
//   sessions.txt   the session ids created with --session-id, one a line
//   script.jsonl   answers, one JSON object a line; a call takes the first unused entry whose
//                  "name" ("claude"/"lumo"), "role" ("init"/"resume"/"echo") and "stdin_contains"
//                  all match (each optional). Members: "result" (text), "is_error" (bool),
//                  "exit" (int), "stderr" (text), "raw" (printed instead of the JSON line),
//                  "delay_ms" (sleep before answering), "started_calls" (wait before answering,
//                  up to a minute, until that many calls have started), "ignore_term" (a polite
//                  request to stop is ignored, so only a forced end stops the call),
//                  "grandchild_sleep_ms" (starts a grandchild sharing the outputs that sleeps
//                  that long and writes its pid to grandchild-<pid>.pid first)
//   script.used    the indexes of the entries taken
//
// Defaults, without a matching entry: `--resume` of an id that no `--session-id` created exits 1
// with "No conversation found with session ID: U" on standard error and nothing on standard
// output (the `lumo` copy accepts any id under FAKE_LUMO_ACCEPT_ANY=1); otherwise the answer's
// result holds a marker for each "FAKE_REPLY: x", "FAKE_NOTIFY: x" or "FAKE_MARK T: x" in the
// input (the text running to the line end or to the next '<', since messages arrive as one-line
// envelopes), or "ok" when there is none.
//
// Every state file is changed under one lock, so calls that overlap see each other's writes.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace fake_client {

namespace fs = std::filesystem;
using nlohmann::json;

inline const std::vector<std::string> WATCHED_ENV = {"ZARN_SESSION_ID", "ZARN_SKIP_RESUME",
                                                     "ZARN_ECHO_COMMUNE", "ZARN_UNDER_WRAPPER",
                                                     "MIVO_WRAPPER_HANDOFF"};

struct Call {
    std::string name;  // "claude" or "lumo"
    std::string role;  // "init", "resume" or "echo"
    std::string session;
    bool json_output = false;
    std::vector<std::string> argv;
    std::string input;
};

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void append_line(const fs::path& p, const std::string& line) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << line << '\n';
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// The flags of Psyche's command lines and of the echo job; anything else is a mistake of the
// caller that a test must see.
inline std::optional<std::string> parse_args(const std::vector<std::string>& args, Call& call) {
    bool print = false, model = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        auto value_is = [&](const std::string& want) { return has_value && args[i + 1] == want; };
        if (a == "-p") {
            print = true;
        } else if ((a == "--session-id" || a == "--resume") && has_value && call.session.empty()) {
            call.session = args[++i];
            call.role = a == "--session-id" ? "init" : "resume";
        } else if (a == "--output-format" && value_is("json")) {
            call.json_output = true;
            ++i;
        } else if (a == "--permission-mode" && value_is("acceptEdits")) {
            ++i;
        } else if (a == "--model" && value_is("haiku")) {
            model = true;
            ++i;
        } else if (a == "--effort" && value_is("low")) {
            ++i;
        } else if (a == "--no-session-persistence" || a == "--disable-slash-commands") {
        } else if ((a == "--allowed-tools" || a == "--add-dir") && has_value) {
            ++i;
        } else {
            return "unexpected argument: " + a;
        }
    }
    if (!print) return std::string("missing -p");
    if (model && !call.session.empty()) return std::string("an echo job names no session");
    if (model) call.role = "echo";
    if (call.role.empty()) return std::string("no --session-id, --resume or --model");
    return std::nullopt;
}

inline std::string default_result(const std::string& input) {
    std::string out;
    auto scan = [&](const std::string& token, const std::string& type_from) {
        for (std::size_t at = input.find(token); at != std::string::npos;
             at = input.find(token, at + 1)) {
            std::size_t start = at + token.size();
            std::string type = type_from;
            if (type.empty()) {
                // "FAKE_MARK T: x"
                const std::size_t colon = input.find(": ", start);
                if (colon == std::string::npos) continue;
                type = input.substr(start, colon - start);
                start = colon + 2;
            }
            const std::size_t end = input.find_first_of("\n<", start);
            const std::string text =
                input.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!out.empty()) out += "\n";
            out += "[" + type + "]" + text + "[/" + type + "]";
        }
    };
    scan("FAKE_REPLY: ", "REPLY");
    scan("FAKE_NOTIFY: ", "NOTIFY");
    scan("FAKE_MARK ", "");
    return out.empty() ? "ok" : out;
}

inline bool entry_matches(const json& e, const Call& call) {
    if (e.contains("name") && e["name"] != call.name) return false;
    if (e.contains("role") && e["role"] != call.role) return false;
    if (e.contains("stdin_contains") &&
        call.input.find(e["stdin_contains"].get<std::string>()) == std::string::npos) {
        return false;
    }
    return true;
}

// The first unused matching entry of the script, marked used; null when none.
inline json take_entry(const fs::path& dir, const Call& call) {
    std::set<std::size_t> used;
    for (const auto& line : lines_of(read_text(dir / "script.used"))) used.insert(std::stoul(line));
    const auto entries = lines_of(read_text(dir / "script.jsonl"));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (used.count(i)) continue;
        json e = json::parse(entries[i], nullptr, false);
        if (e.is_discarded() || !e.is_object() || !entry_matches(e, call)) continue;
        append_line(dir / "script.used", std::to_string(i));
        return e;
    }
    return nullptr;
}

inline bool session_known(const fs::path& dir, const std::string& id) {
    for (const auto& line : lines_of(read_text(dir / "sessions.txt"))) {
        if (line == id) return true;
    }
    return false;
}

// A grandchild that shares our outputs and outlives us unless someone ends it: the fake host
// role of this same program, told to sleep.
inline void start_grandchild(const fs::path& dir, std::int64_t sleep_ms) {
    const fs::path pid_file =
        dir / ("grandchild-" + std::to_string(zarn::platform::current_pid()) + ".pid");
    zarn::platform::SpawnSpec spec;
    spec.exe = zarn::platform::current_exe();
    spec.args = {"--pid-file", zarn::platform::path_to_utf8(pid_file), "--sleep-ms",
                 std::to_string(sleep_ms)};
    std::thread([spec] { (void)zarn::platform::run_foreground(spec); }).detach();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (!fs::exists(pid_file, ec) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The excerpt files an echo job is pointed at, read while the job runs: the caller removes them
// once the job ends, so only the job itself can show that they existed and what they held.
inline json excerpt_files(const fs::path& cwd) {
    json out = json::array();
    std::error_code ec;
    for (fs::directory_iterator it(cwd, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = zarn::platform::path_to_utf8(it->path().filename());
        if (name.rfind("echo-input-", 0) != 0) continue;
        out.push_back({{"name", name}, {"text", read_text(it->path())}});
    }
    return out;
}

inline std::string program_name(const std::string& argv0) {
    std::string stem = zarn::platform::path_to_utf8(zarn::platform::u8path(argv0).stem());
    return stem == "lumo" ? "lumo" : "claude";
}

inline int run(const std::vector<std::string>& args) {
    const auto dir_text = zarn::platform::env_get_nonempty("FAKE_CLAUDE_DIR");
    if (!dir_text) {
        std::fprintf(stderr, "fake claude: FAKE_CLAUDE_DIR is not set\n");
        return 1;
    }
    const fs::path dir = zarn::platform::u8path(*dir_text);
    const fs::path lock_path = dir / ".lock";
    const std::int64_t start = now_ms();

    Call call;
    call.name = program_name(args[0]);
    call.argv = args;
    if (auto bad = parse_args(args, call)) {
        std::fprintf(stderr, "fake claude: %s\n", bad->c_str());
        return 1;
    }
    call.input = zarn::platform::read_stdin().bytes;
    std::error_code cwd_ec;
    const fs::path cwd = fs::current_path(cwd_ec);
    const json excerpts = call.role == "echo" ? excerpt_files(cwd) : json();

    json entry;
    bool unknown_session = false;
    {
        auto lock = zarn::platform::FileLock::acquire(lock_path, std::chrono::seconds(30));
        if (!lock) return 1;
        const bool accept_any =
            call.name == "lumo" && zarn::platform::env_get("FAKE_LUMO_ACCEPT_ANY") == "1";
        unknown_session = call.role == "resume" && !accept_any && !session_known(dir, call.session);
        if (!unknown_session) entry = take_entry(dir, call);
        // Set before the call shows as started, so a test that sees it can rely on it.
        if (entry.is_object() && entry.value("ignore_term", false)) std::signal(SIGTERM, SIG_IGN);
        append_line(dir / "started.jsonl", dump({{"name", call.name},
                                                 {"role", call.role},
                                                 {"pid", zarn::platform::current_pid()}}));
    }

    int exit_code = 0;
    std::string out, err;
    if (unknown_session) {
        exit_code = 1;
        err = "No conversation found with session ID: " + call.session + "\n";
    } else {
        const json e = entry.is_object() ? entry : json::object();
        if (e.contains("grandchild_sleep_ms")) {
            start_grandchild(dir, e["grandchild_sleep_ms"].get<std::int64_t>());
        }
        if (e.contains("started_calls")) {
            const auto want = e["started_calls"].get<std::size_t>();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (lines_of(read_text(dir / "started.jsonl")).size() < want &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (e.contains("delay_ms")) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(e["delay_ms"].get<std::int64_t>()));
        }
        exit_code = e.value("exit", 0);
        err = e.value("stderr", std::string());
        const std::string result = e.value("result", default_result(call.input));
        const bool is_error = e.value("is_error", false);
        if (e.contains("raw")) {
            out = e["raw"].get<std::string>();
        } else if (call.json_output) {
            const std::string session = call.role == "echo" ? std::string() : call.session;
            out = dump({{"type", "result"},
                        {"is_error", is_error},
                        {"result", result},
                        {"session_id", session}}) +
                  "\n";
        } else {
            out = result + "\n";
        }
    }

    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);

    json env = json::object();
    for (const auto& name : WATCHED_ENV) {
        const auto v = zarn::platform::env_get(name);
        env[name] = v ? json(*v) : json(nullptr);
    }
    json record = {{"name", call.name},   {"role", call.role},
                   {"argv", call.argv},   {"cwd", zarn::platform::path_to_utf8(cwd)},
                   {"stdin", call.input}, {"pid", zarn::platform::current_pid()},
                   {"start", start},      {"end", now_ms()},
                   {"exit", exit_code},   {"env", env}};
    if (call.role == "echo") record["excerpts"] = excerpts;
    auto lock = zarn::platform::FileLock::acquire(lock_path, std::chrono::seconds(30));
    if (!lock) return 1;
    if (call.role == "init" && exit_code == 0) append_line(dir / "sessions.txt", call.session);
    append_line(dir / "calls.jsonl", dump(record));
    return exit_code;
}

}  // namespace fake_client
