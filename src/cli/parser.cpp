/*
 * Matches the program's words against the command table in two stages. match_words walks the group
 * rows from the root through a Trail and answers help, version or a usage error on its own, then
 * hands the words under the leaf row to a LeafMatcher, which fills one slot per declared argument.
 * parse_words then lets the leaf row's builder turn those slots into a record. A refusal becomes a
 * UsageError carrying the usage line of the deepest row reached, except a builder's conversion
 * error, which carries the root's. Slots keep views into the caller's words, so those words must
 * outlive the match.
 */
#include "cli/parser.h"

#include <array>
#include <optional>

#include "cli/convert.h"
#include "cli/help.h"
#include "cli/matches.h"
#include "cli/table.h"
#include "cli/values.h"

namespace zarn::cli {

namespace {

// The rows from the root down to the command being matched; its words ("zarn live fork") are
// put together only when a help or usage text needs them.
class Trail {
  public:
    explicit Trail(const CommandDecl& root) { rows_[0] = &root; }

    // depth_ starts at 1 with the root in the first entry and never shrinks, so this always names
    // a row.
    const CommandDecl& last() const { return *rows_[depth_ - 1]; }
    // False when the table is deeper than the trail holds, which its compile-time check rules out.
    bool push(const CommandDecl& row) {
        // A full trail refuses the push; both callers then report the word as an unrecognized
        // subcommand.
        if (depth_ == rows_.size()) return false;
        rows_[depth_++] = &row;
        return true;
    }
    // Joins the row names with single spaces, root first, for example "zarn live fork".
    std::string path() const {
        std::string out(rows_[0]->name);
        for (std::size_t i = 1; i < depth_; ++i) {
            out += ' ';
            out += rows_[i]->name;
        }
        return out;
    }

  private:
    std::array<const CommandDecl*, MAX_DEPTH> rows_{};
    std::size_t depth_ = 1;
};

// Only seen where the matcher tests for options: before a lone "--", outside an option's value,
// and before a trailing list begins.
bool is_help_flag(std::string_view w) {
    return w == "-h" || w == "--help";
}

HelpRequest help_for(const Trail& trail) {
    std::string path = trail.path();
    std::string text = render_help(trail.last(), path);
    return HelpRequest{std::move(path), std::move(text)};
}

// The usage line is that of the row the trail ends on, so an error inside "zarn live fork" shows
// fork's usage.
UsageError usage_error(const Trail& trail, std::string message) {
    return UsageError{std::move(message), render_usage(trail.last(), trail.path())};
}

std::string in_quotes(std::string_view word) {
    std::string out = "'";
    out += word;
    out += "'";
    return out;
}

// Matches the words of one command that has no sub-commands into a slot per declared argument.
class LeafMatcher {
  public:
    // If a row declared more than one trailing list, the last one would be the one filled.
    explicit LeafMatcher(const Trail& trail) : trail_(trail), cmd_(trail.last()) {
        for (std::size_t i = 0; i < cmd_.args.size(); ++i) {
            if (cmd_.args[i].form == ArgForm::TrailingList) list_ = i;
        }
    }

    // Nullopt when the words matched; `outcome()` then holds nothing and `matches()` the slots.
    std::optional<ParseOutcome> run(Words words) {
        bool only_positionals = false;  // after a lone "--"
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string_view w = words[i];
            // The tests run in this order: "--", help, long option, short option, then list or
            // positional. An option word is therefore still an option after positionals, until a
            // list begins or "--" is seen.
            if (!only_positionals && w == "--") {
                only_positionals = true;
            } else if (!only_positionals && is_help_flag(w)) {
                return help_for(trail_);
            } else if (!only_positionals && w.size() > 2 && w.starts_with("--")) {
                // Only words longer than two bytes reach here, so a lone "--" was handled above
                // and "--x" looks up "x".
                if (!take_long(words, i)) return std::move(*error_);
            } else if (!only_positionals && w.size() > 1 && w[0] == '-' && !numeric_next(w)) {
                // A lone "-" fails the size test and is matched as a positional.
                if (!take_short(words, i)) return std::move(*error_);
            } else if (next_positional() == NONE && list_ != NONE) {
                // The list begins here and takes everything after it, "--help" and "--" too.
                m_.slots[list_] = Slot{true, {}, 0, words.from(i)};
                // The list slot bypasses set(), so it never enters order_ and never takes part in
                // the conflict check.
                break;
            } else if (!take_positional(w)) {
                return std::move(*error_);
            }
        }
        // Conflicts, defaults and missing required arguments are judged only after every word is
        // placed.
        if (!finish()) return std::move(*error_);
        return std::nullopt;
    }

    // The slots view the words given to run() and are valid only while those words are.
    const Matches& matches() const { return m_; }

  private:
    // One past every real argument index, since a row's arguments each own one of the MAX_ARGS
    // slots.
    static constexpr std::size_t NONE = MAX_ARGS;

    // Stores the error with this row's usage line and returns false, so each step can fail in one
    // line and run() hands error_ back.
    bool fail(std::string message) {
        error_ = usage_error(trail_, std::move(message));
        return false;
    }

    bool take_long(Words words, std::size_t& i) {
        const std::string_view w = words[i];
        const auto eq = w.find('=');
        // For "--timeout=5", eq is 9, so the name is the 7 bytes "timeout" and the value is "5".
        // Without '=', npos keeps the rest of the word.
        const std::string_view name = w.substr(2, eq == std::string_view::npos ? eq : eq - 2);
        std::size_t arg = NONE;
        // Only options and flags answer to a long name; if several matched, the last in the row
        // would win.
        for (std::size_t k = 0; k < cmd_.args.size(); ++k) {
            const ArgDecl& a = cmd_.args[k];
            if ((a.form == ArgForm::Option || a.form == ArgForm::Flag) && a.long_name_is(name))
                arg = k;
        }
        if (arg == NONE) return fail("unexpected argument " + in_quotes(w) + " found");
        if (cmd_.args[arg].form == ArgForm::Flag) {
            // A flag takes no value, so "--once=1" is refused.
            if (eq != std::string_view::npos) {
                return fail("unexpected value " + in_quotes(w.substr(eq + 1)) + " for '--" +
                            std::string(name) + "' found; no more were expected");
            }
            return set(arg, {});
        }
        // A value joined by '=' is taken as it stands, even when it is empty, as in "--timeout=".
        if (eq != std::string_view::npos) return set(arg, w.substr(eq + 1));
        return take_next_value(arg, words, i);
    }

    bool take_short(Words words, std::size_t& i) {
        const std::string_view w = words[i];
        std::size_t arg = NONE;
        for (std::size_t k = 0; k < cmd_.args.size(); ++k) {
            // A short_name of 0 means none. The form is not checked, so any argument carrying a
            // short name answers to it.
            if (cmd_.args[k].short_name != 0 && cmd_.args[k].short_name == w[1]) arg = k;
        }
        if (arg == NONE) return fail("unexpected argument " + in_quotes(w) + " found");
        std::string_view rest = w.substr(2);
        if (cmd_.args[arg].form == ArgForm::Flag) {
            // Flags are not bundled: "-ab" is refused rather than read as "-a -b".
            if (!rest.empty()) return fail("unexpected argument " + in_quotes(w) + " found");
            return set(arg, {});
        }
        // "-m text", "-mtext" and "-m=text" all give "text"; "-m=" gives an empty value because
        // the word is longer than two bytes.
        if (rest.starts_with("=")) rest.remove_prefix(1);
        if (w.size() > 2) return set(arg, rest);
        return take_next_value(arg, words, i);
    }

    // An option's value is the next word as it stands, even one that begins with a hyphen.
    bool take_next_value(std::size_t arg, Words words, std::size_t& i) {
        if (i + 1 >= words.size()) {
            return fail("a value is required for '" + arg_display(cmd_.args[arg]) +
                        "' but none was supplied");
        }
        // The value word is consumed here, so a value such as "--help" or "--" never reaches
        // run()'s own tests.
        return set(arg, words[++i]);
    }

    // The next positional argument still to be filled, NONE when all are.
    std::size_t next_positional() const {
        // Counts only Positional arguments, not the trailing list, so NONE while a list exists
        // means the list comes next.
        std::size_t seen = 0;
        for (std::size_t k = 0; k < cmd_.args.size(); ++k) {
            if (cmd_.args[k].form != ArgForm::Positional) continue;
            if (seen++ == positionals_taken_) return k;
        }
        return NONE;
    }

    // "-0" where a number is due is a value for the number reader to judge, not an option; a
    // negative number then fails as an invalid value, which says more than "unexpected '-5'".
    bool numeric_next(std::string_view w) const {
        // "-5" has only digits after the hyphen and goes on to the type check; "-5x" or "-v" stop
        // here and stay options.
        if (w.find_first_not_of("0123456789", 1) != std::string_view::npos) return false;
        const std::size_t k = next_positional();
        if (k == NONE) return false;
        const ValueType t = cmd_.args[k].type;
        // For "live pulse-wait -5", the next positional is seconds (U64), so "-5" goes to
        // take_positional and fill rejects it against '<SECONDS>'.
        return t == ValueType::U64 || t == ValueType::U32;
    }

    bool take_positional(std::string_view w) {
        const std::size_t k = next_positional();
        if (k == NONE) return fail("unexpected argument " + in_quotes(w) + " found");
        ++positionals_taken_;
        return set(k, w);
    }

    bool set(std::size_t arg, std::string_view text) {
        // Each declared argument may be given once; a second "--once" or "-m" fails here.
        if (m_.slots[arg].set) {
            return fail("the argument '" + arg_display(cmd_.args[arg]) +
                        "' cannot be used multiple times");
        }
        // The check above lets each argument into order_ at most once, so order_ never holds more
        // entries than the row has arguments.
        order_[given_++] = arg;
        return fill(arg, text);
    }

    bool fill(std::size_t arg, std::string_view text) {
        const ArgDecl& a = cmd_.args[arg];
        Slot& slot = m_.slots[arg];
        // Marked set before the value is read; a bad value ends the match through fail regardless.
        slot.set = true;
        switch (a.type) {
            // A given flag carries 1; finish gives absent flags 0.
            case ValueType::Bool:
                slot.number = 1;
                return true;
            case ValueType::U64:
                if (auto v = parse_u64(text)) {
                    slot.number = *v;
                    return true;
                }
                break;
            case ValueType::U32:
                if (auto v = parse_u32(text)) {
                    slot.number = *v;
                    return true;
                }
                break;
            default:
                slot.text = text;
                return true;
        }
        // Only U64 and U32 arrive here, so the width named is 32 or 64.
        return fail("invalid value " + in_quotes(text) + " for '" + arg_display(a) + "': not a " +
                    (a.type == ValueType::U32 ? "32" : "64") + "-bit unsigned decimal number");
    }

    bool finish() {
        // For "list --offline --all", order_ holds offline then all. At i=1 the later argument is
        // all and the earlier is offline, whose conflicts_with is "all", giving "the argument
        // '--all' cannot be used with '--offline'".
        for (std::size_t i = 0; i < given_; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                const ArgDecl& later = cmd_.args[order_[i]];
                const ArgDecl& earlier = cmd_.args[order_[j]];
                if (later.conflicts_with == earlier.id || earlier.conflicts_with == later.id) {
                    return fail("the argument '" + arg_display(later) + "' cannot be used with '" +
                                arg_display(earlier) + "'");
                }
            }
        }
        // Every missing required argument is gathered into one message, one indented line each.
        std::string missing;
        for (std::size_t k = 0; k < cmd_.args.size(); ++k) {
            const ArgDecl& a = cmd_.args[k];
            Slot& slot = m_.slots[k];
            if (slot.set) continue;
            if (a.presence == Presence::Required) missing += "\n  " + arg_display(a);
            // A default goes through fill, not set, so it never enters order_ or counts in the
            // conflict check; poll's timeout default "500" becomes the number 500 here.
            if (a.presence == Presence::Defaulted) (void)fill(k, a.default_value);
            // Absent flags are marked set with number 0, so a builder reading a flag always finds
            // an answer.
            if (a.form == ArgForm::Flag) slot = Slot{true, {}, 0, {}};
        }
        if (!missing.empty())
            return fail("the following required arguments were not provided:" + missing);
        return true;
    }

    const Trail& trail_;
    const CommandDecl& cmd_;
    std::size_t list_ = NONE;
    std::size_t positionals_taken_ = 0;
    std::array<std::size_t, MAX_ARGS> order_{};  // arguments in the order they were given
    std::size_t given_ = 0;
    Matches m_;
    std::optional<UsageError> error_;
};

// `help` followed by command names: the help of the named command.
ParseOutcome help_subcommand(Trail trail, Words names) {
    // The trail is a copy, and each name must be a sub-command of the row reached so far. "zarn
    // help live fork" gives fork's help, "zarn help setup x" is refused with setup's usage, and no
    // names gives the current row's help.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        const CommandDecl& cur = trail.last();
        if (!cur.has_subcommands())
            return usage_error(trail, "unexpected argument " + in_quotes(name) + " found");
        const CommandDecl* sub = cur.find_subcommand(name);
        if (sub == nullptr || !trail.push(*sub))
            return usage_error(trail, "unrecognized subcommand " + in_quotes(name));
    }
    return help_for(trail);
}

}  // namespace

std::variant<LeafMatch, ParseOutcome> match_words(Words args) {
    const CommandDecl& root = command_tree();
    Trail trail(root);
    // The first word is the program path.
    Words words = args.from(1);
    while (trail.last().has_subcommands()) {
        const CommandDecl& cmd = trail.last();
        // help_when_empty is tested before requires_subcommand, so a row with both prints help
        // when no words follow.
        if (words.empty()) {
            if (cmd.help_when_empty) return help_for(trail);
            if (cmd.requires_subcommand) {
                return usage_error(
                    trail, "'" + trail.path() + "' requires a subcommand but one was not provided");
            }
            // A group with neither setting and no words yields a default-built Cli.
            return Cli{};
        }
        const std::string_view first = words[0];
        if (is_help_flag(first)) return help_for(trail);
        // Only a row with a version answers -V and --version.
        if (!cmd.version.empty() && (first == "-V" || first == "--version")) {
            return VersionRequest{render_version(cmd)};
        }
        // "help" is tested before the sub-command lookup, so no row can be reached under that
        // name.
        if (first == "help") return help_subcommand(trail, words.from(1));
        // Groups take no options; a lone "-" falls through and is reported as an unrecognized
        // subcommand.
        if (first.size() > 1 && first[0] == '-') {
            return usage_error(trail, "unexpected argument " + in_quotes(first) + " found");
        }
        // Names and hidden aliases both match, so "deliver" reaches send.
        const CommandDecl* sub = cmd.find_subcommand(first);
        if (sub == nullptr || !trail.push(*sub))
            return usage_error(trail, "unrecognized subcommand " + in_quotes(first));
        words = words.from(1);
    }
    LeafMatcher matcher(trail);
    // A help or error answer from run() wins; otherwise the slots are copied out along with the
    // row pointer, which points into the static table, not into trail.
    if (std::optional<ParseOutcome> answer = matcher.run(words)) return std::move(*answer);
    return LeafMatch{&trail.last(), matcher.matches()};
}

ParseOutcome parse_words(Words args) {
    auto matched = match_words(args);
    if (auto* answer = std::get_if<ParseOutcome>(&matched)) return std::move(*answer);
    const LeafMatch& leaf = std::get<LeafMatch>(matched);
    Converted<Commands> record = build_record(*leaf.row, leaf.matches);
    if (auto* error = std::get_if<ConversionError>(&record)) {
        const CommandDecl& root = command_tree();
        // A builder's error is shown with the root's usage line, not the leaf's.
        return UsageError{error->message, render_usage(root, std::string(root.name))};
    }
    return Cli{std::get<Commands>(std::move(record))};
}

ParseOutcome parse_cli(const std::vector<std::string>& args) {
    // The views built here point into args, which stays alive for the whole parse.
    return parse_words(Words::of_strings(args));
}

}  // namespace zarn::cli
