// The EVENT envelope. Any sender and body: escaping and parsing give the sender back, and the
// line a listener prints for any message is exactly one line (no CR, no LF); a plain message's
// line names exactly its sender, whatever the body holds. Any text: the attribute parser never
// crashes.

#include <fuzzer/FuzzedDataProvider.h>

#include "common/messaging/event.h"
#include "fuzz_check.h"
#include "zarn/poll_helpers.h"

using namespace zarn;
using fuzz::show;

namespace {

// Outside "<br>", an escaped body holds no angle bracket, no quote and no line break.
bool body_escape_is_inert(std::string_view escaped) {
    for (std::size_t k = 0; k < escaped.size(); ++k) {
        const char c = escaped[k];
        if (c == '\n' || c == '\r' || c == '"' || c == '>') return false;
        if (c == '<') {
            if (escaped.substr(k, 4) != "<br>") return false;
            k += 3;
        }
    }
    return true;
}

// What the typed envelope should print as, worked out the slow way: cut the body where a line
// reader would (CR LF, a lone CR, a lone LF) and join the pieces with "<br>".
std::string typed_line(const std::string& body) {
    std::string out;
    std::string piece;
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (body[k] != '\r' && body[k] != '\n') {
            piece += body[k];
            continue;
        }
        if (body[k] == '\r' && k + 1 < body.size() && body[k + 1] == '\n') ++k;
        out += piece + "<br>";
        piece.clear();
    }
    return out + piece;
}

void check_pair(const std::string& from, const std::string& body) {
    const std::string attr = event_attr_escape(from);
    FUZZ_CHECK(attr.find_first_of("<>\"\r\n") == std::string::npos, show(attr));
    const auto back = parse_event_from_attr("<EVENT type=\"msg\" from=\"" + attr + "\">");
    if (from.empty())
        FUZZ_CHECK(!back, show(from));
    else
        FUZZ_CHECK(back && *back == from,
                   show(from) + " came back as " + (back ? show(*back) : "nothing"));

    const std::string escaped = event_body_escape(body);
    FUZZ_CHECK(body_escape_is_inert(escaped), show(body) + " -> " + show(escaped));

    // The line printed for a message: one line whatever the body; a typed envelope travels
    // unchanged but for its line breaks, anything else is wrapped, and the wrapped line names the
    // sender it came with and no other.
    const std::string line = event_line_for(from, body);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos,
               "more than one line: " + show(line));
    // A typed envelope travels unchanged only for its real sender; one that names another is
    // wrapped like any body, and the checks below hold for it.
    if (body_is_typed_event_envelope(body) && line == typed_line(body)) return;
    FUZZ_CHECK(line.rfind("<EVENT type=\"msg\" from=\"", 0) == 0, show(line));
    FUZZ_CHECK(line.size() >= 8 && line.compare(line.size() - 8, 8, "</EVENT>") == 0, show(line));
    FUZZ_CHECK(line.find("</EVENT>") == line.size() - 8,
               "the body closed the element: " + show(line));
    const auto named = parse_event_from_attr(line);
    if (from.empty())
        FUZZ_CHECK(!named, "a message without a sender names one: " + show(line));
    else
        FUZZ_CHECK(named && *named == from, show(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view whole = fuzz::as_text(data, size);
    (void)parse_event_from_attr(whole);
    (void)body_is_typed_event_envelope(whole);

    FuzzedDataProvider p(data, size);
    // Any sender, line breaks included: its attribute must still hold it on one line.
    const std::string from = p.ConsumeRandomLengthString(96);
    const std::string body = p.ConsumeRemainingBytesAsString();
    check_pair(from, body);
    return 0;
}
