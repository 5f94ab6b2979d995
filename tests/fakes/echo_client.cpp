// A stand-in for the `claude` client as an echo commune's brief job calls it (tests copy it as
// `claude` into a folder of their own on PATH). It reads the whole prompt from standard input,
// appends one JSON line about its call to the file named by ZARN_FAKE_CLIENT_RECORD (start time,
// working folder, arguments, prompt, ZARN_ECHO_COMMUNE, whether any ZARN_SESSION_ID reached it,
// and the excerpt files in its working folder with their contents), then acts as
// ZARN_FAKE_CLIENT_MODE says:
//   answer  print {"type":"result","is_error":false,"result":<ZARN_FAKE_CLIENT_RESULT>}, exit 0
//           (the default)
//   fail    print the same answer but exit 1
//   sleep   sleep for two minutes first, as a job that never finishes would
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "util/json_strict.h"
#include "util/win_cmdline.h"

namespace {

namespace fs = std::filesystem;
using zarn::json::quote;

std::string excerpt_files(const fs::path& dir) {
    std::string out = "[";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = zarn::platform::path_to_utf8(it->path().filename());
        if (name.rfind("echo-input-", 0) != 0) continue;
        auto text = zarn::platform::read_file(it->path());
        if (out.size() > 1) out += ',';
        out += "{\"name\":" + quote(name) + ",\"text\":" + quote(text ? *text : "") + "}";
    }
    return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
    zarn::platform::init_process();
    const auto argv_utf8 = zarn::platform::utf8_args(argc, argv);
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const auto started = zarn::platform::now_unix();
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (auto record = zarn::platform::env_get_nonempty("ZARN_FAKE_CLIENT_RECORD")) {
        std::string args = "[";
        for (std::size_t i = 1; i < argv_utf8.size(); ++i) {
            if (i > 1) args += ',';
            args += quote(argv_utf8[i]);
        }
        args += "]";
        bool session_id = false;
        for (const auto& [name, value] : zarn::platform::env_all()) {
            if (zarn::env_key_eq(name, "ZARN_SESSION_ID")) session_id = true;
        }
        const auto guard = zarn::platform::env_get("ZARN_ECHO_COMMUNE");
        const std::string line =
            "{\"started\":" + std::to_string(started) + ",\"cwd\":" +
            quote(zarn::platform::path_to_utf8(cwd)) + ",\"args\":" + args +
            ",\"prompt\":" + quote(input) + ",\"echo_commune\":" + (guard ? quote(*guard) : "null") +
            ",\"session_id_seen\":" + (session_id ? "true" : "false") +
            ",\"excerpts\":" + excerpt_files(cwd) + "}\n";
        if (std::FILE* f = std::fopen(record->c_str(), "ab")) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
    }
    const std::string mode = zarn::platform::env_get("ZARN_FAKE_CLIENT_MODE").value_or("answer");
    if (mode == "sleep") std::this_thread::sleep_for(std::chrono::minutes(2));
    const std::string result = zarn::platform::env_get("ZARN_FAKE_CLIENT_RESULT").value_or("a brief");
    std::printf("{\"type\":\"result\",\"is_error\":false,\"result\":%s}\n", quote(result).c_str());
    return mode == "fail" ? 1 : 0;
}
