// The command-line parser. Any words: parsing never crashes and always ends in a record, a help
// text, the version or a usage error. A number in any numeric slot is taken exactly when it is a
// decimal number of the slot's type, and then with its exact value. Any command line built from
// the declaration table by its rules parses into the declared command with the values given.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <map>

#include "cli/parser.h"
#include "cli/table.h"
#include "fuzz_check.h"

using namespace zarn;
using namespace zarn::cli;
using fuzz::show;

namespace {

// What a matched argument must hold: a number (or a flag's 1), a word, or a trailing list.
using Value = std::variant<std::uint64_t, std::string, std::vector<std::string>>;

// The slot the matcher filled for the argument `id` of the matched row, or null.
const Slot* slot_of(const LeafMatch& leaf, std::string_view id) {
    for (std::size_t i = 0; i < leaf.row->args.size(); ++i) {
        if (leaf.row->args[i].id == id) return &leaf.matches.slots[i];
    }
    return nullptr;
}

bool slot_holds(const Slot& slot, const ArgDecl& a, const Value& want) {
    if (!slot.set) return false;
    if (const auto* n = std::get_if<std::uint64_t>(&want)) return slot.number == *n;
    if (const auto* w = std::get_if<std::string>(&want)) return slot.text == *w;
    const auto& words = std::get<std::vector<std::string>>(want);
    if (a.form != ArgForm::TrailingList || slot.list.size() != words.size()) return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (slot.list[i] != words[i]) return false;
    }
    return true;
}

std::string show_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += show(a) + " ";
    return out;
}

// What a strict decimal reader must answer, worked out on wide integers: digits with one
// optional sign (a minus sign only where the type allows one), and the value inside the type.
std::optional<unsigned __int128> expected_number(std::string_view s, ValueType type) {
    bool negative = false;
    // A minus sign is stripped only for the 32-bit type; for the 64-bit type a leading '-' stays
    // in place and fails the digit test below, so "-1" or "-0" read as U64 are refused.
    if (!s.empty() && (s[0] == '+' || (s[0] == '-' && type == ValueType::U32))) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A lone sign or nothing at all is refused, e.g. "+", "-" and "".
    if (s.empty()) return std::nullopt;
    unsigned __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Leading zeros are plain digits here, so "00" gives 0 and "010" gives 10, with no octal
        // or hex reading.
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Once the running value passes 2^64 it is pinned at 2^65. Later digits then cannot
        // overflow 128 bits, and the pinned value stays above both type limits, so it is still
        // refused. "18446744073709551616" is exactly 2^64 and is kept exact, then refused by the
        // U64 bound.
        if (v > (static_cast<unsigned __int128>(1) << 64))
            v = static_cast<unsigned __int128>(1) << 65;
    }
    if (type == ValueType::U64) return v <= UINT64_MAX ? std::optional(v) : std::nullopt;
    // The 32-bit type reads a signed 64-bit number first, then checks 0 to 2^32-1.
    if (negative) return v == 0 ? std::optional(v) : std::nullopt;
    // For U32, "4294967295" is taken and "4294967296" is refused.
    return v <= UINT32_MAX ? std::optional(v) : std::nullopt;
}

// A number text: mostly digit-like, so the interesting edges (signs, zeros, the type's limits,
// one past them) come up often.
std::string number_text(FuzzedDataProvider& p) {
    static const char* const EDGES[] = {"0",
                                        "+0",
                                        "-0",
                                        "-1",
                                        "00",
                                        "010",
                                        "+",
                                        "-",
                                        "",
                                        "4294967295",
                                        "4294967296",
                                        "-4294967295",
                                        "18446744073709551615",
                                        "18446744073709551616",
                                        "9223372036854775807",
                                        "9223372036854775808",
                                        "-9223372036854775808",
                                        "-9223372036854775809",
                                        "1e3",
                                        "0x10",
                                        " 1",
                                        "1 ",
                                        "++1",
                                        "+-1"};
    // There are four sources of equal weight: a fixed edge case, a uniformly drawn 64-bit value in
    // decimal, a signed run of 1 to 24 random digits (runs past 20 digits exceed the 64-bit
    // range), or raw bytes up to 24 long.
    switch (p.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return EDGES[p.ConsumeIntegralInRange<std::size_t>(0, std::size(EDGES) - 1)];
        case 1:
            return std::to_string(p.ConsumeIntegral<std::uint64_t>());
        case 2: {
            // Half the time there is no sign; otherwise the sign is '+' or '-' with equal chance.
            std::string s = p.ConsumeBool() ? (p.ConsumeBool() ? "+" : "-") : "";
            for (int k = p.ConsumeIntegralInRange(1, 24); k > 0; --k)
                s += static_cast<char>('0' + p.ConsumeIntegralInRange(0, 9));
            return s;
        }
        default:
            return p.ConsumeRandomLengthString(24);
    }
}

// One command line with a hole for a number. The number goes between `before` and `after`, and the
// matcher is expected to store it in the slot named `id`.
struct NumberSlot {
    std::vector<std::string> before;  // the words in front of the number
    // The words after the number, e.g. "--once" or the trailing positionals of the wrapper
    // command.
    std::vector<std::string> after;
    ValueType type;
    std::string id;  // where the matches keep it
    bool in_live;    // under the `live` group
    // When set, the number is appended to the last word of `before` as "--name=number" instead of
    // standing as its own word.
    bool equals_form = false;
};

void check_number(FuzzedDataProvider& p) {
    // Each entry is paired with the numeric type its slot declares; the wrapper command appears
    // twice so that both U64 and U32 slots are covered.
    static const NumberSlot SLOTS[] = {
        {{"zarn", "poll", "a1", "--timeout"}, {}, ValueType::U64, "timeout", false},
        {{"zarn", "poll", "a1"}, {}, ValueType::U64, "timeout", false, true},
        {{"zarn", "poll", "a1", "listen", "--pulse-interval"},
         {"--once"},
         ValueType::U64,
         "pulse_interval",
         false},
        {{"zarn", "_psyche-wrapper", "a1"}, {"3", "a1-psyche-3"}, ValueType::U64, "period", false},
        {{"zarn", "_psyche-wrapper", "a1", "1200"}, {"a1-psyche-3"}, ValueType::U32, "gen", false},
        {{"zarn", "live", "pulse-wait"}, {}, ValueType::U64, "seconds", true},
        {{"zarn", "live", "start", "a1", "--period"}, {}, ValueType::U64, "period", true},
        {{"zarn", "live", "fork", "a1", "b1"}, {}, ValueType::U64, "period", true, true},
    };
    const NumberSlot& slot = SLOTS[p.ConsumeIntegralInRange<std::size_t>(0, std::size(SLOTS) - 1)];
    const std::string number = number_text(p);
    std::vector<std::string> args = slot.before;
    // The option name is "timeout" for the timeout slot and "period" otherwise, e.g. "zarn live
    // fork a1 b1 --period=7".
    if (slot.equals_form)
        args.push_back("--" + std::string(slot.id == "timeout" ? "timeout" : "period") + "=" +
                       number);
    else
        args.push_back(number);
    args.insert(args.end(), slot.after.begin(), slot.after.end());

    // The expected answer is worked out apart from the parser. When it is empty, the matcher must
    // not return a LeafMatch, and any other outcome counts as a refusal.
    const auto expected = expected_number(number, slot.type);
    const auto outcome = match_words(Words::of_strings(args));
    const LeafMatch* m = std::get_if<LeafMatch>(&outcome);
    if (!expected) {
        FUZZ_CHECK(!m, "took a number outside its type: " + show_args(args));
        return;
    }
    FUZZ_CHECK(m != nullptr, "refused a number of its type: " + show_args(args));
    const Slot* got = slot_of(*m, slot.id);
    // The cast keeps the value, because expected_number returns a value only when it lies within
    // the slot's type.
    FUZZ_CHECK(got && got->set && got->number == static_cast<std::uint64_t>(*expected),
               show_args(args));
    // The full parse must also succeed, not just the match.
    FUZZ_CHECK(std::holds_alternative<Cli>(parse_cli(args)), show_args(args));
}

// Any words at all.
void check_any_words(FuzzedDataProvider& p) {
    // Only the shape of the result is checked here: a record must carry a command, and a usage
    // error must carry a message. Help and version outcomes pass without a check.
    std::vector<std::string> args{"zarn"};
    static const char* const WORDS[] = {
        "live", "poll",      "send",    "help",      "--help",        "-h",
        "-V",   "--version", "--",      "--timeout", "--all",         "--offline",
        "-m",   "new-alarm", "fork",    "start",     "--period",      "a1",
        "=",    "--once",    "deliver", "ask",       "_echo-commune", "--force"};
    // Up to 8 words follow "zarn", each either a known word or up to 16 random bytes.
    for (int k = p.ConsumeIntegralInRange(0, 8); k > 0; --k) {
        if (p.ConsumeBool())
            args.push_back(WORDS[p.ConsumeIntegralInRange<std::size_t>(0, std::size(WORDS) - 1)]);
        else
            args.push_back(p.ConsumeRandomLengthString(16));
    }
    const auto outcome = parse_cli(args);
    if (const auto* cli = std::get_if<Cli>(&outcome)) {
        FUZZ_CHECK(cli->command.has_value(), "a record without a command: " + show_args(args));
    } else if (const auto* usage = std::get_if<UsageError>(&outcome)) {
        FUZZ_CHECK(!usage->message.empty(), show_args(args));
    }
}

// A value word that cannot be taken for an option or a help request.
std::string plain_word(FuzzedDataProvider& p) {
    std::string w = p.ConsumeRandomLengthString(12);
    // Prefixing 'w' makes the word non-empty and stops it from starting with '-', e.g. "" gives
    // "w" and "-h" gives "w-h".
    if (w.empty() || w[0] == '-') w.insert(w.begin(), 'w');
    return w;
}

std::string value_for(const ArgDecl& a, FuzzedDataProvider& p) {
    // Numbers are drawn over the type's whole range in decimal, so every generated value is one
    // the parser must take.
    if (a.type == ValueType::U64) return std::to_string(p.ConsumeIntegral<std::uint64_t>());
    if (a.type == ValueType::U32) return std::to_string(p.ConsumeIntegral<std::uint32_t>());
    return plain_word(p);
}

Value value_as_parsed(const ArgDecl& a, const std::string& text) {
    // The text came from value_for, so it is plain decimal and within range; both widths are held
    // as 64-bit values to compare with the slot's number.
    if (a.type == ValueType::U64 || a.type == ValueType::U32) return std::stoull(text);
    return text;
}

// Builds a valid command line for `cmd`: required positionals in order, a prefix of the optional
// ones, any options and flags (never two that conflict) at any place before a trailing list.
void check_generated(FuzzedDataProvider& p) {
    // A top-level command is chosen, and its first hidden alias is used half the time when it has
    // one.
    const CommandDecl& root = command_tree();
    const CommandDecl* cmd =
        &root.subcommands[p.ConsumeIntegralInRange<std::size_t>(0, root.subcommands.size() - 1)];
    std::vector<std::string> args{"zarn"};
    if (p.ConsumeBool() && !cmd->hidden_aliases.empty())
        args.emplace_back(cmd->hidden_aliases[0]);
    else
        args.emplace_back(cmd->name);
    const CommandDecl* group = nullptr;
    // A group command descends exactly one level to a random leaf, whose name follows the group's.
    if (cmd->has_subcommands()) {
        group = cmd;
        cmd = &cmd->subcommands[p.ConsumeIntegralInRange<std::size_t>(0,
                                                                      cmd->subcommands.size() - 1)];
        args.emplace_back(cmd->name);
    }

    std::vector<std::vector<std::string>> positionals, optional_words;
    std::vector<std::string> trailing;
    std::map<std::string, Value, std::less<>> expected;
    bool optional_stop = false;
    std::vector<std::string_view> given;
    for (const ArgDecl& a : cmd->args) {
        if (a.form == ArgForm::Positional) {
            // Required positionals are always given. Once one optional positional is skipped,
            // every later optional one is skipped too, so the optional ones given form a prefix.
            if (a.presence != Presence::Required && (optional_stop || p.ConsumeBool())) {
                optional_stop = true;
                continue;
            }
            const std::string v = value_for(a, p);
            positionals.push_back({v});
            expected[std::string(a.id)] = value_as_parsed(a, v);
        } else if (a.form == ArgForm::Option || a.form == ArgForm::Flag) {
            if (!p.ConsumeBool()) continue;
            // An option whose declared conflict was already given is left out, so two conflicting
            // options never appear together.
            if (!a.conflicts_with.empty() &&
                std::find(given.begin(), given.end(), a.conflicts_with) != given.end()) {
                continue;
            }
            given.push_back(a.id);
            // The short form, e.g. "-m", is used half the time when a short name is declared.
            const std::string name = (a.short_name && p.ConsumeBool())
                                         ? std::string("-") + a.short_name
                                         : "--" + a.long_name();
            if (a.form == ArgForm::Flag) {
                optional_words.push_back({name});
                // A flag that is given is expected to read as the number 1.
                expected[std::string(a.id)] = std::uint64_t{1};
            } else {
                const std::string v = value_for(a, p);
                // The "=" form is used only with a long name, e.g. "--timeout=7"; a short name
                // always takes its value as a separate word.
                if (name[1] == '-' && p.ConsumeBool())
                    optional_words.push_back({name + "=" + v});
                else
                    optional_words.push_back({name, v});
                expected[std::string(a.id)] = value_as_parsed(a, v);
            }
        } else if (a.form == ArgForm::TrailingList) {
            std::vector<std::string> words;
            // The first list word is plain, so it cannot be read as an option. The others are
            // arbitrary, up to 8 bytes, and may look like options. An empty list sets no
            // expectation.
            if (p.ConsumeBool()) {
                words.push_back(plain_word(p));
                for (int k = p.ConsumeIntegralInRange(0, 3); k > 0; --k)
                    words.push_back(p.ConsumeRandomLengthString(8));
            }
            trailing = words;
            if (!words.empty()) expected[std::string(a.id)] = words;
        }
    }
    // Options go anywhere among the positionals, keeping the positionals' own order.
    std::vector<std::vector<std::string>> order = positionals;
    for (auto& o : optional_words) {
        // The position ranges over 0 to size, so an option may land before the first positional or
        // after the last. The name and value of an option stay adjacent because they are inserted
        // as one group.
        const std::size_t at = p.ConsumeIntegralInRange<std::size_t>(0, order.size());
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), o);
    }
    for (auto& group_words : order) args.insert(args.end(), group_words.begin(), group_words.end());
    // The trailing list always comes last, after every option.
    args.insert(args.end(), trailing.begin(), trailing.end());

    const auto outcome = match_words(Words::of_strings(args));
    const LeafMatch* m = std::get_if<LeafMatch>(&outcome);
    // If the matcher refused with a usage error, its message is added to the failure text.
    const auto* refusal = std::get_if<ParseOutcome>(&outcome);
    FUZZ_CHECK(m, "a valid command line was refused: " + show_args(args) +
                      (refusal && std::holds_alternative<UsageError>(*refusal)
                           ? std::get<UsageError>(*refusal).message
                           : ""));
    // The matched row must be the leaf chosen above, not another command with similar words.
    FUZZ_CHECK(m->row == cmd, "matched another command: " + show_args(args));
    (void)group;
    // Only arguments that were given are checked; each must hold exactly the generated value.
    for (const ArgDecl& a : cmd->args) {
        const auto it = expected.find(a.id);
        if (it == expected.end()) continue;
        const Slot* got = slot_of(*m, a.id);
        FUZZ_CHECK(got && slot_holds(*got, a, it->second),
                   std::string(a.id) + " in " + show_args(args));
    }
    // The same line must also parse all the way into a record.
    FUZZ_CHECK(std::holds_alternative<Cli>(parse_cli(args)), show_args(args));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider p(data, size);
    // The first value drawn chooses one of the three checks, and the rest of the input feeds it.
    switch (p.ConsumeIntegralInRange(0, 2)) {
        case 0:
            check_number(p);
            break;
        case 1:
            check_any_words(p);
            break;
        default:
            check_generated(p);
            break;
    }
    return 0;
}
