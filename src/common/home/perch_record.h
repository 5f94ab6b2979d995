#pragma once
// The perch record `info.json`: who a perch is, which process serves it, which Claude Code
// session and process it belongs to, and what kind of perch it is. Several processes (and
// several versions of the tool) read and rewrite it, so the text form is fixed (compact, known
// keys in declaration order, optional keys left out when unset, keys we do not know kept after
// ours) and every change goes through `update_record`, under a lock beside the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "util/result.h"

namespace zarn {

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// The name stored in the file ("listener", "capsule", ...), and back (exact, case-sensitive).
std::string_view perch_state_name(PerchState state);
std::optional<PerchState> perch_state_from_name(std::string_view name);

// The marker a listener leaves in `pid` while it shuts down: its agent is busy and will listen
// again.
inline constexpr std::string_view BUSY_PID = "BUSY";

// `pid` holds a process id, or a text marker in place of a process. Only the numeric form names
// a process: a text of digits such as "1234" is still text.
struct PidValue {
    std::variant<std::uint32_t, std::string> value;

    static PidValue numeric(std::uint32_t pid) { return PidValue{pid}; }
    static PidValue text(std::string marker) { return PidValue{std::move(marker)}; }

    bool is_numeric() const { return value.index() == 0; }
    std::optional<std::uint32_t> as_numeric() const {
        if (!is_numeric()) return std::nullopt;
        return std::get<0>(value);
    }
    // The marker of the text form; nothing for a process id.
    std::optional<std::string> as_text() const {
        if (is_numeric()) return std::nullopt;
        return std::get<1>(value);
    }
    bool operator==(const PidValue&) const = default;
};

// A member of the record that this version does not know: its key and its value as compact JSON
// text. A newer version's keys ride along through every rewrite, so that version still finds
// them.
struct UnknownMember {
    std::string key;
    std::string value_json;
    bool operator==(const UnknownMember&) const = default;
};

struct InfoJson {
    std::string zarn_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state = PerchState::Listener;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    std::vector<std::string> project_history;
    // In the order read; written after the known keys.
    std::vector<UnknownMember> unknown_members;

    // A new record started now (`format_timestamp`), with no parent_id, agent_id or history.
    static InfoJson create(std::string_view zarn_id, std::string_view mode, std::uint32_t pid,
                           std::string_view session_id, PerchState state,
                           std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

    // The compact text, the whole content of info.json (no line break after it).
    std::string to_json() const;

    // Reads the text of info.json. Unknown keys are kept aside in `unknown_members`; a known key
    // twice, a missing required key, or a value of the wrong type or range fails with a short
    // message.
    static Result<InfoJson> from_json(std::string_view text);

    bool operator==(const InfoJson&) const = default;
};

// Reads and decodes a record file. A missing file is NotFound, text that is not UTF-8 or not a
// record is Corrupt. Readers of the perch tree treat every failure as "no usable record".
Result<InfoJson> read_info_json(const std::filesystem::path& file);

// What a change to the record decided.
enum class RecordWrite { Skip, Write };

// Changes the record in memory: given the current one (nothing when the file is missing), it may
// edit it, create it or leave it, and says whether the result is to be written.
using RecordEdit = std::function<RecordWrite(std::optional<InfoJson>& record)>;

// How long a writer waits for another writer of the same record before giving up.
inline constexpr std::chrono::milliseconds RECORD_LOCK_WAIT{3000};

// Reads, changes and replaces <file> under an operating-system lock on a side file beside it
// (<file>.lock), so concurrent writers never lose each other's changes; the replacement goes
// through a temporary file and a rename, so a reader never sees a torn record. A record that
// exists but does not read is left alone and `edit` is not called (Corrupt): it may be a newer
// kind of record. Timeout when the lock stays held for `wait`; Io when the file cannot be
// replaced. The folder must exist.
Status update_record_file(const std::filesystem::path& file, const RecordEdit& edit,
                          std::chrono::milliseconds wait = RECORD_LOCK_WAIT);

// Puts `info` in place of whatever record <file> holds, through `update_record_file` (so an
// unreadable record is still left alone). For planting a whole record; a change to a record
// that may already exist belongs in an edit that keeps what it does not touch.
Status write_info_json(const std::filesystem::path& file, const InfoJson& info);

// The same for the record of perch `id` (Invalid for an id that cannot be a folder name,
// NotFound when the perch folder is missing).
Status update_record(std::string_view id, const RecordEdit& edit,
                     std::chrono::milliseconds wait = RECORD_LOCK_WAIT);

// The record's numeric pid, read from <perch_dir>/info.json; nothing for a text pid, a missing
// or unreadable record.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);

// The record's parent_pid as stored; nothing when unset or the record is unreadable.
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

}  // namespace zarn
