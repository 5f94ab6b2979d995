#pragma once
// The loopback frame and the perch listener.
//
// A frame is a 32-bit big-endian length and that many bytes of UTF-8 text, one per connection.
// One side decides at every moment who holds the message, so that it is shown once:
//   1. the sender writes the frame and waits, until its deadline, for the listener's offer;
//   2. the listener reads the frame, checks that the peer is of this user, and offers to take
//      it (one byte, FRAME_READY);
//   3. the sender answers with the go (one byte, FRAME_GO), or, past its deadline, resets the
//      connection and spools the message: a listener shows nothing it has no go for;
//   4. after the go the listener alone decides: it hands the text on (prints and flushes it) and
//      closes in order, or resets, and the sender, which waits for that answer, spools. Only a
//      listener that stays stuck in its printing past FRAME_VERDICT_WAIT gets no say: the
//      sender keeps the message too. A listener held up after the go looks, just before it
//      shows the text, whether the sender has given up meanwhile, and then resets instead.
// Every other end of a connection on the listener's side is a reset. A peer of another user is
// reset at accept where the system names its owner then (Linux), else once its frame is in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/messaging/frame.h"
#include "common/messaging/sqlite.h"
#include "platform/socket.h"
#include "util/result.h"

namespace zarn {

inline constexpr std::uint32_t MAX_FRAME_BYTES = 16u * 1024u * 1024u;
inline constexpr std::uint32_t DEFAULT_POLL_TIMEOUT_MS = 500;
// How long an accepted peer has to deliver its whole frame and its go.
inline constexpr std::chrono::milliseconds FRAME_READ_TIMEOUT{1500};
// The listener's offer to take a frame, and the sender's go.
inline constexpr char FRAME_READY = 'R';
inline constexpr char FRAME_GO = 'G';
// How long a sender that gave its go waits for the listener's answer. A listener still showing
// the message after that is stuck (its reader stopped reading) and may be killed before it is
// done, so the sender spools the message too: a rare double rather than a loss.
inline constexpr std::chrono::milliseconds FRAME_VERDICT_WAIT{30000};

// A stream a frame is read from or written to.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // At least one byte, or 0 at the end of the stream.
    virtual Result<std::size_t> read_some(char* buffer, std::size_t size) = 0;
    virtual Status write_all(std::string_view data) = 0;
};

// A connected socket whose reads and writes all end by one deadline.
class SocketStream : public ByteStream {
  public:
    SocketStream(const platform::Socket& socket, platform::Deadline deadline)
        : socket_(socket), deadline_(deadline) {}
    Result<std::size_t> read_some(char* buffer, std::size_t size) override;
    Status write_all(std::string_view data) override;

  private:
    const platform::Socket& socket_;
    platform::Deadline deadline_;
};

Status write_framed_message(ByteStream& stream, std::string_view from, std::string_view body);
// Errors: Io for a short or failed read, Corrupt for "Message too large: <n> bytes" and for
// text that is not UTF-8.
Result<std::string> read_framed_message(ByteStream& stream);

// The sender's side of one connection: writes the frame, waits until `ready_by` for the
// listener's offer, gives the go and waits up to `verdict_wait` for the answer. True when the
// listener took the frame; false otherwise, and the caller spools. The connection is closed
// either way, reset when not taken.
bool hand_frame_over(platform::Socket conn, std::string_view from, std::string_view body,
                     platform::Deadline ready_by,
                     std::chrono::milliseconds verdict_wait = FRAME_VERDICT_WAIT);

// Receives a frame's text; returns true once the text is safe (printed and flushed, or stored).
// Only then does the sender learn that its frame was taken.
using FrameTaker = std::function<bool(const std::string& text)>;

enum class Served { Nothing, Taken, NotTaken };

class Listener {
  public:
    // Binds 127.0.0.1 on a port the system chooses and registers the address under `id`.
    // Errors: "Failed to bind TCP listener: ...", "Failed to get local address: ...",
    // "Failed to register address: ...".
    static Result<Listener> bind(std::string_view id, std::chrono::milliseconds poll_timeout);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // The orderly end: see end().
    ~Listener();

    // Waits for one connection until `deadline`, but never longer than the poll time-out, and
    // serves it: the frame and the go must arrive within FRAME_READ_TIMEOUT; a peer of another
    // user is reset at once, or (where its owner shows only once it has written) without an
    // offer, its frame never handed on; a sender that gave up after its go is reset; else
    // `take` gets the text.
    Served serve_one(platform::Deadline deadline, const FrameTaker& take);

    // While a frame's taker runs: whether the frame's sender has given up on it since its go
    // (reset the connection or ended it), and then stores the message itself. A taker that
    // takes its time before it shows the text (writes a record, syncs it) looks here just before
    // showing and declines when it is true. False outside a taker.
    bool sender_gave_up() const;

    // For tests: runs between the go and the hand-over of a frame, standing in for a listener
    // held up there.
    void hold_after_go(std::function<void()> hold) { hold_after_go_ = std::move(hold); }

    // Leaves the registration and the perch record alone at the end.
    void disarm() { disarmed_ = true; }

    const std::string& id() const { return id_; }
    const std::string& address() const { return address_; }

  private:
    Listener(std::string id, std::filesystem::path zarnery, std::filesystem::path info_path,
             std::uint32_t poll_timeout_ms, platform::Socket socket, std::string address);

    // In this order: remove the registration while it still names this listener; take every
    // connection already queued, with no wait, into the perch's own spool; write "BUSY" into the
    // perch record while it still holds this process's pid; close the socket (connections that
    // arrive after that are reset, so their senders spool).
    void end();
    Served serve_connection(platform::Socket conn, const FrameTaker& take);
    void spool_queued_frames();
    void mark_record_busy();

    std::string id_;
    std::filesystem::path zarnery_;
    std::filesystem::path info_path_;
    std::uint32_t poll_timeout_ms_ = DEFAULT_POLL_TIMEOUT_MS;
    platform::Socket socket_;
    std::string address_;
    // Kept open for as long as the listener runs, so that senders find the registry's index
    // ready (see keep_registry_index).
    std::optional<sqlite::Connection> registry_index_;
    // The connection whose frame is being handed on, while its taker runs.
    const platform::Socket* serving_ = nullptr;
    std::function<void()> hold_after_go_;
    bool disarmed_ = false;
};

}  // namespace zarn
