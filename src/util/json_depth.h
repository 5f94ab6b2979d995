#pragma once
// How deeply JSON text nests, found by one pass over its bytes without building anything and
// without recursion. A general-purpose JSON library copies, compares and prints its values by
// recursion, so outside text is measured here before it is handed to one.

#include <cstddef>
#include <string_view>

namespace zarn::json {

// Whether no bracket of `text` (outside strings) opens more than `max_depth` levels deep. Text
// that is not JSON at all is still measured by its brackets; the parser judges the rest.
bool nesting_within(std::string_view text, std::size_t max_depth);

}  // namespace zarn::json
