#pragma once
// The perch record `info.json`: who a perch is, which process serves it, which Claude Code
// session and process it belongs to, and what kind of perch it is. Several processes (and
// several versions of the tool) read and rewrite it with no lock, so the text form is fixed:
// compact, keys in declaration order, optional keys left out when unset.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"
#include "platform/clock.h"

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

    // A new record started now (`format_timestamp`), with no parent_id, agent_id or history.
    static InfoJson create(std::string_view zarn_id, std::string_view mode, std::uint32_t pid,
                           std::string_view session_id, PerchState state,
                           std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

    // The compact text, the whole content of info.json (no line break after it).
    std::string to_json() const;

    // Reads the text of info.json. Unknown keys are skipped; a known key twice, a missing
    // required key, or a value of the wrong type or range fails with a short message.
    static Result<InfoJson> from_json(std::string_view text);

    bool operator==(const InfoJson&) const = default;
};

// Reads and decodes a record file. A missing file is NotFound, text that is not UTF-8 or not a
// record is Corrupt. Readers of the perch tree treat every failure as "no usable record".
Result<InfoJson> read_info_json(const std::filesystem::path& file);

// Replaces the whole file through a temporary file and a rename, so a reader never sees a torn
// record.
Status write_info_json(const std::filesystem::path& file, const InfoJson& info);

// The record's numeric pid, read from <perch_dir>/info.json; nothing for a text pid, a missing
// or unreadable record.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);

// The record's parent_pid as stored; nothing when unset or the record is unreadable.
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

}  // namespace zarn
