// A child for the process tests. Its arguments are actions, done in order:
//   args REST...          print every remaining argument, each followed by a NUL byte
//   env                   print the environment, each "NAME=value" followed by a NUL byte
//   out N / err N         write N bytes to standard output / standard error
//   stdin                 read standard input to its end and print "stdin <bytes>"
//   exit N                exit with code N
//   sleep MS              sleep
//   await PATH            wait until PATH exists (at most a minute, then exit 96)
//   open PATH             open PATH and keep it open
//   fds                   print the open descriptors or file-like handles, one a line
//   exe                   print the running executable's path and a line feed
//   pid / ppid            print the own / the parent's process id
//   lookup                print get_parent_pid(), or "none"
//   snapshot              print every visible process as "pid parent names..."
//   signal                end itself with SIGTERM
//   to PATH               send what follows on standard output to PATH instead
//   end self|parent|PID   try the guarded ending of that process; print 1 or 0
//   via EXE ARGS... [--]  run EXE sharing this process's streams; exit with its code
//   capture EXE ARGS...   run EXE captured; print its output; exit with its code
//   detach EXE ARGS...    start EXE detached; print its pid
//   feed N EXE ARGS...    run EXE piped with N bytes of input; print its output; exit with its
//                         code
//   within MS EXE ARGS... run EXE piped with no input and a time limit of MS; print its output;
//                         exit with its code (97 once the limit passed)
//   chain DEPTH MS EXE READY
//                         start EXE detached with "chain DEPTH-1 MS EXE READY" (none at 0; the
//                         last of the chain makes the file READY instead); sleep MS
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/process/process_lookup.h"
#include "common/process/spawn.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_init.h"
#include "support/wine_start.h"

namespace {

using zarn::platform::u8path;

void put(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
}

// The arguments of a nested command line: up to a lone "--" or the end.
std::vector<std::string> take_command(const std::vector<std::string>& a, std::size_t& i) {
    std::vector<std::string> cmd;
    while (i < a.size() && a[i] != "--") cmd.push_back(a[i++]);
    return cmd;
}

int run(const std::vector<std::string>& a) {
    std::vector<std::FILE*> kept_open;
    for (std::size_t i = 1; i < a.size();) {
        const std::string act = a[i++];
        auto next = [&]() -> std::string { return i < a.size() ? a[i++] : std::string(); };
        if (act == "--") continue;
        if (act == "args") {
            for (; i < a.size(); ++i) put(a[i] + std::string(1, '\0'));
        } else if (act == "env") {
            for (const auto& [k, v] : zarn::platform::env_all())
                put(k + "=" + v + std::string(1, '\0'));
        } else if (act == "out" || act == "err") {
            const std::string chunk(std::stoul(next()), act == "out" ? 'o' : 'e');
            std::fwrite(chunk.data(), 1, chunk.size(), act == "out" ? stdout : stderr);
        } else if (act == "stdin") {
            std::size_t total = 0;
            char buf[65536];
            while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) total += n;
            put("stdin " + std::to_string(total) + "\n");
        } else if (act == "exit") {
            const int code = std::stoi(next());
            std::fflush(nullptr);
            std::exit(code);
        } else if (act == "_psyche-wrapper") {
            // Reads as a psyche wrapper's command line to whoever looks, and only waits to be
            // ended: the words after it are the wrapper's, not actions.
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return 0;
        } else if (act == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(next())));
        } else if (act == "await") {
            const auto path = u8path(next());
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            std::error_code ec;
            while (!std::filesystem::exists(path, ec)) {
                if (std::chrono::steady_clock::now() >= give_up) return 96;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else if (act == "open") {
            kept_open.push_back(std::fopen(next().c_str(), "rb"));
        } else if (act == "fds") {
            for (const auto& line : zarn::platform::describe_open_handles()) put(line + "\n");
        } else if (act == "exe") {
            put(zarn::platform::path_to_utf8(zarn::platform::current_exe()) + "\n");
        } else if (act == "pid") {
            put(std::to_string(zarn::platform::current_pid()) + "\n");
        } else if (act == "ppid") {
            put(std::to_string(zarn::platform::own_parent_pid()) + "\n");
        } else if (act == "lookup") {
            const auto p = zarn::get_parent_pid();
            put((p ? std::to_string(*p) : std::string("none")) + "\n");
        } else if (act == "snapshot") {
            if (auto table = zarn::platform::process_snapshot()) {
                for (const auto& [pid, info] : *table) {
                    std::string line = std::to_string(pid) + " " + std::to_string(info.parent);
                    for (const auto& n : info.names) line += " " + n;
                    put(line + "\n");
                }
            }
        } else if (act == "stay") {
            // Deaf to a polite end request, as a child that ignores it would be.
#ifndef _WIN32
            std::signal(SIGTERM, SIG_IGN);
#endif
        } else if (act == "signal") {
            std::fflush(nullptr);
            std::signal(SIGTERM, SIG_DFL);
            std::raise(SIGTERM);
        } else if (act == "to") {
            std::fflush(stdout);
            if (std::freopen(next().c_str(), "wb", stdout) == nullptr) return 97;
        } else if (act == "end") {
            const std::string who = next();
            std::uint32_t pid = who == "self"     ? zarn::platform::current_pid()
                                : who == "parent" ? zarn::platform::own_parent_pid()
                                                  : static_cast<std::uint32_t>(std::stoul(who));
            put(zarn::platform::end_process_guarded(pid, zarn::platform::EndScope::Tree) ? "1\n"
                                                                                         : "0\n");
        } else if (act == "feed") {
            const std::string input(std::stoul(next()), 'i');
            const std::string exe = next();
            const auto cmd = take_command(a, i);
            std::fflush(nullptr);
            auto r = zarn::testing::started(u8path(exe), [&] {
                return zarn::spawn_piped_capture(u8path(exe), cmd, {}, input);
            });
            if (!r) return 98;
            put(r->out);
            std::fflush(nullptr);
            return r->exit_code;
        } else if (act == "within") {
            const std::chrono::milliseconds limit(std::stoul(next()));
            const std::string exe = next();
            const auto cmd = take_command(a, i);
            std::fflush(nullptr);
            auto r = zarn::testing::started(u8path(exe), [&] {
                return zarn::spawn_piped_capture(u8path(exe), cmd, {}, std::nullopt, std::nullopt,
                                                 limit);
            });
            if (!r) return r.kind() == zarn::ErrorKind::Timeout ? 97 : 98;
            put(r->out);
            std::fflush(nullptr);
            return r->exit_code;
        } else if (act == "via" || act == "capture" || act == "detach") {
            const std::string exe = next();
            const auto cmd = take_command(a, i);
            std::fflush(nullptr);
            if (act == "via") {
                auto r = zarn::testing::started(u8path(exe), [&] {
                    return zarn::spawn_and_wait_inherit_stdio(u8path(exe), cmd, {});
                });
                return r ? *r : 98;
            }
            if (act == "capture") {
                auto r = zarn::testing::started(u8path(exe), [&] {
                    return zarn::spawn_capture_no_inherit(u8path(exe), cmd, {});
                });
                if (!r) return 98;
                put(r->out);
                std::fwrite(r->err.data(), 1, r->err.size(), stderr);
                std::fflush(nullptr);
                return r->exit_code;
            }
            auto r = zarn::testing::started(
                u8path(exe), [&] { return zarn::spawn_detached_no_inherit(u8path(exe), cmd, {}); });
            if (!r) return 98;
            put(std::to_string(*r) + "\n");
        } else if (act == "chain") {
            const int depth = std::stoi(next());
            const std::string ms = next();
            const std::string exe = next();
            const std::string ready = next();
            if (depth > 0) {
                auto r = zarn::testing::started(u8path(exe), [&] {
                    return zarn::spawn_detached_no_inherit(
                        u8path(exe), {"chain", std::to_string(depth - 1), ms, exe, ready}, {});
                });
                if (!r) return 98;
            } else if (std::FILE* f = std::fopen(ready.c_str(), "wb")) {
                // Seen in the process table is not yet running: wine lists a process while it
                // is still starting, and ending it then can leave its program running anyway.
                std::fclose(f);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(ms)));
        } else {
            std::fprintf(stderr, "zarn_test_child: unknown action %s\n", act.c_str());
            return 99;
        }
        std::fflush(nullptr);
    }
    std::fflush(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    zarn::platform::init_process();
    return run(zarn::platform::utf8_args(argc, argv));
}
