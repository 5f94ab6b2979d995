#pragma once
// Claude Code's transcript of a session: where it lies, which of its lines are the conversation
// (the user's prompts and the answers that carry text or thinking), and an excerpt of those lines
// written since a given time.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace zarn {

struct ExcerptStats {
    std::uint64_t bytes = 0;    // written, each line's length plus one for its LF
    std::uint64_t lines = 0;    // written
    std::uint64_t skipped = 0;  // transcript lines that were not valid UTF-8
    bool operator==(const ExcerptStats&) const = default;
};

// Whether one transcript line (without its line end) belongs in an excerpt: a JSON object
// stamped strictly after `last_epoch` that is the user's own prompt or an answer carrying text or
// thinking. Tool calls, tool results and system records never pass.
bool keep_transcript_line(std::string_view line, std::int64_t last_epoch);

// Streams `src_jsonl` and writes the accepted lines to `dst`, newest kept when they pass
// `cap_bytes` together. A missing transcript is NotFound and writes nothing.
Result<ExcerptStats> extract_excerpt(const std::filesystem::path& src_jsonl,
                                     const std::filesystem::path& dst, std::int64_t last_epoch,
                                     std::uint64_t cap_bytes);

// Where Self's transcript of `session_uuid` lies: under Claude's projects root, in the folder of
// Self's project (the `cwd` of Self's record, else the current folder), else in the folder of
// the nearest folder above it that holds it, up to the folder just below the user's home folder
// (USERPROFILE, else on POSIX HOME), never the home folder itself nor above it; a project that
// is not below the home folder is looked for in its own folder only. When none holds it, the
// path in Self's own folder.
std::filesystem::path locate_transcript(std::string_view self_id, std::string_view session_uuid);

}  // namespace zarn
