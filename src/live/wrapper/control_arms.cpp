#include "live/wrapper/control_arms.h"

#include <string>
#include <vector>

#include "common/home/id_validate.h"
#include "common/live/fire_echo_commune.h"
#include "common/messaging/event.h"
#include "common/session/perch_common.h"
#include "platform/fs.h"

namespace zarn {

namespace {

constexpr std::string_view SIGNOFF_TAG = "<event type=\"init_signoff\"";
constexpr std::string_view FIRE_TOKEN = "fire_echo_commune_now";
constexpr std::string_view DROP_TAG = "<event type=\"file_drop\"";
constexpr std::string_view CLOSE_TAG = "</event>";

// ASCII only, so every byte keeps its place and a position found in the lowered text is the
// same position in the message as received.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains_lower(std::string_view message, std::string_view lowered_needle) {
    return ascii_lower(message).find(lowered_needle) != std::string::npos;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) pieces.push_back(s.substr(start, i - start));
    }
    return pieces;
}

std::string replaced_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string_view::npos;
         pos = hit + from.size()) {
        out.append(s.substr(pos, hit - pos));
        out.append(to);
    }
    out.append(s.substr(pos));
    return out;
}

// The value of `name="..."` in an envelope's header, entities undone with `&amp;` last so an
// escaped entity comes out as the entity and is never undone twice.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view name) {
    const std::string key = std::string(name) + "=\"";
    const std::size_t at = header.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + key.size();
    const std::size_t end = header.find('"', start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    std::string value = replaced_all(header.substr(start, end - start), "&lt;", "<");
    value = replaced_all(value, "&gt;", ">");
    value = replaced_all(value, "&quot;", "\"");
    return replaced_all(value, "&amp;", "&");
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool is_init_signoff_envelope(std::string_view message) {
    return contains_lower(message, SIGNOFF_TAG);
}

std::optional<FireEchoCommuneRequest> parse_fire_echo_commune_now(std::string_view message) {
    const std::string lowered = ascii_lower(message);
    const std::size_t at = lowered.find(FIRE_TOKEN);
    if (at == std::string::npos) return std::nullopt;
    std::string_view payload = message.substr(at + FIRE_TOKEN.size());
    // The wrapping `</EVENT>` of a listener's envelope begins at the first '<'.
    const std::size_t lt = payload.find('<');
    if (lt != std::string_view::npos) payload = payload.substr(0, lt);

    std::optional<std::string> prior, source;
    std::optional<bool> forward;
    for (std::string_view piece : split_white(payload)) {
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value = piece.substr(eq + 1);
        if (key == "prior_session") {
            if (!is_uuid_shape(value)) return std::nullopt;
            prior = std::string(value);
        } else if (key == "forward_to_self") {
            if (value != "true" && value != "false") return std::nullopt;
            forward = value == "true";
        } else if (key == "source") {
            if (value != "clear" && value != "compact") return std::nullopt;
            source = std::string(value);
        }
    }
    if (!prior || !forward || !source) return std::nullopt;
    return FireEchoCommuneRequest{*prior, *forward, *source};
}

std::optional<FileDrop> parse_file_drop_event(std::string_view message) {
    const std::string lowered = ascii_lower(message);
    const std::size_t open = lowered.find(DROP_TAG);
    if (open == std::string::npos) return std::nullopt;
    const std::size_t close = lowered.find(CLOSE_TAG, open);
    if (close == std::string::npos) return std::nullopt;
    const std::string_view header = message.substr(open, close - open);
    auto kind = extract_attr_value(header, "kind");
    auto path = extract_attr_value(header, "path");
    if (!kind || !path) return std::nullopt;
    if (*kind != "commune" && *kind != "signoff") return std::nullopt;
    if (!ends_with(*path, "-" + *kind + ".md")) return std::nullopt;
    if (path->find("/.claude/") == std::string::npos) return std::nullopt;
    return FileDrop{std::move(*kind), std::move(*path)};
}

namespace {

bool starts_with_lower(std::string_view text, std::string_view lowered_prefix) {
    return text.size() >= lowered_prefix.size() &&
           ascii_lower(text.substr(0, lowered_prefix.size())) == lowered_prefix;
}

ArmMatch recognise_signoff(const PrintedMessage& printed) {
    return is_init_signoff_envelope(printed.line) ? ArmMatch::Taken : ArmMatch::Miss;
}

ArmMatch parse_signoff(const PrintedMessage&, ArmFindings&) {
    return ArmMatch::Taken;
}

// A request is a `msg` whose body begins with the request's words: the same words quoted in
// the middle of a message (a log excerpt, say) are an ordinary message.
ArmMatch recognise_echo_request(const PrintedMessage& printed) {
    if (printed.type != "msg") return ArmMatch::Miss;
    return starts_with_lower(printed.body, ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX))
               ? ArmMatch::Taken
               : ArmMatch::Miss;
}

ArmMatch parse_echo_request(const PrintedMessage& printed, ArmFindings& found) {
    found.echo = parse_fire_echo_commune_now(printed.body);
    return found.echo ? ArmMatch::Taken : ArmMatch::Unreadable;
}

ArmMatch recognise_file_drop(const PrintedMessage& printed) {
    return printed.type == "file_drop" ? ArmMatch::Taken : ArmMatch::Miss;
}

ArmMatch parse_file_drop(const PrintedMessage& printed, ArmFindings& found) {
    found.drop = parse_file_drop_event(printed.line);
    return found.drop ? ArmMatch::Taken : ArmMatch::Unreadable;
}

// The log's tag for an arm, as the wrapper's log has always named them.
std::string arm_log_tag(const ControlArm& arm) {
    if (arm.action == ArmAction::StartEchoCommune) return "[FIRE-EC]";
    if (arm.action == ArmAction::FeedDropFile) return "[FILE-DROP]";
    return "[SIGNOFF]";
}

// None of the three is kept: a signoff or a request acted on again would end a new wrapper or
// start another paid job, and a drop file stays in its folder until it was fed, so Self's
// listener announces it again.
const std::array<ControlArm, 3> CONTROL_ARM_TABLE{{
    {"init_signoff", recognise_signoff, parse_signoff, ArmSender::Anyone, ArmKept::No,
     ArmAction::FinalSession},
    {"FIRE_ECHO_COMMUNE_NOW", recognise_echo_request, parse_echo_request, ArmSender::Self,
     ArmKept::No, ArmAction::StartEchoCommune},
    {"file_drop", recognise_file_drop, parse_file_drop, ArmSender::Self, ArmKept::No,
     ArmAction::FeedDropFile},
}};

}  // namespace

PrintedMessage read_printed(std::string_view line) {
    PrintedMessage printed;
    printed.line = line;
    // The inner poll's output ends with its line feed.
    while (!printed.line.empty() && is_space(printed.line.back())) printed.line.remove_suffix(1);
    if (auto envelope = read_event_envelope(printed.line)) {
        printed.type = envelope->attribute("type");
        printed.sender = envelope->attribute("from");
        printed.body = envelope->body;
    }
    return printed;
}

const std::array<ControlArm, 3>& control_arms() {
    return CONTROL_ARM_TABLE;
}

ControlVerdict decide_control(std::string_view line, std::string_view self_id) {
    ControlVerdict verdict;
    const PrintedMessage printed = read_printed(line);
    for (const ControlArm& arm : CONTROL_ARM_TABLE) {
        if (arm.recognise(printed) == ArmMatch::Miss) continue;
        const std::string tag = arm_log_tag(arm);
        const std::string len = "(body_len=" + std::to_string(printed.line.size()) + ")";
        // A request or a drop is logged as received once its words or its tag match, before
        // anything can turn it away, so a near miss still shows that it arrived.
        if (arm.action != ArmAction::FinalSession) {
            verdict.notes.push_back(tag + " received " + std::string(arm.name) +
                                    " control message");
        }
        if (arm.sender == ArmSender::Self && printed.sender != self_id) {
            // The sender is not logged: whoever sent this chose it.
            const char* what = arm.action == ArmAction::FeedDropFile ? " drop" : " request";
            verdict.notes.push_back(tag + what + " not sent by Self " + len +
                                    "; falling through to MSG dispatch");
            continue;
        }
        ArmFindings found;
        if (arm.parse(printed, found) != ArmMatch::Taken) {
            // Only the length: the body may be anything a sender wrote.
            verdict.notes.push_back(tag + " payload parse failed " + len +
                                    "; falling through to MSG dispatch");
            continue;
        }
        verdict.arm = &arm;
        verdict.found = std::move(found);
        return verdict;
    }
    return verdict;
}

std::string compose_commune_payload(std::string_view timestamp, std::string_view body) {
    std::string out = "<EVENT type=\"commune\" timestamp=\"";
    out += timestamp;
    out += "\">";
    out += event_body_escape(body);
    out += "</EVENT>";
    return out;
}

PathRules native_path_rules() {
    return platform::is_windows() ? PathRules::Windows : PathRules::Posix;
}

std::optional<std::string> drop_path_refusal(std::string_view kind, std::string_view path,
                                             std::string_view self_id, PathRules rules) {
    if (kind != "commune" && kind != "signoff") return std::string("unknown kind");
    if (!is_valid_agent_id(self_id)) return std::string("invalid self id");
    const bool windows = rules == PathRules::Windows;
    auto is_sep = [&](char c) { return c == '/' || (windows && c == '\\'); };
    std::string_view rest = path;
    if (windows) {
        // A drive root ("C:/"), also in its long form ("//?/C:/"); shares and relative paths
        // are never what the listener writes.
        if (rest.size() >= 4 && is_sep(rest[0]) && is_sep(rest[1]) && rest[2] == '?' &&
            is_sep(rest[3])) {
            rest.remove_prefix(4);
        }
        const bool drive =
            rest.size() >= 3 &&
            ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
            rest[1] == ':' && is_sep(rest[2]);
        if (!drive) return std::string("not absolute");
        rest.remove_prefix(2);
    } else if (rest.empty() || rest[0] != '/') {
        return std::string("not absolute");
    }
    if (path.find('\0') != std::string_view::npos) return std::string("holds NUL");
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_sep(rest[i])) ++i;
        const std::size_t start = i;
        while (i < rest.size() && !is_sep(rest[i])) ++i;
        if (i > start) parts.push_back(rest.substr(start, i - start));
    }
    for (std::string_view part : parts) {
        if (part == "." || part == "..") return std::string("relative part");
    }
    if (parts.size() < 2 || (is_sep(rest.back()))) return std::string("not a drop file name");
    auto same = [&](std::string_view a, std::string_view b) {
        return windows ? ascii_lower(a) == ascii_lower(b) : a == b;
    };
    if (!same(parts[parts.size() - 2], ".claude")) return std::string("not in a .claude folder");
    const std::string want = std::string(self_id) + "-" + std::string(kind) + ".md";
    if (!same(parts.back(), want)) return std::string("not a drop file name");
    return std::nullopt;
}

}  // namespace zarn
