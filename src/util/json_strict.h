#pragma once
// A small JSON reader and writer of our own, for the records several processes (and several
// versions of the tool) share. The reader keeps what a general-purpose DOM throws away: every
// member of an object in document order (so a record reader can refuse a repeated key) and the
// literal text of each number (so an integer field can be range-checked exactly and a fraction
// refused). It accepts one value surrounded only by JSON whitespace: no byte-order mark, no
// trailing text. The writer escapes the way every file of ours is written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zarn::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    // A string's decoded contents, or a number's literal text as it stood in the document.
    std::string text;
    std::vector<Value> items;
    // Object members in document order; a repeated key stays repeated.
    std::vector<Member> members;

    bool is_null() const { return kind == Kind::Null; }
    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_number() const { return kind == Kind::Number; }

    // A number written without fraction or exponent.
    bool is_integer() const;
    // The exact value of an integer literal that fits; nothing for a fraction, an exponent, a
    // value out of range, or anything that is not a number. "-0" counts as negative.
    std::optional<std::uint64_t> as_u64() const;
    std::optional<std::uint32_t> as_u32() const;
    std::optional<std::int64_t> as_i64() const;

    // The last member named `key` (the lenient reading, for files we only glean from), or null.
    const Value* find(std::string_view key) const;

    static Value string(std::string s);
};

struct Member {
    std::string key;
    Value value;
};

// How deeply a document of ours may nest: deep enough for any file we write, shallow enough that
// hostile nesting cannot exhaust the stack.
inline constexpr std::size_t DEFAULT_MAX_DEPTH = 128;

// Parses `text` as exactly one JSON value, nested at most `max_depth` levels: the outermost
// value is the first level, and every value inside an array or object, a number or string as
// much as another array, is one level deeper than its container. The message of a failure is a
// short description such as "trailing characters" or "expected value".
Result<Value> parse(std::string_view text, std::size_t max_depth = DEFAULT_MAX_DEPTH);

// A short name of the value's type for error texts ("string", "integer `5`", "null" ...).
std::string describe(const Value& v);

// Appends `s` as a quoted JSON string: `"` and `\` escaped, \b \t \n \f \r, every other
// character below U+0020 as \u00xx in lower-case hex, everything else raw UTF-8. Text that is
// not valid UTF-8 has its bad sequences replaced by U+FFFD, never an exception.
void append_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Reads the members of `object` whose names are in `keys`, each of them exactly once, through
// `read` (the key's index and its value); members of other names are skipped, so a newer
// writer's keys do no harm. Corrupt: a key twice ("duplicate field `k`") or one missing
// ("missing field `k`"), or whatever `read` returns. The caller checks that it is an object.
Status read_named_members(const Value& object, std::span<const std::string_view> keys,
                          const std::function<Status(std::size_t, const Value&)>& read);

// Parses `text` as a record: an object (Corrupt "invalid type: <what it is>, expected <what>"
// otherwise) whose members named in `keys` are read as read_named_members reads them.
Status read_record(std::string_view text, std::string_view what,
                   std::span<const std::string_view> keys,
                   const std::function<Status(std::size_t, const Value&)>& read);

// A record field into `out`, or Corrupt in the words every record reader uses ("invalid type:
// integer `5`, expected a string", "invalid value: ..., expected u32" ...); `out` is then as it
// was.
Status read_field(const Value& v, std::string& out);
Status read_field(const Value& v, std::uint32_t& out);
Status read_field(const Value& v, std::int64_t& out);

// The compact text of a value: no blanks, members in their stored order.
std::string dump_compact(const Value& v);

}  // namespace zarn::json
