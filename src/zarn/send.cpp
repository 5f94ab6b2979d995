#include <cstdio>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/messaging/spool.h"
#include "platform/terminal.h"
#include "util/utf8.h"
#include "zarn/send.h"

namespace zarn {
namespace {

int fail_send(const char* token, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", token, message.c_str());
    return 1;
}

bool valid_or_report(const char* token, const std::string& id) {
    if (is_valid_perch_id(id)) return true;
    fail_send(token, InvalidAgentId{id}.text());
    return false;
}

}  // namespace

Result<std::string> message_body(const MessageInput& input) {
    // A terminal, or a standard input that held no byte at all: nothing was piped in.
    const Error nothing_piped =
        make_error(ErrorKind::Invalid, "pipe the message on standard input");
    if (input.is_terminal) return nothing_piped;
    if (input.error) {
        return make_error(ErrorKind::Io,
                          "cannot read the message from standard input: " + *input.error);
    }
    if (input.bytes.empty()) return nothing_piped;
    std::string body = utf8::lossy(input.bytes);
    if (!body.empty() && body.back() == '\n') {
        body.pop_back();
        if (!body.empty() && body.back() == '\r') body.pop_back();
    }
    // Something was piped but it was only a line end (`echo "$EMPTY" | ...`): asking for a pipe
    // would send the caller looking for a fault in the pipe instead of in the message.
    if (body.empty()) return make_error(ErrorKind::Invalid, "the message is empty");
    return body;
}

int send_main(const std::string& target, const std::optional<std::string>& from,
              const std::optional<std::string>& reply_to, bool deferred,
              const MessageInput& input) {
    constexpr const char* TOKEN = "SEND-FAILED";
    // The receiver answers to the header's sender: --reply-to names it outright.
    const std::string sender = reply_to ? *reply_to : from.value_or("");
    if (!valid_or_report(TOKEN, target)) return 1;
    if (!sender.empty() && !valid_or_report(TOKEN, sender)) return 1;
    if (from && !valid_or_report(TOKEN, *from)) return 1;
    auto body = message_body(input);
    if (!body) return fail_send(TOKEN, body.error().message);
    // Stored either way (a listener started later takes it), but a typo in the name would
    // otherwise leave the sender believing the message arrived.
    const bool set_up = perch_exists(target);
    if (deferred) {
        if (auto s = spool_message_deferred(target, sender, *body, zarnery_dir()); !s) {
            return fail_send(
                TOKEN, "could not store the message for " + target + ": " + s.error().message);
        }
    } else if (auto route = deliver_message(target, sender, *body); !route) {
        return fail_send(TOKEN, "could not deliver or store the message for " + target + ": " +
                                    route.error().message);
    }
    if (!set_up) {
        std::fprintf(stderr, "stored for %s: no perch of that name is set up yet\n",
                     target.c_str());
    }
    return 0;
}

int reply_main(const std::string& sender, const std::optional<std::string>& my_id,
               const MessageInput& input) {
    return send_main(sender, my_id, std::nullopt, false, input);
}

int run_send(const cli::Send& args) {
    return send_main(args.target, args.from, args.reply_to, args.deferred, platform::read_stdin());
}

int run_reply(const cli::Reply& args) {
    return reply_main(args.sender, args.my_id, platform::read_stdin());
}

}  // namespace zarn
