/*
 * Builds child-process launches on the platform layer and keeps the Windows command-line and
 * environment-block encoders as plain string functions. Every spawn_* entry point first runs
 * check_spawn_input, then fills a platform::SpawnSpec and hands it to one platform runner;
 * captured results are moved into CapturedOutput. Environment names compare by ASCII case folding
 * throughout (env_key_eq for byte strings, name_less and name_equal for UTF-16), so env_with and
 * the block builder both treat "Path" and "PATH" as one variable.
 */
#include "common/win_spawn.h"

#include <algorithm>

#include "common/utf8.h"
#include "platform/env.h"
#include "platform/process.h"

namespace zarn {
namespace {

// Only ASCII letters fold; bytes of multi-byte UTF-8 sequences pass unchanged, so no Unicode case
// folding happens.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

char16_t upper16(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Code points at or above 0x10000 become a surrogate pair. Example: U+1F600 minus 0x10000 is
// 0xF600; 0xF600 >> 10 is 0x3D, giving 0xD83D, and 0xF600 & 0x3FF is 0x200, giving 0xDE00.
std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    for (char32_t cp : utf8::code_points(s)) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Compares upper-cased UTF-16 units, and a proper prefix sorts first. Characters between 'Z' and
// 'a' compare against upper-cased letters, so "AB" sorts before "A_" ('B' 0x42 < '_' 0x5F).
bool name_less(const std::u16string& a, const std::u16string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return upper16(x) < upper16(y); });
}

// Equal when neither orders first: the same length and the same units after folding.
bool name_equal(const std::u16string& a, const std::u16string& b) {
    return !name_less(a, b) && !name_less(b, a);
}

// An empty envs leaves spec.env unset, which lets the child inherit; a non-empty list becomes its
// whole environment.
platform::SpawnSpec make_spec(const std::filesystem::path& exe, const std::vector<std::string>& args,
                              const EnvPairs& envs) {
    platform::SpawnSpec spec;
    spec.exe = exe;
    spec.args = args;
    if (!envs.empty()) spec.env = envs;
    return spec;
}

CapturedOutput to_captured(platform::ChildOutput&& child) {
    CapturedOutput out;
    out.out = std::move(child.out);
    out.err = std::move(child.err);
    out.exit_code = child.exit_code;
    return out;
}

}  // namespace

// Names of different lengths never match; "path" and "PATH" do.
bool env_key_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

// Taken by value so the caller's list is untouched; erasing every matching spelling before
// appending leaves exactly one entry for name, and it is last.
EnvPairs env_with(EnvPairs env, const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const auto& pair) { return env_key_eq(pair.first, name); });
    env.emplace_back(name, value);
    return env;
}

EnvPairs current_env_with(const std::string& name, const std::string& value) {
    return env_with(platform::env_all(), name, value);
}

// Reports the first problem found, with arguments checked before environment entries.
Status check_spawn_input(const std::vector<std::string>& args, const EnvPairs& envs) {
    for (const auto& a : args) {
        if (a.find('\0') != std::string::npos) {
            return make_error(ErrorKind::Invalid, "argument holds a NUL byte");
        }
    }
    for (const auto& [name, value] : envs) {
        // find('=', 1) starts past the first byte, so a name "=C:" passes while "A=B" is rejected.
        if (name.empty() || name.find('=', 1) != std::string::npos ||
            name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
            return make_error(ErrorKind::Invalid, "invalid environment entry '" + name + "'");
        }
    }
    return {};
}

std::string windows_quote_arg(std::string_view arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            // A run of backslashes is held back, because how many get written depends on the
            // character after it.
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Each backslash before a quote is doubled, and the quote itself escaped.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            // Backslashes not before a quote are literal.
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes come before the closing quote, so they are doubled too.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    // The program name is read up to the next double quote, without backslash rules; a Windows
    // path never holds a double quote.
    std::string line(1, '"');
    line += program;
    line += '"';
    for (const auto& a : args) {
        line.push_back(' ');
        line += windows_quote_arg(a);
    }
    return line;
}

std::u16string windows_environment_block(const EnvPairs& envs) {
    std::vector<std::pair<std::u16string, std::u16string>> entries;
    for (const auto& [name, value] : envs) entries.emplace_back(to_utf16(name), to_utf16(value));
    // Later pairs win: drop every earlier entry whose name repeats further on.
    std::vector<std::pair<std::u16string, std::u16string>> unique;
    // Each entry scans the rest for a same-named later one, so for ("Path","a"),("PATH","b") only
    // ("PATH","b") survives.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        bool repeated = false;
        for (std::size_t j = i + 1; j < entries.size() && !repeated; ++j) {
            repeated = name_equal(entries[i].first, entries[j].first);
        }
        if (!repeated) unique.push_back(std::move(entries[i]));
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const auto& a, const auto& b) { return name_less(a.first, b.first); });
    std::u16string block;
    for (const auto& [name, value] : unique) {
        block += name;
        block += u'=';
        block += value;
        block += u'\0';
    }
    if (unique.empty()) block += u'\0';  // an empty block is still two NULs long
    // With entries, this NUL follows the last entry's own NUL, giving the terminating double NUL.
    block += u'\0';
    return block;
}

Result<CapturedOutput> spawn_capture_no_inherit(const std::filesystem::path& exe,
                                                const std::vector<std::string>& args,
                                                const EnvPairs& envs) {
    // Validation runs before any platform call, so rejected input never starts a process.
    if (auto ok = check_spawn_input(args, envs); !ok) return ok.error();
    auto r = platform::run_captured_isolated(make_spec(exe, args, envs));
    if (!r) return r.error();
    return to_captured(std::move(r.value()));
}

Result<std::uint32_t> spawn_detached_no_inherit(const std::filesystem::path& exe,
                                                const std::vector<std::string>& args,
                                                const EnvPairs& envs) {
    if (auto ok = check_spawn_input(args, envs); !ok) return ok.error();
    return platform::start_detached(make_spec(exe, args, envs));
}

Result<CapturedOutput> spawn_piped_capture(const std::filesystem::path& exe,
                                           const std::vector<std::string>& args,
                                           const EnvPairs& envs,
                                           const std::optional<std::string>& input,
                                           const std::optional<std::filesystem::path>& cwd) {
    if (auto ok = check_spawn_input(args, envs); !ok) return ok.error();
    auto spec = make_spec(exe, args, envs);
    // A nullopt cwd is passed through unchanged, leaving the working directory to the platform
    // runner.
    spec.cwd = cwd;
    auto r = platform::run_piped(spec, input);
    if (!r) return r.error();
    return to_captured(std::move(r.value()));
}

Result<int> spawn_and_wait_inherit_stdio(const std::filesystem::path& exe,
                                         const std::vector<std::string>& args,
                                         const EnvPairs& set_on_top) {
    if (auto ok = check_spawn_input(args, set_on_top); !ok) return ok.error();
    platform::SpawnSpec spec;
    spec.exe = exe;
    spec.args = args;
    // An empty set_on_top leaves spec.env unset; otherwise the whole current environment is copied
    // and each pair is applied in order, so a later pair of the same name overrides an earlier
    // one.
    if (!set_on_top.empty()) {
        EnvPairs env = platform::env_all();
        for (const auto& [name, value] : set_on_top) env = env_with(std::move(env), name, value);
        spec.env = std::move(env);
    }
    return platform::run_foreground(spec);
}

}  // namespace zarn
