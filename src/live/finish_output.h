#pragma once
// The end of a live command that prints its answer on standard output.

#include <cstdio>

namespace zarn {

// `rc` when everything printed reached standard output, else 1: a caller reading a cut answer
// must not take it for a whole one.
inline int finish_output(int rc) {
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? rc : 1;
}

}  // namespace zarn
