/*
 * Parses JSON into Value trees and reads them back. parse first requires the whole text to be
 * valid UTF-8. A Parser then descends recursively with one cursor, records the failing message and
 * returns false upward until run turns it into a Corrupt error. Numbers keep their source text and
 * are converted on demand by the as_ accessors, while dump and append_string print a Value back
 * without whitespace. read_record and read_named_members check that an object holds each expected
 * key exactly once and hand each one to a callback, and the read_field overloads convert single
 * members.
 */
#include "util/json_strict.h"

#include <limits>

#include "util/utf8.h"

namespace zarn::json {
namespace {

// One Parser serves one run over one text. The cursor i_ only moves forward, and every helper
// starts at the current cursor and leaves it just past what it consumed.
class Parser {
  public:
    Parser(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

    // Whitespace may surround the single top value, but nothing else may. For example, "1 2" fails
    // with "trailing characters".
    Result<Value> run() {
        skip_ws();
        Value v;
        if (!value(v, 0)) return make_error(ErrorKind::Corrupt, err_);
        skip_ws();
        if (i_ != s_.size()) return make_error(ErrorKind::Corrupt, "trailing characters");
        return v;
    }

  private:
    std::string_view s_;
    std::size_t max_depth_;
    std::size_t i_ = 0;
    // Set only by fail. Because a false result returns straight up the call chain, run reports the
    // innermost failure.
    std::string err_;

    bool fail(const char* what) {
        err_ = what;
        return false;
    }
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++i_;
    }

    // substr clamps at the end of the text, so a truncated "nul" compares unequal and fails
    // instead of reading past the end.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return fail("expected value");
        i_ += word.size();
        return true;
    }

    // depth is 0 for the top value and grows by one per enclosing array or object. The check comes
    // before any scalar is read. With max_depth 2, "[[]]" passes but "[[1]]" fails because the 1
    // sits at depth 2, and max_depth 0 rejects every input.
    bool value(Value& v, std::size_t depth) {
        if (at_end()) return fail("EOF while parsing a value");
        if (depth >= max_depth_) return fail("recursion limit exceeded");
        switch (peek()) {
            case 'n':
                v.kind = Kind::Null;
                return literal("null");
            case 't':
                v.kind = Kind::Bool;
                v.boolean = true;
                return literal("true");
            case 'f':
                v.kind = Kind::Bool;
                v.boolean = false;
                return literal("false");
            case '"':
                v.kind = Kind::String;
                return string(v.text);
            case '[':
                return array(v, depth);
            case '{':
                return object(v, depth);
            default:
                // A leading '+' or '.' never reaches number and fails here as "expected value".
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(v);
                return fail("expected value");
        }
    }

    // Reports whether at least one digit was consumed, which number uses to reject "1." and "1e".
    bool digits() {
        const std::size_t start = i_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
        return i_ > start;
    }

    // Follows the JSON number grammar: a 0 may not be followed by another digit ("01" fails), and
    // a lone "-" fails. Only the exact source text is stored, so no precision is lost; conversion
    // waits for the as_ accessors.
    bool number(Value& v) {
        const std::size_t start = i_;
        if (peek() == '-') ++i_;
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() == '0') {
            ++i_;
            if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
        } else if (!digits()) {
            return fail("invalid number");
        }
        if (!at_end() && peek() == '.') {
            ++i_;
            if (!digits()) return fail("invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (!digits()) return fail("invalid number");
        }
        v.kind = Kind::Number;
        v.text.assign(s_.substr(start, i_ - start));
        return true;
    }

    // Reads exactly four hex digits into out, for example "00e9" gives 233. The length check comes
    // first, so a short escape at the end of the text fails as EOF instead of as an invalid
    // escape.
    bool hex4(unsigned& out) {
        if (s_.size() - i_ < 4) return fail("EOF while parsing a string");
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                return fail("invalid escape");
            out = out * 16 + d;
        }
        return true;
    }

    bool escape(std::string& out) {
        if (at_end()) return fail("EOF while parsing a string");
        const char c = s_[i_++];
        switch (c) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                return fail("invalid escape");
        }
        unsigned cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Text we hand on must stay valid UTF-8, so half a pair is refused.
            if (s_.substr(i_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
            i_ += 2;
            unsigned lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        utf8::append(out, static_cast<char32_t>(cp));
        return true;
    }

    // Called with the cursor on the opening quote. Bytes from 0x20 up are copied unchanged, which
    // is why parse checks UTF-8 before this runs, while raw control bytes must be escaped.
    bool string(std::string& out) {
        ++i_;  // opening quote
        while (true) {
            if (at_end()) return fail("EOF while parsing a string");
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                ++i_;
                if (!escape(out)) return false;
                continue;
            }
            out += c;
            ++i_;
        }
    }

    // An empty "[ ]" is accepted. A trailing comma, as in "[1,]", makes value meet ']' and fail
    // with "expected value".
    bool array(Value& v, std::size_t depth) {
        v.kind = Kind::Array;
        ++i_;
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++i_;
            return true;
        }
        while (true) {
            skip_ws();
            // The element is added first and filled in place, so it is never copied.
            v.items.emplace_back();
            if (!value(v.items.back(), depth + 1)) return false;
            skip_ws();
            if (at_end()) return fail("EOF while parsing a list");
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == ']') {
                ++i_;
                return true;
            }
            return fail("expected `,` or `]`");
        }
    }

    // Members keep their source order, and repeated keys are all kept. A trailing comma, as in
    // {"a":1,}, fails with "key must be a string".
    bool object(Value& v, std::size_t depth) {
        v.kind = Kind::Object;
        ++i_;
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++i_;
            return true;
        }
        while (true) {
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != '"') return fail("key must be a string");
            Member m;
            if (!string(m.key)) return false;
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            ++i_;
            skip_ws();
            if (!value(m.value, depth + 1)) return false;
            v.members.push_back(std::move(m));
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == '}') {
                ++i_;
                return true;
            }
            return fail("expected `,` or `}`");
        }
    }
};

// Callers pass only ASCII digits. The test refuses any step that would pass the uint64 maximum
// 18446744073709551615: "18446744073709551615" is accepted, but for "18446744073709551616" the
// last step has n = 1844674407370955161 against a bound of (max - 6) / 10 = 1844674407370955160,
// so it returns nullopt.
std::optional<std::uint64_t> parse_json_digits(std::string_view d) {
    std::uint64_t n = 0;
    for (char c : d) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// Writes compact JSON with no whitespace, recursing once per nesting level. Numbers come back as
// their source text, and strings go through append_string.
void dump(std::string& out, const Value& v) {
    switch (v.kind) {
        case Kind::Null:
            out += "null";
            break;
        case Kind::Bool:
            out += v.boolean ? "true" : "false";
            break;
        case Kind::Number:
            out += v.text;
            break;
        case Kind::String:
            append_string(out, v.text);
            break;
        case Kind::Array:
            out += '[';
            for (std::size_t k = 0; k < v.items.size(); ++k) {
                if (k) out += ',';
                dump(out, v.items[k]);
            }
            out += ']';
            break;
        case Kind::Object:
            out += '{';
            for (std::size_t k = 0; k < v.members.size(); ++k) {
                if (k) out += ',';
                append_string(out, v.members[k].key);
                out += ':';
                dump(out, v.members[k].value);
            }
            out += '}';
            break;
    }
}

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth) {
    // Strings are copied byte for byte, so the document as a whole must be valid UTF-8.
    if (!utf8::is_valid(text)) return make_error(ErrorKind::Corrupt, "invalid UTF-8");
    return Parser(text, max_depth).run();
}

// Judged by spelling alone: "1.0" and "1e3" are not integers even though they name whole numbers,
// while "-0" is one.
bool Value::is_integer() const {
    return kind == Kind::Number && text.find_first_of(".eE") == std::string::npos;
}

// The sign check also rejects "-0".
std::optional<std::uint64_t> Value::as_u64() const {
    if (!is_integer() || text[0] == '-') return std::nullopt;
    return parse_json_digits(text);
}

std::optional<std::uint32_t> Value::as_u32() const {
    auto n = as_u64();
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::int64_t> Value::as_i64() const {
    if (!is_integer()) return std::nullopt;
    const bool negative = text[0] == '-';
    auto n = parse_json_digits(std::string_view(text).substr(negative ? 1 : 0));
    if (!n) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (*n > max) return std::nullopt;
        return static_cast<std::int64_t>(*n);
    }
    // -9223372036854775808 has a magnitude one past the int64 maximum and cannot be negated as an
    // int64, so it is returned directly.
    if (*n > max + 1) return std::nullopt;
    if (*n == max + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*n);
}

// A linear scan that keeps the last match, so a repeated key yields its final value. It returns
// null when the key is absent or the value is not an object.
const Value* Value::find(std::string_view key) const {
    const Value* found = nullptr;
    for (const auto& m : members) {
        if (m.key == key) found = &m.value;
    }
    return found;
}

Value Value::string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}

// Names the kind and, for scalars, the value itself. It serves the "invalid type"/"invalid value"
// messages below.
std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return v.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Number:
            return (v.is_integer() ? "integer `" : "floating point `") + v.text + "`";
        case Kind::String:
            return "string " + quote(v.text);
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

void append_string(std::string& out, std::string_view raw) {
    std::string repaired;
    std::string_view s = raw;
    if (!utf8::is_valid(raw)) {
        repaired = utf8::lossy(raw);
        s = repaired;
    }
    static const char* const HEX = "0123456789abcdef";
    out += '"';
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += HEX[u >> 4];
                    out += HEX[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string quote(std::string_view s) {
    std::string out;
    append_string(out, s);
    return out;
}

std::string dump_compact(const Value& v) {
    std::string out;
    dump(out, v);
    return out;
}

// Members whose key is not in keys are skipped. read receives the index into keys. A repeated key
// fails on its second occurrence, after read has already run for earlier members, and the first
// error from read stops the scan. A key never seen produces "missing field" only after every
// member has been read.
Status read_named_members(const Value& object, std::span<const std::string_view> keys,
                          const std::function<Status(std::size_t, const Value&)>& read) {
    std::vector<bool> seen(keys.size(), false);
    for (const auto& m : object.members) {
        std::size_t k = 0;
        while (k < keys.size() && keys[k] != m.key) ++k;
        if (k == keys.size()) continue;
        if (seen[k]) {
            return make_error(ErrorKind::Corrupt, "duplicate field `" + std::string(keys[k]) + "`");
        }
        seen[k] = true;
        if (auto r = read(k, m.value); !r) return r.error();
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (!seen[k])
            return make_error(ErrorKind::Corrupt, "missing field `" + std::string(keys[k]) + "`");
    }
    return {};
}

// what names the expected shape in the message when the top value is not an object, as in "invalid
// type: sequence, expected <what>".
Status read_record(std::string_view text, std::string_view what,
                   std::span<const std::string_view> keys,
                   const std::function<Status(std::size_t, const Value&)>& read) {
    auto doc = parse(text);
    if (!doc) return doc.error();
    if (!doc->is_object()) {
        return make_error(ErrorKind::Corrupt,
                          "invalid type: " + describe(*doc) + ", expected " + std::string(what));
    }
    return read_named_members(*doc, keys, read);
}

namespace {

// Builds messages of the form "invalid value: integer `-1`, expected u32".
Error invalid(const char* problem, const Value& v, const char* expected) {
    return make_error(ErrorKind::Corrupt,
                      std::string(problem) + ": " + describe(v) + ", expected " + expected);
}

}  // namespace

Status read_field(const Value& v, std::string& out) {
    if (!v.is_string()) return invalid("invalid type", v, "a string");
    out = v.text;
    return {};
}

// Fractions, exponents, negatives and values above 4294967295 all give the same "invalid value"
// error.
Status read_field(const Value& v, std::uint32_t& out) {
    auto n = v.as_u32();
    if (!n) return invalid("invalid value", v, "u32");
    out = *n;
    return {};
}

Status read_field(const Value& v, std::int64_t& out) {
    auto n = v.as_i64();
    if (!n) return invalid("invalid value", v, "i64");
    out = *n;
    return {};
}

}  // namespace zarn::json
