#pragma once
// The per-perch message spool: `spool.db` in the perch folder, a store-and-forward queue between
// processes. Senders insert rows; receivers claim undelivered rows oldest first. Rows stay in
// the table after delivery. Every operation opens its own connection and closes it on return.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "common/messaging/sqlite.h"

namespace zarn {

struct SpooledMessage {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
};

enum class DrainScope { All, NonDeferred };

// "__REPLY_TO__:<from>\n<body>" when there is a sender, else the body alone: the text of a
// loopback frame without its final line feed.
std::string drained_text(std::string_view from_id, std::string_view body);

Result<sqlite::Connection> open_spool(std::string_view perch_id, const std::filesystem::path& base);

Status spool_message(std::string_view target, std::string_view from, std::string_view body,
                     const std::filesystem::path& base);
Status spool_message_deferred(std::string_view target, std::string_view from,
                              std::string_view body, const std::filesystem::path& base);

Result<std::int64_t> pending_count(std::string_view perch_id, const std::filesystem::path& base);
Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id,
                                                const std::filesystem::path& base);

Result<std::int64_t> purge_expired(sqlite::Connection& db);

// Receives each claimed text; returning false means it could not be delivered (for instance the
// printing failed): that row is given back and the drain ends.
using DrainSink = std::function<bool(const std::string& text)>;

// Claims undelivered rows one at a time, oldest first, and hands each to `sink` right after its
// claim. A row is claimed only by an update that finds it still undelivered, so two drainers
// never hand out the same row. Returns how many rows the sink took. When a claim fails after
// some rows were handed out, the drain ends there and reports those rows (the rest stay
// undelivered); it reports the error only when nothing was handed out.
Result<std::size_t> drain_each(std::string_view perch_id, const std::filesystem::path& base,
                               DrainScope scope, const DrainSink& sink);

// List forms of drain_each. A partial failure still returns every row that was claimed.
Result<std::vector<std::string>> drain_all(std::string_view perch_id,
                                           const std::filesystem::path& base);
Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id,
                                                    const std::filesystem::path& base);
// The oldest undelivered row, deferred or not; none when there is none.
Result<std::optional<std::string>> drain_one(std::string_view perch_id,
                                             const std::filesystem::path& base);

Result<std::vector<SpooledMessage>> peek_all(std::string_view perch_id,
                                             const std::filesystem::path& base);

// All or nothing, in one BEGIN IMMEDIATE transaction. An empty list opens nothing.
Status mark_delivered(std::string_view perch_id, const std::vector<std::int64_t>& ids,
                      const std::filesystem::path& base);

// Sets a claimed row undelivered again, for a caller whose delivery of it failed.
Status give_back(std::string_view perch_id, std::int64_t row_id, const std::filesystem::path& base);

// Writes the empty `.has-messages` marker in the target's perch folder under `base` (the
// zarnery folder). Failures (no such perch folder) are ignored; no folder is created for it,
// and nothing is thrown.
void touch_has_messages(std::string_view target, const std::filesystem::path& base) noexcept;

}  // namespace zarn
