/*
 * Reads and advances the commune cursor, stored as decimal text in Self's perch.
 */
#include "common/host/commune_cursor.h"

#include "common/home/zarnery.h"
#include "platform/file_text.h"

namespace zarn {

std::int64_t read_commune_cursor(std::string_view self_id) {
    auto text = read_file_bytes(last_commune_epoch_path(self_id));
    if (!text) return 0;
    const std::string& s = *text;
    // Twenty characters fit a sign and nineteen digits; a value still out of range makes stoll
    // throw and reads as 0.
    if (s.empty() || s.size() > 20) return 0;
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return 0;
    for (std::size_t j = i; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') return 0;
    }
    try {
        return std::stoll(s);
    } catch (...) {
        return 0;
    }
}

void advance_commune_cursor(std::string_view self_id, std::int64_t epoch) {
    // An equal epoch is written again; only a cursor already past it stays.
    if (read_commune_cursor(self_id) > epoch) return;
    write_last_commune_epoch(self_id, epoch);
}

}  // namespace zarn
