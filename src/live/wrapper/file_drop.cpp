#include "live/wrapper/file_drop.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "live/wrapper/log_format.h"

#include "live/wrapper/state.h"
#include "common/live/signoff.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

bool separator(char c) { return c == '/' || (platform::is_windows() && c == '\\'); }

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || separator(path[i])) {
            if (i > start) parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (!platform::is_windows()) return a == b;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// What a drop file looked like when it was read, to tell whether Self rewrote it meanwhile.
struct FileStamp {
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp(const fs::path& p) {
    std::error_code ec;
    FileStamp s;
    s.size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    s.mtime = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return s;
}

}  // namespace

std::optional<std::string> drop_path_refusal(std::string_view path, std::string_view self_id,
                                             std::string_view kind) {
    if (path.find('\0') != std::string_view::npos) return "NUL in path";
    if (!platform::u8path(std::string(path)).is_absolute()) return "not an absolute path";
    const auto parts = components(path);
    for (const auto part : parts) {
        if (part == "." || part == "..") return "dot component";
    }
    if (parts.size() < 2 || !same_name(parts[parts.size() - 2], ".claude")) {
        return "not inside a .claude folder";
    }
    const std::string expected = log_text("{}-{}.md", self_id, kind);
    if (!same_name(parts.back(), expected)) return "not " + expected;
    return std::nullopt;
}

FileDropOutcome WrapperState::process_file_drop(const std::string& kind, const std::string& path) {
    const bool signoff = kind == "signoff";
    if (!signoff && kind != "commune") {
        log(log_text("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
        return FileDropOutcome::Continue;
    }
    auto reject = [&](const std::string& reason) {
        log(log_text("[FILE-DROP] rejected kind={} path={} ({})", kind, path, reason));
        return FileDropOutcome::Continue;
    };
    if (auto reason = drop_path_refusal(path, self_id, kind)) return reject(*reason);
    const fs::path file = platform::u8path(path);
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    if (!ec && fs::is_symlink(status)) return reject("symbolic link");
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) return reject("not a regular file");

    const auto before = stamp(file);
    auto body = platform::read_file(file);
    if (!body || !before) {
        const std::string err = body ? "metadata unreadable" : body.error().message;
        log(log_text("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, err));
        return FileDropOutcome::Continue;
    }
    const auto timestamp = format_timestamp();
    int code = 0;
    if (signoff) {
        const bool done = final_session(compose_init_signoff_payload(timestamp, *body));
        if (!done) {
            // Self's final commune must not be lost with a failed final run: it goes into the
            // context file as a pending section, as a context download would fold it.
            ports_.fold_pending(file.parent_path().parent_path(), self_id);
            log(log_text("[FILE-DROP] final run failed kind={} path={}; folded into context",
                            kind, path));
            return FileDropOutcome::BreakLoop;
        }
    } else {
        code = resume_session_with_exit(ports_.compose_commune_payload(timestamp, *body)).second;
    }
    if (code != 0 || stamp(file) != before) {
        log(log_text("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)",
                        kind, path, code));
    } else if (fs::remove(file, ec); ec) {
        log(log_text("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path,
                        ec.message()));
    } else {
        log(log_text("[FILE-DROP] consumed kind={} path={} (deleted)", kind, path));
    }
    return signoff ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
}

}  // namespace zarn
