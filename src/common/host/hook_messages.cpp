#include "common/host/hook_messages.h"

#include <cstdio>
#include <system_error>

#include "common/home/zarnery.h"
#include "common/host/hook_input.h"
#include "common/messaging/event.h"
#include "common/messaging/frame.h"
#include "common/messaging/listener.h"
#include "common/session/perch_common.h"
#include "common/session/session_lookup.h"
#include "platform/stdout_watch.h"
#include "platform/trace.h"

namespace zarn::hook_messages {
namespace {

constexpr std::string_view MESSAGES_OPEN_TAG = "<zarn_messages>\n";
constexpr std::string_view MESSAGES_CLOSE_TAG = "</zarn_messages>";
// What a model may take for the block's end: the tag's name after "</", whatever follows it
// ("</zarn_messages >", a tab, a line end, another letter case).
constexpr std::string_view CLOSE_NAME = "</zarn_messages";
constexpr std::string_view CLOSE_NAME_ESCAPED = "&lt;/zarn_messages";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool close_name_at(std::string_view text, std::size_t at) {
    if (text.size() - at < CLOSE_NAME.size()) return false;
    for (std::size_t i = 0; i < CLOSE_NAME.size(); ++i) {
        if (lower(text[at + i]) != CLOSE_NAME[i]) return false;
    }
    return true;
}

// A plain body is escaped already; a typed envelope goes out as its sender wrote it, so the
// one tag that could end the block early is defused here. A '>' right behind the name is
// escaped with it, as a plain body would have it.
std::string defuse_close_tag(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == '<' && close_name_at(line, i)) {
            out += CLOSE_NAME_ESCAPED;
            i += CLOSE_NAME.size();
            if (i < line.size() && line[i] == '>') {
                out += "&gt;";
                ++i;
            }
        } else {
            out += line[i++];
        }
    }
    return out;
}

bool has_spool(const std::filesystem::path& zarnery, const std::string& perch_id) {
    std::error_code ec;
    return std::filesystem::is_regular_file(zarnery / perch_id / "spool.db", ec);
}

}  // namespace

std::string block_line(const ClaimedRow& row) {
    const FrameMessage m = split_message_text(row.text());
    return defuse_close_tag(event_line_for(m.from, m.body));
}

std::string messages_block(const std::vector<ClaimedRow>& rows) {
    std::string out(MESSAGES_OPEN_TAG);
    for (const ClaimedRow& row : rows) {
        out += block_line(row);
        out += '\n';
    }
    out += MESSAGES_CLOSE_TAG;
    return out;
}

bool input_names_subagent(std::string_view input) {
    // An input that is no usable object names nothing.
    if (!read_hook_fields(input, {})) return false;
    auto fields = read_hook_fields(input, {"agent_type"});
    // The key is there but holds no text (or comes twice): present all the same.
    if (!fields) return true;
    auto it = fields->find("agent_type");
    return it != fields->end() && it->second.has_value();
}

std::optional<std::string> hook_perch(std::string_view input) {
    // A subagent's tool use runs under the same Claude Code process, but its context is not
    // the session's: the session's messages wait for the session.
    if (input_names_subagent(input)) return std::nullopt;
    // Never ZARN_SESSION_ID: a hook does not see the env file's exports, and a client started
    // from the session's shell inherits the session's value.
    if (auto id = input_session_id(input); id && is_session_id_shape(*id)) {
        return find_perch_by_client_session(*id);
    }
    return find_perch_by_parent_pid();
}

HandOver hand_over(const std::string& perch_id, const std::filesystem::path& zarnery,
                   const std::function<bool(const std::string& block)>& write) {
    // Opening the spool creates it; a perch that never got a message keeps no database.
    if (!has_spool(zarnery, perch_id)) return HandOver::Nothing;
    // Most hook calls find nothing: two file times tell so without opening the database.
    const std::filesystem::path folder = zarnery / perch_id;
    if (spool_quiet_since_hook_stamp(folder)) return HandOver::Nothing;
    // Before the first look at the rows, so a message stored after that look has a newer marker.
    const auto stamp = write_hook_stamp(folder);
    DrainRequest request{DrainScope::All};
    request.max_bytes = BLOCK_BUDGET - MESSAGES_OPEN_TAG.size() - MESSAGES_CLOSE_TAG.size();
    request.row_bytes = [](const ClaimedRow& row) { return block_line(row).size() + 1; };
    bool attempted = false;
    auto drainer = SpoolDrainer::open(perch_id, zarnery);
    Result<std::size_t> settled = drainer
                                      ? drainer->drain(request,
                                                       [&](const std::vector<ClaimedRow>& rows) {
                                                           attempted = true;
                                                           return write(messages_block(rows));
                                                       })
                                      : Result<std::size_t>(drainer.error());
    // The stamp counts only for a spool seen holding nothing after it was written.
    const auto empty = settled ? drainer->holds_nothing() : Result<bool>(false);
    if (empty && *empty) {
        keep_hook_stamp(folder, stamp);
    } else {
        drop_hook_stamp(folder, stamp);
    }
    if (!settled) {
        trace::line("[HOOK] spool of " + perch_id + " unreadable: " + settled.error().message);
        return settled.kind() == ErrorKind::Timeout ? HandOver::SpoolLocked : HandOver::SpoolError;
    }
    if (*settled > 0) return HandOver::Written;
    return attempted ? HandOver::NotWritten : HandOver::Nothing;
}

int run_hand_over_hook(std::string_view event) {
    const std::string input = read_hook_input();
    const auto perch = hook_perch(input);
    if (!perch) return 0;
    const HandOver done = hand_over(*perch, zarnery_dir(), [&](const std::string& block) {
        std::string line = hook_specific_output_line(event, block);
        line.pop_back();  // the writer below ends the line itself
        return platform::write_stdout_line(line);
    });
    if (done == HandOver::SpoolLocked) {
        // Exit 0 all the same: the session must not see a failing hook for a busy file.
        std::fprintf(stderr,
                     "hook: the spool of %s is locked by another process; its messages stay for "
                     "the next hook\n",
                     printable(*perch).c_str());
    }
    if (done == HandOver::NotWritten) {
        std::fputs("hook: could not write the waiting messages; they stay for the next hook\n",
                   stderr);
        return 1;
    }
    return 0;
}

}  // namespace zarn::hook_messages
