/*
 * Gives each benchmark run a throwaway folder made with mkdtemp, holding the tool's home and a
 * user home, and an environment that points the tool there. The harness reads the SQLite files the
 * tool writes inside it read-only, to count spool rows and to see whether a perch is registered.
 * ListenerProcess starts `zarn poll ID` with its standard output on a pipe read by a LineReader;
 * the expected order is construct, wait_ready, read lines, then stop, which the destructor also
 * calls.
 */
#include "home.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "samples.h"

namespace bench {
namespace {

// One read-only query returning a single integer; -1 when the file or table is not there.
long long query_int(const std::string& file, const std::string& sql, const std::string& param) {
    // Any failure gives -1: a missing file, a failed open, a failed prepare such as a missing
    // table, or no row.
    if (!std::filesystem::exists(file)) return -1;
    sqlite3* db = nullptr;
    long long out = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The tool may hold the database while the harness reads it, so reads wait up to 5 s on
        // its locks.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            // count_rows passes an empty param because its SQL has no placeholder.
            if (!param.empty()) sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

}  // namespace

// mkdtemp replaces the XXXXXX in place, so root_ is the unique name it produced.
ScratchHome::ScratchHome(const std::string& parent) {
    std::filesystem::create_directories(parent);
    std::string tmpl = parent + "/home-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a scratch home");
    root_ = tmpl;
    std::filesystem::create_directories(mivo_home());
    std::filesystem::create_directories(root_ + "/user");
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
ScratchHome::~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

// Only these four variables are passed, so nothing from the caller's environment reaches the tool.
std::vector<std::string> ScratchHome::env() const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + root_ + "/user",
            "MIVO_HOME=" + mivo_home(), "LANG=C.UTF-8"};
}

long long ScratchHome::count_rows(const std::string& perch, const std::string& where) const {
    return query_int(mivo_home() + "/zarnery/" + perch + "/spool.db",
                     "SELECT COUNT(*) FROM messages WHERE " + where, "");
}

bool ScratchHome::registered(const std::string& perch) const {
    return query_int(mivo_home() + "/zarnery/.registry",
                     "SELECT COUNT(*) FROM agents WHERE id = ?1", perch) > 0;
}

ListenerProcess::ListenerProcess(const Spawner& spawner, const std::string& zarn,
                                 const std::string& id, const std::string& stderr_path)
    : id_(id) {
    // The parent closes the write end after spawning so that, with the listener as the only
    // writer, the reader sees end of file once the listener exits.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Streams io;
    io.stdout_fd = p[1];
    io.stderr_path = stderr_path;
    pid_ = spawner.spawn({zarn, "poll", id}, io);
    close(p[1]);
    out_fd_ = p[0];
    reader_ = std::make_unique<LineReader>(out_fd_);
}

ListenerProcess::~ListenerProcess() {
    stop();
}

// Reaping with WNOHANG catches a listener that died early; pid_ goes to -1 so stop will not signal
// a reaped process. The registry is polled every 10 ms.
bool ListenerProcess::wait_ready(const ScratchHome& home, int timeout_ms) {
    const std::int64_t deadline = now_ns() + std::int64_t{timeout_ms} * 1000000;
    while (now_ns() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (home.registered(id_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Both handles are reset to -1, so calling stop again, as the destructor does, does nothing.
void ListenerProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        wait_exit(pid_);
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

}  // namespace bench
