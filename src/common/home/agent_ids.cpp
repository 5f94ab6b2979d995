/*
 * Formats and parses ISO-8601 UTC timestamps, and keeps a per-project JSON history of agent ids,
 * each with its last active time, plus the id last used. load reads the file through
 * read_project_file and sorts the outcome into missing, skipped, not text, malformed or parsed.
 * read_from turns every failure into an empty state, printing a notice to stderr for malformed or
 * skipped files. bump holds a lock file beside the history while it loads, updates and writes
 * back, and leaves a file it cannot parse untouched.
 */
#include "common/home/agent_ids.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/home/zarnery.h"
#include "platform/clock.h"
#include "platform/file_text.h"
#include "platform/fs.h"
#include "platform/project_file.h"
#include "util/json_strict.h"
#include "util/time.h"
#include "util/utf8.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// Two zero-padded digits, for n below 100: 7 gives "07".
std::string two(unsigned n) {
    return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

// Reads exactly `n` digits at `pos`.
bool read_num(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
    // Callers never pass pos beyond s.size(), so the subtraction cannot wrap; on failure pos is
    // unchanged, though out may hold partial digits.
    if (s.size() - pos < n) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const char c = s[pos + k];
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::string format_iso_utc(std::int64_t t) {
    // Floors toward negative days: t = -1 gives days 0 and rem -1, corrected to day -1 and rem
    // 86399, that is 1969-12-31T23:59:59Z.
    std::int64_t days = t / 86400;
    std::int64_t rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const auto d = civil_from_days(days);
    const auto r = static_cast<unsigned>(rem);
    char year[32];
    // At least four digits; a year past 9999 or below zero prints wider.
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(d.year));
    return std::string(year) + "-" + two(d.month) + "-" + two(d.day) + "T" + two(r / 3600) + ":" +
           two(r / 60 % 60) + ":" + two(r % 60) + "Z";
}

std::string current_iso_utc() {
    return format_iso_utc(now_unix());
}

std::optional<std::int64_t> parse_iso_epoch(std::string_view s) {
    std::size_t p = 0;
    unsigned year, month, day, hour, minute, second;
    if (!read_num(s, p, 4, year) || !expect(s, p, '-') || !read_num(s, p, 2, month) ||
        !expect(s, p, '-') || !read_num(s, p, 2, day)) {
        return std::nullopt;
    }
    // Date and time may be separated by 'T', 't' or a space.
    if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
    ++p;
    if (!read_num(s, p, 2, hour) || !expect(s, p, ':') || !read_num(s, p, 2, minute) ||
        !expect(s, p, ':') || !read_num(s, p, 2, second)) {
        return std::nullopt;
    }
    // A fraction needs at least one digit and is then dropped.
    if (p < s.size() && s[p] == '.') {
        const std::size_t start = ++p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
        if (p == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
        ++p;
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        const bool west = s[p] == '-';
        ++p;
        unsigned oh, om;
        if (!read_num(s, p, 2, oh) || !expect(s, p, ':') || !read_num(s, p, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // East offsets are positive and are subtracted below: "10:00:00+02:00" becomes 08:00:00
        // UTC.
        offset = (west ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (p != s.size()) return std::nullopt;
    // Ranges are checked only once the whole text has matched; a second of 60 passes here.
    if (!is_valid_date(year, month, day) || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    if (second == 60) second = 59;  // a leap second counts as the second before it
    // "1970-01-02T00:00:00Z" gives 1 * 86400 = 86400.
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

std::int64_t iso_to_epoch(std::string_view s) {
    // Unparseable text gives 0, the same as the epoch itself.
    return parse_iso_epoch(s).value_or(0);
}

namespace agent_ids {

namespace {

// What the history holds, or why it is not used.
struct Loaded {
    // Stays Missing when no file exists; load sets the other kinds.
    enum class How { Missing, Skipped, NotText, Malformed, Parsed } how = How::Missing;
    AgentIdsState state;
    std::string why;  // the reason, for Skipped, NotText and Malformed
};

// When the file was last written, for entries that carry no time of their own.
std::string fallback_time(std::int64_t secs) {
    // A negative modification time counts as the epoch.
    if (secs < 0) secs = 0;
    const auto date = civil_from_days(secs / 86400);
    // A year past 9999 would need more than the four year digits parse_iso_epoch reads, so the
    // current time is used instead.
    if (date.year > 9999) return current_iso_utc();
    return format_iso_utc(secs);
}

AgentIdsState parse_state(const json::Value& doc, std::int64_t modified) {
    AgentIdsState st;
    st.version = 1;
    if (!doc.is_object()) return st;
    // A missing or non-numeric version leaves the default of 1.
    if (const auto* v = doc.find("version"); v && v->as_u64()) {
        st.version = static_cast<std::uint32_t>(*v->as_u64());
    }
    if (const auto* lu = doc.find("last_used"); lu && lu->is_string()) st.last_used = lu->text;
    const auto* ids = doc.find("ids");
    if (!ids || !ids->is_array()) return st;
    const std::string fallback = fallback_time(modified);
    // A bare string is an id with the file's time; an object needs a non-empty string id and takes
    // its own last_active when non-empty; any other item is skipped.
    for (const auto& item : ids->items) {
        if (item.is_string()) {
            st.ids.push_back({item.text, fallback});
        } else if (item.is_object()) {
            const auto* id = item.find("id");
            if (!id || !id->is_string() || id->text.empty()) continue;
            const auto* when = item.find("last_active");
            const bool has_time = when && when->is_string() && !when->text.empty();
            st.ids.push_back({id->text, has_time ? when->text : fallback});
        }
    }
    return st;
}

// The history lives in the project folder, where a repository or another user can put a link
// or a file of theirs: it is read only as a regular file of this user, within the cap.
Loaded load(const fs::path& path) {
    Loaded out;
    auto file = platform::read_project_file(path);
    if (!file) {
        // Only a missing file counts as Missing, with no reason; every other read failure is
        // Skipped with its message.
        if (file.kind() == ErrorKind::NotFound) return out;
        out.how = Loaded::How::Skipped;
        out.why = file.error().message;
        return out;
    }
    if (!utf8::is_valid(file->bytes)) {
        out.how = Loaded::How::NotText;
        out.why = "not valid UTF-8";
        return out;
    }
    auto doc = json::parse(file->bytes);
    if (!doc) {
        out.how = Loaded::How::Malformed;
        out.why = doc.error().message;
        return out;
    }
    out.how = Loaded::How::Parsed;
    out.state = parse_state(*doc, file->modified_unix);
    return out;
}

void say(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void say_skipped(const fs::path& path, const std::string& why) {
    say("[agent_ids] " + platform::path_to_utf8(path) + " neither read nor written: " + why + "\n");
}

}  // namespace

AgentIdsState read_from(const fs::path& path) {
    Loaded loaded = load(path);
    // Never fails: anything but a parsed file yields an empty state.
    switch (loaded.how) {
        case Loaded::How::Parsed:
            return loaded.state;
        case Loaded::How::Malformed:
            say("[agent_ids] malformed JSON at " + platform::path_to_utf8(path) + ": " +
                loaded.why + " \xE2\x80\x94 treating as empty\n");
            break;
        case Loaded::How::Skipped:
            say_skipped(path, loaded.why);
            break;
        case Loaded::How::Missing:
        case Loaded::How::NotText:  // unreadable as text: as good as missing to a reader
            break;
    }
    return AgentIdsState{};
}

std::string to_json(const AgentIdsState& state) {
    // Always writes version 2 whatever state.version holds, with keys in the fixed order version,
    // ids, last_used.
    std::string out = "{\n  \"version\": 2,\n  \"ids\": ";
    if (state.ids.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t k = 0; k < state.ids.size(); ++k) {
            out += "    {\n      \"id\": ";
            json::append_string(out, state.ids[k].id);
            out += ",\n      \"last_active\": ";
            json::append_string(out, state.ids[k].last_active);
            // A comma follows every entry but the last.
            out += k + 1 < state.ids.size() ? "\n    },\n" : "\n    }\n";
        }
        out += "  ]";
    }
    out += ",\n  \"last_used\": ";
    json::append_string(out, state.last_used);
    out += "\n}";
    return out;
}

Status write_to(const fs::path& path, const AgentIdsState& state) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        // A failure to create the parent folders is returned before any write.
        if (auto made = platform::create_private_dirs(parent); !made) return made;
    }
    return platform::write_project_file(path, to_json(state));
}

fs::path lock_path_of(const fs::path& path) {
    fs::path lock = path;
    // The lock sits beside the history under its name plus ".lock": "history.json" locks
    // "history.json.lock".
    lock.replace_filename(platform::u8path(platform::path_to_utf8(path.filename()) + ".lock"));
    return lock;
}

void bump(const fs::path& path, std::string_view id, BumpKind kind) {
    // Two sessions of one project bumping at once would each write back what it read, and the
    // id of one would be lost: the read, the change and the rename happen under the lock.
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        (void)platform::create_private_dirs(parent);
    }
    const fs::path lock_path = lock_path_of(path);
    // Waits at most AGENT_IDS_LOCK_WAIT; a timeout only prints a notice and the id goes
    // unrecorded.
    auto lock = platform::lock_project_file(lock_path, AGENT_IDS_LOCK_WAIT);
    if (!lock) {
        if (lock.kind() == ErrorKind::Timeout) {
            return say("[agent_ids] " + platform::path_to_utf8(path) + " left as it is, " +
                       std::string(id) + " not recorded: its lock stayed held\n");
        }
        return say_skipped(lock_path, lock.error().message);
    }
    Loaded loaded = load(path);
    // A Missing file is not an error: the empty state is updated and written as a new file.
    if (loaded.how == Loaded::How::Skipped) return say_skipped(path, loaded.why);
    if (loaded.how == Loaded::How::Malformed || loaded.how == Loaded::How::NotText) {
        // It may be someone's file under that name, or a history being fixed by hand: it stays.
        return say("[agent_ids] malformed JSON at " + platform::path_to_utf8(path) + ": " +
                   loaded.why + " \xE2\x80\x94 left as it is, " + std::string(id) +
                   " not recorded\n");
    }
    AgentIdsState& st = loaded.state;
    const std::string now = current_iso_utc();
    bool found = false;
    // An existing id keeps its place and gets the new time; a new id is appended at the end.
    for (auto& e : st.ids) {
        if (e.id == id) {
            e.last_active = now;
            found = true;
            break;
        }
    }
    if (!found) st.ids.push_back({std::string(id), now});
    // Other kinds refresh only the id's time, leaving last_used as it was.
    if (kind == BumpKind::Start || kind == BumpKind::Revive) st.last_used = id;
    st.version = 2;
    // Only a Refused write is reported; other write errors pass without a notice.
    if (auto written = write_to(path, st); !written && written.kind() == ErrorKind::Refused) {
        say_skipped(path, written.error().message);
    }
}

}  // namespace agent_ids
}  // namespace zarn
