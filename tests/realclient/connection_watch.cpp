/*
 * Watches the network traffic of this process's descendants on Linux. A background thread started
 * by the constructor calls scan about every 5 ms until stop is called. Each scan gathers the
 * socket inodes that descendant processes hold, using their /proc fd links, and then finds those
 * inodes in the /proc/net tcp and udp tables. Remote peers that are not loopback go into foreign_,
 * and loopback peers have their port kept. The readers copy these sets under the mutex. The
 * destructor stops and joins the thread.
 */
#include "connection_watch.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;

// Socket inodes held by the descendants of this process.
std::set<std::string> descendant_sockets() {
    std::set<std::string> inodes;
    auto snap = platform::process_snapshot();
    if (!snap) return inodes;
    const auto self = static_cast<std::uint32_t>(platform::current_pid());
    for (const auto& [pid, info] : *snap) {
        bool below = false;
        std::uint32_t p = info.parent;
        // Climbs the parent chain for at most 64 steps, ending at pid 0 or at a parent missing
        // from the snapshot. For example, pid 30 whose parent 20 has this process as parent is
        // found at depth 1.
        for (int depth = 0; p != 0 && depth < 64; ++depth) {
            if (p == self) {
                below = true;
                break;
            }
            auto it = snap->find(p);
            p = it == snap->end() ? 0 : it->second.parent;
        }
        if (!below) continue;
        std::error_code ec;
        // With the error_code form, a process that has already exited gives no entries instead of
        // throwing.
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code lec;
            const std::string target = fs::read_symlink(fd.path(), lec).string();
            // A link such as "socket:[12345]" yields the inode "12345".
            if (!lec && target.rfind("socket:[", 0) == 0)
                inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

// A 127.x.x.x address ends in "7F" in this byte order. All-zero addresses, IPv6 ::1 and v4-mapped
// 127.x addresses also count as loopback.
bool loopback_hex(const std::string& addr) {
    // /proc gives IPv4 as 8 hex digits in host order (little-endian here) and IPv6 as 32.
    if (addr.size() == 8) return addr.substr(6, 2) == "7F" || addr == "00000000";
    return addr == "00000000000000000000000001000000" ||
           addr == "00000000000000000000000000000000" ||
           (addr.substr(0, 24) == "0000000000000000FFFF0000" && addr.substr(30, 2) == "7F");
}

}  // namespace

ConnectionWatch::ConnectionWatch()
    : thread_([this] {
          while (!stop_) {
              scan();
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
      }) {}

ConnectionWatch::~ConnectionWatch() {
    stop();
}

// A second call finds the thread no longer joinable, so calling it again from the destructor is
// harmless.
void ConnectionWatch::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ConnectionWatch::scan() {
    const auto inodes = descendant_sockets();
    if (inodes.empty()) return;
    for (const char* proto : {"tcp", "tcp6", "udp", "udp6"}) {
        std::ifstream in(std::string("/proc/net/") + proto);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            // The inode is the tenth whitespace-separated column.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >>
                timeout >> inode;
            if (!inodes.count(inode)) continue;
            // Remote "0100007F:1F90" gives the address "0100007F" and the port 0x1F90, which is
            // 8080.
            const std::string addr = remote.substr(0, remote.find(':'));
            const auto port = static_cast<std::uint16_t>(
                std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
            std::lock_guard<std::mutex> lock(mutex_);
            // Port 0 means no peer yet, so such a loopback entry is not recorded.
            if (!loopback_hex(addr)) {
                foreign_.insert(std::string(proto) + " " + remote);
            } else if (port != 0) {
                loopback_.insert(port);
            }
        }
    }
}

std::set<std::string> ConnectionWatch::foreign() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return foreign_;
}

std::set<std::uint16_t> ConnectionWatch::loopback_ports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loopback_;
}

}  // namespace zarn::testing
