/*
 * Builds the paths of an agent's wrapper pid file, its start side file and its lock file in the
 * zarnery folder, and reads, writes and conditionally removes the pid file. A write records the
 * process's start time in the side file before it atomically replaces the pid file. A read turns a
 * missing file into None and an unreadable or malformed one into Unknown. The lock file is named
 * after the id with its psyche suffixes stripped, so a chain of ids shares one lock.
 */
#include "common/live/wrapper_pid_file.h"

#include <string>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/session/recorded_start.h"
#include "platform/file_text.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zarn {

std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id) {
    return join_component(zarnery_dir(), ".psyche-wrapper-" + std::string(self_id) + ".pid");
}

PidFileRead parse_wrapper_pid(std::string_view text) {
    // UINT32_MAX has ten digits, so longer text cannot fit, and the cap also keeps the 64-bit sum
    // from overflowing.
    if (text.empty() || text.size() > 10) return {PidFileState::Unknown, 0};
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return {PidFileState::Unknown, 0};
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A ten-digit text can still be too large: "4294967296" passes the length check, sums to one
    // more than UINT32_MAX and reads as Unknown.
    if (value > UINT32_MAX) return {PidFileState::Unknown, 0};
    return {PidFileState::Pid, static_cast<std::uint32_t>(value)};
}

PidFileRead read_wrapper_pid(std::string_view self_id) {
    auto text = read_file_bytes(psyche_wrapper_pid_file(self_id));
    if (!text) {
        // Only a missing file means no wrapper; any other read failure is Unknown, so a caller
        // does not take an unreadable file for a free slot.
        return {text.kind() == ErrorKind::NotFound ? PidFileState::None : PidFileState::Unknown, 0};
    }
    return parse_wrapper_pid(*text);
}

Status write_wrapper_pid(std::string_view self_id, std::uint32_t pid) {
    const auto path = psyche_wrapper_pid_file(self_id);
    const auto side = psyche_wrapper_start_file(self_id);
    // When no start time can be read for the pid, the old side file is removed rather than kept.
    if (const auto started = platform::process_start_time(pid)) {
        write_start_record(side, pid, *started);
    } else {
        // A start left from an earlier holder of this pid must never vouch for this one.
        std::error_code ec;
        std::filesystem::remove(side, ec);
    }
    // A file truncated in place reads empty for a moment, and a start finding it so would take
    // the running wrapper for none.
    if (auto w = atomic_write_string(path, std::to_string(pid)); !w) {
        return make_error(ErrorKind::Io, "cannot write " + platform::path_to_utf8(path) + ": " +
                                             w.error().message);
    }
    return {};
}

std::filesystem::path psyche_wrapper_start_file(std::string_view self_id) {
    return join_component(zarnery_dir(), ".psyche-wrapper-" + std::string(self_id) + ".pid-start");
}

std::optional<std::uint64_t> recorded_wrapper_start(std::string_view self_id, std::uint32_t pid) {
    return read_start_record(psyche_wrapper_start_file(self_id), pid);
}

std::string_view wrapper_lock_owner(std::string_view id) {
    while (is_psyche_id(id)) id.remove_suffix(PSYCHE_SUFFIX.size());
    return id;
}

std::filesystem::path psyche_wrapper_lock_file(std::string_view self_id) {
    return join_component(
        zarnery_dir(), ".psyche-wrapper-" + std::string(wrapper_lock_owner(self_id)) + ".pid.lock");
}

Result<platform::FileLock> lock_wrapper_slot(std::string_view self_id,
                                             std::chrono::milliseconds wait) {
    auto lock = platform::FileLock::acquire(psyche_wrapper_lock_file(self_id), wait);
    // The lock's own error kind is kept, so a Timeout reaches the caller unchanged; only the
    // message gains the id.
    if (!lock) {
        return make_error(lock.kind(), "the wrapper lock of " + std::string(self_id) + ": " +
                                           lock.error().message);
    }
    return lock;
}

void remove_wrapper_pid_if(std::string_view self_id, std::uint32_t pid) {
    const auto now = read_wrapper_pid(self_id);
    // None and Unknown leave the files alone as well, just as a different pid does.
    if (now.state != PidFileState::Pid || now.pid != pid) return;
    std::error_code ec;
    std::filesystem::remove(psyche_wrapper_pid_file(self_id), ec);
    // Both removals ignore their errors, and the side file goes even when the pid file could not
    // be removed.
    std::filesystem::remove(psyche_wrapper_start_file(self_id), ec);
}

}  // namespace zarn
