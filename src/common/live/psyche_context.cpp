/*
 * Builds Psyche's download payload and maintains the per-agent context file. download_payload puts
 * the memory-format file first, wrapped in a memformat element, then the context file. It then
 * calls append_pending_sections, which writes each drop file from the current folder's `.claude`
 * into the context file, and only after that deletes the drop and adds the section to the payload.
 * Every append to a context file goes through with_context_lock.
 */
#include "common/live/psyche_context.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/messaging/drop_files.h"
#include "platform/clock.h"
#include "platform/file_text.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/project_file.h"
#include "util/utf8.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Matched only at the start of a line, and the text after it is not checked, so any heading with
// this prefix cuts the text.
constexpr std::string_view PULSE_LOG_HEADING = "## Pulse Log (gen";

struct PendingKind {
    std::string_view word;
    std::string_view title;
};
// The loop follows this order, so a commune section lands before a signoff section written in the
// same call.
constexpr std::array<PendingKind, 2> PENDING_KINDS = {{
    {"commune", "Pending Commune"},
    {"signoff", "Pending Signoff"},
}};

// The whole file as UTF-8 text, or nullopt when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_if_present(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    auto text = read_utf8_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

void warn_append_failed(std::string_view kind, std::string_view id, const fs::path& context,
                        const std::string& err) {
    const std::string line = "\x1b[31m\xE2\x9A\xA0 psyche-download: failed to append pending " +
                             std::string(kind) + " for " + std::string(id) + " to " +
                             platform::path_to_utf8(context) + ": " + err +
                             " (drop file retained for retry)\x1b[0m\n";
    // Written straight to stderr and flushed at once.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string no_context_token(std::string_view id) {
    return std::string(NO_CONTEXT_PREFIX) + std::string(id) + " (no stored context)";
}

fs::path ctx_md_path(std::string_view id) {
    return join_component(psyche_dir(), std::string(id) + ".md");
}

fs::path memformat_path(std::string_view id) {
    return join_component(psyche_dir(), std::string(id) + "-memformat.xml");
}

// The append itself; the caller holds the context file's lock.
static Status append_unlocked(const fs::path& context, std::string_view bytes) {
    // A failure to create the folder is ignored here, and the append then reports its own error; a
    // link at the context path is refused.
    if (context.has_parent_path()) (void)platform::create_private_dirs(context.parent_path());
    return platform::append_to_file(context, bytes, platform::LinkAtPath::Refuse);
}

Status with_context_lock(const fs::path& context, const std::function<Status()>& change) {
    // Beside the pid files rather than in the psyche folder, which is Psyche's working tree
    // and a repository.
    const fs::path lock_path = join_component(
        zarnery_dir(), ".psyche-context-" + platform::path_to_utf8(context.filename()) + ".lock");
    // Waits up to CONTEXT_LOCK_WAIT for another writer; on failure the lock's error kind is passed
    // on, with the lock path added to the message.
    auto lock = platform::FileLock::acquire(lock_path, CONTEXT_LOCK_WAIT);
    if (!lock) {
        return make_error(lock.kind(), "context file lock " + platform::path_to_utf8(lock_path) +
                                           ": " + lock.error().message);
    }
    // `lock` stays in scope while `change` runs, so the change happens under it.
    return change();
}

Status append_context_section(const fs::path& context, std::string_view bytes) {
    return with_context_lock(context, [&] { return append_unlocked(context, bytes); });
}

std::string pending_section(std::string_view title, std::string_view written_time,
                            std::string_view body) {
    std::string s = "\n## ";
    s += title;
    s += " (written ";
    s += written_time;
    s += ")\n";
    s += body;
    // For example, title "Pending Commune", time "T" and body "hi" give "\n## Pending Commune
    // (written T)\nhi\n"; an empty body gives the heading and one more line feed.
    if (body.empty() || body.back() != '\n') s += '\n';
    return s;
}

std::string strip_pulse_log(std::string_view text) {
    std::size_t line = 0;
    // `line` is always 0 or just past a line feed, so only line starts are tested.
    while (line < text.size()) {
        if (text.substr(line).starts_with(PULSE_LOG_HEADING)) {
            // For example, "notes\n\n## Pulse Log (gen 3)\n..." gives "notes\n"; a heading at
            // offset 0 gives "\n".
            std::string kept(utf8::trim_white_space(text.substr(0, line), utf8::TrimSide::End));
            kept += '\n';
            return kept;
        }
        const auto nl = text.find('\n', line);
        // The last line had no line feed and did not match, so the text comes back unchanged.
        if (nl == std::string_view::npos) break;
        line = nl + 1;
    }
    return std::string(text);
}

bool append_pending_sections(std::string& text, const fs::path& base, std::string_view id) {
    // Checked before any path is built from the id.
    if (!is_valid_agent_id(id)) return false;
    const fs::path drops = base / ".claude";
    const fs::path context = ctx_md_path(id);
    bool appended = false;
    for (const auto& kind : PENDING_KINDS) {
        const fs::path drop =
            drops / platform::u8path(std::string(id) + "-" + std::string(kind.word) + ".md");
        // The project folder may come from a repository or another user: only a file that is
        // plainly Self's own is folded in (never the file behind a link).
        auto file = platform::read_project_file(drop);
        if (!file) {
            // A missing drop is the usual case and stays silent; any other refusal is reported.
            if (file.kind() != ErrorKind::NotFound) report_skipped_drop(drop, file.error());
            continue;
        }
        if (!utf8::is_valid(file->bytes)) {
            // Left in place, the file would be passed over at every download, so it is named.
            report_skipped_drop(drop, make_error(ErrorKind::Invalid, "not valid UTF-8"));
            continue;
        }
        const std::string section =
            pending_section(kind.title, rfc3339_local(file->modified_unix), file->bytes);
        // The context file is written first: on failure the drop stays, and neither `text` nor
        // `appended` changes, so the next download retries it.
        if (auto ok = append_context_section(context, section); !ok) {
            warn_append_failed(kind.word, id, context, ok.error().message);
            continue;
        }
        // Only the file that was read goes: one rewritten meanwhile stays, to be folded again.
        (void)platform::remove_project_file(drop, file->identity);
        // The section's own leading line feed then leaves a blank line before its heading.
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += section;
        appended = true;
    }
    return appended;
}

std::optional<std::string> download_payload(std::string_view id) {
    if (!is_valid_agent_id(id)) return std::nullopt;
    std::string payload;
    bool found = false;
    if (auto xml = read_if_present(memformat_path(id))) {
        // The file is added as it is, so a file without a final line feed puts `</memformat>` on
        // its last line.
        payload += "<memformat>\n" + *xml + "</memformat>\n\n";
        found = true;
    }
    if (auto ctx = read_if_present(ctx_md_path(id))) {
        payload += *ctx;
        found = true;
    }
    std::error_code ec;
    // When the current folder cannot be found, the drop files are skipped.
    const fs::path here = fs::current_path(ec);
    // Folded sections count as found, so drop files alone give a payload even when neither file
    // exists.
    if (!ec && append_pending_sections(payload, here, id)) found = true;
    if (!found) return std::nullopt;
    return payload;
}

std::optional<std::string> download_payload_for_injection(std::string_view id) {
    auto payload = download_payload(id);
    if (!payload) return std::nullopt;
    // Stripping comes after the drops are folded in, so a pending section placed after a Pulse Log
    // heading is left out of the injection even though it was written to the context file.
    return strip_pulse_log(*payload);
}

}  // namespace zarn
