// Spawn to exit of `hook-check`, which runs before every tool use of every session, against a
// static program that does nothing and is handed the same hook input.

#include <cstdio>

#include "figures.h"
#include "home.h"
#include "samples.h"
#include "spawn.h"

namespace bench {
namespace {

const std::string SESSION = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Measures one situation; false when the hook could not be measured or did not behave.
bool one_hook_figure(const Options& o, const std::string& label, ScratchHome& home,
                     const Spawner& spawner) {
    const std::string input = home.root() + "/input.json";
    write_text_file(input, "{\"session_id\":\"" + SESSION +
                               "\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}}");
    Streams io;
    io.stdin_path = input;
    io.stderr_path = home.root() + "/hook-stderr.txt";
    const std::string missing = not_built(spawner, {o.zarn, "hook-check"}, io, io.stderr_path);
    if (!missing.empty()) {
        report_value(label, missing);
        return false;
    }
    Samples cand, base;
    int failures = 0;
    interleave(
        o.warmup, o.runs,
        [&](int, bool rec) {
            const std::int64_t t0 = now_ns();
            const int rc = wait_exit(spawner.spawn({o.zarn, "hook-check"}, io));
            const std::int64_t t1 = now_ns();
            if (rc != 0) ++failures;
            if (rec) cand.add(t1 - t0);
        },
        [&](int, bool rec) {
            const std::int64_t t0 = now_ns();
            wait_exit(spawner.spawn({o.empty_exe}, io));
            const std::int64_t t1 = now_ns();
            if (rec) base.add(t1 - t0);
        });
    report(label, cand, base);
    if (failures > 0) report_value("  warning", std::to_string(failures) + " runs failed");
    return failures == 0;
}

}  // namespace

int hook_figures(const Options& o) {
    bool ok = true;
    {
        ScratchHome home(o.scratch);
        Spawner spawner(home.env());
        ok = one_hook_figure(o, "hook-check: no perch", home, spawner) && ok;
    }
    {
        // The session's perch with a spool whose messages were all handed over already.
        ScratchHome home(o.scratch);
        std::vector<std::string> env = home.env();
        env.push_back("ZARN_SESSION_ID=" + SESSION);
        Spawner setup(env);
        Spawner spawner(home.env());
        const std::string body = home.root() + "/body.txt";
        write_text_file(body, "handed over before the runs");
        Streams in;
        in.stdin_path = body;
        in.stderr_path = home.root() + "/setup-stderr.txt";
        const bool ready = wait_exit(setup.spawn({o.zarn, "setup", "self"}, in)) == 0 &&
                           wait_exit(setup.spawn({o.zarn, "send", "self", "bob", "--deferred"}, in)) == 0;
        if (!ready) {
            report_value("hook-check: nothing pending", "set-up failed");
            return 1;
        }
        ok = one_hook_figure(o, "hook-check: nothing pending", home, spawner) && ok;
        if (home.count_rows("self", "delivered = 0") != 0) {
            report_value("  checks", "the spooled message was not handed over");
            ok = false;
        }
    }
    return ok ? 0 : 1;
}

}  // namespace bench
