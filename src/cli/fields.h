#pragma once
// What a command's builder in the table reads its record from: the matched values by argument
// id. A value that is missing or declared with another type makes the conversion fail.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/convert.h"
#include "cli/matches.h"
#include "platform/fs.h"

namespace zarn::cli {

// Reads the fields of one record from the matches, in the order a record's braces list them,
// and remembers the first field that is missing.
class Fields {
  public:
    Fields(const CommandDecl& row, const Matches& m) : row_(row), m_(m) {}

    // The row being built, for a builder that records something of the row itself.
    const CommandDecl& row() const { return row_; }

    std::string str(std::string_view id) {
        const Slot* s = find(id, is_text);
        if (s != nullptr) return std::string(s->text);
        missing(id);
        return {};
    }
    bool flag(std::string_view id) {
        const Slot* s = find(id, is_flag);
        if (s != nullptr) return s->number != 0;
        missing(id);
        return false;
    }
    std::uint64_t u64(std::string_view id) {
        const Slot* s = find(id, is_number);
        if (s != nullptr) return s->number;
        missing(id);
        return 0;
    }
    std::uint32_t u32(std::string_view id) {
        const Slot* s = find(id, is_number);
        if (s != nullptr && s->number <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(s->number);
        missing(id);
        return 0;
    }
    std::optional<std::string> opt_str(std::string_view id) {
        const Slot* s = find(id, is_text);
        if (s == nullptr) return std::nullopt;
        return std::string(s->text);
    }
    std::optional<std::uint64_t> opt_u64(std::string_view id) {
        const Slot* s = find(id, is_number);
        if (s == nullptr) return std::nullopt;
        return s->number;
    }
    std::optional<std::filesystem::path> opt_path(std::string_view id) {
        const Slot* s = find(id, is_text);
        if (s == nullptr) return std::nullopt;
        return platform::u8path(std::string(s->text));
    }
    std::vector<std::string> list(std::string_view id) {
        const Slot* s = find(id, is_list);
        return s != nullptr ? s->list.to_strings() : std::vector<std::string>{};
    }

    std::optional<ConversionError> error;

  private:
    static bool is_text(ValueType t) { return t == ValueType::String || t == ValueType::Path; }
    static bool is_flag(ValueType t) { return t == ValueType::Bool; }
    static bool is_number(ValueType t) { return t == ValueType::U64 || t == ValueType::U32; }
    static bool is_list(ValueType t) { return t == ValueType::Words; }

    // The slot of the argument declared as `id` with a type `fits` accepts, when it holds a value.
    const Slot* find(std::string_view id, bool (*fits)(ValueType)) const {
        for (std::size_t i = 0; i < row_.args.size() && i < MAX_ARGS; ++i) {
            if (row_.args[i].id != id) continue;
            const Slot& s = m_.slots[i];
            return fits(row_.args[i].type) && s.set ? &s : nullptr;
        }
        return nullptr;
    }
    void missing(std::string_view id) {
        if (error) return;
        error =
            ConversionError{"the following required argument was not provided: " + std::string(id)};
    }

    const CommandDecl& row_;
    const Matches& m_;
};

}  // namespace zarn::cli
