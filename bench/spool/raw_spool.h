#pragma once
// The spool's statements issued straight through the SQLite C API, for two purposes: the
// kept-open side of the spool figures (one connection for many operations), and variants of
// the per-operation connection, so a change of the open and close sequence can be priced
// before the spool itself is changed.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace bench {

struct OpenTweaks {
    bool no_checkpoint_on_close = false;  // SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE
    bool synchronous_normal = false;      // PRAGMA synchronous=NORMAL
    std::int64_t mmap_bytes = 0;          // PRAGMA mmap_size
    int autocheckpoint_pages = 0;         // PRAGMA wal_autocheckpoint (0: SQLite's default)
};

class RawSpool {
  public:
    // Opens the file the way the spool does (busy time-out, WAL, CREATE TABLE, the two ALTER
    // TABLE statements whose failure is expected), plus the tweaks. Throws on failure.
    RawSpool(const std::string& file, const OpenTweaks& tweaks = {});
    ~RawSpool();
    RawSpool(const RawSpool&) = delete;
    RawSpool& operator=(const RawSpool&) = delete;

    void insert(const std::string& from, const std::string& body, int deferred = 0);
    // The oldest undelivered row, claimed; false when there is none.
    bool claim_one();
    // Every undelivered non-deferred row, claimed one by one; returns how many.
    int drain_non_deferred();
    // Marks every row delivered, so the next figure starts with nothing pending.
    void deliver_everything();
    // Adds `rows` delivered rows in one transaction: the history a long-lived perch keeps.
    void add_history(int rows);

  private:
    void exec(const char* sql);
    void purge();
    sqlite3* db_ = nullptr;
};

}  // namespace bench
