/*
 * Each hint is plain concatenation of a fixed prefix and the id as given, with "listen" after it
 * for the listener.
 */
#include "live/hints.h"

namespace zarn {

std::string listener_command_hint(std::string_view id) {
    return "$ZARN poll --live -- " + std::string(id) + " listen";
}

std::string revive_command_hint(std::string_view id) {
    return "$LIVE revive -- " + std::string(id);
}

std::string stop_command_hint(std::string_view id) {
    return "$LIVE stop -- " + std::string(id);
}

}  // namespace zarn
