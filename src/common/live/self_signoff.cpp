/*
 * Carries out Self's signoff in a fixed order: the init_signoff envelope goes to Self's psyche
 * perch first, and only an envelope stored somewhere moves Self's commune cursor. Then Self's
 * listener is ended through its perch record, or the perch is only soft-stopped when no record can
 * be read. send_envelope fills in the SignoffReport that sign_off returns, and signoff_result
 * turns that report into an error only when the psyche was reachable yet the envelope landed
 * nowhere.
 */
#include "common/live/self_signoff.h"

#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/messaging/deliver.h"
#include "common/session/perch_discovery.h"
#include "platform/clock.h"
#include "util/fatal.h"

namespace zarn {

// With timestamp T and final commune "bye" this gives `<EVENT type="init_signoff"
// timestamp="T">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>bye</EVENT>`; an empty optional
// leaves out the commune part.
std::string compose_init_signoff_payload(const std::string& timestamp,
                                         const std::optional<std::string>& final_commune) {
    std::string out = "<EVENT type=\"init_signoff\" timestamp=\"" + timestamp + "\">";
    out += "Signoff initiated by Self";
    if (final_commune) out += "<br><br>FINAL COMMUNE:<br>" + *final_commune;
    out += "</EVENT>";
    return out;
}

namespace {

void send_envelope(const std::string& self_id, const std::optional<std::string>& final_commune,
                   SignoffReport& report) {
    const std::string psyche = self_id + std::string(PSYCHE_SUFFIX);
    std::error_code ec;
    // A psyche perch without its `ready` marker counts as unreachable, as does a failed existence
    // check: nothing is sent and the cursor stays.
    report.psyche_reachable = std::filesystem::exists(ready_file(psyche), ec);
    if (!report.psyche_reachable) return;
    const std::string envelope = compose_init_signoff_payload(format_timestamp(), final_commune);
    try {
        // Both a returned delivery error and a thrown Fatal end up in envelope_error instead of
        // leaving the function, so the listener steps in sign_off still run.
        auto route = deliver_message(psyche, "", envelope);
        report.envelope_stored = route.ok();
        if (!route) report.envelope_error = route.error().message;
    } catch (const Fatal& stop) {
        report.envelope_error = stop.what();
    }
    // The next echo commune starts after the cursor: it moves only when Psyche will see this.
    if (report.envelope_stored) {
        const std::int64_t now = now_unix();
        // A negative clock reading is stored as zero.
        write_last_commune_epoch(self_id, now < 0 ? 0 : now);
    }
}

}  // namespace

SignoffReport sign_off(const std::string& self_id,
                       const std::optional<std::string>& final_commune) {
    SignoffReport report;
    send_envelope(self_id, final_commune, report);
    // After the envelope, so Psyche hears of the signoff before Self's listener goes.
    if (auto record = read_perch_record(perch_dir(self_id))) {
        report.listener = stop_perch(self_id, *record).listener;
    } else {
        // Without a readable record there is no pid to end, so only the perch is taken offline.
        soft_stop_perch(perch_dir(self_id));
    }
    return report;
}

Result<std::pair<bool, bool>> signoff_result(const std::string& self_id) {
    const SignoffReport report = sign_off(self_id, std::nullopt);
    // An unreachable psyche is not an error here: nothing was owed to it, and the result is still
    // {true, true}.
    if (report.psyche_reachable && !report.envelope_stored) {
        return make_error(ErrorKind::Unreachable, "signoff envelope not delivered to " + self_id +
                                                      std::string(PSYCHE_SUFFIX) + ": " +
                                                      report.envelope_error);
    }
    return std::pair<bool, bool>{true, true};
}

}  // namespace zarn
