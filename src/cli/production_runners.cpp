/*
 * Adapts the Runners interface to the free runner functions: each overload takes one record type,
 * forwards it unchanged to its run_ function and returns that function's exit code. The overload
 * is chosen by the record's static type. A record type added to Runners needs a matching override
 * here, or this class stays abstract and no longer compiles.
 */
#include "cli/runner_decls.h"
#include "cli/runners.h"

namespace zarn::cli {

namespace {

// Holds no state; one instance serves the whole process.
class ProductionRunners final : public Runners {
  public:
    int run(const Setup& c) override { return zarn::run_setup(c); }
    int run(const Poll& c) override { return zarn::run_poll(c); }
    int run(const Send& c) override { return zarn::run_send(c); }
    int run(const Ring& c) override { return zarn::run_ring(c); }
    int run(const List& c) override { return zarn::run_list(c); }
    int run(const Whoami& c) override { return zarn::run_whoami(c); }
    int run(const Stop& c) override { return zarn::run_stop(c); }
    int run(const CleanupSession& c) override { return zarn::run_cleanup_session(c); }
    int run(const PlovSetup& c) override { return zarn::run_plov_setup(c); }
    int run(const Reboot& c) override { return zarn::run_reboot(c); }
    int run(const Signoff& c) override { return zarn::run_signoff(c); }
    int run(const Stash& c) override { return zarn::run_stash(c); }
    int run(const Reply& c) override { return zarn::run_reply(c); }
    // Every argument-less hook row builds the one Hook record, so every hook word reaches run_hook
    // through this one overload.
    int run(const Hook& c) override { return zarn::run_hook(c); }
    int run(const NewAlarm& c) override { return zarn::run_new_alarm(c); }
    int run(const ListWorking& c) override { return zarn::run_list_working(c); }
    int run(const PsycheWrapper& c) override { return zarn::run_psyche_wrapper(c); }
    int run(const SpineWrapper& c) override { return zarn::run_spine_wrapper(c); }
    int run(const TouchWrapper& c) override { return zarn::run_touch_wrapper(c); }
    int run(const Doctor& c) override { return zarn::run_doctor(c); }
    int run(const EchoCommune& c) override { return zarn::run_echo_commune(c); }
    int run(const ForgetSettings& c) override { return zarn::run_forget_settings(c); }
    // The records of live's sub-commands go to the run_live_ functions, one function per record
    // type.
    int run(const live::Start& c) override { return zarn::run_live_start(c); }
    int run(const live::Stop& c) override { return zarn::run_live_stop(c); }
    int run(const live::List& c) override { return zarn::run_live_list(c); }
    int run(const live::Commune& c) override { return zarn::run_live_commune(c); }
    int run(const live::PulseWait& c) override { return zarn::run_live_pulse_wait(c); }
    int run(const live::ListPsyches& c) override { return zarn::run_live_list_psyches(c); }
    int run(const live::ContextSave& c) override { return zarn::run_live_context_save(c); }
    int run(const live::PsycheDownload& c) override { return zarn::run_live_psyche_download(c); }
    int run(const live::ClearPsyche& c) override { return zarn::run_live_clear_psyche(c); }
    int run(const live::Revive& c) override { return zarn::run_live_revive(c); }
    int run(const live::BootSpine& c) override { return zarn::run_live_boot_spine(c); }
    int run(const live::Signoff& c) override { return zarn::run_live_signoff(c); }
    int run(const live::AmendSignoff& c) override { return zarn::run_live_amend_signoff(c); }
    int run(const live::Fork& c) override { return zarn::run_live_fork(c); }
    int run(const live::PickSpec& c) override { return zarn::run_live_pick_spec(c); }
};

}  // namespace

// The function-local static is built once, on the first call, even if threads race to it, and
// every caller gets the same object.
Runners& production_runners() {
    static ProductionRunners runners;
    return runners;
}

}  // namespace zarn::cli
