// Adds one thing to a perch record through update_record, for the tests of concurrent writers:
//   record_writer ID key NAME GO_FILE   adds the unknown member NAME (value 1)
//   record_writer ID repo NAME GO_FILE  adds NAME to project_history
// It first waits (bounded) for GO_FILE to exist, so that all writers start their update together.
// Exit 0 when the update went through, 1 otherwise.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/home/perch_record.h"
#include "platform/fs.h"

int main(int argc, char** argv) {
    using namespace zarn;
    if (argc != 5) {
        std::fputs("usage: record_writer ID key|repo NAME GO_FILE\n", stderr);
        return 64;
    }
    const std::string id = argv[1], kind = argv[2], name = argv[3];
    const std::filesystem::path go = platform::u8path(argv[4]);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (!std::filesystem::exists(go, ec)) {
        if (std::chrono::steady_clock::now() > give_up) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Generous: sixteen writers under wine or the sanitizers queue for a while.
    auto done = update_record(
        id,
        [&](std::optional<InfoJson>& rec) {
            if (!rec) return RecordWrite::Skip;
            if (kind == "key")
                rec->unknown_members.push_back({name, "1"});
            else
                rec->project_history.push_back(name);
            return RecordWrite::Write;
        },
        std::chrono::seconds(30));
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message.c_str());
        return 1;
    }
    return 0;
}
