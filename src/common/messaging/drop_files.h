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

#include "platform/project_file.h"
#include "util/result.h"

namespace zarn {

struct DropFile {
    std::string kind;                 // "commune" or "signoff"
    std::string path;                 // absolute, forward slashes
    platform::FileIdentity identity;  // as the file stood when it was found
};

// `<dir>/.claude/<id>-commune.md`, then `<id>-signoff.md`, each only when it passes the
// project-file rule (not a link, a regular file of this user, at most the cap, in a `.claude`
// folder of this user that nobody else can write), by its own absolute path. The files are not
// read. Each file that is there but fails the rule adds its line (drop_skipped_line) to
// `skipped` when one is given.
std::vector<DropFile> scan_drop_files(const std::filesystem::path& dir, std::string_view id,
                                      std::vector<std::string>* skipped = nullptr);

// The one line, with its line feed, that tells why a drop file is passed over.
std::string drop_skipped_line(const std::filesystem::path& file, const Error& why);
// Writes that line to standard error.
void report_skipped_drop(const std::filesystem::path& file, const Error& why);

// How long a kept file waits before it is announced again. A test seam: the end-to-end tests
// set DROP_REPEAT_TEST_ENV (a whole number of milliseconds, up to the interval itself) to
// shorten it, so they need not wait seconds for a repeat; nothing else sets that variable.
inline constexpr std::chrono::milliseconds DROP_REPEAT_INTERVAL{5000};
inline constexpr const char* DROP_REPEAT_TEST_ENV = "ZARN_TEST_DROP_REPEAT_MS";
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
        platform::FileIdentity identity;
        std::chrono::steady_clock::time_point last{};  // last announcement or last look
    };
    bool announce(const std::string& envelope);
    bool still_waiting(const std::string& envelope) const;

    std::string self_id_;
    std::string psyche_id_;
    std::filesystem::path project_dir_;
    std::chrono::milliseconds repeat_after_;
    std::map<std::string, Seen> seen_;
    std::vector<std::string> reported_;  // skip lines printed and still true at the last look
};

}  // namespace zarn
