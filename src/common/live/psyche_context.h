#pragma once
// Psyche's memory as text: the context file `<id>.md` and the memory-format file
// `<id>-memformat.xml` in the psyche folder, read back as one download payload, and the pending
// drop files a Self session leaves in its project's `.claude` folder, folded into the context
// file. Every file is handled as bytes; nothing here converts line ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zarn {

// The token for an agent without stored context: "NO-CONTEXT:<id> (no stored context)". The
// hyphen keeps it apart from fork's "NO_CONTEXT:", and callers match the two apart.
inline constexpr std::string_view NO_CONTEXT_PREFIX = "NO-CONTEXT:";
std::string no_context_token(std::string_view id);

// `<id>.md` and `<id>-memformat.xml` in the psyche folder (created when missing). The id must be
// a valid agent id: an unsafe one stops the process rather than name another file.
std::filesystem::path ctx_md_path(std::string_view id);
std::filesystem::path memformat_path(std::string_view id);

// How long a writer of a context file waits for another writer of the same file.
inline constexpr std::chrono::milliseconds CONTEXT_LOCK_WAIT{10000};

// Runs `change` holding the lock of the context file `context` (a side file in the zarnery
// folder, named after the context file, never removed). Every change of a context file goes
// through here, so an append cannot land between another writer's read and its rename and be
// lost. The lock is not re-entrant: `change` must not call append_context_section. An error of
// kind Timeout (or Io) when the lock cannot be had; otherwise what `change` returns.
Status with_context_lock(const std::filesystem::path& context,
                         const std::function<Status()>& change);

// Appends `bytes` to the context file in one write under its lock, creating the file (and its
// folder) when missing. Every writer of sections goes through here, so each lands whole at the
// end.
Status append_context_section(const std::filesystem::path& context, std::string_view bytes);

// One drop file as it stands in the context file and the payload: a line feed, the heading
// "## <title> (written <time>)", the body, and a line feed when the body does not end in one.
std::string pending_section(std::string_view title, std::string_view written_time,
                            std::string_view body);

// The memory-format block, the context file and the sections folded in by this call, or
// nullopt when none of them contributed. Consumes the drop files under the current folder.
// An id that fails the agent-id rule gives nullopt and touches nothing.
std::optional<std::string> download_payload(std::string_view id);

// The payload without its Pulse Log: what a session gets injected.
std::optional<std::string> download_payload_for_injection(std::string_view id);

// Everything from the first line that begins with "## Pulse Log (gen" on is dropped, the text
// before it loses its trailing white space and gets one line feed. Unchanged without one.
std::string strip_pulse_log(std::string_view text);

// Folds `<base>/.claude/<id>-commune.md` and then `-signoff.md` into the context file and onto
// `text`, deleting each drop file whose section was written (only while it is still the file
// that was read). A drop file that fails the project-file rule (a link, not a regular file of
// this user, over the cap, or in a `.claude` folder that is a link, another user's or writable
// by others) is left alone with one line on standard error. A failed append leaves the drop
// file and `text` as they were and warns on standard error. True when any section was added.
bool append_pending_sections(std::string& text, const std::filesystem::path& base,
                             std::string_view id);

}  // namespace zarn
