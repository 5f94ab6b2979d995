/*
 * Reads and writes the perch record, info.json, as a JSON object or as a positional array,
 * checking types, duplicates and required keys field by field. The Field enum, RECORD_KEYS and
 * REQUIRED_COUNT must stay in step: the first six fields are the required ones, and the array form
 * reads values by Field index. Keys the code does not know are kept as raw JSON and written back
 * after the known ones. Changes go through update_record_file, which holds a side lock while it
 * reads, edits and replaces the file, so callers should edit records through it.
 */
#include "common/home/perch_record.h"

#include <array>
#include <system_error>

#include "common/home/zarnery.h"
#include "platform/clock.h"
#include "platform/file_text.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "util/json_strict.h"
#include "util/time.h"

namespace zarn {
namespace {

// Indexed by PerchState's value in both directions, so this order must match the enum's order.
constexpr std::array<std::string_view, 7> STATE_NAMES = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// Keys in declaration order: the order of the file and of the array form.
enum Field {
    ZARN_ID,
    STARTED,
    MODE,
    PID,
    SESSION_ID,
    STATE,
    PARENT_PID,
    PARENT_ID,
    AGENT_ID,
    CWD,
    PROJECT_HISTORY,
    FIELD_COUNT
};
constexpr std::array<std::string_view, FIELD_COUNT> RECORD_KEYS = {
    "zarn_id",    "started",   "mode",     "pid", "session_id",     "state",
    "parent_pid", "parent_id", "agent_id", "cwd", "project_history"};
// The first six Field values, zarn_id through state, must be present in the object form; moving a
// key above STATE makes it required.
constexpr int REQUIRED_COUNT = 6;

Error corrupt_record(std::string message) {
    return make_error(ErrorKind::Corrupt, std::move(message));
}

Error wrong_type(const json::Value& v, std::string_view expected) {
    return corrupt_record("invalid type: " + json::describe(v) + ", expected " +
                          std::string(expected));
}

std::string expected_states() {
    std::string out = "one of ";
    for (std::size_t k = 0; k < STATE_NAMES.size(); ++k) {
        if (k) out += ", ";
        out += '`';
        out += STATE_NAMES[k];
        out += '`';
    }
    return out;
}

// Accepts "live" or {"live": null}. {"live": 1} is a type error, and {"other": null} falls through
// to the unknown-variant error below.
Result<PerchState> read_state(const json::Value& v) {
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = &v.text;
    } else if (v.is_object() && v.members.size() == 1) {
        // The tagged form of a kind with no data: {"live": null}.
        name = &v.members[0].key;
        if (perch_state_from_name(*name) && !v.members[0].value.is_null()) {
            return wrong_type(v.members[0].value, "unit variant");
        }
    } else {
        return wrong_type(v, "enum PerchState");
    }
    if (auto s = perch_state_from_name(*name)) return *s;
    return corrupt_record("unknown variant `" + *name + "`, expected " + expected_states());
}

// A JSON string becomes a text pid; a number must fit in u32, so -1 or 5000000000 is refused.
Result<PidValue> read_pid(const json::Value& v) {
    if (v.is_string()) return PidValue::text(v.text);
    if (auto n = v.as_u32()) return PidValue::numeric(*n);
    return corrupt_record("data did not match any variant of untagged enum PidValue");
}

Status read_string(const json::Value& v, std::string& out) {
    if (!v.is_string()) return wrong_type(v, "a string");
    out = v.text;
    return {};
}

Status read_opt_string(const json::Value& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string()) return wrong_type(v, "a string");
    out = v.text;
    return {};
}

// Each case overwrites its field in rec, so the caller must reject duplicate keys before calling;
// FIELD_COUNT is not a real key and yields a Corrupt error.
Status read_field(Field f, const json::Value& v, InfoJson& rec) {
    switch (f) {
        case ZARN_ID:
            return read_string(v, rec.zarn_id);
        case STARTED:
            return read_string(v, rec.started);
        case MODE:
            return read_string(v, rec.mode);
        case SESSION_ID:
            return read_string(v, rec.session_id);
        case PID: {
            auto p = read_pid(v);
            if (!p) return p.error();
            rec.pid = std::move(*p);
            return {};
        }
        case STATE: {
            auto s = read_state(v);
            if (!s) return s.error();
            rec.state = *s;
            return {};
        }
        case PARENT_PID:
            if (v.is_null()) {
                rec.parent_pid.reset();
                return {};
            }
            if (auto n = v.as_u32()) {
                rec.parent_pid = *n;
                return {};
            }
            return wrong_type(v, "u32");
        case PARENT_ID:
            return read_opt_string(v, rec.parent_id);
        case AGENT_ID:
            return read_opt_string(v, rec.agent_id);
        case CWD:
            return read_opt_string(v, rec.cwd);
        case PROJECT_HISTORY:
            if (!v.is_array()) return wrong_type(v, "a sequence");
            rec.project_history.clear();
            for (const auto& item : v.items) {
                if (!item.is_string()) return wrong_type(item, "a string");
                rec.project_history.push_back(item.text);
            }
            return {};
        case FIELD_COUNT:
            break;
    }
    return corrupt_record("unknown field");
}

Result<InfoJson> read_object(const json::Value& obj) {
    InfoJson rec;
    std::array<bool, FIELD_COUNT> seen{};
    for (const auto& m : obj.members) {
        // Linear search over the eleven keys; f ends at FIELD_COUNT when the key is not a record
        // key.
        int f = 0;
        while (f < FIELD_COUNT && RECORD_KEYS[f] != m.key) ++f;
        if (f == FIELD_COUNT) {
            // Kept as read, repeats included, so a rewrite hands back what it was given.
            rec.unknown_members.push_back({m.key, json::dump_compact(m.value)});
            continue;
        }
        // Only known keys are checked for repeats; a repeated known key makes the whole record
        // Corrupt rather than letting the later value win.
        if (seen[f]) return corrupt_record("duplicate field `" + std::string(RECORD_KEYS[f]) + "`");
        seen[f] = true;
        if (auto r = read_field(static_cast<Field>(f), m.value, rec); !r) return r.error();
    }
    for (int f = 0; f < REQUIRED_COUNT; ++f) {
        if (!seen[f]) return corrupt_record("missing field `" + std::string(RECORD_KEYS[f]) + "`");
    }
    return rec;
}

// The positional form: the eleven values in key order, the last one optional.
Result<InfoJson> read_array(const json::Value& arr) {
    const std::size_t n = arr.items.size();
    // Ten or eleven items: with ten, project_history keeps its empty default. Later fields such as
    // agent_id are still required positionally, and a null there reads as absent.
    if (n < FIELD_COUNT - 1) {
        return corrupt_record("invalid length " + std::to_string(n) +
                              ", expected struct InfoJson with 11 elements");
    }
    if (n > FIELD_COUNT) {
        return corrupt_record("invalid length " + std::to_string(n) +
                              ", expected fewer elements in array");
    }
    InfoJson rec;
    for (std::size_t f = 0; f < n; ++f) {
        if (auto r = read_field(static_cast<Field>(f), arr.items[f], rec); !r) return r.error();
    }
    return rec;
}

// Every key but zarn_id gets a leading comma, so to_json must always write zarn_id first.
void add_key(std::string& out, Field f) {
    if (f != ZARN_ID) out += ',';
    json::append_string(out, RECORD_KEYS[f]);
    out += ':';
}

}  // namespace

std::string_view perch_state_name(PerchState state) {
    return STATE_NAMES[static_cast<std::size_t>(state)];
}

std::optional<PerchState> perch_state_from_name(std::string_view name) {
    for (std::size_t k = 0; k < STATE_NAMES.size(); ++k) {
        if (STATE_NAMES[k] == name) return static_cast<PerchState>(k);
    }
    return std::nullopt;
}

// Fills started with the current timestamp; parent_id, agent_id and project_history start empty
// and are set by the caller afterwards.
InfoJson InfoJson::create(std::string_view zarn_id, std::string_view mode, std::uint32_t pid,
                          std::string_view session_id, PerchState state,
                          std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
    InfoJson rec;
    rec.started = format_timestamp();
    rec.zarn_id = zarn_id;
    rec.mode = mode;
    rec.pid = PidValue::numeric(pid);
    rec.session_id = session_id;
    rec.state = state;
    rec.parent_pid = parent_pid;
    rec.cwd = std::move(cwd);
    return rec;
}

// Writes compact JSON in Field order. parent_pid, the unset optional strings and an empty
// project_history are left out, so a read-then-write drops explicit nulls, which the reader
// accepts back as absent.
std::string InfoJson::to_json() const {
    std::string out = "{";
    add_key(out, ZARN_ID);
    json::append_string(out, zarn_id);
    add_key(out, STARTED);
    json::append_string(out, started);
    add_key(out, MODE);
    json::append_string(out, mode);
    add_key(out, PID);
    // A pid read as text is written back as a JSON string, so its form survives a round trip.
    if (auto n = pid.as_numeric())
        out += std::to_string(*n);
    else
        json::append_string(out, std::get<std::string>(pid.value));
    add_key(out, SESSION_ID);
    json::append_string(out, session_id);
    add_key(out, STATE);
    json::append_string(out, perch_state_name(state));
    if (parent_pid) {
        add_key(out, PARENT_PID);
        out += std::to_string(*parent_pid);
    }
    const std::pair<Field, const std::optional<std::string>*> optional_strings[] = {
        {PARENT_ID, &parent_id}, {AGENT_ID, &agent_id}, {CWD, &cwd}};
    for (const auto& [f, v] : optional_strings) {
        if (!*v) continue;
        add_key(out, f);
        json::append_string(out, **v);
    }
    if (!project_history.empty()) {
        add_key(out, PROJECT_HISTORY);
        out += '[';
        for (std::size_t k = 0; k < project_history.size(); ++k) {
            if (k) out += ',';
            json::append_string(out, project_history[k]);
        }
        out += ']';
    }
    // Unknown members go after every known key, so a record whose extra keys were interleaved
    // comes back reordered but with the same members.
    for (const auto& m : unknown_members) {
        out += ',';
        json::append_string(out, m.key);
        out += ':';
        out += m.value_json;
    }
    out += '}';
    return out;
}

// An object is read by key and an array by position; any other JSON value is a type error.
Result<InfoJson> InfoJson::from_json(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return doc.error();
    if (doc->is_object()) return read_object(*doc);
    if (doc->is_array()) return read_array(*doc);
    return wrong_type(*doc, "struct InfoJson");
}

Result<InfoJson> read_info_json(const std::filesystem::path& file) {
    auto text = read_utf8_file(file);
    if (!text) return text.error();
    return InfoJson::from_json(*text);
}

// The lock is on file + ".lock". The read happens only after the lock is held, so two concurrent
// edits cannot both start from the same old record.
Status update_record_file(const std::filesystem::path& file, const RecordEdit& edit,
                          std::chrono::milliseconds wait) {
    std::filesystem::path lock_path = file;
    lock_path += ".lock";
    // The lock lives on a side file that stays put: the record itself is replaced by a rename,
    // and a lock on the replaced file would guard nothing.
    auto lock = platform::FileLock::acquire(lock_path, wait);
    if (!lock) {
        return make_error(lock.kind(), "perch record " + platform::path_to_utf8(file) + ": " +
                                           lock.error().message);
    }
    std::optional<InfoJson> record;
    // A missing file gives the edit an empty record to fill. Any other read failure, such as a
    // parse error, stops here as Corrupt without calling the edit, so a damaged record is never
    // overwritten.
    if (auto current = read_info_json(file)) {
        record = std::move(*current);
    } else if (current.kind() != ErrorKind::NotFound) {
        return make_error(ErrorKind::Corrupt, "perch record " + platform::path_to_utf8(file) +
                                                  " does not read: " + current.error().message);
    }
    // The edit may decline with Skip, or leave the record empty, in which case a missing file
    // stays missing and an existing one is left as it was.
    if (edit(record) == RecordWrite::Skip || !record) return {};
    return atomic_write_string(file, record->to_json());
}

// Replaces the whole record with info, still taking the lock and reading first; an unreadable
// existing file therefore blocks the write.
Status write_info_json(const std::filesystem::path& file, const InfoJson& info) {
    return update_record_file(file, [&](std::optional<InfoJson>& rec) {
        rec = info;
        return RecordWrite::Write;
    });
}

// The id is checked as a single path component before it is joined into perch_dir, and an absent
// perch folder is NotFound rather than being created.
Status update_record(std::string_view id, const RecordEdit& edit, std::chrono::milliseconds wait) {
    if (!is_safe_component(id)) {
        return make_error(ErrorKind::Invalid, "not a perch id: '" + std::string(id) + "'");
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(perch_dir(id), ec)) {
        return make_error(ErrorKind::NotFound, "no perch folder for " + std::string(id));
    }
    return update_record_file(info_file(id), edit, wait);
}

// Any read or parse failure gives nullopt, as does a pid stored as text.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir) {
    auto rec = read_info_json(perch_dir / "info.json");
    if (!rec) return std::nullopt;
    return rec->pid.as_numeric();
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir) {
    auto rec = read_info_json(perch_dir / "info.json");
    if (!rec) return std::nullopt;
    return rec->parent_pid;
}

}  // namespace zarn
