#include "cli/parser.h"

#include <set>
#include <span>

#include "cli/convert.h"
#include "cli/help.h"
#include "cli/table.h"
#include "cli/values.h"

namespace zarn::cli {

namespace {

using WordSpan = std::span<const std::string>;

bool is_help_flag(const std::string& w) {
    return w == "-h" || w == "--help";
}

HelpRequest help_for(const CommandDecl& cmd, const std::string& path) {
    return HelpRequest{path, render_help(cmd, path)};
}

UsageError usage_error(const CommandDecl& cmd, const std::string& path, std::string message) {
    return UsageError{std::move(message), render_usage(cmd, path)};
}

// Matches the words of one command that has no sub-commands.
class LeafMatcher {
  public:
    LeafMatcher(const CommandDecl& cmd, std::string path) : cmd_(cmd), path_(std::move(path)) {
        for (const ArgDecl& a : cmd.args) {
            if (a.form == ArgForm::Positional) positionals_.push_back(&a);
            if (a.form == ArgForm::TrailingList) list_ = &a;
        }
    }

    MatchOutcome run(WordSpan words) {
        bool only_positionals = false;  // after a lone "--"
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (list_started_) {
                // Once the list has begun it takes everything, "--help" and "--" included.
                std::get<std::vector<std::string>>(m_.values[std::string(list_->id)]).push_back(w);
            } else if (!only_positionals && w == "--") {
                only_positionals = true;
            } else if (!only_positionals && is_help_flag(w)) {
                return help_for(cmd_, path_);
            } else if (!only_positionals && w.size() > 2 && w.starts_with("--")) {
                if (!take_long(words, i)) return *error_;
            } else if (!only_positionals && w.size() > 1 && w[0] == '-' && !numeric_next(w)) {
                if (!take_short(words, i)) return *error_;
            } else if (!take_positional(w)) {
                return *error_;
            }
        }
        if (!finish()) return *error_;
        return std::move(m_);
    }

  private:
    bool fail(std::string message) {
        error_ = usage_error(cmd_, path_, std::move(message));
        return false;
    }

    bool take_long(WordSpan words, std::size_t& i) {
        const std::string& w = words[i];
        const auto eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const ArgDecl* arg = nullptr;
        for (const ArgDecl& a : cmd_.args) {
            if ((a.form == ArgForm::Option || a.form == ArgForm::Flag) && a.long_name() == name)
                arg = &a;
        }
        if (arg == nullptr) return fail("unexpected argument '" + w + "' found");
        if (arg->form == ArgForm::Flag) {
            if (eq != std::string::npos) {
                return fail("unexpected value '" + w.substr(eq + 1) + "' for '--" + name +
                            "' found; no more were expected");
            }
            return set(*arg, "");
        }
        if (eq != std::string::npos) return set(*arg, w.substr(eq + 1));
        return take_next_value(*arg, words, i);
    }

    bool take_short(WordSpan words, std::size_t& i) {
        const std::string& w = words[i];
        const ArgDecl* arg = nullptr;
        for (const ArgDecl& a : cmd_.args) {
            if (a.short_name != 0 && a.short_name == w[1]) arg = &a;
        }
        if (arg == nullptr) return fail("unexpected argument '" + w + "' found");
        std::string rest = w.substr(2);
        if (arg->form == ArgForm::Flag) {
            if (!rest.empty()) return fail("unexpected argument '" + w + "' found");
            return set(*arg, "");
        }
        if (rest.starts_with("=")) rest.erase(0, 1);
        if (w.size() > 2) return set(*arg, rest);
        return take_next_value(*arg, words, i);
    }

    // An option's value is the next word as it stands, even one that begins with a hyphen.
    bool take_next_value(const ArgDecl& arg, WordSpan words, std::size_t& i) {
        if (i + 1 >= words.size()) {
            return fail("a value is required for '" + arg_display(arg) + "' but none was supplied");
        }
        return set(arg, words[++i]);
    }

    // "-0" where a number is due is a value for the number reader to judge, not an option; a
    // negative number then fails as an invalid value, which says more than "unexpected '-5'".
    bool numeric_next(const std::string& w) const {
        if (w.find_first_not_of("0123456789", 1) != std::string::npos) return false;
        if (next_positional_ >= positionals_.size()) return false;
        const ValueType t = positionals_[next_positional_]->type;
        return t == ValueType::U64 || t == ValueType::U32;
    }

    bool take_positional(const std::string& w) {
        if (next_positional_ < positionals_.size())
            return set(*positionals_[next_positional_++], w);
        if (list_ != nullptr) {
            list_started_ = true;
            m_.values[std::string(list_->id)] = std::vector<std::string>{w};
            return true;
        }
        return fail("unexpected argument '" + w + "' found");
    }

    bool set(const ArgDecl& arg, const std::string& text) {
        if (!seen_.insert(arg.id).second) {
            return fail("the argument '" + arg_display(arg) + "' cannot be used multiple times");
        }
        order_.push_back(&arg);
        auto value = convert(arg, text);
        if (!value) return false;
        m_.values[std::string(arg.id)] = std::move(*value);
        return true;
    }

    std::optional<Value> convert(const ArgDecl& arg, const std::string& text) {
        switch (arg.type) {
            case ValueType::Bool:
                return Value{true};
            case ValueType::U64:
                if (auto v = parse_u64(text)) return Value{*v};
                break;
            case ValueType::U32:
                if (auto v = parse_u32(text)) return Value{std::uint64_t{*v}};
                break;
            default:
                return Value{text};
        }
        fail("invalid value '" + text + "' for '" + arg_display(arg) + "': not a " +
             (arg.type == ValueType::U32 ? "32" : "64") + "-bit unsigned decimal number");
        return std::nullopt;
    }

    bool finish() {
        for (std::size_t i = 0; i < order_.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                const ArgDecl& later = *order_[i];
                const ArgDecl& earlier = *order_[j];
                if (later.conflicts_with == earlier.id || earlier.conflicts_with == later.id) {
                    return fail("the argument '" + arg_display(later) + "' cannot be used with '" +
                                arg_display(earlier) + "'");
                }
            }
        }
        std::string missing;
        for (const ArgDecl& a : cmd_.args) {
            if (seen_.count(a.id) != 0) continue;
            if (a.presence == Presence::Required) missing += "\n  " + arg_display(a);
            if (a.presence == Presence::Defaulted)
                m_.values[std::string(a.id)] = *convert(a, std::string(a.default_value));
            if (a.form == ArgForm::Flag) m_.values[std::string(a.id)] = false;
        }
        if (!missing.empty())
            return fail("the following required arguments were not provided:" + missing);
        return true;
    }

    const CommandDecl& cmd_;
    std::string path_;
    std::vector<const ArgDecl*> positionals_;
    const ArgDecl* list_ = nullptr;
    std::size_t next_positional_ = 0;
    bool list_started_ = false;
    std::set<std::string_view> seen_;
    std::vector<const ArgDecl*> order_;  // arguments in the order they were given
    Matches m_;
    std::optional<UsageError> error_;
};

// `help` followed by command names: the help of the named command.
MatchOutcome help_subcommand(const CommandDecl& group, std::string path, WordSpan names) {
    const CommandDecl* cur = &group;
    for (const std::string& name : names) {
        if (!cur->has_subcommands())
            return usage_error(*cur, path, "unexpected argument '" + name + "' found");
        const CommandDecl* sub = cur->find_subcommand(name);
        if (sub == nullptr)
            return usage_error(*cur, path, "unrecognized subcommand '" + name + "'");
        cur = sub;
        path += ' ';
        path += sub->name;
    }
    return help_for(*cur, path);
}

MatchOutcome match_command(const CommandDecl& cmd, const std::string& path, WordSpan words) {
    if (!cmd.has_subcommands()) return LeafMatcher(cmd, path).run(words);
    if (words.empty()) {
        if (cmd.help_when_empty) return help_for(cmd, path);
        if (cmd.requires_subcommand) {
            return usage_error(cmd, path,
                               "'" + path + "' requires a subcommand but one was not provided");
        }
        return Matches{};
    }
    const std::string& first = words.front();
    if (is_help_flag(first)) return help_for(cmd, path);
    if (!cmd.version.empty() && (first == "-V" || first == "--version")) {
        return VersionRequest{render_version(cmd)};
    }
    if (first == "help") return help_subcommand(cmd, path, words.subspan(1));
    if (first.size() > 1 && first[0] == '-') {
        return usage_error(cmd, path, "unexpected argument '" + first + "' found");
    }
    const CommandDecl* sub = cmd.find_subcommand(first);
    if (sub == nullptr) return usage_error(cmd, path, "unrecognized subcommand '" + first + "'");
    MatchOutcome inner = match_command(*sub, path + " " + std::string(sub->name), words.subspan(1));
    auto* sub_matches = std::get_if<Matches>(&inner);
    if (sub_matches == nullptr) return inner;
    Matches m;
    m.subcommand = std::string(sub->name);
    m.sub = std::make_shared<Matches>(std::move(*sub_matches));
    return m;
}

}  // namespace

MatchOutcome match_args(const std::vector<std::string>& args) {
    const CommandDecl& root = command_tree();
    const WordSpan words = args.empty() ? WordSpan{} : WordSpan{args}.subspan(1);
    return match_command(root, std::string(root.name), words);
}

ParseOutcome parse_cli(const std::vector<std::string>& args) {
    MatchOutcome matched = match_args(args);
    if (auto* help = std::get_if<HelpRequest>(&matched)) return std::move(*help);
    if (auto* version = std::get_if<VersionRequest>(&matched)) return std::move(*version);
    if (auto* error = std::get_if<UsageError>(&matched)) return std::move(*error);
    Converted<Cli> cli = cli_from_matches(std::get<Matches>(matched));
    if (auto* error = std::get_if<ConversionError>(&cli)) {
        const CommandDecl& root = command_tree();
        return UsageError{error->message, render_usage(root, std::string(root.name))};
    }
    return std::get<Cli>(std::move(cli));
}

}  // namespace zarn::cli
