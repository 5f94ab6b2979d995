#include "common/live/wrapper_pid_file.h"

#include <string>
#include <system_error>

#include "common/home/zarnery.h"
#include "platform/file_text.h"
#include "platform/fs.h"

namespace zarn {

std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id) {
    return join_component(zarnery_dir(), ".psyche-wrapper-" + std::string(self_id) + ".pid");
}

PidFileRead parse_wrapper_pid(std::string_view text) {
    if (text.empty() || text.size() > 10) return {PidFileState::Unknown, 0};
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return {PidFileState::Unknown, 0};
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return {PidFileState::Unknown, 0};
    return {PidFileState::Pid, static_cast<std::uint32_t>(value)};
}

PidFileRead read_wrapper_pid(std::string_view self_id) {
    auto text = read_file_bytes(psyche_wrapper_pid_file(self_id));
    if (!text) {
        return {text.kind() == ErrorKind::NotFound ? PidFileState::None : PidFileState::Unknown, 0};
    }
    return parse_wrapper_pid(*text);
}

Status write_wrapper_pid(std::string_view self_id, std::uint32_t pid) {
    const auto path = psyche_wrapper_pid_file(self_id);
    // A file truncated in place reads empty for a moment, and a start finding it so would take
    // the running wrapper for none.
    if (auto w = atomic_write_string(path, std::to_string(pid)); !w) {
        return make_error(ErrorKind::Io,
                          "cannot write " + platform::path_to_utf8(path) + ": " + w.error().message);
    }
    return {};
}

std::filesystem::path psyche_wrapper_lock_file(std::string_view self_id) {
    return join_component(zarnery_dir(), ".psyche-wrapper-" + std::string(self_id) + ".pid.lock");
}

Result<platform::FileLock> lock_wrapper_slot(std::string_view self_id,
                                             std::chrono::milliseconds wait) {
    auto lock = platform::FileLock::acquire(psyche_wrapper_lock_file(self_id), wait);
    if (!lock) {
        return make_error(lock.kind(), "the wrapper lock of " + std::string(self_id) + ": " +
                                           lock.error().message);
    }
    return lock;
}

void remove_wrapper_pid_if(std::string_view self_id, std::uint32_t pid) {
    const auto now = read_wrapper_pid(self_id);
    if (now.state != PidFileState::Pid || now.pid != pid) return;
    std::error_code ec;
    std::filesystem::remove(psyche_wrapper_pid_file(self_id), ec);
}

}  // namespace zarn
