#include "common/host/settings_sync.h"

#include <cstdio>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "common/home/zarnery.h"
#include "common/host/env_file.h"
#include "platform/env.h"
#include "platform/file_stream.h"
#include "platform/fs.h"
#include "util/json_depth.h"
#include "util/utf8.h"
#include "util/version.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

void report(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// The settings text, read no further than one byte past the size bound. Nothing when it
// cannot be read at all.
struct SettingsRead {
    std::optional<std::string> text;
    bool too_large = false;
};

SettingsRead read_settings(const std::filesystem::path& path) {
    SettingsRead got;
    auto reader = platform::SharedFileReader::open(path);
    if (!reader) return got;
    std::string text;
    char buf[65536];
    for (;;) {
        auto n = reader->read(buf, sizeof buf);
        if (!n) return got;
        if (*n == 0) break;
        text.append(buf, *n);
        if (text.size() > SETTINGS_SIZE_LIMIT) {
            got.too_large = true;
            return got;
        }
    }
    got.text = std::move(text);
    return got;
}

// A file with other hard links is rewritten where it lies, so every name keeps seeing the
// same file; the whole new text exists before the first byte is written.
Status write_in_place(const std::filesystem::path& path, const std::string& text) {
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!out) return make_error(ErrorKind::Io, "cannot open " + platform::path_to_utf8(path));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return make_error(ErrorKind::Io, "cannot write " + platform::path_to_utf8(path));
    out.close();
    std::error_code ec;
    std::filesystem::resize_file(path, text.size(), ec);
    if (ec) return make_error(ErrorKind::Io, ec.message());
    return {};
}

// Where a linked settings file leads: the chain of links followed to its end, at most as far as
// the system itself would follow it. Nothing when it goes further or a link cannot be read.
std::optional<fs::path> settings_link_end(const fs::path& path) {
    fs::path at = path;
    for (int depth = 0; depth < 40; ++depth) {
        std::error_code ec;
        if (!fs::is_symlink(at, ec)) return at;
        fs::path next = fs::read_symlink(at, ec);
        if (ec) return std::nullopt;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return std::nullopt;
}

// Follows the parse event by event and keeps only the top-level `env` and its two members.
class InSyncCheck {
  public:
    using json = nlohmann::ordered_json;

    bool null() { return scalar(nullptr); }
    bool boolean(bool) { return scalar(nullptr); }
    bool number_integer(json::number_integer_t) { return scalar(nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(nullptr); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(nullptr); }
    bool string(json::string_t& s) { return scalar(&s); }
    bool binary(json::binary_t&) { return scalar(nullptr); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        if (depth_ == 1) top_key_ = k;
        if (depth_ == 2 && in_env_) env_key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool holds(const std::string& zarn, const std::string& live) const {
        return top_object_ && env_object_ && zarn_ == zarn && live_ == live;
    }

  private:
    // A later "env" replaces an earlier one whole, whatever either holds.
    void new_env(bool object) {
        env_object_ = object;
        zarn_.reset();
        live_.reset();
    }
    void member(const json::string_t* s) {
        std::optional<std::string> value;
        if (s) value = *s;
        if (env_key_ == "ZARN") zarn_ = value;
        if (env_key_ == "LIVE") live_ = value;
    }
    bool scalar(const json::string_t* s) {
        if (depth_ == 0) top_object_ = false;
        if (depth_ == 1 && top_key_ == "env") new_env(false);
        if (depth_ == 2 && in_env_) member(s);
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) top_object_ = object;
        if (depth_ == 1 && top_key_ == "env") {
            new_env(object);
            in_env_ = object;
        }
        if (depth_ == 2 && in_env_) member(nullptr);
        ++depth_;
        return true;
    }
    bool close() {
        if (--depth_ == 1) in_env_ = false;
        return true;
    }

    std::size_t depth_ = 0;
    bool top_object_ = false, env_object_ = false, in_env_ = false;
    std::string top_key_, env_key_;
    std::optional<std::string> zarn_, live_;
};

// Builds the document as the library's own parser would, with one difference: a key is found
// again through an index of its object instead of a search along the object's members, so a file
// of many keys is read in time that grows with its size, not with its size squared. A repeated
// key keeps its first place and takes its last value, as the library's parser gives it.
class OrderedBuilder {
  public:
    using json = nlohmann::ordered_json;

    explicit OrderedBuilder(json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool b) { return put(b); }
    bool number_integer(json::number_integer_t n) { return put(n); }
    bool number_unsigned(json::number_unsigned_t n) { return put(n); }
    bool number_float(json::number_float_t n, const json::string_t&) { return put(n); }
    bool string(json::string_t& s) { return put(std::move(s)); }
    bool binary(json::binary_t& b) { return put(json::binary(std::move(b))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        Frame& frame = frames_.back();
        auto& members =
            static_cast<json::object_t::Container&>(frame.container->get_ref<json::object_t&>());
        const auto [at, added] = frame.index.try_emplace(k, members.size());
        if (added) members.emplace_back(std::move(k), nullptr);
        frame.slot = &members[at->second].second;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    struct Frame {
        json* container;
        std::unordered_map<std::string, std::size_t> index;
        json* slot = nullptr;
    };

    bool put(json value) {
        place(std::move(value));
        return true;
    }
    json* place(json value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& frame = frames_.back();
        if (frame.container->is_array()) {
            frame.container->push_back(std::move(value));
            return &frame.container->back();
        }
        *frame.slot = std::move(value);
        return frame.slot;
    }
    bool open(json value) {
        json* made = place(std::move(value));
        frames_.push_back(Frame{made, {}, nullptr});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    json& root_;
    std::vector<Frame> frames_;
};

// The settings document, or a discarded value when `text` is not JSON.
nlohmann::ordered_json parse_settings(std::string_view text) {
    nlohmann::ordered_json doc;
    OrderedBuilder builder(doc);
    const bool parsed = nlohmann::ordered_json::sax_parse(
        text, &builder, nlohmann::ordered_json::input_format_t::json,
        /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return doc;
}

}  // namespace

bool settings_in_sync(std::string_view text, const std::string& zarn, const std::string& live) {
    InSyncCheck check;
    const bool parsed = nlohmann::ordered_json::sax_parse(
        text, &check, nlohmann::ordered_json::input_format_t::json,
        /*strict=*/true, /*ignore_comments=*/false);
    return parsed && check.holds(zarn, live);
}

std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& current,
                                                              const std::string& zarn,
                                                              const std::string& live) {
    if (!current.is_object()) return std::nullopt;
    auto env = current.find("env");
    if (env != current.end() && env->is_object()) {
        auto z = env->find("ZARN");
        auto l = env->find("LIVE");
        if (z != env->end() && z->is_string() && z->get_ref<const std::string&>() == zarn &&
            l != env->end() && l->is_string() && l->get_ref<const std::string&>() == live) {
            return std::nullopt;
        }
    }
    nlohmann::ordered_json updated = current;
    nlohmann::ordered_json& slot = updated["env"];
    if (!slot.is_object()) slot = nlohmann::ordered_json::object();
    slot["ZARN"] = zarn;
    slot["LIVE"] = live;
    return updated;
}

std::optional<std::filesystem::path> settings_file_path() {
    if (auto dir = platform::env_get_nonempty("CLAUDE_CONFIG_DIR")) {
        return platform::u8path(*dir) / "settings.json";
    }
    auto home = platform::env_get("USERPROFILE");
    if (!home) home = platform::env_get("HOME");
    if (!home || home->empty()) return std::nullopt;
    return platform::u8path(*home) / ".claude" / "settings.json";
}

std::string settings_text(const nlohmann::ordered_json& value) {
    return value.dump(2);
}

// How a drifted settings file is written. The user's own settings file may be read-only on
// purpose, which a rename would quietly override; a file with other hard links would lose
// them to a rename. Everything else gets a whole new file renamed into place, so a write
// that dies half-way cannot cost the user their settings. Unlike the tool's own files, a
// settings.json that is a link is the user's doing (dotfiles kept elsewhere): it is written where
// the link leads, so it stays a link and keeps its mode, but only when that is a regular file.
Status write_settings_file(const fs::path& path, const std::string& text) {
    const auto target = settings_link_end(path);
    std::error_code ec;
    if (!target || !fs::is_regular_file(fs::symlink_status(*target, ec))) {
        return make_error(ErrorKind::Refused,
                          platform::path_to_utf8(path) + " does not lead to a regular file");
    }
    const auto st = fs::status(*target, ec);
    if (!ec && (st.permissions() & fs::perms::owner_write) == fs::perms::none) {
        return make_error(ErrorKind::Refused, "read-only");
    }
    if (platform::hard_link_count(*target) > 1) return write_in_place(*target, text);
    return atomic_write_string(*target, text);
}

bool names_plugin_copy(const std::string& exe) {
    if (exe.empty() || !utf8::is_valid(exe)) return false;
    const fs::path path = platform::u8path(exe);
    const std::string name = platform::path_to_utf8(path.filename());
    if (name != "zarn" && name != "zarn.exe") return false;
    const fs::path folder = path.parent_path();
    if (auto manifest = platform::read_file(folder / ".claude-plugin" / "plugin.json")) {
        const auto doc = nlohmann::json::parse(*manifest, nullptr, false);
        if (doc.is_object() && doc.value("name", nlohmann::json()) == "mivo") return true;
    }
    return parse_version(platform::path_to_utf8(folder.filename())).has_value() &&
           folder.parent_path().filename() == "mivo" &&
           folder.parent_path().parent_path().filename() == "quorl";
}

std::optional<nlohmann::ordered_json> compute_settings_forget(
    const nlohmann::ordered_json& current,
    const std::function<bool(const std::string&)>& names_plugin) {
    if (!current.is_object()) return std::nullopt;
    auto env = current.find("env");
    if (env == current.end() || !env->is_object()) return std::nullopt;
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = env->find(key);
        if (it == env->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto zarn = text_of("ZARN");
    const auto live = text_of("LIVE");
    constexpr std::string_view LIVE_TAIL = " live";
    const bool drop_zarn = zarn && names_plugin(*zarn);
    const bool drop_live = live && live->ends_with(LIVE_TAIL) &&
                           names_plugin(live->substr(0, live->size() - LIVE_TAIL.size()));
    if (!drop_zarn && !drop_live) return std::nullopt;
    nlohmann::ordered_json updated = current;
    if (drop_zarn) updated["env"].erase("ZARN");
    if (drop_live) updated["env"].erase("LIVE");
    // The session start made the `env` object when the user had none; one left empty goes too.
    if (updated["env"].empty()) updated.erase("env");
    return updated;
}

int forget_plugin_settings() {
    const auto path = settings_file_path();
    if (!path) {
        std::printf("settings.json: no home folder; nothing to remove\n");
        return 0;
    }
    const std::string shown = platform::path_to_utf8(*path);
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
        std::printf("settings.json: %s does not exist; nothing to remove\n", shown.c_str());
        return 0;
    }
    const auto read = read_settings(*path);
    const auto& text = read.text;
    nlohmann::ordered_json current;
    if (text && !read.too_large && utf8::is_valid(*text) &&
        json::nesting_within(*text, SETTINGS_DEPTH_LIMIT)) {
        current = parse_settings(*text);
    }
    if (!current.is_object()) {
        std::fprintf(stderr, "settings.json: %s does not read as a JSON object; left as it is\n",
                     shown.c_str());
        return 1;
    }
    const auto updated = compute_settings_forget(current, names_plugin_copy);
    if (!updated) {
        std::printf("settings.json: %s names no copy of this plugin; nothing to remove\n",
                    shown.c_str());
        return 0;
    }
    std::string out;
    try {
        out = settings_text(*updated);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "settings.json: cannot write %s: %s\n", shown.c_str(), e.what());
        return 1;
    }
    if (auto w = write_settings_file(*path, out); !w) {
        std::fprintf(stderr, "settings.json: cannot write %s: %s\n", shown.c_str(),
                     w.error().message.c_str());
        return 1;
    }
    std::printf("settings.json: removed this plugin's ZARN and LIVE from %s\n", shown.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void sync_settings_json() {
    auto env_path = env_file_path();
    if (!env_path) return;
    auto env_text = platform::read_file(*env_path);
    if (!env_text || !utf8::is_valid(*env_text)) return;
    auto zarn = parse_zarn_from_env_file(*env_text);
    if (!zarn) return;
    const std::string live = *zarn + " live";

    auto path = settings_file_path();
    if (!path) return report("[zarn] settings.json sync: no home dir");
    const auto read = read_settings(*path);
    if (read.too_large) return report("[zarn] settings.json sync: malformed JSON, skipping");
    const auto& text = read.text;
    if (!text || !utf8::is_valid(*text))
        return report("[zarn] settings.json sync: file missing, skipping");
    // The library's values copy, compare and print by recursion: deep nesting never reaches it.
    if (!json::nesting_within(*text, SETTINGS_DEPTH_LIMIT)) {
        return report("[zarn] settings.json sync: malformed JSON, skipping");
    }
    if (settings_in_sync(*text, *zarn, live)) return;
    auto current = parse_settings(*text);
    if (current.is_discarded() || !current.is_object()) {
        return report("[zarn] settings.json sync: malformed JSON, skipping");
    }
    auto updated = compute_settings_update(current, *zarn, live);
    if (!updated) return;
    std::string out;
    try {
        out = settings_text(*updated);
    } catch (const std::exception& e) {
        return report(std::string("[zarn] settings.json sync: serialize failed: ") + e.what());
    }
    if (auto w = write_settings_file(*path, out); !w) {
        return report("[zarn] settings.json sync: write failed: " + w.error().message);
    }
    report("[zarn] synced settings.json env: ZARN=" + *zarn + " LIVE=" + live);
}

}  // namespace zarn
