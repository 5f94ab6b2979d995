#pragma once
// What a command's builder in the table reads its record from: the matched values by argument
// id. A value that is missing or of another type makes the conversion fail.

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

}  // namespace zarn::cli
