#pragma once
// What a process of this tool sets up once at start, where the systems differ: the standard
// streams, the file-creation mask and the command line.

#include <string>
#include <vector>

namespace zarn::platform {

// Once at start: standard output and error in binary mode on Windows (LF, never CRLF); SIGPIPE
// ignored on POSIX, so a failed write is an error the caller sees rather than a silent death.
void init_process();

// Once at start, on POSIX: the file-creation mask 077, so every folder and file this process
// creates is the user's alone whichever writer made it (and the children it starts inherit it,
// which is meant). Windows files keep the rights of the folder they are made in.
void keep_new_files_private();

// The command line as UTF-8 words (on Windows read as UTF-16 from the system, not from argv).
std::vector<std::string> utf8_args(int argc, char** argv);

}  // namespace zarn::platform
