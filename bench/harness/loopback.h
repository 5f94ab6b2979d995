#pragma once
// The harness's side of the message figures: a plain loopback listener for the baselines, and a
// line reader for a listener process's standard output.

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

// Bound to 127.0.0.1 on a port the system picks. It accepts one connection per call, reads one
// frame, and closes the connection, which tells the sender the frame was taken.
class PlainListener {
  public:
    PlainListener();
    ~PlainListener();
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    std::uint16_t port() const { return port_; }
    // The frame's text, or nothing when no connection came within `timeout_ms` or the frame
    // was cut short.
    std::optional<std::string> take_frame(int timeout_ms);

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Reads whole lines from a pipe, waiting at most the given time for each.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    std::optional<std::string> next(int timeout_ms);

  private:
    int fd_;
    std::string buf_;
};

}  // namespace bench
