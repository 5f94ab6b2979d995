#pragma once
// List forms of the spool's one drain primitive, for tests that want every row at once. They
// settle the rows before returning them, so a caller that then fails to hand them on loses
// them: that is why they live here and not beside `drain`, where production code could call them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/messaging/spool.h"
#include "util/result.h"

namespace zarn {

// Every undelivered row, deferred ones included, as drained texts, oldest first.
Result<std::vector<std::string>> drain_all(std::string_view perch_id,
                                           const std::filesystem::path& base);
// Every undelivered row that was not stored for the hook path.
Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id,
                                                    const std::filesystem::path& base);
// The oldest undelivered row, deferred or not; none when there is none.
Result<std::optional<std::string>> drain_one(std::string_view perch_id,
                                             const std::filesystem::path& base);

}  // namespace zarn
