#pragma once
// TCP sockets for the loopback transport. Every socket is non-blocking and never inherited by
// child processes; each read and write waits at most until a deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/socket_address.h"
#include "util/net_address.h"
#include "util/result.h"

namespace zarn::platform {

using Deadline = std::chrono::steady_clock::time_point;

class Socket {
  public:
    Socket() = default;
    explicit Socket(std::intptr_t handle) : handle_(handle) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : handle_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const;
    std::intptr_t native() const { return handle_; }
    std::intptr_t release();
    // Closes the handle. Whether the peer sees an orderly end or a reset depends on the linger
    // setting (see set_abortive_close).
    void close();
    // Closes so that the peer sees a reset, never an orderly end.
    void abort();

  private:
    std::intptr_t handle_ = -1;
};

// A TCP socket listening on 127.0.0.1 with a port the system chooses.
Result<Socket> listen_loopback();
// A TCP socket bound to 127.0.0.1 with a port the system chooses, but not listening: while it
// is held, connecting to its address is refused and no other socket can take the port.
Result<Socket> bind_loopback();
Result<SocketAddress> local_address(const Socket& s);
Result<SocketAddress> peer_address(const Socket& s);

enum class Readiness { Ready, TimedOut, Failed };
// Waits until `s` has something to read (for a listening socket: a connection to accept).
Readiness wait_readable(const Socket& s, std::uint32_t timeout_ms);

Result<Socket> accept_connection(const Socket& listening);
Result<Socket> connect_to(const SocketAddress& address, std::chrono::milliseconds timeout);

// Errors: ErrorKind::Timeout when the deadline passes, ErrorKind::Refused when the peer reset
// the connection, ErrorKind::Io otherwise.
Status send_all(const Socket& s, std::string_view data, Deadline deadline);
// Reads what is there, at least one byte; 0 means the peer ended its sending in order.
Result<std::size_t> recv_some(const Socket& s, char* buffer, std::size_t size, Deadline deadline);

// Ends our sending in order; the peer reads end of input.
Status shutdown_send(const Socket& s);
// Linger 0: any later close resets the connection.
Status set_abortive_close(const Socket& s);
// Turns linger off again and closes, so the peer reads an orderly end of the connection.
void close_in_order(Socket& s);

// True only when the peer of `connection` is known to run as the same user as this process;
// anything unknown counts as a stranger.
bool peer_is_same_user(const Socket& connection);

// Whose a connection just accepted is, as far as the system can tell at once:
//   Same: the peer runs as this process's user;
//   Other: it runs as another user;
//   Unnamed: the system cannot tell yet, or not cheaply (Windows: the owner of a peer that has
//         not written yet may be missing from the tables, wine's, and reading them is slow);
//         peer_is_same_user, asked once the peer has written, decides.
// Linux names the owner of every socket from its creation, so there a connection is never left
// Unnamed unless the kernel's tables cannot be read.
enum class PeerUser { Same, Other, Unnamed };
PeerUser peer_user_at_accept(const Socket& connection);

// Looks, without waiting, whether the peer of a connection has left it: reset it, ended its
// sending, or sent more. Meant for a connection on which the peer has nothing more to send, so
// anything to read means it is done with it. A look that fails counts as gone.
bool peer_has_left(const Socket& connection);

// Whether the far end of a connection this process opened belongs to process `pid`.
//   Held: `pid` holds the socket at the far end (Windows: the listening socket of that address),
//         and runs as this process's user;
//   Stranger: another process or another user holds it;
//   Unnamed: the system lists the far end but names no owner for it, and `pid` runs as this
//         process's user (wine names the owner only of a socket its process has read or written
//         itself, so never a listener's; Windows and Linux always name it);
//   Unknown: the far end cannot be found (it may have closed already).
// While the listener has not accepted the connection yet, its listening socket stands for it.
// Bounded well below a sender's wait: a few table lookups, no waiting on the listener.
enum class FarEnd { Held, Stranger, Unnamed, Unknown };
FarEnd far_end_holder(const Socket& connection, std::uint32_t pid);

// Whether process `pid` holds the socket listening on `address` now, as the system's own tables
// tell (no connection is made):
//   Held: it does, and runs as this process's user;
//   NotHeld: nothing listens there, or only other processes or users do;
//   Unknown: the tables cannot be read, or they name no owner for a listener there (wine).
enum class ListenerHolder { Held, NotHeld, Unknown };
ListenerHolder listening_socket_holder(const SocketAddress& address, std::uint32_t pid);

}  // namespace zarn::platform
