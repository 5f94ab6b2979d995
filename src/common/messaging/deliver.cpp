#include "common/messaging/deliver.h"

#include <cstdio>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/frame.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/process/process_lookup.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "util/net_address.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Status check_ids(std::string_view target, std::string_view from) {
    if (!is_valid_perch_id(target)) {
        return make_error(ErrorKind::Invalid, InvalidAgentId{std::string(target)}.text());
    }
    if (!from.empty() && !is_valid_perch_id(from)) {
        return make_error(ErrorKind::Invalid, InvalidAgentId{std::string(from)}.text());
    }
    return {};
}

// Recorded pids get reused, and so do ports: a listener killed without its orderly end leaves a
// row whose port another program (another user's, or another perch's listener) may hold now.
// The frame goes only to the registered process, alive, running this tool as this user, and
// holding the socket we reached. The calling process runs this very code, whatever its file is
// named, so a listener of its own counts as this tool.
enum class Verdict { Genuine, Impostor, Unsure };

Verdict judge_listener(const platform::Socket& conn, std::uint32_t pid) {
    if (!is_process_alive(pid)) return Verdict::Impostor;
    if (pid != platform::current_pid() && !platform::runs_this_tool(pid)) return Verdict::Impostor;
    switch (platform::far_end_holder(conn, pid)) {
        case platform::FarEnd::Held:
            return Verdict::Genuine;
        case platform::FarEnd::Stranger:
            return Verdict::Impostor;
        // Only wine lists a listener without its owner; there the registered process, alive,
        // of this tool and of this user, is all that can be checked.
        case platform::FarEnd::Unnamed:
            return Verdict::Genuine;
        case platform::FarEnd::Unknown:
            break;
    }
    return Verdict::Unsure;
}

// False only when the tables say that the socket listening on the address is not this
// process's; when they cannot tell, the row is given the benefit of the doubt.
bool holds_listening_socket(const SocketAddress& address, std::uint32_t pid) {
    return platform::listening_socket_holder(address, pid) != platform::ListenerHolder::NotHeld;
}

bool try_listener(std::string_view target, std::string_view from, std::string_view body,
                  const fs::path& zarnery) {
    const auto start = Clock::now();
    auto row = lookup_registration(target, zarnery);
    if (!row) return false;
    auto address = parse_socket_address(row->address);
    // Only this machine: a registry row pointing elsewhere would send the message off it.
    if (!address || !is_loopback(*address)) return false;
    auto conn = platform::connect_to(*address, CONNECT_TIMEOUT);
    if (!conn) {
        // A listener that died without its orderly end leaves its row; once its process is gone
        // the row goes too, unless a newer listener has replaced it meanwhile. A reset instead of
        // a refusal means something listens there and took the connection only to end it (a
        // listener of another user does so as it accepts): unless that is the row's process,
        // the row names no listener of ours.
        const bool taken_and_reset = conn.kind() == ErrorKind::Refused;
        if (!is_process_alive(row->pid) ||
            (taken_and_reset && !holds_listening_socket(*address, row->pid))) {
            (void)unregister_agent_if(target, *row, zarnery);
        }
        return false;
    }
    switch (judge_listener(*conn, row->pid)) {
        case Verdict::Genuine:
            break;
        case Verdict::Impostor:
            (void)unregister_agent_if(target, *row, zarnery);
            conn->abort();
            return false;
        case Verdict::Unsure:
            // The far end vanished while we looked: the row may still be good, only this
            // connection is not. A listener of another user resets a connection as it accepts
            // it, which can end ours before we look; the socket listening on the address then
            // tells whether the registered process holds it.
            if (!holds_listening_socket(*address, row->pid))
                (void)unregister_agent_if(target, *row, zarnery);
            conn->abort();
            return false;
    }
    const auto deadline = std::max(start + DELIVERY_BUDGET, Clock::now() + FRAME_READ_TIMEOUT);
    return hand_frame_over(std::move(*conn), from, body, deadline);
}

// True when the perch's record shows that no listener of it runs: it names a listener that
// ended (the busy mark) or a process that is gone. The message then goes to the spool without a
// look at the registry. A listener that is starting at this moment registers, then writes its
// pid into the record, then drains its spool on every pass of its loop, so a row stored because
// the record did not name it yet is still found. No record, or one that does not read (perhaps
// a newer kind), rules nothing out: a one-off listener (ring's) keeps no record.
bool record_rules_out_listener(std::string_view target, const fs::path& zarnery) {
    const auto record =
        read_info_json(zarnery / platform::u8path(std::string(target)) / "info.json");
    if (!record) return false;
    if (const auto pid = record->pid.as_numeric()) return !is_process_alive(*pid);
    return record->pid.as_text() == std::string(BUSY_PID);
}

}  // namespace

Result<DeliveryRoute> deliver_message(std::string_view target, std::string_view from,
                                      std::string_view body) {
    if (auto s = check_ids(target, from); !s) return s.error();
    const fs::path zarnery = zarnery_dir();
    // A frame the reader would refuse as too large goes straight to the spool.
    const bool fits = compose_frame_text(from, body).size() <= MAX_FRAME_BYTES;
    if (fits && !record_rules_out_listener(target, zarnery) &&
        try_listener(target, from, body, zarnery)) {
        return DeliveryRoute::Frame;
    }
    if (auto s = spool_message(target, from, body, zarnery); !s) return s.error();
    return DeliveryRoute::Spool;
}

void deliver_body(std::string_view target, std::string_view from, std::string_view body) {
    auto r = deliver_message(target, from, body);
    if (!r) {
        std::fprintf(stderr, "DELIVERY-FAILED: message to %.*s: %s\n",
                     static_cast<int>(target.size()), target.data(), r.error().message.c_str());
    }
}

bool perch_exists(std::string_view id) {
    if (!is_valid_perch_id(id)) return false;
    std::error_code ec;
    return fs::exists(info_file(id), ec) && !ec;
}

bool is_perch_alive(std::string_view id) {
    if (!is_valid_perch_id(id)) return false;
    std::error_code ec;
    if (!fs::exists(ready_file(id), ec) || ec) return false;
    const fs::path dir = perch_dir(id);
    auto pid = get_pid_from_info(dir);
    if (!pid) return true;  // no record, or a text pid such as "BUSY"
    if (is_process_alive(*pid)) return true;
    auto parent = get_parent_pid_from_info(dir);
    return parent && is_process_alive(*parent);
}

}  // namespace zarn
