// Reading the process table: whether a process lives, when it started, its parent and names.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>

#include "platform/posix/process_table.h"
#include "util/utf8.h"

namespace zarn::platform {
namespace {

// /proc files of a process that ends while we read them fail with ESRCH; that is an absent
// answer, never an exception (std::ifstream throws on such read errors). Read straight through,
// with no question about the file's type or size first: a /proc file reports no size, and the
// process walk reads several of them for each ancestor.
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string strip_deleted(std::string s) {
    static const std::string mark = " (deleted)";
    if (s.size() > mark.size() && s.compare(s.size() - mark.size(), mark.size(), mark) == 0) {
        s.resize(s.size() - mark.size());
    }
    return s;
}

bool is_stat_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first `max` blank-separated words of `text`, as a stream would read them.
std::vector<std::string_view> words_of(std::string_view text, std::size_t max) {
    std::vector<std::string_view> words;
    words.reserve(max);
    std::size_t i = 0;
    while (i < text.size() && words.size() < max) {
        while (i < text.size() && is_stat_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_stat_blank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

template <class Int>
std::optional<Int> stat_number(std::string_view word) {
    Int v{};
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return v;
}

// One readlink: the library's version asks for the link's size first, which /proc never gives.
std::optional<std::string> exe_link(std::uint32_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return strip_deleted(std::string(buf, static_cast<std::size_t>(n)));
}

std::vector<std::string> names_of(std::uint32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::vector<std::string> names;
    if (auto cmd = read_small_file(dir + "/cmdline"); cmd && !cmd->empty()) {
        names.push_back(utf8::lossy(base_name(std::string(cmd->c_str()))));
    }
    if (auto comm = read_small_file(dir + "/comm"); comm && !comm->empty()) {
        if (comm->back() == '\n') comm->pop_back();
        names.push_back(utf8::lossy(*comm));
    }
    if (auto exe = exe_link(pid)) names.push_back(utf8::lossy(base_name(*exe)));
    return names;
}
}  // namespace

namespace procfs {

// Read by hand rather than through a string stream: the process walk of every hook and session
// start reads this file for each ancestor, and a stream's set-up cost many times the parse.
std::optional<StatFields> read_stat(std::uint32_t pid) {
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Field 3 (the state letter) is the first word after the name, field 4 the parent.
    const auto words = words_of(std::string_view(*text).substr(close + 1), 20);
    if (words.size() < 2 || words[0].size() != 1) return std::nullopt;
    StatFields f;
    f.state = words[0][0];
    const auto parent = stat_number<long long>(words[1]);
    if (!parent || *parent < 0 || *parent > UINT32_MAX) return std::nullopt;
    f.parent = static_cast<std::uint32_t>(*parent);
    // Field 22: the start time.
    if (words.size() > 19) f.start_ticks = stat_number<unsigned long long>(words[19]);
    return f;
}

}  // namespace procfs

bool process_alive(std::uint32_t pid) {
    // kill(0, ...) would probe the caller's own group and (pid_t)4294967295 is -1, every process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A zombie has ended; only its exit status is left to collect.
    auto stat = procfs::read_stat(pid);
    if (stat) return stat->state != 'Z';
    // No status to read: the process was reaped between the two looks (asked again), or /proc
    // does not show it to us (then it runs, as the first look said).
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    auto stat = procfs::read_stat(pid);
    if (!stat) return std::nullopt;
    return stat->start_ticks;
}

std::optional<std::uint64_t> live_process_start_time(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    auto stat = procfs::read_stat(pid);
    if (!stat || stat->state == 'Z') return std::nullopt;
    return stat->start_ticks;
}

namespace {

// The boot time the kernel reports in /proc/stat ("btime"), in Unix seconds.
std::optional<std::int64_t> boot_time_unix() {
    auto text = read_small_file("/proc/stat");
    if (!text) return std::nullopt;
    static const std::string_view key = "\nbtime ";
    const auto at = text->find(key);
    if (at == std::string::npos) return std::nullopt;
    const char* first = text->data() + at + key.size();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, text->data() + text->size(), value);
    if (ec != std::errc() || end == first) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::int64_t> process_started_unix(std::uint32_t pid) {
    const auto ticks = process_start_time(pid);
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (!ticks || per_second <= 0) return std::nullopt;
    const auto boot = boot_time_unix();
    if (!boot) return std::nullopt;
    return *boot + static_cast<std::int64_t>(*ticks / static_cast<std::uint64_t>(per_second));
}

std::optional<std::map<std::uint32_t, ProcessInfo>> process_snapshot() {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return std::nullopt;
    std::map<std::uint32_t, ProcessInfo> table;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || id == 0 || id > UINT32_MAX) continue;
        const auto pid = static_cast<std::uint32_t>(id);
        auto stat = procfs::read_stat(pid);
        if (!stat) continue;  // ended meanwhile
        table[pid] = ProcessInfo{stat->parent, names_of(pid)};
    }
    ::closedir(dir);
    return table;
}

std::optional<std::map<std::uint32_t, ProcessInfo>> ancestry_snapshot(std::uint32_t pid,
                                                                      int depth) {
    std::map<std::uint32_t, ProcessInfo> table;
    std::uint32_t current = pid;
    for (int step = 0; step <= depth; ++step) {
        // Pids get reused, so a parent chain can loop back on itself.
        if (current == 0 || current > static_cast<std::uint32_t>(INT_MAX) || table.count(current))
            break;
        auto stat = procfs::read_stat(current);
        if (!stat) break;  // ended meanwhile
        table[current] = ProcessInfo{stat->parent, names_of(current)};
        current = stat->parent;
    }
    return table;
}

std::uint32_t own_parent_pid() {
    return static_cast<std::uint32_t>(::getppid());
}

std::optional<std::string> process_exe_name(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    auto exe = exe_link(pid);
    if (!exe) return std::nullopt;
    return base_name(*exe);
}

bool runs_this_tool(std::uint32_t pid) {
    const auto name = process_exe_name(pid);
    return name && *name == "zarn";
}

bool process_launched_as(std::uint32_t pid, const std::vector<std::string>& leading_args,
                         const std::filesystem::path&) {
    if (!process_alive(pid)) return false;
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!text || text->empty()) return false;
    // NUL-separated words; the first is the program, which the caller checks by other means.
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        words.emplace_back(text->substr(start, end - start));
        start = end + 1;
    }
    if (words.size() < leading_args.size() + 1) return false;
    return std::equal(leading_args.begin(), leading_args.end(), words.begin() + 1);
}
}  // namespace zarn::platform
