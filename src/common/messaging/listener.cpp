#include "common/messaging/listener.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/frame.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "platform/fs.h"
#include "platform/stop_signal.h"
#include "util/utf8.h"

namespace zarn {
namespace {

// How late a waiting listener notices a stop request at most (plus the loop around it).
constexpr std::uint32_t STOP_CHECK_SLICE_MS = 200;

Status read_exact(ByteStream& stream, char* buffer, std::size_t size) {
    while (size > 0) {
        auto n = stream.read_some(buffer, size);
        if (!n) return n.error();
        if (*n == 0) return make_error(ErrorKind::Io, "failed to fill whole buffer");
        buffer += *n;
        size -= *n;
    }
    return {};
}

// Reads the frame, then, from a peer of this user, offers to take it and waits for the go; all
// by one deadline. Nothing but the go may follow the frame: anything else is a peer that does
// not speak this protocol, or a sender that has given up (its reset, or its end of input), and
// then the frame is never handed on.
// A peer whose owner the system could not name at accept is looked up once its frame is in:
// some socket layers (wine's) name the owner of a connection only after its process has written
// to it, and a frame from a stranger is harmless in memory as long as it is never handed on.
Result<std::string> read_offered_frame(const platform::Socket& conn, bool owner_known) {
    SocketStream stream(conn, std::chrono::steady_clock::now() + FRAME_READ_TIMEOUT);
    auto text = read_framed_message(stream);
    if (!text) return text;
    if (!owner_known && !platform::peer_is_same_user(conn))
        return make_error(ErrorKind::Refused, "a peer of another user");
    if (auto s = stream.write_all(std::string_view(&FRAME_READY, 1)); !s) return s.error();
    char reply;
    auto n = stream.read_some(&reply, 1);
    if (!n) return n.error();
    if (*n != 1 || reply != FRAME_GO) return make_error(ErrorKind::Corrupt, "no go for the frame");
    return text;
}

}  // namespace

// Serves one accepted connection. Linger 0 first, so that every end but the final orderly
// close resets the connection and the sender spools its message.
Served Listener::serve_connection(platform::Socket conn, const FrameTaker& take) {
    if (!platform::set_abortive_close(conn)) return Served::NotTaken;
    // Another user's connection goes at once where the system names its owner now: waiting for
    // a frame that is never handed on would let a few idle connections hold every sender up.
    const platform::PeerUser owner = platform::peer_user_at_accept(conn);
    if (owner == platform::PeerUser::Other) return Served::NotTaken;
    auto text = read_offered_frame(conn, owner == platform::PeerUser::Same);
    if (!text) return Served::NotTaken;
    serving_ = &conn;
    struct Unset {
        const platform::Socket*& serving;
        ~Unset() { serving = nullptr; }
    } unset{serving_};
    if (hold_after_go_) hold_after_go_();
    // A sender gives up on a go it gave only after a long wait for the answer, and then stores
    // the message itself; a listener held up since the go (stopped, swapped out, a slow disk)
    // must not show it as well. The taker looks once more just before it shows the text.
    if (sender_gave_up()) return Served::NotTaken;
    if (!take(*text)) return Served::NotTaken;
    platform::close_in_order(conn);
    return Served::Taken;
}

bool Listener::sender_gave_up() const {
    return serving_ != nullptr && platform::peer_has_left(*serving_);
}

Result<std::size_t> SocketStream::read_some(char* buffer, std::size_t size) {
    return platform::recv_some(socket_, buffer, size, deadline_);
}

Status SocketStream::write_all(std::string_view data) {
    return platform::send_all(socket_, data, deadline_);
}

Status write_framed_message(ByteStream& stream, std::string_view from, std::string_view body) {
    const std::string text = compose_frame_text(from, body);
    // A longer text would wrap its 32-bit length and the reader would take a wrong frame.
    if (text.size() > MAX_FRAME_BYTES) {
        return make_error(ErrorKind::Invalid,
                          "Message too large: " + std::to_string(text.size()) + " bytes");
    }
    const auto n = static_cast<std::uint32_t>(text.size());
    // Length and text go out in one write: two small writes can sit out a delayed
    // acknowledgement before the second leaves.
    std::string wire;
    wire.reserve(4 + text.size());
    wire += static_cast<char>((n >> 24) & 0xff);
    wire += static_cast<char>((n >> 16) & 0xff);
    wire += static_cast<char>((n >> 8) & 0xff);
    wire += static_cast<char>(n & 0xff);
    wire += text;
    return stream.write_all(wire);
}

Result<std::string> read_framed_message(ByteStream& stream) {
    unsigned char prefix[4];
    if (auto s = read_exact(stream, reinterpret_cast<char*>(prefix), 4); !s) return s.error();
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) |
                                 (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length > MAX_FRAME_BYTES) {
        return make_error(ErrorKind::Corrupt,
                          "Message too large: " + std::to_string(length) + " bytes");
    }
    std::string text(length, '\0');
    if (auto s = read_exact(stream, text.data(), length); !s) return s.error();
    if (!utf8::is_valid(text))
        return make_error(ErrorKind::Corrupt, "stream did not contain valid UTF-8");
    return text;
}

bool hand_frame_over(platform::Socket conn, std::string_view from, std::string_view body,
                     platform::Deadline ready_by, std::chrono::milliseconds verdict_wait) {
    bool taken = false;
    {
        SocketStream stream(conn, ready_by);
        char reply;
        if (write_framed_message(stream, from, body)) {
            auto n = stream.read_some(&reply, 1);
            if (n.ok() && *n == 1 && reply == FRAME_READY) {
                // The go commits this sender: from now on only the listener's answer counts.
                const auto verdict_by = std::chrono::steady_clock::now() + verdict_wait;
                SocketStream after(conn, verdict_by);
                if (after.write_all(std::string_view(&FRAME_GO, 1))) {
                    // Only the orderly end says it was handed on. No answer in time means a
                    // listener stuck in its printing (its reader stopped reading), which may
                    // yet be killed there: the message is kept as well, a rare double rather
                    // than a loss.
                    auto end = after.read_some(&reply, 1);
                    taken = end.ok() && *end == 0;
                }
            }
        }
    }
    if (taken) {
        conn.close();
    } else {
        conn.abort();
    }
    return taken;
}

Listener::Listener(std::string id, std::filesystem::path zarnery, std::filesystem::path info_path,
                   std::uint32_t poll_timeout_ms, platform::Socket socket, std::string address)
    : id_(std::move(id)),
      zarnery_(std::move(zarnery)),
      info_path_(std::move(info_path)),
      poll_timeout_ms_(poll_timeout_ms),
      socket_(std::move(socket)),
      address_(std::move(address)) {}

Listener::Listener(Listener&& other) noexcept
    : id_(std::move(other.id_)),
      zarnery_(std::move(other.zarnery_)),
      info_path_(std::move(other.info_path_)),
      poll_timeout_ms_(other.poll_timeout_ms_),
      socket_(std::move(other.socket_)),
      address_(std::move(other.address_)),
      registry_index_(std::move(other.registry_index_)),
      hold_after_go_(std::move(other.hold_after_go_)),
      disarmed_(other.disarmed_) {
    other.disarmed_ = true;
}

Result<Listener> Listener::bind(std::string_view id, std::chrono::milliseconds poll_timeout) {
    const std::filesystem::path zarnery = zarnery_dir();
    const std::filesystem::path info = info_file(id);
    auto socket = platform::listen_loopback();
    if (!socket)
        return make_error(ErrorKind::Io, "Failed to bind TCP listener: " + socket.error().message);
    auto local = platform::local_address(*socket);
    if (!local)
        return make_error(ErrorKind::Io, "Failed to get local address: " + local.error().message);
    const std::string address = format_socket_address(*local);
    if (auto s = register_agent(id, address, zarnery); !s) {
        return make_error(ErrorKind::Database, "Failed to register address: " + s.error().message);
    }
    Listener listener(std::string(id), zarnery, info,
                      static_cast<std::uint32_t>(poll_timeout.count()), std::move(*socket),
                      address);
    listener.registry_index_ = keep_registry_index(zarnery);
    return listener;
}

Listener::~Listener() {
    // A destructor that throws while the stack unwinds ends the process on the spot, and the
    // clean-up is best effort anyway: whatever it could not do, senders and doctor repair.
    try {
        end();
    } catch (...) {
    }
}

Served Listener::serve_one(platform::Deadline deadline, const FrameTaker& take) {
    if (!socket_.valid()) return Served::Nothing;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const long long left_ms = std::clamp<long long>(left.count(), 0, 2147483647LL);
    auto wait = static_cast<std::uint32_t>(std::min<long long>(poll_timeout_ms_, left_ms));
    // A wait interrupted by a stop request resumes with the time that is left, and a request
    // that comes just before the wait starts interrupts nothing; so the wait goes in short
    // slices and looks at the flag between them.
    for (;;) {
        if (platform::stop_signal_received()) return Served::Nothing;
        const std::uint32_t slice = std::min(wait, STOP_CHECK_SLICE_MS);
        const auto ready = platform::wait_readable(socket_, slice);
        if (ready == platform::Readiness::Ready) break;
        if (ready == platform::Readiness::Failed || slice == wait) return Served::Nothing;
        wait -= slice;
    }
    // A stop request that came during the wait wins: the orderly end keeps what is queued in the
    // spool instead of printing to a reader that is about to go.
    if (platform::stop_signal_received()) return Served::Nothing;
    auto conn = platform::accept_connection(socket_);
    if (!conn) return Served::Nothing;
    return serve_connection(std::move(*conn), take);
}

void Listener::spool_queued_frames() {
    const auto spool_it = [&](const std::string& text) {
        const FrameMessage m = split_message_text(strip_frame_newline(text));
        auto s = spool_message(id_, m.from, m.body, zarnery_);
        return s.ok();
    };
    while (platform::wait_readable(socket_, 0) == platform::Readiness::Ready) {
        auto conn = platform::accept_connection(socket_);
        if (!conn) break;
        serve_connection(std::move(*conn), spool_it);
    }
}

void Listener::mark_record_busy() {
    const auto self = static_cast<std::uint32_t>(platform::current_pid());
    (void)update_record_file(info_path_, [&](std::optional<InfoJson>& rec) {
        // Decided under the lock: a newer listener may own the record by now, and its pid stays.
        if (!rec || rec->pid.as_numeric() != self) return RecordWrite::Skip;
        rec->pid = PidValue::text(std::string(BUSY_PID));
        return RecordWrite::Write;
    });
}

void Listener::end() {
    if (!socket_.valid()) return;
    if (!disarmed_) {
        const Registration mine{address_, static_cast<std::uint32_t>(platform::current_pid())};
        (void)unregister_agent_if(id_, mine, zarnery_);
        spool_queued_frames();
        mark_record_busy();
    }
    socket_.close();
    registry_index_.reset();
}

}  // namespace zarn
