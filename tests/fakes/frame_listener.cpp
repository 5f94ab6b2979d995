// A perch listener for the transport tests, standing in for the poll command's loop:
//   frame_listener ID OUT_FILE DIE_AFTER_MS STOP_FILE
// Binds a Listener for ID and appends every frame it takes to OUT_FILE, one line each (line
// feeds inside shown as '|'), flushed before the frame is acknowledged. With DIE_AFTER_MS above
// 0 it dies abruptly after that long, with no clean-up at all, as if killed; otherwise it runs
// until STOP_FILE exists (or its folder is gone) and then ends in order. Once registered it writes
// its address to OUT_FILE with ".bound" added, so a test can find a listener whose registry it must
// not open (another user's, whose database files our own opening would create with our owner).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/messaging/listener.h"
#include "platform/fs.h"
#include "platform/process_init.h"

int main(int argc, char** argv) {
    zarn::platform::init_process();
    const auto args = zarn::platform::utf8_args(argc, argv);
    if (args.size() != 5) return 64;
    const std::string id = args[1];
    const auto out_path = zarn::platform::u8path(args[2]);
    const long die_after_ms = std::strtol(args[3].c_str(), nullptr, 10);
    const auto stop_path = zarn::platform::u8path(args[4]);

    std::ofstream out(out_path, std::ios::binary | std::ios::app);
    if (!out) return 1;
    auto listener = zarn::Listener::bind(id, std::chrono::milliseconds(50));
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().message.c_str());
        return 1;
    }
    {
        std::ofstream bound(out_path.string() + ".bound", std::ios::binary | std::ios::trunc);
        bound << listener->address();
    }
    if (die_after_ms > 0) {
        std::thread([die_after_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(die_after_ms));
            std::_Exit(9);
        }).detach();
    }
    const auto take = [&out](const std::string& text) {
        std::string line = text;
        for (char& c : line) {
            if (c == '\n') c = '|';
        }
        line += '\n';
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.flush();
        return static_cast<bool>(out);
    };
    std::error_code ec;
    // A test that ended without writing the stop file took its folder with it: nobody can stop
    // this listener any more, so it ends by itself rather than run on forever.
    const auto stop_folder = stop_path.parent_path();
    while (!std::filesystem::exists(stop_path, ec) && std::filesystem::exists(stop_folder, ec)) {
        listener->serve_one(std::chrono::steady_clock::now() + std::chrono::milliseconds(50), take);
    }
    return 0;
}
