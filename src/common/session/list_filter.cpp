/*
 * Maps listing flags to a mode and filters perches by that mode and their online flag.
 */
#include "common/session/list_filter.h"

namespace zarn {

ListMode list_mode_from_flags(bool all, bool offline) {
    if (all) return ListMode::All;
    if (offline) return ListMode::Offline;
    return ListMode::Online;
}

bool list_mode_shows(ListMode mode, bool online) {
    switch (mode) {
        case ListMode::Online:
            return online;
        case ListMode::All:
            return true;
        case ListMode::Offline:
            return !online;
    }
    // Reached only for a value outside the three enumerators.
    return false;
}

}  // namespace zarn
