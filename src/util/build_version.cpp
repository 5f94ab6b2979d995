#include "util/version.h"

namespace zarn {

// Nothing else may live in this file: a test build links its own definition of this function in
// its place, which works only while no other symbol pulls this file in.
std::string_view build_version() {
    return ZARN_VERSION;
}

}  // namespace zarn
