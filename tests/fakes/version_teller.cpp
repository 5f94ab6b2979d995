// A stand-in for another build of the tool. Asked `--version`, it answers as the tool does, with
// the version written on the last "@version=" line at the end of its own file: a test makes a
// build of any version by appending that line to a copy. Anything else exits 3. More lines a
// test may append: "@log=PATH" appends one line to PATH at every run, before anything else, so a
// test can count the runs; "@sleep-ms=N" waits that long before answering, and with
// "@sleep-while=PATH" as well it waits only while PATH exists (a build slow at one look only).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/process_init.h"

int main(int argc, char** argv) {
    zarn::platform::init_process();
    const auto args = zarn::platform::utf8_args(argc, argv);
    if (args.size() != 2 || args[1] != "--version") return 3;
    // Only the end of the file: the line is appended there, and a sanitizer build of this
    // program is tens of megabytes, too slow to read whole on every answer.
    std::ifstream in(zarn::platform::current_exe(), std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    const std::streamoff tail = size < 4096 ? size : 4096;
    in.seekg(size - tail);
    std::string self(static_cast<std::size_t>(tail), '\0');
    in.read(self.data(), tail);
    self.resize(static_cast<std::size_t>(in.gcount()));
    // The value of the last line of the tail that starts with `key`, when there is one.
    const auto value_of = [&self](const std::string& key) -> std::string {
        const auto at = self.rfind("\n" + key);
        if (at == std::string::npos) return {};
        const std::string rest = self.substr(at + 1 + key.size());
        return rest.substr(0, rest.find('\n'));
    };
    if (const auto log = value_of("@log="); !log.empty()) {
        (void)zarn::platform::append_to_file(zarn::platform::u8path(log), "ran\n",
                                             zarn::platform::LinkAtPath::Follow);
    }
    const auto sleep_while = value_of("@sleep-while=");
    std::error_code no_file;
    const bool slow = sleep_while.empty() ||
                      std::filesystem::exists(zarn::platform::u8path(sleep_while), no_file);
    if (const auto ms = value_of("@sleep-ms="); !ms.empty() && slow) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(ms)));
    }
    const std::string mark = "\n@version=";
    const auto at = self.rfind(mark);
    if (at == std::string::npos) return 3;
    std::string version = self.substr(at + mark.size());
    version = version.substr(0, version.find('\n'));
    std::printf("zarn %s\n", version.c_str());
    return 0;
}
