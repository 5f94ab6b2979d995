#pragma once
// Files a cloned repository or another user of the machine could leave in a project's `.claude`
// folder in place of a drop file or the agent-id history, for the tests that check nothing of
// them is used, changed or deleted.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarn::testing {

namespace fs = std::filesystem;

enum class Plant {
    Link,          // a symbolic link to a secret file elsewhere
    Foreign,       // a file owned by `nobody` (needs root)
    Oversized,     // one byte over the 1 MiB cap
    LinkedFolder,  // `.claude` itself a link to a folder holding the file
    OpenFolder,    // `.claude` writable by others
};

struct Planted {
    std::string name;    // the case, for messages
    std::string secret;  // text that must never show up anywhere
    std::string reason;  // how the refusal line says why
    fs::path kept;       // the file whose bytes must stay as they are (a link's target)
    std::string kept_bytes;
};

// The cases this system can set up, and in `skipped` why any was left out. POSIX has them all
// (Foreign only when the test runs as root); Windows under wine cannot make links, group modes
// or another user's files, so a test that has run the rest then skips with that reason.
std::vector<Plant> plants(std::string* skipped = nullptr);

// Clears `file`'s folder and plants a case at `file`; `scratch` holds what lies outside the
// project (a link's target, a linked folder).
Planted plant(Plant kind, const fs::path& file, const fs::path& scratch);

// Whether the planted file is still there as it was put (a link still a link).
bool still_there(const Planted& planted, const fs::path& file);

// The line on standard error that says a planted drop file at `drop` was passed over.
std::string drop_skipped_line(const fs::path& drop, const Planted& planted);

}  // namespace zarn::testing
