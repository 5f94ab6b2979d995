#pragma once
// Routing: one runner per command record. The interface lets tests route through a recording
// fake; production_runners() forwards each record to its runner function (runner_decls.h).

#include <optional>

#include "cli/commands.h"

namespace zarn::cli {

class Runners {
  public:
    virtual ~Runners() = default;

    virtual int run(const Setup&) = 0;
    virtual int run(const Poll&) = 0;
    virtual int run(const Send&) = 0;
    virtual int run(const Ring&) = 0;
    virtual int run(const List&) = 0;
    virtual int run(const Whoami&) = 0;
    virtual int run(const Stop&) = 0;
    virtual int run(const CleanupSession&) = 0;
    virtual int run(const PlovSetup&) = 0;
    virtual int run(const Reboot&) = 0;
    virtual int run(const Signoff&) = 0;
    virtual int run(const Stash&) = 0;
    virtual int run(const Reply&) = 0;
    virtual int run(const Hook&) = 0;
    virtual int run(const NewAlarm&) = 0;
    virtual int run(const ListWorking&) = 0;
    virtual int run(const PsycheWrapper&) = 0;
    virtual int run(const SpineWrapper&) = 0;
    virtual int run(const TouchWrapper&) = 0;
    virtual int run(const Doctor&) = 0;
    virtual int run(const EchoCommune&) = 0;
    virtual int run(const ForgetSettings&) = 0;

    virtual int run(const live::Start&) = 0;
    virtual int run(const live::Stop&) = 0;
    virtual int run(const live::List&) = 0;
    virtual int run(const live::Commune&) = 0;
    virtual int run(const live::PulseWait&) = 0;
    virtual int run(const live::ListPsyches&) = 0;
    virtual int run(const live::ContextSave&) = 0;
    virtual int run(const live::PsycheDownload&) = 0;
    virtual int run(const live::ClearPsyche&) = 0;
    virtual int run(const live::Revive&) = 0;
    virtual int run(const live::BootSpine&) = 0;
    virtual int run(const live::Signoff&) = 0;
    virtual int run(const live::AmendSignoff&) = 0;
    virtual int run(const live::Fork&) = 0;
    virtual int run(const live::PickSpec&) = 0;
};

// Calls the one runner of the record's command (for `live`, of its sub-command) and returns its
// exit code; nullopt, and no runner called, when the record names no command.
std::optional<int> dispatch(const Cli& cli, Runners& runners);

Runners& production_runners();

}  // namespace zarn::cli
