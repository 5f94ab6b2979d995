#pragma once
// What the parser found for one command: a slot per declared argument, in the row's order,
// holding the words where they lie on the command line. Nothing is copied until the row's builder
// reads a slot into its record.

#include <array>
#include <cstdint>
#include <string_view>

#include "cli/table.h"
#include "cli/words.h"

namespace zarn::cli {

struct Slot {
    bool set = false;          // given, defaulted, or (a flag) answered either way
    std::string_view text;     // a string or path as given, or the declared default
    std::uint64_t number = 0;  // a number already read (32-bit ones range-checked), a flag 0 or 1
    Words list;                // a trailing list's words
};

struct Matches {
    std::array<Slot, MAX_ARGS> slots{};  // slots[i] belongs to the row's args[i]
};

}  // namespace zarn::cli
