#pragma once
// The psyche wrapper's hand-over record, `wrapper-state.json` in the psyche's perch: what an
// older wrapper passes to the newer one it starts, so the successor resumes the same Claude
// session instead of launching a fresh one. Written by one version and read by another, so its
// text form is fixed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zarn {

inline constexpr std::string_view WRAPPER_STATE_FILE = "wrapper-state.json";

struct WrapperHandoffState {
    std::string session_uuid;
    std::uint32_t gen = 0;
    std::int64_t last_fresh_launch_epoch = 0;

    // Pretty form: two-blank indent, keys in field order, no line break after the brace.
    std::string to_json() const;
    // All three keys required, none repeated, `gen` a u32 and the epoch an i64 (no fractions);
    // unknown keys are skipped.
    static Result<WrapperHandoffState> from_json(std::string_view text);

    bool operator==(const WrapperHandoffState&) const = default;
};

// Replaces `path` through a temporary file beside it and a rename.
Status write_atomic(const std::filesystem::path& path, const WrapperHandoffState& state);

// Used at most once: a file that cannot be read (missing, unreadable, not UTF-8) is left alone
// and gives nothing; a file that reads is removed whether or not it parses, so a damaged record
// is thrown away rather than retried.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);

}  // namespace zarn
