#pragma once
// The commune cursor in Self's perch: the time up to which Self's work has reached its Psyche,
// so that the next echo commune excerpts only what came after it.

#include <cstdint>
#include <string_view>

namespace zarn {

// A missing or non-numeric cursor reads as 0.
std::int64_t read_commune_cursor(std::string_view self_id);

// Moves the cursor to `epoch` unless another commune has meanwhile moved it past that.
void advance_commune_cursor(std::string_view self_id, std::int64_t epoch);

}  // namespace zarn
