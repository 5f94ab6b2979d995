#pragma once
// Hands an agent's pending drop files to its psyche perch as `file_drop` envelopes. The psyche
// wrapper deletes a file once it has consumed it and keeps one it could not; a kept file is
// announced again, but only once the earlier announcement was taken from the psyche's spool, and
// not more often than every few seconds, so a slow wrapper never finds a pile of duplicates.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

struct DropFile {
    std::string kind;  // "commune" or "signoff"
    std::string path;  // absolute, forward slashes
};

// `<dir>/.claude/<id>-commune.md`, then `<id>-signoff.md`, each only when it is a regular file
// (not a link) of this user, by its own absolute path. The files are not read.
std::vector<DropFile> scan_drop_files(const std::filesystem::path& dir, std::string_view id);

// How long a kept file waits before it is announced again: five seconds. A test seam: the
// end-to-end tests set ZARN_TEST_DROP_REPEAT_MS (a whole number of milliseconds) to shorten it,
// so they need not wait seconds for a repeat; nothing else sets that variable.
std::chrono::milliseconds drop_repeat_interval();

class DropAnnouncer {
  public:
    DropAnnouncer(std::string self_id, std::filesystem::path project_dir,
                  std::chrono::milliseconds repeat_after = drop_repeat_interval());

    // One look: announces new or changed files at once, kept ones when due. Never creates the
    // psyche perch or its spool when the psyche has no record.
    void pass();

  private:
    struct Seen {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type mtime{};
        std::chrono::steady_clock::time_point last{};  // last announcement or last look
    };
    bool announce(const std::string& envelope);
    bool still_waiting(const std::string& envelope) const;

    std::string self_id_;
    std::string psyche_id_;
    std::filesystem::path project_dir_;
    std::chrono::milliseconds repeat_after_;
    std::map<std::string, Seen> seen_;
};

}  // namespace zarn
