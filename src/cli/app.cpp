#include "cli/app.h"

#include <cstdio>
#include <exception>

#include "common/fatal.h"

namespace zarn::cli {

// Until the command table lands only the version request is understood.
int main(const std::vector<std::string>& args) {
    try {
        if (args.size() == 2 && (args[1] == "--version" || args[1] == "-V")) {
            std::fputs("zarn " ZARN_VERSION "\n", stdout);
            return 0;
        }
        std::fputs("NOT_BUILT: the command line\n", stderr);
        return 1;
    } catch (const Fatal& f) {
        std::fprintf(stderr, "%s\n", f.what());
        return 1;
    }
}

}  // namespace zarn::cli
