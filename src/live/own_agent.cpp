/*
 * An explicit id wins over the session's perch, and either one must pass validate_agent_id; each
 * failure prints one reason line on standard error.
 */
#include "live/own_agent.h"

#include <cstdio>

#include "common/home/id_validate.h"
#include "common/session/perch_common.h"

namespace zarn {

std::optional<std::string> agent_or_own(const std::optional<std::string>& given) {
    std::optional<std::string> id = given;
    if (!id) id = find_calling_perch();
    if (!id) {
        std::fputs("NO_SELF: no id given and no perch found for this session\n", stderr);
        return std::nullopt;
    }
    // A perch name found for the session is checked too, not only a typed id.
    if (auto ok = validate_agent_id(*id); !ok) {
        std::fprintf(stderr, "%s\n", printable(ok.error().message).c_str());
        return std::nullopt;
    }
    return id;
}

}  // namespace zarn
