#include "cli/convert.h"

#include <array>
#include <limits>
#include <optional>

#include "cli/table.h"
#include "platform/fs.h"

namespace zarn::cli {

namespace {

// Reads the fields of one record from the matches, in the order a record's braces list them,
// and remembers the first field that is missing.
class Fields {
  public:
    explicit Fields(const Matches& m) : m_(m) {}

    std::string str(std::string_view id) { return required<std::string>(id, {}); }
    bool flag(std::string_view id) { return required<bool>(id, false); }
    std::uint64_t u64(std::string_view id) { return required<std::uint64_t>(id, 0); }
    std::uint32_t u32(std::string_view id) {
        const std::uint64_t* v = find<std::uint64_t>(id);
        if (v != nullptr && *v <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(*v);
        missing(id);
        return 0;
    }
    std::optional<std::string> opt_str(std::string_view id) { return optional<std::string>(id); }
    std::optional<std::uint64_t> opt_u64(std::string_view id) {
        return optional<std::uint64_t>(id);
    }
    std::optional<std::filesystem::path> opt_path(std::string_view id) {
        const std::string* v = find<std::string>(id);
        if (v == nullptr) return std::nullopt;
        return platform::u8path(*v);
    }
    std::vector<std::string> list(std::string_view id) {
        const auto* v = find<std::vector<std::string>>(id);
        return v != nullptr ? *v : std::vector<std::string>{};
    }
    LiveCommands live() {
        Converted<LiveCommands> c = live_from_matches(m_);
        if (auto* e = std::get_if<ConversionError>(&c)) {
            if (!error) error = *e;
            return {};
        }
        return std::get<LiveCommands>(std::move(c));
    }

    std::optional<ConversionError> error;

  private:
    template <class T>
    const T* find(std::string_view id) const {
        auto it = m_.values.find(id);
        return it == m_.values.end() ? nullptr : std::get_if<T>(&it->second);
    }
    template <class T>
    T required(std::string_view id, T fallback) {
        if (const T* v = find<T>(id)) return *v;
        missing(id);
        return fallback;
    }
    template <class T>
    std::optional<T> optional(std::string_view id) const {
        if (const T* v = find<T>(id)) return *v;
        return std::nullopt;
    }
    void missing(std::string_view id) {
        if (error) return;
        error =
            ConversionError{ConversionErrorKind::MissingRequiredArgument,
                            "the following required argument was not provided: " + std::string(id)};
    }

    const Matches& m_;
};

template <class Variant>
using Builder = Variant (*)(Fields&);

// In the declaration order of the table, one per alternative of `Commands`.
constexpr std::array<Builder<Commands>, 28> COMMAND_BUILDERS = {
    [](Fields& f) -> Commands {
        return Setup{f.str("id"), f.str("mode")};
    },
    [](Fields& f) -> Commands {
        return Poll{f.str("id"),
                    f.str("mode"),
                    f.flag("setup"),
                    f.flag("live"),
                    f.flag("psyche"),
                    f.u64("timeout"),
                    f.opt_str("session_id"),
                    f.opt_u64("pulse_interval"),
                    f.flag("once")};
    },
    [](Fields& f) -> Commands {
        return Send{f.str("target"), f.opt_str("from"), f.opt_str("reply_to"), f.flag("deferred")};
    },
    [](Fields& f) -> Commands {
        return Ring{f.str("target"), f.opt_str("from")};
    },
    [](Fields& f) -> Commands {
        return List{f.flag("all"), f.flag("offline"), f.flag("here")};
    },
    [](Fields&) -> Commands { return Whoami{}; },
    [](Fields& f) -> Commands {
        return Stop{f.opt_str("id"), f.flag("all")};
    },
    [](Fields& f) -> Commands { return CleanupSession{f.opt_str("session_id")}; },
    [](Fields&) -> Commands { return PlovSetup{}; },
    [](Fields& f) -> Commands { return Reboot{f.opt_str("id")}; },
    [](Fields& f) -> Commands {
        return Signoff{f.str("id"), f.opt_str("has_psyche")};
    },
    [](Fields& f) -> Commands {
        return Stash{f.str("id"), f.opt_str("has_psyche")};
    },
    [](Fields& f) -> Commands {
        return Reply{f.str("sender"), f.opt_str("my_id")};
    },
    [](Fields&) -> Commands { return SessionResume{}; },
    [](Fields&) -> Commands { return PluginSessionStart{}; },
    [](Fields& f) -> Commands { return Live{f.live()}; },
    [](Fields& f) -> Commands {
        return NewAlarm{f.str("self_id"), f.str("time_spec"), f.opt_path("message_file"),
                        f.list("message")};
    },
    [](Fields&) -> Commands { return HookSubagentStart{}; },
    [](Fields&) -> Commands { return HookSubagentStop{}; },
    [](Fields& f) -> Commands { return ListWorking{f.opt_str("self_id")}; },
    [](Fields& f) -> Commands {
        return PsycheWrapper{f.str("self_id"), f.u64("period"), f.u32("gen"),
                             f.str("session_name")};
    },
    [](Fields& f) -> Commands {
        return SpineWrapper{f.str("spine_id"), f.str("touch_id")};
    },
    [](Fields& f) -> Commands {
        return TouchWrapper{f.str("spine_id"), f.str("touch_id")};
    },
    [](Fields&) -> Commands { return HookCheck{}; },
    [](Fields&) -> Commands { return HookIdle{}; },
    [](Fields&) -> Commands { return HookPrompt{}; },
    [](Fields& f) -> Commands { return Doctor{f.flag("fix")}; },
    [](Fields& f) -> Commands {
        return EchoCommune{f.flag("force"), f.flag("forward_to_self"), f.str("session_uuid"),
                           f.str("self_id"), f.str("psyche_id")};
    },
};
static_assert(COMMAND_BUILDERS.size() == std::variant_size_v<Commands>);

// In the declaration order of the `live` group, one per alternative of `LiveCommands`.
constexpr std::array<Builder<LiveCommands>, 15> LIVE_BUILDERS = {
    [](Fields& f) -> LiveCommands {
        return live::Start{f.str("id"), f.opt_u64("period")};
    },
    [](Fields& f) -> LiveCommands {
        return live::Stop{f.opt_str("id"), f.flag("all")};
    },
    [](Fields& f) -> LiveCommands {
        return live::List{f.flag("all"), f.flag("offline"), f.flag("here")};
    },
    [](Fields& f) -> LiveCommands { return live::Commune{f.opt_str("self_id")}; },
    [](Fields& f) -> LiveCommands { return live::PulseWait{f.u64("seconds")}; },
    [](Fields&) -> LiveCommands { return live::ListPsyches{}; },
    [](Fields& f) -> LiveCommands {
        return live::ContextSave{f.str("self_id"), f.list("summary")};
    },
    [](Fields& f) -> LiveCommands { return live::PsycheDownload{f.opt_str("self_id")}; },
    [](Fields& f) -> LiveCommands { return live::ClearPsyche{f.opt_str("self_id")}; },
    [](Fields& f) -> LiveCommands {
        return live::Revive{f.str("id"), f.opt_u64("period")};
    },
    [](Fields& f) -> LiveCommands { return live::BootSpine{f.str("id")}; },
    [](Fields& f) -> LiveCommands {
        return live::Signoff{f.str("id"), f.opt_str("has_psyche"), f.opt_str("message")};
    },
    [](Fields& f) -> LiveCommands {
        return live::AmendSignoff{f.str("self_id"), f.list("message")};
    },
    [](Fields& f) -> LiveCommands {
        return live::Fork{f.str("src"), f.str("new_id"), f.opt_u64("period")};
    },
    [](Fields& f) -> LiveCommands { return live::PickSpec{f.opt_str("resolve")}; },
};
static_assert(LIVE_BUILDERS.size() == std::variant_size_v<LiveCommands>);

// Picks the builder whose declared name equals the matched sub-command's, and runs it.
template <class Variant, std::size_t N>
Converted<Variant> convert_group(const Matches& m, const CommandDecl& group,
                                 const std::array<Builder<Variant>, N>& builders) {
    if (m.subcommand.empty() || m.sub == nullptr) {
        return ConversionError{ConversionErrorKind::MissingSubcommand,
                               "a subcommand is required but one was not provided"};
    }
    for (std::size_t i = 0; i < N && i < group.subcommands.size(); ++i) {
        if (group.subcommands[i].name != m.subcommand) continue;
        Fields fields(*m.sub);
        Variant v = builders[i](fields);
        if (fields.error) return *fields.error;
        return v;
    }
    return ConversionError{ConversionErrorKind::UnrecognizedSubcommand,
                           "the subcommand '" + m.subcommand + "' wasn't recognized"};
}

}  // namespace

Converted<Commands> commands_from_matches(const Matches& m) {
    return convert_group(m, command_tree(), COMMAND_BUILDERS);
}

Converted<LiveCommands> live_from_matches(const Matches& m) {
    return convert_group(m, *command_tree().find_subcommand("live"), LIVE_BUILDERS);
}

Converted<Cli> cli_from_matches(const Matches& m) {
    bool declared = false;
    for (const CommandDecl& c : command_tree().subcommands)
        declared = declared || c.name == m.subcommand;
    if (!declared) return Cli{};
    Converted<Commands> c = commands_from_matches(m);
    if (auto* e = std::get_if<ConversionError>(&c)) return *e;
    return Cli{std::get<Commands>(std::move(c))};
}

}  // namespace zarn::cli
