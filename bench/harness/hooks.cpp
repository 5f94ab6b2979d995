// The hook commands Claude Code runs on every tool use, prompt and session start, spawn to exit,
// each against the static empty program. Fixtures look like a real session: a perch recorded
// for the session, an env file, a settings.json of a few kilobytes and a spool holding 10,000
// delivered rows. A hook that still reports itself as not built is skipped with that message.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "figures.h"
#include "home.h"
#include "samples.h"
#include "spawn.h"

namespace bench {
namespace {

const std::string PERCH = "bench-hook";
const std::string SESSION = "0b5c1e2a-7d41-4c8e-9a36-5f2d8e417c09";
const std::string STRANGER_SESSION = "9e7f3a10-2b6c-4d58-8f01-c4a9d2e6b731";
constexpr int HISTORY_ROWS = 10000;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A settings.json of about 4 KB: permissions and hooks as a user's file tends to hold them.
std::string settings_text() {
    std::string allow;
    for (int i = 0; i < 60; ++i) {
        allow += std::string(i ? "," : "") + "\n      \"Bash(tool-" + std::to_string(i) + " *)\"";
    }
    return "{\n  \"permissions\": {\n    \"allow\": [" + allow +
           "\n    ]\n  },\n  \"model\": \"bench\",\n  \"env\": {\"BENCH\": \"1\"}\n}\n";
}

std::string hook_input(const std::string& session, const std::string& event, const std::string& cwd,
                       const std::string& extra) {
    return "{\"session_id\":\"" + session + "\",\"transcript_path\":\"" + cwd +
           "/transcript.jsonl\",\"cwd\":\"" + cwd + "\",\"hook_event_name\":\"" + event + "\"" +
           extra + "}";
}

// Marks every row of the perch's spool delivered and adds history rows until it holds `rows`.
void fill_history(const std::string& spool_file, int rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(spool_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + spool_file);
    }
    sqlite3_busy_timeout(db, 5000);
    const std::string sql =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows - 1) +
        ") INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "SELECT 'bench-from', 'history ' || i, strftime('%s','now'), 0, 1, 0 FROM n;"
        "UPDATE messages SET delivered = 1;"
        "COMMIT;";
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot fill the spool history: " + message);
}

// A session's world: the home, Claude Code's folder with settings.json, the env file and
// (with_perch) a perch recorded for SESSION whose spool holds a delivered history.
struct SessionFixture {
    ScratchHome home;
    std::string claude_dir, env_file, input_dir;
    std::vector<std::string> env;

    SessionFixture(const Options& o, bool with_perch) : home(o.scratch) {
        claude_dir = home.root() + "/claude";
        env_file = home.root() + "/session-env.sh";
        input_dir = home.root() + "/inputs";
        std::filesystem::create_directories(claude_dir);
        std::filesystem::create_directories(input_dir);
        write_text_file(claude_dir + "/settings.json", settings_text());
        write_text_file(env_file, "");
        env = home.env();
        env.push_back("CLAUDE_CONFIG_DIR=" + claude_dir);
        env.push_back("CLAUDE_ENV_FILE=" + env_file);
        if (!with_perch) return;

        std::vector<std::string> setup_env = env;
        setup_env.push_back("ZARN_SESSION_ID=" + SESSION);
        const Spawner setup(setup_env);
        const std::string log = home.root() + "/setup.log";
        Streams io;
        io.stderr_path = log;
        if (wait_exit(setup.spawn({o.zarn, "setup", "--", PERCH}, io)) != 0) {
            throw std::runtime_error("zarn setup failed: " + read_all(log));
        }
        send_deferred(o, "first");
        fill_history(home.mivo_home() + "/zarnery/" + PERCH + "/spool.db", HISTORY_ROWS);
    }

    std::string input_file(const std::string& name, const std::string& json) const {
        const std::string path = input_dir + "/" + name + ".json";
        write_text_file(path, json);
        return path;
    }

    void send_deferred(const Options& o, const std::string& body) const {
        const std::string file = input_dir + "/body.txt";
        write_text_file(file, body);
        Streams io;
        io.stdin_path = file;
        io.stderr_path = home.root() + "/send.log";
        if (wait_exit(
                Spawner(env).spawn({o.zarn, "send", "--deferred", PERCH, "bench-from"}, io)) != 0) {
            throw std::runtime_error("zarn send --deferred failed: " + read_all(io.stderr_path));
        }
    }
};

struct HookCase {
    std::string label;
    std::vector<std::string> args;  // after the zarn path
    std::string stdin_path;
    std::function<void()> before;                       // untimed, before each run
    std::function<bool(const std::string& out)> check;  // on each run's standard output
};

// Returns 1 when a run failed its check, 0 otherwise.
int run_case(const Options& o, const SessionFixture& fx, const HookCase& c) {
    const Spawner spawner(fx.env);
    std::vector<std::string> argv{o.zarn};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string out_path = fx.home.root() + "/hook-out.txt";
    Samples cand, base;
    int failed = 0;
    interleave(
        o.warmup, o.runs,
        [&](int, bool rec) {
            if (c.before) c.before();
            const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) throw std::runtime_error("cannot open " + out_path);
            Streams io;
            io.stdin_path = c.stdin_path;
            io.stdout_fd = fd;
            io.stderr_path = fx.home.root() + "/hook-err.log";
            const std::int64_t t0 = now_ns();
            const int rc = wait_exit(spawner.spawn(argv, io));
            const std::int64_t t1 = now_ns();
            close(fd);
            if (rc != 0 || (c.check && !c.check(read_all(out_path)))) ++failed;
            if (rec) cand.add(t1 - t0);
        },
        [&](int, bool rec) {
            const std::int64_t t0 = now_ns();
            wait_exit(spawner.spawn({o.empty_exe}));
            const std::int64_t t1 = now_ns();
            if (rec) base.add(t1 - t0);
        });
    report(c.label, cand, base);
    if (failed > 0) {
        report_value("  checks", std::to_string(failed) + " runs failed (exit or output)");
        return 1;
    }
    return 0;
}

// Peak resident memory of `argv` over `runs` runs, through the small static helper (see
// bench/client/peak_rss.c); reports median and maximum in KB. Returns 1 when a run failed.
int peak_memory(const std::vector<std::string>& env, const std::string& label, int runs,
                const std::vector<std::string>& argv, const std::string& stdin_path,
                const std::string& remove_before, const std::string& scratch) {
    const std::string out_path = scratch + "/peak-rss.txt";
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + out_path);
    std::vector<std::string> helper{harness_folder() + "/peak_rss", std::to_string(runs),
                                    stdin_path, remove_before};
    helper.insert(helper.end(), argv.begin(), argv.end());
    Streams io;
    io.stdout_fd = fd;
    io.stderr_path = scratch + "/peak-rss.err";
    const int rc = wait_exit(Spawner(env).spawn(helper, io));
    close(fd);
    std::istringstream in(read_all(out_path));
    std::vector<long> kb;
    int failed = rc != 0;
    for (long k = 0, code = 0; in >> k >> code;) {
        kb.push_back(k);
        failed += code != 0;
    }
    if (kb.size() != static_cast<std::size_t>(runs)) failed = 1;
    std::sort(kb.begin(), kb.end());
    const std::string value = kb.empty() ? "no runs"
                                         : "median " + std::to_string(kb[kb.size() / 2]) +
                                               " KB, max " + std::to_string(kb.back()) + " KB (" +
                                               std::to_string(kb.size()) + " runs)";
    report_value(label, failed ? value + ", FAILED runs" : value);
    return failed ? 1 : 0;
}

}  // namespace

// Peak resident memory of hook-check with nothing pending, at 10,000 and at 100,000 delivered
// rows of history, with the hook stamp (the spool is never opened) and without it (the spool is
// opened and searched), against the static empty program.
int memory_figures(const Options& o) {
    int status = 0;
    const int runs = std::max(5, std::min(o.runs, 50));
    SessionFixture fx(o, true);
    const std::string scratch = fx.home.root();
    const std::string pre_tool = fx.input_file(
        "pre-tool", hook_input(SESSION, "PreToolUse", scratch,
                               ",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}"));
    // The message the fixture sent goes out first: afterwards nothing is pending.
    Streams io;
    io.stdin_path = pre_tool;
    io.stderr_path = scratch + "/hand-over.err";
    if (wait_exit(Spawner(fx.env).spawn({o.zarn, "hook-check"}, io)) != 0) {
        throw std::runtime_error("hook-check failed: " + read_all(io.stderr_path));
    }
    const std::string perch = fx.home.mivo_home() + "/zarnery/" + PERCH;
    status |= peak_memory(fx.env, "peak RSS: static empty program", runs, {o.empty_exe},
                          "/dev/null", "-", scratch);
    for (const int rows : {HISTORY_ROWS, 100000}) {
        // Delivered rows only, written past the tool: the hook stamp stays valid.
        if (rows > HISTORY_ROWS) fill_history(perch + "/spool.db", rows - HISTORY_ROWS + 1);
        const std::string at = std::to_string(rows) + " rows";
        status |= peak_memory(fx.env, "peak RSS: hook-check, nothing pending, " + at, runs,
                              {o.zarn, "hook-check"}, pre_tool, "-", scratch);
        status |= peak_memory(fx.env, "peak RSS: the same, spool opened, " + at, runs,
                              {o.zarn, "hook-check"}, pre_tool, perch + "/.hook-stamp", scratch);
    }
    return status;
}

int hook_figures(const Options& o) {
    int status = 0;
    SessionFixture fx(o, true);
    const std::string cwd = fx.home.root();
    const std::string tool_use = ",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}";
    const std::string pre_tool =
        fx.input_file("pre-tool", hook_input(SESSION, "PreToolUse", cwd, tool_use));

    // Nothing may come out again: neither a history row nor a message handed over before.
    const auto nothing_handed = [](const std::string& out) {
        return out.find("history ") == std::string::npos &&
               out.find("bench hook message") == std::string::npos;
    };
    // A case that moved with the hook changes is measured for the earlier build too, in the same
    // fixture and against the same baseline, right after the candidate.
    Options earlier = o;
    earlier.zarn = o.before;
    const auto with_earlier = [&](const HookCase& c) {
        int s = run_case(o, fx, c);
        if (!o.before.empty()) {
            HookCase e = c;
            e.label = "  earlier build: " + c.label;
            s |= run_case(earlier, fx, e);
        }
        return s;
    };
    status |= with_earlier(
        {"hook-check: nothing pending", {"hook-check"}, pre_tool, nullptr, nothing_handed});
    int sent = 0;
    std::string expected;
    status |= with_earlier(
        {"hook-check: hands over one message",
         {"hook-check"},
         pre_tool,
         [&] {
             expected = "bench hook message " + std::to_string(++sent);
             fx.send_deferred(o, expected);
         },
         [&](const std::string& out) { return out.find(expected) != std::string::npos; }});
    status |= with_earlier({"hook-prompt: nothing pending",
                            {"hook-prompt"},
                            fx.input_file("prompt", hook_input(SESSION, "UserPromptSubmit", cwd,
                                                               ",\"prompt\":\"go on\"")),
                            nullptr,
                            nullptr});
    status |= run_case(
        o, fx,
        {"hook-idle: idle prompt",
         {"hook-idle"},
         fx.input_file("idle", hook_input(SESSION, "Notification", cwd,
                                          ",\"message\":\"Claude is waiting for your input\"")),
         nullptr,
         nullptr});
    const std::string start_input =
        fx.input_file("start", hook_input(SESSION, "SessionStart", cwd, ",\"source\":\"startup\""));
    status |= with_earlier({"plugin-session-start: startup",
                            {"plugin-session-start"},
                            start_input,
                            // The host gives each session start a fresh env file.
                            [&] { write_text_file(fx.env_file, ""); },
                            nullptr});
    status |=
        run_case(o, fx, {"session-resume", {"session-resume"}, start_input, nullptr, nullptr});

    // No perch belongs to this session (nor to the harness as its parent process).
    SessionFixture bare(o, false);
    status |= run_case(o, bare,
                       {"hook-check: no perch for the session",
                        {"hook-check"},
                        bare.input_file("pre-tool", hook_input(STRANGER_SESSION, "PreToolUse",
                                                               bare.home.root(), tool_use)),
                        nullptr,
                        nullptr});
    // Last: it may take the perch down.
    status |= run_case(
        o, fx,
        {"cleanup-session", {"cleanup-session", "--", SESSION}, "/dev/null", nullptr, nullptr});
    return status;
}

}  // namespace bench
