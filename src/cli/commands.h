#pragma once
// The parsed command line: one record per command, one field per argument id, in the order the
// command table declares them. A record is built once by the parser and handed to one runner.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::cli {

// The `live` group. Its records share names with top-level commands (stop, list, signoff), so
// they live in a namespace of their own.
namespace live {

struct Start {
    std::string id;
    std::optional<std::uint64_t> period;
    bool operator==(const Start&) const = default;
};
struct Stop {
    std::optional<std::string> id;
    bool all = false;
    bool operator==(const Stop&) const = default;
};
struct List {
    bool all = false;
    bool offline = false;
    bool here = false;
    bool operator==(const List&) const = default;
};
struct Commune {
    std::optional<std::string> self_id;
    bool operator==(const Commune&) const = default;
};
struct PulseWait {
    std::uint64_t seconds = 0;
    bool operator==(const PulseWait&) const = default;
};
struct ListPsyches {
    bool operator==(const ListPsyches&) const = default;
};
struct ContextSave {
    std::string self_id;
    std::vector<std::string> summary;
    bool operator==(const ContextSave&) const = default;
};
struct PsycheDownload {
    std::optional<std::string> self_id;
    bool operator==(const PsycheDownload&) const = default;
};
struct ClearPsyche {
    std::optional<std::string> self_id;
    bool operator==(const ClearPsyche&) const = default;
};
struct Revive {
    std::string id;
    std::optional<std::uint64_t> period;
    bool operator==(const Revive&) const = default;
};
struct BootSpine {
    std::string id;
    bool operator==(const BootSpine&) const = default;
};
struct Signoff {
    std::string id;
    std::optional<std::string> has_psyche;
    std::optional<std::string> message;
    bool operator==(const Signoff&) const = default;
};
struct AmendSignoff {
    std::string self_id;
    std::vector<std::string> message;
    bool operator==(const AmendSignoff&) const = default;
};
struct Fork {
    std::string src;
    std::string new_id;
    std::optional<std::uint64_t> period;
    bool operator==(const Fork&) const = default;
};
struct PickSpec {
    std::optional<std::string> resolve;
    bool operator==(const PickSpec&) const = default;
};

}  // namespace live

// One alternative per row of the `live` group, kept in the table's order so the two read side by
// side. Conversion does not rest on that order: each row names its command and holds the builder
// of its record, and the row is found by the matched name.
using LiveCommands =
    std::variant<live::Start, live::Stop, live::List, live::Commune, live::PulseWait,
                 live::ListPsyches, live::ContextSave, live::PsycheDownload, live::ClearPsyche,
                 live::Revive, live::BootSpine, live::Signoff, live::AmendSignoff, live::Fork,
                 live::PickSpec>;

// The hooks that take no arguments (and the session commands the host runs as hooks) share one
// record. Its event is the table row's own: the command's name and the host logic that serves
// it, so a new hook is a row in the table and its logic, with no record or runner of its own.
// The logic's result is the exit code; a hook never exits 2, which the host reads as "block".
using HookServe = int (*)();
struct HookEvent {
    std::string_view name;  // the command word: "hook-check"
    HookServe serve = nullptr;
    bool operator==(const HookEvent&) const = default;
};
struct Hook {
    HookEvent event;
    bool operator==(const Hook&) const = default;
};

struct Setup {
    std::string id;
    std::string mode;
    bool operator==(const Setup&) const = default;
};
struct Poll {
    std::string id;
    std::string mode;
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout = 0;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> pulse_interval;
    bool once = false;
    bool operator==(const Poll&) const = default;
};
struct Send {
    std::string target;
    std::optional<std::string> from;
    std::optional<std::string> reply_to;
    bool deferred = false;
    bool operator==(const Send&) const = default;
};
struct Ring {
    std::string target;
    std::optional<std::string> from;
    bool operator==(const Ring&) const = default;
};
struct List {
    bool all = false;
    bool offline = false;
    bool here = false;
    bool operator==(const List&) const = default;
};
struct Whoami {
    bool operator==(const Whoami&) const = default;
};
struct Stop {
    std::optional<std::string> id;
    bool all = false;
    bool operator==(const Stop&) const = default;
};
struct CleanupSession {
    std::optional<std::string> session_id;
    bool operator==(const CleanupSession&) const = default;
};
struct PlovSetup {
    bool operator==(const PlovSetup&) const = default;
};
struct Reboot {
    std::optional<std::string> id;
    bool operator==(const Reboot&) const = default;
};
struct Signoff {
    std::string id;
    std::optional<std::string> has_psyche;
    bool operator==(const Signoff&) const = default;
};
struct Stash {
    std::string id;
    std::optional<std::string> has_psyche;
    bool operator==(const Stash&) const = default;
};
struct Reply {
    std::string sender;
    std::optional<std::string> my_id;
    bool operator==(const Reply&) const = default;
};
struct Live {
    LiveCommands command;
    bool operator==(const Live&) const = default;
};
struct NewAlarm {
    std::string self_id;
    std::string time_spec;
    std::optional<std::filesystem::path> message_file;
    std::vector<std::string> message;
    bool operator==(const NewAlarm&) const = default;
};
struct ListWorking {
    std::optional<std::string> self_id;
    bool operator==(const ListWorking&) const = default;
};
struct PsycheWrapper {
    std::string self_id;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    bool operator==(const PsycheWrapper&) const = default;
};
struct SpineWrapper {
    std::string spine_id;
    std::string touch_id;
    bool operator==(const SpineWrapper&) const = default;
};
struct TouchWrapper {
    std::string spine_id;
    std::string touch_id;
    bool operator==(const TouchWrapper&) const = default;
};
struct Doctor {
    bool fix = false;
    bool operator==(const Doctor&) const = default;
};
// Hidden: takes this plugin's ZARN and LIVE out of Claude Code's settings (the uninstall script).
struct ForgetSettings {
    bool operator==(const ForgetSettings&) const = default;
};
struct EchoCommune {
    bool force = false;
    bool forward_to_self = false;
    std::string session_uuid;
    std::string self_id;
    std::string psyche_id;
    bool operator==(const EchoCommune&) const = default;
};

// One alternative per record, in the order the table first uses it. The row found by the
// matched name builds the record; the order is only for the reader.
using Commands =
    std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, PlovSetup, Reboot,
                 Signoff, Stash, Reply, Hook, Live, NewAlarm, ListWorking, PsycheWrapper,
                 SpineWrapper, TouchWrapper, Doctor, EchoCommune, ForgetSettings>;

struct Cli {
    std::optional<Commands> command;  // absent when no command was named
    bool operator==(const Cli&) const = default;
};

}  // namespace zarn::cli
