#include "common/host/transcript.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "common/home/agent_ids.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "platform/env.h"
#include "platform/file_stream.h"
#include "platform/fs.h"
#include "util/json_strict.h"
#include "util/utf8.h"

namespace zarn {

namespace {

bool has_block_of_type(const json::Value& content, std::initializer_list<std::string_view> types) {
    for (const auto& item : content.items) {
        if (!item.is_object()) continue;
        const json::Value* type = item.find("type");
        if (!type || !type->is_string()) continue;
        for (auto t : types) {
            if (type->text == t) return true;
        }
    }
    return false;
}

bool user_content_passes(const json::Value* content) {
    if (!content) return false;
    if (content->is_string() || content->is_object()) return true;
    if (content->is_array()) return !has_block_of_type(*content, {"tool_result"});
    return false;
}

// Holds the accepted lines, dropping the oldest as soon as together they pass the cap; the
// newest lines that fit are what remains, as if the cap were applied at the end.
class CappedLines {
  public:
    explicit CappedLines(std::uint64_t cap) : cap_(cap) {}
    void add(std::string line) {
        total_ += line.size() + 1;
        lines_.push_back(std::move(line));
        while (total_ > cap_ && !lines_.empty()) {
            total_ -= lines_.front().size() + 1;
            lines_.pop_front();
        }
    }
    const std::deque<std::string>& lines() const { return lines_; }

  private:
    std::uint64_t cap_;
    std::uint64_t total_ = 0;
    std::deque<std::string> lines_;
};

struct LineSink {
    std::int64_t last_epoch;
    CappedLines& kept;
    std::uint64_t& skipped;
    void operator()(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!utf8::is_valid(line)) {
            ++skipped;
        } else if (keep_transcript_line(line, last_epoch)) {
            kept.add(std::move(line));
        }
    }
};

}  // namespace

bool keep_transcript_line(std::string_view line, std::int64_t last_epoch) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return false;
    const json::Value& v = *parsed;
    const json::Value* stamp = v.find("timestamp");
    if (!stamp || !stamp->is_string()) return false;
    // A stamp that is not a time never counts as the epoch's first second, which a cursor
    // below zero would let through.
    const auto when = parse_iso_epoch(stamp->text);
    if (!when || *when <= last_epoch) return false;
    const json::Value* type = v.find("type");
    if (!type || !type->is_string()) return false;
    const json::Value* message = v.find("message");
    const json::Value* content =
        message && message->is_object() ? message->find("content") : nullptr;
    if (type->text == "assistant") {
        return content && content->is_array() && has_block_of_type(*content, {"text", "thinking"});
    }
    if (type->text == "user") return user_content_passes(content);
    return false;
}

Result<ExcerptStats> extract_excerpt(const std::filesystem::path& src_jsonl,
                                     const std::filesystem::path& dst, std::int64_t last_epoch,
                                     std::uint64_t cap_bytes) {
    auto reader = platform::SharedFileReader::open(src_jsonl);
    if (!reader) return reader.error();
    CappedLines kept(cap_bytes);
    ExcerptStats stats;
    LineSink sink{last_epoch, kept, stats.skipped};
    // A line longer than the cap could never be written, so it is passed over as it streams by
    // instead of being held: one huge line costs no more memory than the cap.
    std::string pending;
    bool oversized = false;
    auto take = [&](std::string_view part) {
        if (oversized) return;
        if (part.size() > cap_bytes - std::min<std::uint64_t>(cap_bytes, pending.size())) {
            oversized = true;
            pending.clear();
            pending.shrink_to_fit();
            return;
        }
        pending.append(part);
    };
    auto end_line = [&] {
        if (!oversized) sink(std::move(pending));
        pending.clear();
        oversized = false;
    };
    char buf[8192];
    for (;;) {
        auto n = reader->read(buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) break;
        std::string_view chunk(buf, *n);
        for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos;) {
            take(chunk.substr(0, lf));
            end_line();
            chunk.remove_prefix(lf + 1);
        }
        take(chunk);
    }
    // A last line without LF is still a line; one Claude Code is still writing fails to parse.
    if (!pending.empty() || oversized) end_line();

    // The excerpt is at most the cap, so it is put together whole and then written as a new
    // private file in place of whatever an earlier run left.
    std::string text;
    for (const auto& line : kept.lines()) {
        text.append(line);
        text.push_back('\n');
        stats.bytes += line.size() + 1;
        ++stats.lines;
    }
    if (auto w = atomic_write_string(dst, text); !w) {
        return make_error(ErrorKind::Io,
                          "cannot write " + platform::path_to_utf8(dst) + ": " + w.error().message);
    }
    return stats;
}

namespace {

// The user's home folder, as the other places that look for the user's files find it: a
// non-empty USERPROFILE, else (POSIX only) a non-empty HOME.
std::optional<std::filesystem::path> transcript_home_folder() {
    if (auto u = platform::env_get_nonempty("USERPROFILE")) return platform::u8path(*u);
    if (platform::is_windows()) return std::nullopt;
    if (auto h = platform::env_get_nonempty("HOME")) return platform::u8path(*h);
    return std::nullopt;
}

// `folder` with `.`, `..` and a trailing separator worked out, as written (links are not
// followed: a name is compared, never a place the name leads to).
std::filesystem::path plain_folder(const std::filesystem::path& folder) {
    std::filesystem::path p = folder.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// Whether `folder` is `top` or lies below it, by their names.
bool folder_within(const std::filesystem::path& folder, const std::filesystem::path& top) {
    const auto f = plain_folder(folder);
    const auto t = plain_folder(top);
    if (!f.is_absolute() || !t.is_absolute()) return false;
    auto fi = f.begin();
    for (auto ti = t.begin(); ti != t.end(); ++ti, ++fi) {
        if (fi == f.end() || *fi != *ti) return false;
    }
    return true;
}

}  // namespace

std::filesystem::path locate_transcript(std::string_view self_id, std::string_view session_uuid) {
    const std::filesystem::path root = claude_projects_root();
    const std::string file = std::string(session_uuid) + ".jsonl";
    std::error_code cwd_ec;
    std::filesystem::path project = std::filesystem::current_path(cwd_ec);
    if (auto info = read_info_json(info_file(self_id)); info && info->cwd && !info->cwd->empty()) {
        project = platform::u8path(*info->cwd);
    }
    const auto in_folder_of = [&](const std::filesystem::path& folder) {
        return join_component(root / platform::u8path(encode_project_path(folder)), file);
    };
    const auto own = in_folder_of(project);
    // Self's listener may have been started in a subfolder of the project its session runs in,
    // so the folders above Self's are tried too, up to just below the user's home folder: a
    // session started in the home folder itself, its parents, the system's temporary folder or
    // the root is other work, and any other project's transcripts are someone else's, never
    // briefed to this Psyche. A project outside the home folder gets no climb at all.
    const auto home = transcript_home_folder();
    const std::filesystem::path top = home ? plain_folder(*home) : std::filesystem::path();
    const bool may_climb = home && folder_within(project, *home) && plain_folder(project) != top;
    for (std::filesystem::path folder = project; !folder.empty();) {
        const auto candidate = in_folder_of(folder);
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        if (!may_climb) break;
        auto parent = folder.parent_path();
        if (parent == folder || plain_folder(parent) == top) break;
        folder = std::move(parent);
    }
    return own;
}

}  // namespace zarn
