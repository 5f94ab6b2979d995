/*
 * Checks and stores a new alarm for a perch. new_alarm_main validates the id and parses the time,
 * then takes the body from positional words, a message file or standard input, in that order. It
 * refuses a body the shell appears to have rewritten into a Windows path, then adds the entry to
 * the perch's pulse file. Every refusal prints one line on standard error and returns 1. Success
 * prints ALARM_SET on standard output and returns 0.
 */
#include "zarn/new_alarm.h"

#include <cstdio>

#include "common/home/id_validate.h"
#include "common/messaging/pulses.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/terminal.h"
#include "util/time.h"
#include "util/utf8.h"

namespace zarn {
namespace {

// How long new-alarm waits for a listener that is rewriting the pulse file at that moment.
constexpr std::chrono::milliseconds LOCK_WAIT{10000};

// The code points Unicode counts as white space: tab through carriage return, the blank, next
// line, no-break space, and the wider spaces and line and paragraph separators.
bool is_alarm_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// False for an empty string, so no positional words, or words of blanks only, fall through to the
// message file or standard input.
bool has_non_space(const std::string& s) {
    for (char32_t c : utf8::code_points(s)) {
        if (!is_alarm_space(c)) return true;
    }
    return false;
}

// Drops leading white space one code point at a time. For example, "\xC2\xA0x" has lead byte 0xC2,
// giving length 2; U+00A0 is a space, so the loop moves to 2, stops at 'x' and returns "x".
std::string trim_start(const std::string& s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Measure one code point: the lead byte gives its length.
        const unsigned char b = static_cast<unsigned char>(s[pos]);
        // A continuation or other stray byte counts as length one; substr clamps a length that
        // runs past the end.
        const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        const auto cps = utf8::code_points(s.substr(pos, len));
        // Anything other than a single decoded space code point ends the trim.
        if (cps.size() != 1 || !is_alarm_space(cps[0])) break;
        pos += len;
    }
    return s.substr(pos);
}

// Only line ends are removed, in any mix: "hi\r\n\n" becomes "hi", while other trailing blanks
// stay.
std::string strip_trailing_newlines(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Every body refusal carries the Invalid kind, whatever went wrong underneath.
Error bad(std::string text) {
    return make_error(ErrorKind::Invalid, std::move(text));
}

int refuse_alarm(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

}  // namespace

// A terminal on standard input yields an empty string instead of waiting for typing, and
// resolve_body then refuses it as having no message body.
Result<std::string> read_all_stdin() {
    auto in = platform::read_stdin();
    if (in.is_terminal) return std::string();
    if (in.error) return make_error(ErrorKind::Io, "read error on standard input: " + *in.error);
    if (!utf8::is_valid(in.bytes))
        return make_error(ErrorKind::Io, "stream did not contain valid UTF-8");
    return std::move(in.bytes);
}

Result<std::string> resolve_body(const std::vector<std::string>& positional,
                                 const std::optional<std::filesystem::path>& message_file,
                                 const StdinReader& read_stdin) {
    std::string joined;
    // Joined with single blanks, so {"wake", "up"} gives "wake up". This body is returned without
    // stripping line ends.
    for (std::size_t i = 0; i < positional.size(); ++i) {
        if (i) joined += ' ';
        joined += positional[i];
    }
    if (has_non_space(joined)) return joined;
    if (message_file) {
        const std::string shown = platform::path_to_utf8(*message_file);
        auto read = platform::read_file(*message_file, platform::FileSource::NamedByUser);
        if (!read) {
            return bad("NEW-ALARM-INVALID: cannot read message file " + shown + ": " +
                       read.error().message);
        }
        const std::string& text = *read;
        if (!utf8::is_valid(text)) {
            return bad("NEW-ALARM-INVALID: cannot read message file " + shown +
                       ": stream did not contain valid UTF-8");
        }
        std::string body = strip_trailing_newlines(text);
        // A file that holds only line ends strips to empty and is refused here.
        if (body.empty()) return bad("NEW-ALARM-INVALID: message file " + shown + " is empty");
        return body;
    }
    // Reached only with no usable words and no message file. A reader error is reported again with
    // the Invalid kind.
    auto input = read_stdin();
    if (!input) return bad("NEW-ALARM-INVALID: stdin read failed: " + input.error().message);
    std::string body = strip_trailing_newlines(*input);
    if (body.empty()) {
        return bad(
            "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, "
            "or pipe on stdin.");
    }
    return body;
}

// Flags text whose start looks like a path the shell produced: a drive letter with ":/" followed
// by known markers, or a leading Unix-style root.
bool is_msys_mangled(const std::string& text) {
    const std::string s = trim_start(text);
    if (s.size() < 3) return false;
    auto starts = [&](std::string_view p) { return s.compare(0, p.size(), p) == 0; };
    const unsigned char c0 = static_cast<unsigned char>(s[0]);
    const bool letter = (c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z');
    if (letter && s[1] == ':' && s[2] == '/') {
        const std::string rest = s.substr(3);
        // The Git folder is matched case-sensitively on exactly its 18 characters. The other
        // markers are searched anywhere in a lowercased copy, so "D:/tools/Claude/run" matches
        // "/claude".
        if (rest.compare(0, 18, "Program Files/Git/") == 0) return true;
        std::string lower = rest;
        // Lowercases ASCII letters only; bytes of other UTF-8 characters are left alone.
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return lower.find("plov-") != std::string::npos ||
               lower.find("/mivo:") != std::string::npos ||
               lower.find("/claude") != std::string::npos;
    }
    // Without a drive prefix, a body beginning with one of these roots is also flagged.
    return starts("/usr/") || starts("/mingw64/") || starts("/mingw32/") || starts("/c/") ||
           starts("/d/");
}

// Cheap checks come first; the pulse file is touched only once the id, time and body have all
// passed.
int new_alarm_main(const NewAlarmRequest& req, const StdinReader& read_stdin) {
    if (!is_valid_perch_id(req.self_id)) {
        return refuse_alarm("NEW-ALARM-INVALID: " + InvalidAgentId{req.self_id}.text());
    }
    const auto epoch = parse_time_spec(req.time_spec);
    if (!epoch) return refuse_alarm("NEW-ALARM-INVALID: " + epoch.error().message);
    const auto body = resolve_body(req.message, req.message_file, read_stdin);
    if (!body) return refuse_alarm(body.error().message);
    // A shell rewrites only command-line words, so only a body made of them is checked.
    std::string words;
    for (std::size_t i = 0; i < req.message.size(); ++i) words += (i ? " " : "") + req.message[i];
    // The body equals the joined words only when resolve_body took the positional words, which it
    // returns unchanged, so a body from a file or from standard input is never flagged.
    if (*body == words && is_msys_mangled(words)) {
        return refuse_alarm(
            "NEW-ALARM-INVALID: the message looks rewritten into a Windows path by the "
            "shell ('" +
            words + "'); pass it with --message-file or on stdin");
    }
    const auto path = pulse_file(req.self_id);
    // The lock wait is bounded by LOCK_WAIT; nothing is saved when adding the entry fails.
    if (auto r = add_pulse_entry(path, AlarmEntry{*epoch, *body}, LOCK_WAIT); !r) {
        // A timeout gets its own message; 10000 ms / 1000 prints as "10 s".
        if (r.kind() == ErrorKind::Timeout) {
            return refuse_alarm("NEW-ALARM-INVALID: pulse file " + platform::path_to_utf8(path) +
                                " stayed locked for " + std::to_string(LOCK_WAIT.count() / 1000) +
                                " s; the alarm was not saved");
        }
        return refuse_alarm("NEW-ALARM-INVALID: cannot update pulse file " +
                            platform::path_to_utf8(path) + ": " + r.error().message);
    }
    std::printf("ALARM_SET: %s at %s (epoch %lld)\n", req.self_id.c_str(),
                rfc3339_local(*epoch).c_str(), static_cast<long long>(*epoch));
    // Flushed at once so a caller reading the pipe sees the confirmation right away.
    std::fflush(stdout);
    return 0;
}

}  // namespace zarn
