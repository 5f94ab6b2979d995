#pragma once
// Signing Self off: its Psyche gets the init_signoff envelope, then Self's listener is ended and
// Self's perch taken offline with its record kept.

#include <optional>
#include <string>
#include <utility>

#include "common/session/perch_shutdown.h"
#include "util/result.h"

namespace zarn {

// `<EVENT type="init_signoff" timestamp="<ts>">Signoff initiated by Self</EVENT>`, with
// "<br><br>FINAL COMMUNE:<br>" and the final commune before the closing tag when one is given
// (even an empty one). Nothing is escaped: the wrapper's receivers rely on this raw form.
std::string compose_init_signoff_payload(const std::string& timestamp,
                                         const std::optional<std::string>& final_commune);

struct SignoffReport {
    bool psyche_reachable = false;  // the psyche perch had its `ready` marker
    bool envelope_stored = false;   // delivered to its listener or stored in its spool
    std::string envelope_error;     // why it was stored nowhere
    ListenerEnd listener = ListenerEnd::NoProcess;
};

// The signoff steps in order: the envelope (with `final_commune`) to a reachable psyche and,
// once it is stored somewhere, Self's commune cursor; then Self's listener is ended through the
// guarded ordered end (a stale record's reused pid is never ended) and Self's perch soft-stopped.
// The last two steps run whatever became of the envelope. The caller has checked `self_id`.
SignoffReport sign_off(const std::string& self_id, const std::optional<std::string>& final_commune);

// The signoff core without a final commune: both flags true, or an error when a reachable psyche
// got no envelope (the cursor then stays where it was).
Result<std::pair<bool, bool>> signoff_result(const std::string& self_id);

}  // namespace zarn
