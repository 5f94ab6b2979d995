#include <cstdio>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/messaging/spool.h"
#include "util/utf8.h"
#include "common/home/zarnery.h"
#include "platform/terminal.h"
#include "zarn/send.h"

namespace zarn {
namespace {

int fail(const char* token, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", token, message.c_str());
    return 1;
}

bool valid_or_report(const char* token, const std::string& id) {
    if (is_valid_perch_id(id)) return true;
    fail(token, InvalidAgentId{id}.text());
    return false;
}

}  // namespace

Result<std::string> message_body(const MessageInput& input) {
    const Error refused = make_error(ErrorKind::Invalid, "pipe the message on standard input");
    if (input.from_terminal) return refused;
    std::string body = utf8::lossy(input.bytes);
    if (!body.empty() && body.back() == '\n') {
        body.pop_back();
        if (!body.empty() && body.back() == '\r') body.pop_back();
    }
    if (body.empty()) return refused;
    return body;
}

int send_main(const std::string& target, const std::optional<std::string>& from,
              const std::optional<std::string>& reply_to, bool deferred, const MessageInput& input) {
    constexpr const char* TOKEN = "SEND-FAILED";
    // The receiver answers to the header's sender: --reply-to names it outright.
    const std::string sender = reply_to ? *reply_to : from.value_or("");
    if (!valid_or_report(TOKEN, target)) return 1;
    if (!sender.empty() && !valid_or_report(TOKEN, sender)) return 1;
    if (from && !valid_or_report(TOKEN, *from)) return 1;
    auto body = message_body(input);
    if (!body) return fail(TOKEN, body.error().message);
    if (deferred) {
        if (auto s = spool_message_deferred(target, sender, *body, zarnery_dir()); !s) {
            return fail(TOKEN, "could not store the message for " + target + ": " + s.error().message);
        }
        return 0;
    }
    auto route = deliver_message(target, sender, *body);
    if (!route) {
        return fail(TOKEN, "could not deliver or store the message for " + target + ": " +
                               route.error().message);
    }
    return 0;
}

int reply_main(const std::string& sender, const std::optional<std::string>& my_id,
               const MessageInput& input) {
    return send_main(sender, my_id, std::nullopt, false, input);
}

int run_send(const cli::Send& args) {
    return send_main(args.target, args.from, args.reply_to, args.deferred, read_message_input());
}

int run_reply(const cli::Reply& args) { return reply_main(args.sender, args.my_id, read_message_input()); }

}  // namespace zarn
