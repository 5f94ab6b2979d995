/*
 * Every list form runs drain with one taker that copies each claimed row's text into a vector and
 * accepts every batch. drain_one builds its request with 1 as the second field and unwraps the
 * first text that comes back.
 */
#include "support/spool_drains.h"

namespace zarn {
namespace {

Result<std::vector<std::string>> drain_texts(std::string_view perch_id,
                                             const std::filesystem::path& base,
                                             const DrainRequest& request) {
    std::vector<std::string> texts;
    // Returning true accepts each batch, so drain settles its rows. If drain calls the taker more
    // than once, texts keeps growing across the calls.
    auto n = drain(perch_id, base, request, [&](const std::vector<ClaimedRow>& rows) {
        for (const ClaimedRow& row : rows) texts.push_back(row.text());
        return true;
    });
    // On failure, any texts gathered so far are dropped and only the error is passed on.
    if (!n) return n.error();
    return texts;
}

}  // namespace

Result<std::vector<std::string>> drain_all(std::string_view perch_id,
                                           const std::filesystem::path& base) {
    return drain_texts(perch_id, base, DrainRequest{DrainScope::All});
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id,
                                                    const std::filesystem::path& base) {
    return drain_texts(perch_id, base, DrainRequest{DrainScope::NonDeferred});
}

Result<std::optional<std::string>> drain_one(std::string_view perch_id,
                                             const std::filesystem::path& base) {
    auto texts = drain_texts(perch_id, base, DrainRequest{DrainScope::All, 1});
    if (!texts) return texts.error();
    // Draining nothing is a success with no text, not an error.
    if (texts->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(texts->front()));
}

}  // namespace zarn
