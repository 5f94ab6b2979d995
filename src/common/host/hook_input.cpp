#include "common/host/hook_input.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/fs.h"
#include "platform/terminal.h"
#include "util/json_strict.h"
#include "util/utf8.h"

namespace zarn {

std::string read_stdin_once() {
    // A hook input cut short by a read error still carries what the host sent before it. One
    // past the bound is no usable input at all: a cut JSON text would only fail later.
    auto in = platform::read_stdin(HOOK_INPUT_LIMIT);
    if (in.over_limit) return {};
    return std::move(in.bytes);
}

std::string read_hook_input() {
    std::string bytes = read_stdin_once();
    if (!utf8::is_valid(bytes)) return {};
    return bytes;
}

namespace {

// A syntax-only walk over JSON text. Containers are tracked on an explicit stack, so nesting
// depth costs one byte a level and never the call stack.
class Scanner {
  public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::size_t pos() const { return i_; }
    bool at_end() {
        ws();
        return i_ == s_.size();
    }
    bool peek_is(char c) {
        ws();
        return i_ < s_.size() && s_[i_] == c;
    }
    bool take(char c) {
        if (!peek_is(c)) return false;
        ++i_;
        return true;
    }

    // A string token; [start, end) covers it with its quotes.
    bool string_token(std::size_t& start, std::size_t& end) {
        ws();
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        start = i_++;
        while (i_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                end = ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= s_.size()) return false;
                const char e = s_[i_];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k) {
                        if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_])))
                            return false;
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            }
            ++i_;
        }
        return false;
    }

    bool literal(std::string_view word) {
        ws();
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool number() {
        ws();
        auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
        auto digits = [&] {
            if (!digit()) return false;
            while (digit()) ++i_;
            return true;
        };
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        return true;
    }

    // One whole value of any depth, checked but not built.
    bool skip_value() {
        std::vector<char> open;
        for (;;) {
            // A value starts here.
            ws();
            if (i_ >= s_.size()) return false;
            const char c = s_[i_];
            bool expect_key = false;
            if (c == '{' || c == '[') {
                ++i_;
                const char close = c == '{' ? '}' : ']';
                if (take(close)) {
                    // An empty container is a complete value.
                } else {
                    open.push_back(c);
                    if (c == '{')
                        expect_key = true;
                    else
                        continue;
                }
            } else if (c == '"') {
                std::size_t a = 0, b = 0;
                if (!string_token(a, b)) return false;
            } else if (c == 't' || c == 'f' || c == 'n') {
                if (!literal("true") && !literal("false") && !literal("null")) return false;
            } else if (!number()) {
                return false;
            }
            // After a value (or right after an object opened): find where the next value starts.
            for (;;) {
                if (expect_key) {
                    std::size_t a = 0, b = 0;
                    if (!string_token(a, b) || !take(':')) return false;
                    break;
                }
                if (open.empty()) return true;
                const char top = open.back();
                if (take(',')) {
                    if (top == '{') {
                        expect_key = true;
                        continue;
                    }
                    break;
                }
                if (!take(top == '{' ? '}' : ']')) return false;
                open.pop_back();
            }
        }
    }

  private:
    void ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// The decoded text of a string token, through the strict reader so escapes and surrogates follow
// one set of rules.
std::optional<std::string> decode_string(std::string_view token) {
    if (token.find('\\') == std::string_view::npos)
        return std::string(token.substr(1, token.size() - 2));
    auto v = json::parse(token);
    if (!v || !v->is_string()) return std::nullopt;
    return v->text;
}

}  // namespace

std::optional<HookFields> read_hook_fields(std::string_view text,
                                           const std::vector<std::string_view>& keys) {
    if (text.empty() || !utf8::is_valid(text)) return std::nullopt;
    Scanner sc(text);
    if (!sc.take('{')) return std::nullopt;
    HookFields fields;
    std::vector<std::string> seen;
    if (!sc.take('}')) {
        for (;;) {
            std::size_t a = 0, b = 0;
            if (!sc.string_token(a, b) || !sc.take(':')) return std::nullopt;
            auto key = decode_string(text.substr(a, b - a));
            if (!key) return std::nullopt;
            if (std::find(keys.begin(), keys.end(), *key) != keys.end()) {
                if (std::find(seen.begin(), seen.end(), *key) != seen.end()) return std::nullopt;
                seen.push_back(*key);
                if (sc.peek_is('"')) {
                    std::size_t va = 0, vb = 0;
                    if (!sc.string_token(va, vb)) return std::nullopt;
                    auto value = decode_string(text.substr(va, vb - va));
                    if (!value) return std::nullopt;
                    fields[*key] = std::move(*value);
                } else if (sc.literal("null")) {
                    fields[*key] = std::nullopt;
                } else {
                    return std::nullopt;
                }
            } else if (!sc.skip_value()) {
                return std::nullopt;
            }
            if (sc.take(',')) continue;
            if (sc.take('}')) break;
            return std::nullopt;
        }
    }
    if (!sc.at_end()) return std::nullopt;
    for (auto k : keys) fields.try_emplace(std::string(k), std::nullopt);
    return fields;
}

std::optional<SessionInput> parse_session_input(std::string_view text) {
    auto fields = read_hook_fields(text, {"session_id"});
    if (!fields) return std::nullopt;
    return SessionInput{fields->at("session_id")};
}

std::optional<std::string> input_session_id(std::string_view text) {
    auto input = parse_session_input(text);
    if (!input || !input->session_id || input->session_id->empty()) return std::nullopt;
    return input->session_id;
}

std::string executable_path_text(const std::filesystem::path& exe) {
    std::string s = platform::path_to_utf8(exe);
    // Windows takes either slash and the env file reads better with forward ones; on POSIX a
    // backslash is part of a folder's name and must stay.
    if (platform::is_windows()) std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::optional<std::string> current_executable_text() {
    const auto exe = platform::current_exe();
    if (exe.empty()) return std::nullopt;
    return executable_path_text(exe);
}

std::string hook_specific_output_line(std::string_view event, std::string_view context) {
    std::string out = "{\"hookSpecificOutput\":{\"hookEventName\":";
    json::append_string(out, event);
    out += ",\"additionalContext\":";
    json::append_string(out, context);
    out += "}}\n";
    return out;
}

}  // namespace zarn
