#pragma once
// Watches the TCP and UDP sockets of every process below the test while the real client runs,
// so a test can prove the client talked to nothing but loopback. Linux only: it reads /proc.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace zarn::testing {

class ConnectionWatch {
  public:
    ConnectionWatch();
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    void stop();
    // Remote ends seen that are not loopback, as "proto address:port" (hex as /proc gives it).
    std::set<std::string> foreign() const;
    // Loopback ports a descendant was seen connected to.
    std::set<std::uint16_t> loopback_ports() const;

  private:
    void scan();
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::set<std::string> foreign_;
    std::set<std::uint16_t> loopback_;
    std::thread thread_;
};

}  // namespace zarn::testing
