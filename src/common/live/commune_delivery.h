#pragma once
// Delivering a commune, in which Self tells its own Psyche what it is doing: the text handed to
// the psyche's listener or spool, and the commune cursor it moves.

#include <string>

#include "util/result.h"

namespace zarn {

struct CommuneSent {
    std::string psyche_id;
    bool live = false;  // handed to the psyche's listener; false when it waits in the spool
};

// Trims the body of Unicode white space ("empty commune body" when nothing is left), then hands
// "COMMUNE (<timestamp>): <body>" to a live psyche, or stores it in the spool of one that is
// offline. Only a text that reached the listener or the spool moves Self's commune cursor and
// bumps the project history: the next echo commune excerpts what came after the cursor, so a
// lost commune must not move it. Errors: Invalid for a bad id or an empty body, NotFound for a
// psyche without a perch, and the delivery's own error when the text was stored nowhere.
Result<CommuneSent> commune_result(const std::string& self_id, const std::string& body);

}  // namespace zarn
