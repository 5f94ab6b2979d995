// A real build of the tool in every respect but the version it reports, standing in for a newer
// release installed beside the one under test. Linked ahead of the library, this definition takes
// the place of the library's own.
#include "util/version.h"

namespace zarn {

std::string_view build_version() {
    return ZARN_NEXT_VERSION;
}

}  // namespace zarn
