#pragma once
// The runner of every command and `live` sub-command. Each receives exactly its record and
// returns the process exit code; each is defined in its runner folder (src/zarn, src/live,
// src/live/wrapper).

#include "cli/commands.h"

namespace zarn {

// Messaging and perch commands.
int run_send(const cli::Send&);
int run_ring(const cli::Ring&);
int run_reply(const cli::Reply&);
int run_setup(const cli::Setup&);
int run_poll(const cli::Poll&);
int run_list(const cli::List&);
int run_whoami(const cli::Whoami&);
int run_stop(const cli::Stop&);
int run_list_working(const cli::ListWorking&);
int run_doctor(const cli::Doctor&);
int run_new_alarm(const cli::NewAlarm&);

// Claude Code hooks and session lifecycle.
int run_hook(const cli::Hook&);
int run_cleanup_session(const cli::CleanupSession&);
int run_plov_setup(const cli::PlovSetup&);
int run_forget_settings(const cli::ForgetSettings&);

// Live agents.
int run_live_start(const cli::live::Start&);
int run_live_stop(const cli::live::Stop&);
int run_live_list(const cli::live::List&);
int run_live_commune(const cli::live::Commune&);
int run_live_pulse_wait(const cli::live::PulseWait&);
int run_live_list_psyches(const cli::live::ListPsyches&);
int run_live_context_save(const cli::live::ContextSave&);
int run_live_psyche_download(const cli::live::PsycheDownload&);
int run_live_clear_psyche(const cli::live::ClearPsyche&);
int run_live_revive(const cli::live::Revive&);
int run_live_boot_spine(const cli::live::BootSpine&);
int run_live_signoff(const cli::live::Signoff&);
int run_live_amend_signoff(const cli::live::AmendSignoff&);
int run_live_fork(const cli::live::Fork&);
int run_live_pick_spec(const cli::live::PickSpec&);
int run_reboot(const cli::Reboot&);
int run_signoff(const cli::Signoff&);
int run_stash(const cli::Stash&);
int run_spine_wrapper(const cli::SpineWrapper&);
int run_touch_wrapper(const cli::TouchWrapper&);

// Psyche wrapper and echo commune.
int run_psyche_wrapper(const cli::PsycheWrapper&);
int run_echo_commune(const cli::EchoCommune&);

}  // namespace zarn
