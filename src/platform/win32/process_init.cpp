/*
 * Prepares the process at start: the three standard streams go to binary mode, and the arguments
 * are re-read from the wide command line as UTF-8.
 */
#include "platform/process_init.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/win32/wide.h"

namespace zarn::platform {

void init_process() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

void keep_new_files_private() {}

std::vector<std::string> utf8_args(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    // The passed argv is ignored and the wide command line is split instead; when that split
    // fails, the list returned is empty.
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wargv == nullptr) return out;
    for (int i = 0; i < n; ++i) out.push_back(win::to_utf8(wargv[i]));
    LocalFree(wargv);
    return out;
}

}  // namespace zarn::platform
