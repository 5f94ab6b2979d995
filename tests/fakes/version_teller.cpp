// A stand-in for another build of the tool. Asked `--version`, it answers as the tool does, with
// the version written on the last "@version=" line at the end of its own file: a test makes a
// build of any version by appending that line to a copy. Anything else exits 3.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fs.h"
#include "platform/process_init.h"

int main(int argc, char** argv) {
    zarn::platform::init_process();
    const auto args = zarn::platform::utf8_args(argc, argv);
    if (args.size() != 2 || args[1] != "--version") return 3;
    std::ifstream in(zarn::platform::current_exe(), std::ios::binary);
    const std::string self((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string mark = "\n@version=";
    const auto at = self.rfind(mark);
    if (at == std::string::npos) return 3;
    std::string version = self.substr(at + mark.size());
    version = version.substr(0, version.find('\n'));
    std::printf("zarn %s\n", version.c_str());
    return 0;
}
