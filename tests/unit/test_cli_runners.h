/*
 * Test double for the CLI's Runners interface: each run overload hands its command to record,
 * which stores it in top or live and then returns whatever answer yields. Tests read the two
 * vectors to see which commands were dispatched and with which fields. They can replace answer to
 * force a particular exit code.
 */
#pragma once
// Runners for tests: every record handed to them is kept, and `answer` decides the exit code
// (by default a code that differs per call, so a test can tell the runner's code came back).

#include <functional>
#include <vector>

#include "cli/runners.h"

namespace zarn::cli {

class RecordingRunners final : public Runners {
  public:
    std::vector<Commands> top;
    std::vector<LiveCommands> live;
    // The answer is produced after the command is stored, so calls() already counts it. The first
    // run returns 41 and the second 42, which lets a test match a returned code to the call that
    // produced it.
    std::function<int()> answer = [this] { return 40 + calls(); };

    // Total records across both vectors, which equals the number of run calls made so far.
    int calls() const { return static_cast<int>(top.size() + live.size()); }

    int run(const Setup& c) override { return record(c); }
    int run(const Poll& c) override { return record(c); }
    int run(const Send& c) override { return record(c); }
    int run(const Ring& c) override { return record(c); }
    int run(const List& c) override { return record(c); }
    int run(const Whoami& c) override { return record(c); }
    int run(const Stop& c) override { return record(c); }
    int run(const CleanupSession& c) override { return record(c); }
    int run(const PlovSetup& c) override { return record(c); }
    int run(const Reboot& c) override { return record(c); }
    int run(const Signoff& c) override { return record(c); }
    int run(const Stash& c) override { return record(c); }
    int run(const Reply& c) override { return record(c); }
    int run(const Hook& c) override { return record(c); }
    int run(const NewAlarm& c) override { return record(c); }
    int run(const ListWorking& c) override { return record(c); }
    int run(const PsycheWrapper& c) override { return record(c); }
    int run(const SpineWrapper& c) override { return record(c); }
    int run(const TouchWrapper& c) override { return record(c); }
    int run(const Doctor& c) override { return record(c); }
    int run(const EchoCommune& c) override { return record(c); }
    int run(const ForgetSettings& c) override { return record(c); }

    // The live:: types are distinct from the top-level ones of the same name (live::Stop versus
    // Stop, for instance), so each reaches its own override.
    int run(const live::Start& c) override { return record(c); }
    int run(const live::Stop& c) override { return record(c); }
    int run(const live::List& c) override { return record(c); }
    int run(const live::Commune& c) override { return record(c); }
    int run(const live::PulseWait& c) override { return record(c); }
    int run(const live::ListPsyches& c) override { return record(c); }
    int run(const live::ContextSave& c) override { return record(c); }
    int run(const live::PsycheDownload& c) override { return record(c); }
    int run(const live::ClearPsyche& c) override { return record(c); }
    int run(const live::Revive& c) override { return record(c); }
    int run(const live::BootSpine& c) override { return record(c); }
    int run(const live::Signoff& c) override { return record(c); }
    int run(const live::AmendSignoff& c) override { return record(c); }
    int run(const live::Fork& c) override { return record(c); }
    int run(const live::PickSpec& c) override { return record(c); }

  private:
    template <class T>
    int record(const T& c) {
        // Decided at compile time for each command type: a type LiveCommands can be built from
        // goes to live, and every other type goes to top. Each record therefore lands in exactly
        // one vector and is counted once by calls().
        if constexpr (std::is_constructible_v<LiveCommands, T>) {
            live.emplace_back(c);
        } else {
            top.emplace_back(c);
        }
        return answer();
    }
};

}  // namespace zarn::cli
