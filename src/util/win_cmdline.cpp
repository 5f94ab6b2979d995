#include "util/win_cmdline.h"

#include <algorithm>

#include "util/utf8.h"

namespace zarn {
namespace {

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char16_t upper16(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool name_less(const std::u16string& a, const std::u16string& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char16_t x, char16_t y) { return upper16(x) < upper16(y); });
}

bool name_equal(const std::u16string& a, const std::u16string& b) {
    return !name_less(a, b) && !name_less(b, a);
}

}  // namespace

bool env_key_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

EnvPairs env_with(EnvPairs env, const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const auto& pair) { return env_key_eq(pair.first, name); });
    env.emplace_back(name, value);
    return env;
}

Status check_spawn_input(const std::vector<std::string>& args, const EnvPairs& envs) {
    for (const auto& a : args) {
        if (a.find('\0') != std::string::npos) {
            return make_error(ErrorKind::Invalid, "argument holds a NUL byte");
        }
    }
    for (const auto& [name, value] : envs) {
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

bool cmd_safe_arg(std::string_view arg) {
    return arg.find_first_of("\"%!^&|<>\r\n") == std::string_view::npos;
}

std::optional<std::string> cmd_script_line(std::string_view script,
                                           const std::vector<std::string>& args) {
    if (!cmd_safe_arg(script)) return std::nullopt;
    // With /s, cmd drops the outer pair of quotes and runs the rest as written.
    std::string line = "/d /s /c \"\"";
    line.append(script);
    line += '"';
    for (const auto& a : args) {
        if (!cmd_safe_arg(a)) return std::nullopt;
        line += ' ';
        // Inside quotes a backslash run before the closing quote must be doubled for the program
        // the script hands its arguments to; no other character changes, as none is a quote.
        const bool quote = a.empty() || a.find_first_of(" \t,;=()") != std::string::npos;
        line += quote ? windows_quote_arg(a) : a;
    }
    line += '"';
    return line;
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
    for (const auto& [name, value] : envs)
        entries.emplace_back(utf8::to_utf16(name), utf8::to_utf16(value));
    // Later pairs win: drop every earlier entry whose name repeats further on.
    std::vector<std::pair<std::u16string, std::u16string>> unique;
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
    block += u'\0';
    return block;
}

}  // namespace zarn
