// The loopback frame reader. Any bytes from a peer, delivered in any split: the reader returns
// exactly the announced text when it is whole, at most 16 MiB and UTF-8, and refuses everything
// else without crashing. A frame written by our writer reads back as the text the writer
// composed, and that text splits back into the sender and the body.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "common/messaging/listener.h"
#include "fuzz_check.h"
#include "util/utf8.h"

using namespace zarn;
using fuzz::show;

namespace {

// A peer's bytes, handed out in pieces of the sizes the fuzzer chose (a socket may return any
// part of what was sent).
class PieceStream : public ByteStream {
  public:
    PieceStream(std::string bytes, std::vector<std::size_t> pieces)
        : bytes_(std::move(bytes)), pieces_(std::move(pieces)) {}

    Result<std::size_t> read_some(char* buffer, std::size_t size) override {
        if (pos_ >= bytes_.size() || size == 0) return std::size_t{0};
        std::size_t n =
            pieces_.empty() ? size : std::max<std::size_t>(1, pieces_[next_++ % pieces_.size()]);
        n = std::min({n, size, bytes_.size() - pos_});
        std::copy_n(bytes_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }
    Status write_all(std::string_view data) override {
        written += data;
        return {};
    }

    std::string written;

  private:
    std::string bytes_;
    std::vector<std::size_t> pieces_;
    std::size_t pos_ = 0;
    std::size_t next_ = 0;
};

std::uint32_t be32(std::string_view b) {
    return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(b[3])};
}

// What a correct reader must answer for these bytes, worked out from the frame layout alone.
void check_read(const std::string& bytes, std::vector<std::size_t> pieces) {
    PieceStream stream(bytes, std::move(pieces));
    auto got = read_framed_message(stream);
    if (bytes.size() < 4) {
        FUZZ_CHECK(!got.ok(), show(bytes));
        return;
    }
    const std::uint32_t length = be32(bytes);
    if (length > MAX_FRAME_BYTES) {
        FUZZ_CHECK(!got.ok() && got.error().message ==
                                    "Message too large: " + std::to_string(length) + " bytes",
                   show(bytes));
        return;
    }
    if (bytes.size() - 4 < length) {
        FUZZ_CHECK(!got.ok(), "a short frame was accepted: " + show(bytes));
        return;
    }
    const std::string_view text = std::string_view(bytes).substr(4, length);
    FUZZ_CHECK(utf8::is_valid(text) == fuzz::well_formed_utf8(text), show(text));
    FUZZ_CHECK(fuzz::well_formed_utf8(utf8::lossy(text)), show(text));
    if (!fuzz::well_formed_utf8(text)) {
        FUZZ_CHECK(!got.ok(), "text that is not UTF-8 was accepted: " + show(bytes));
        return;
    }
    FUZZ_CHECK(got.ok(), show(bytes) + ": " + (got.ok() ? "" : got.error().message));
    FUZZ_CHECK(*got == text, show(bytes) + " read as " + show(*got));
}

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// A sender id as the tool writes it: 1 to 64 characters of the id alphabet, or none.
std::string sender_from(FuzzedDataProvider& p) {
    std::string raw = p.ConsumeRandomLengthString(64);
    std::string id;
    for (char c : raw) id += is_id_char(c) ? c : 'x';
    return id;
}

void check_round_trip(FuzzedDataProvider& p) {
    const std::string from = sender_from(p);
    const std::string body = utf8::lossy(p.ConsumeRandomLengthString(512));
    // Without a sender the text carries no header line, so a body that itself begins with the
    // header would read back as having one: that form is the protocol's, and the tool never
    // sends such a body anonymously.
    const bool ambiguous = from.empty() && body.rfind("__REPLY_TO__:", 0) == 0;

    PieceStream out("", {});
    FUZZ_CHECK(write_framed_message(out, from, body).ok(), show(body));
    const std::string composed = compose_frame_text(from, body);
    FUZZ_CHECK(out.written.size() == composed.size() + 4, show(out.written));
    FUZZ_CHECK(be32(out.written) == composed.size(), show(out.written));

    std::vector<std::size_t> pieces;
    for (int k = p.ConsumeIntegralInRange(0, 4); k > 0; --k)
        pieces.push_back(p.ConsumeIntegralInRange<std::size_t>(1, 9));
    PieceStream in(out.written, pieces);
    auto text = read_framed_message(in);
    FUZZ_CHECK(text.ok() && *text == composed, show(out.written));

    // The listener drops the frame's closing line feed before it splits the text.
    const std::string_view stripped = std::string_view(*text).substr(0, text->size() - 1);
    const FrameMessage got = split_message_text(stripped);
    if (!ambiguous) FUZZ_CHECK(got.from == from && got.body == body, show(stripped));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider p(data, size);
    std::vector<std::size_t> pieces;
    for (int k = p.ConsumeIntegralInRange(0, 3); k > 0; --k)
        pieces.push_back(p.ConsumeIntegralInRange<std::size_t>(1, 64));
    const std::string bytes = p.ConsumeRandomLengthString(4096);
    check_read(bytes, pieces);
    check_round_trip(p);
    return 0;
}
