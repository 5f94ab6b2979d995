#include "common/messaging/deliver.h"

#include <cstdio>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/messaging/listener.h"
#include "util/net_address.h"
#include "common/process/process_lookup.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "platform/socket.h"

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

// Writes the frame, ends our sending and waits for the listener's orderly close, which it makes
// only after it has printed the message. Anything else (a reset, an error, the deadline) means
// the frame was not taken; the connection is then reset so the listener cannot take it late.
bool hand_over(platform::Socket conn, std::string_view from, std::string_view body,
               Clock::time_point deadline) {
    SocketStream stream(conn, deadline);
    bool taken = false;
    if (write_framed_message(stream, from, body) && platform::shutdown_send(conn)) {
        char extra;
        auto n = stream.read_some(&extra, 1);
        taken = n.ok() && *n == 0;
    }
    if (taken) {
        conn.close();
    } else {
        conn.abort();
    }
    return taken;
}

bool try_listener(std::string_view target, std::string_view from, std::string_view body,
                  const fs::path& zarnery) {
    const auto start = Clock::now();
    auto address_text = lookup_address(target, zarnery);
    if (!address_text) return false;
    auto address = parse_socket_address(*address_text);
    // Only this machine: a registry row pointing elsewhere would send the message off it.
    if (!address || !is_loopback(*address)) return false;
    auto conn = platform::connect_to(*address, CONNECT_TIMEOUT);
    if (!conn) {
        // A listener that died without its orderly end leaves its row; once its process is gone
        // the row goes too, unless a newer listener has replaced it meanwhile.
        auto pid = lookup_pid(target, zarnery);
        if (pid && !is_process_alive(*pid)) {
            (void)unregister_agent_if(target, Registration{*address_text, *pid}, zarnery);
        }
        return false;
    }
    const auto deadline = std::max(start + DELIVERY_BUDGET, Clock::now() + FRAME_READ_TIMEOUT);
    return hand_over(std::move(*conn), from, body, deadline);
}

}  // namespace

Result<DeliveryRoute> deliver_message(std::string_view target, std::string_view from,
                                      std::string_view body) {
    if (auto s = check_ids(target, from); !s) return s.error();
    const fs::path zarnery = zarnery_dir();
    // A frame the reader would refuse as too large goes straight to the spool.
    const bool fits = compose_frame_text(from, body).size() <= MAX_FRAME_BYTES;
    if (fits && try_listener(target, from, body, zarnery)) return DeliveryRoute::Frame;
    if (auto s = spool_message(target, from, body, zarnery); !s) return s.error();
    return DeliveryRoute::Spool;
}

void deliver_body(std::string_view target, std::string_view from, std::string_view body) {
    auto r = deliver_message(target, from, body);
    if (!r) {
        std::fprintf(stderr, "DELIVERY-FAILED: message to %.*s: %s\n", static_cast<int>(target.size()),
                     target.data(), r.error().message.c_str());
    }
}

void deliver_body_anonymous(std::string_view target, std::string_view body) {
    deliver_body(target, "", body);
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
