#include "common/home/refused_builds.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <vector>

#include "common/home/zarnery.h"
#include "platform/file_stream.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "util/json_depth.h"

namespace zarn {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Another process holds the lock only to read, change and replace a few kilobytes.
constexpr std::chrono::milliseconds VERDICT_LOCK_WAIT{1000};
constexpr std::string_view REFUSED_WORD = "refused";
constexpr std::string_view ACCEPTED_WORD = "accepted";
// A first time-out, refusing nothing yet. A version that knows no such word passes the entry over.
constexpr std::string_view PENDING_WORD = "timed-out";

enum class VerdictKind { Refused, Accepted, Pending };

struct BuildVerdict {
    std::string path;
    std::string version;
    platform::FileStamp stamp;
    VerdictKind kind = VerdictKind::Refused;
    std::string why;
    // For a pending entry: the first time-out, in whole seconds since the Unix epoch.
    std::int64_t since = 0;
};

std::string_view verdict_word(VerdictKind kind) {
    switch (kind) {
        case VerdictKind::Refused:
            return REFUSED_WORD;
        case VerdictKind::Accepted:
            return ACCEPTED_WORD;
        case VerdictKind::Pending:
            return PENDING_WORD;
    }
    return REFUSED_WORD;
}

std::int64_t epoch_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The memory's text, or nothing when it is missing, unreadable or past the cap.
std::optional<std::string> read_verdict_text(const fs::path& file) {
    auto reader = platform::SharedFileReader::open(file);
    if (!reader) return std::nullopt;
    std::string text;
    char buf[8192];
    while (text.size() <= MAX_REFUSED_BUILDS_BYTES) {
        auto n = reader->read(buf, sizeof buf);
        if (!n) return std::nullopt;
        if (*n == 0) return text;
        text.append(buf, *n);
    }
    return std::nullopt;
}

std::optional<BuildVerdict> verdict_from_json(const ordered_json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto path = j.find("path");
    const auto version = j.find("version");
    const auto size = j.find("size");
    const auto changed = j.find("changed");
    const auto verdict = j.find("verdict");
    const auto why = j.find("why");
    if (path == j.end() || !path->is_string() || version == j.end() || !version->is_string() ||
        size == j.end() || !size->is_number_unsigned() || changed == j.end() ||
        !changed->is_array() || changed->size() != 2 || !(*changed)[0].is_number_integer() ||
        !(*changed)[1].is_number_unsigned() || verdict == j.end() || !verdict->is_string() ||
        why == j.end() || !why->is_string()) {
        return std::nullopt;
    }
    const auto nanos = (*changed)[1].get<std::uint64_t>();
    if (nanos >= 1000000000u) return std::nullopt;
    BuildVerdict v;
    const auto word = verdict->get<std::string>();
    if (word == REFUSED_WORD) {
        v.kind = VerdictKind::Refused;
    } else if (word == ACCEPTED_WORD) {
        v.kind = VerdictKind::Accepted;
    } else if (word == PENDING_WORD) {
        const auto since = j.find("since");
        if (since == j.end() || !since->is_number_integer()) return std::nullopt;
        v.kind = VerdictKind::Pending;
        v.since = since->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    v.path = path->get<std::string>();
    v.version = version->get<std::string>();
    v.stamp.size = size->get<std::uint64_t>();
    v.stamp.changed = {(*changed)[0].get<std::int64_t>(), static_cast<std::uint32_t>(nanos)};
    v.why = why->get<std::string>();
    return v;
}

// Every entry of the memory in its order (oldest first). A file that is torn, of another form
// or unreadable gives none; an entry of another form is passed over.
std::vector<BuildVerdict> load_verdicts(const fs::path& file) {
    std::vector<BuildVerdict> out;
    const auto text = read_verdict_text(file);
    if (!text || !json::nesting_within(*text, 4)) return out;
    const auto doc = ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return out;
    const auto builds = doc.find("builds");
    if (builds == doc.end() || !builds->is_array()) return out;
    for (const auto& entry : *builds) {
        if (auto v = verdict_from_json(entry)) out.push_back(std::move(*v));
    }
    return out;
}

std::string render_verdicts(const std::vector<BuildVerdict>& verdicts) {
    ordered_json builds = ordered_json::array();
    for (const auto& v : verdicts) {
        ordered_json entry = {{"path", v.path},
                              {"version", v.version},
                              {"size", v.stamp.size},
                              {"changed", {v.stamp.changed.seconds, v.stamp.changed.nanos}},
                              {"verdict", std::string(verdict_word(v.kind))},
                              {"why", v.why}};
        if (v.kind == VerdictKind::Pending) entry["since"] = v.since;
        builds.push_back(std::move(entry));
    }
    const ordered_json doc = {{"builds", builds}};
    return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

bool same_build(const BuildVerdict& v, const std::string& path, const std::string& version) {
    return v.path == path && v.version == version;
}

// The home, when it is there and the user's alone: a memory others could write is not used.
std::optional<fs::path> private_home(bool create) {
    auto home = mivo_home_if_named();
    if (!home) return std::nullopt;
    if (create && !platform::create_private_dirs(*home)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(*home, ec) || !platform::check_private_dir(*home)) return std::nullopt;
    return home;
}

// Temporaries of the memory are only ever written under its lock: any found while holding it
// were left by a writer that was killed.
void remove_stale_verdict_temporaries(const fs::path& home) {
    const std::string prefix = std::string(REFUSED_BUILDS_FILE) + ".";
    std::error_code ec;
    for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = platform::path_to_utf8(it->path().filename());
        if (name.size() > prefix.size() + 4 && name.rfind(prefix, 0) == 0 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace

std::optional<fs::path> refused_builds_path() {
    auto home = mivo_home_if_named();
    if (!home) return std::nullopt;
    return *home / platform::u8path(std::string(REFUSED_BUILDS_FILE));
}

std::optional<std::string> remembered_refusal(const BuildLook& look) {
    const auto home = private_home(false);
    if (!home) return std::nullopt;
    const std::string path = platform::path_to_utf8(look.path);
    for (const auto& v :
         load_verdicts(*home / platform::u8path(std::string(REFUSED_BUILDS_FILE)))) {
        if (same_build(v, path, look.version) && v.stamp == look.stamp &&
            v.kind == VerdictKind::Refused) {
            return v.why;
        }
    }
    return std::nullopt;
}

void remember_build_verdict(const BuildLook& look, const Status& verdict, BuildRun run,
                            std::chrono::system_clock::time_point now) {
    const auto home = private_home(true);
    if (!home) return;
    auto lock = platform::FileLock::acquire(
        *home / platform::u8path(std::string(REFUSED_BUILDS_LOCK)), VERDICT_LOCK_WAIT);
    if (!lock) return;
    remove_stale_verdict_temporaries(*home);
    const fs::path file = *home / platform::u8path(std::string(REFUSED_BUILDS_FILE));
    auto verdicts = load_verdicts(file);
    const std::string path = platform::path_to_utf8(look.path);
    BuildVerdict fresh{path,
                       look.version,
                       look.stamp,
                       verdict ? VerdictKind::Accepted : VerdictKind::Refused,
                       verdict ? std::string() : verdict.error().message,
                       0};
    const auto known = std::find_if(verdicts.begin(), verdicts.end(), [&](const BuildVerdict& v) {
        return same_build(v, path, look.version) && v.stamp == look.stamp;
    });
    const bool known_as = known != verdicts.end();
    // An acceptance of this very file wins over whatever a later run found.
    if (known_as && known->kind == VerdictKind::Accepted) return;
    if (!verdict && run == BuildRun::TimedOut) {
        const std::int64_t at = epoch_seconds(now);
        // A first moment ahead of now (the clock was set back) cannot be measured from: the
        // count starts again.
        const bool pending = known_as && known->kind == VerdictKind::Pending && known->since <= at;
        // Too soon after the first time-out to tell the file from a slow moment: that first
        // moment stands, unmoved.
        if (pending && at - known->since < TIMEOUT_CONFIRM_GAP.count()) return;
        if (!pending) {
            fresh.kind = VerdictKind::Pending;
            fresh.since = at;
        }
    }
    // Already refused: a refusal or a time-out adds nothing.
    if (known_as && known->kind == VerdictKind::Refused && fresh.kind != VerdictKind::Accepted) {
        return;
    }
    verdicts.erase(
        std::remove_if(verdicts.begin(), verdicts.end(),
                       [&](const BuildVerdict& v) { return same_build(v, path, look.version); }),
        verdicts.end());
    // An entry too long to keep at all (a path of many kilobytes) is not remembered; what was
    // known about its file before goes all the same.
    if (render_verdicts({fresh}).size() <= MAX_REFUSED_BUILDS_BYTES) verdicts.push_back(fresh);
    if (verdicts.size() > MAX_REFUSED_BUILDS_ENTRIES) {
        verdicts.erase(verdicts.begin(),
                       verdicts.end() - static_cast<std::ptrdiff_t>(MAX_REFUSED_BUILDS_ENTRIES));
    }
    // The oldest go first.
    std::string text = render_verdicts(verdicts);
    while (text.size() > MAX_REFUSED_BUILDS_BYTES && !verdicts.empty()) {
        verdicts.erase(verdicts.begin());
        text = render_verdicts(verdicts);
    }
    (void)atomic_write_string(file, text);
}

}  // namespace zarn
