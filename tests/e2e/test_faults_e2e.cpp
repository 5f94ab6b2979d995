// Faults from outside, with the real `zarn` program: a disk that fills up or turns read-only
// under a send, damaged spool and registry databases, processes killed in the middle of a
// burst, and peers that announce more than they send or send nothing at all. What must hold
// throughout: a send that reports success has its message delivered or stored, a failure is
// reported as one, nothing half-written is left behind, and nothing is handed over twice.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/net_address.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/zarnery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/test_env.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
    int code = -1;
    std::string out, err;
};

Ran run_zarn(const std::vector<std::string>& args, const std::string& input = "") {
    platform::SpawnSpec spec;
    spec.exe = testing::zarn_exe();
    spec.args = args;
    auto r = platform::run_piped(spec, input);
    if (!r) return {-1, "", r.error().message};
    return {r->exit_code, r->out, r->err};
}

Ran send(const std::string& target, const std::string& from, const std::string& body) {
    return run_zarn({"send", target, from}, body);
}

// Bodies of the messages still waiting in a perch's spool, oldest first.
std::vector<std::string> spooled_bodies(const std::string& id) {
    auto rows = peek_all(id, zarnery_dir());
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
    std::vector<std::string> out;
    if (rows.ok()) {
        for (const auto& r : *rows) out.push_back(r.body);
    }
    return out;
}

// Runs a system program found on PATH; nothing when it is not there.
std::optional<platform::ChildOutput> run_system(const std::string& name,
                                                const std::vector<std::string>& args) {
    auto exe = platform::find_program(name);
    if (!exe) return std::nullopt;
    auto r = platform::run_piped(platform::SpawnSpec{*exe, args, std::nullopt, std::nullopt}, std::nullopt);
    if (!r) return std::nullopt;
    return *r;
}

// A small file system of its own (a tmpfs), so a test can fill it or turn it read-only without
// touching the machine's disks. Mounting needs root; `why_not` says what was missing.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& where) : dir_(where) {
        fs::create_directories(dir_);
        if (platform::is_windows()) {
            why_not_ = "no tmpfs on Windows";
            return;
        }
        auto r = run_system("mount", {"-t", "tmpfs", "-o", "size=512k", "tmpfs", dir_.string()});
        if (!r) why_not_ = "no mount program";
        else if (r->exit_code != 0) why_not_ = "mounting a tmpfs needs root: " + r->err;
        else mounted_ = true;
    }
    ~SmallDisk() {
        if (!mounted_) return;
        (void)run_system("mount", {"-o", "remount,rw", dir_.string()});
        (void)run_system("umount", {dir_.string()});
    }
    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const fs::path& dir() const { return dir_; }

    // Writes a filler file until the disk refuses more.
    void fill() {
        std::ofstream f(dir_ / "filler", std::ios::binary);
        const std::string chunk(4096, 'f');
        while (f.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && f.flush()) {
        }
    }
    void unfill() { fs::remove(dir_ / "filler"); }
    bool set_read_only(bool ro) {
        auto r = run_system("mount", {"-o", ro ? "remount,ro" : "remount,rw", dir_.string()});
        return r && r->exit_code == 0;
    }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string why_not_;
};

class Faults : public testing::HomeTest {};

// The target has no listener, so every send goes to its spool on the small disk.
TEST_F(Faults, FullDiskFailsTheSendLoudlyAndLeavesNoHalfMessage) {
    SmallDisk disk(tmp() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    platform::env_set("MIVO_HOME", platform::path_to_utf8(disk.dir() / "home"));

    ASSERT_EQ(send("b1", "a1", "before").code, 0);
    disk.fill();
    const std::string big(64 * 1024, 'x');
    for (int k = 0; k < 3; ++k) {
        const Ran r = send("b1", "a1", "while-full-" + std::to_string(k) + big);
        EXPECT_EQ(r.code, 1) << "a send onto a full disk must report its failure";
        EXPECT_NE(r.err.find("SEND-FAILED"), std::string::npos) << r.err;
    }
    disk.unfill();
    const Ran after = send("b1", "a1", "after");
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(spooled_bodies("b1"), (std::vector<std::string>{"before", "after"}));
}

TEST_F(Faults, ReadOnlyHomeFailsTheSendLoudlyAndTheNextSendWorks) {
    SmallDisk disk(tmp() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    platform::env_set("MIVO_HOME", platform::path_to_utf8(disk.dir() / "home"));

    ASSERT_EQ(send("b1", "a1", "before").code, 0);
    ASSERT_TRUE(disk.set_read_only(true));
    const Ran r = send("b1", "a1", "while-read-only");
    EXPECT_EQ(r.code, 1) << "a send into a read-only home must report its failure";
    EXPECT_NE(r.err.find("SEND-FAILED"), std::string::npos) << r.err;
    ASSERT_TRUE(disk.set_read_only(false));
    EXPECT_EQ(send("b1", "a1", "after").code, 0);
    EXPECT_EQ(spooled_bodies("b1"), (std::vector<std::string>{"before", "after"}));
}

// Without root there is no tmpfs, but a spool file the user may not write stands for a
// read-only home just as well.
TEST_F(Faults, ReadOnlySpoolFileFailsTheSendLoudly) {
    ASSERT_EQ(send("b1", "a1", "before").code, 0);
    const fs::path db = zarnery_dir() / "b1" / "spool.db";
    fs::permissions(db, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const bool writable = static_cast<bool>(std::ofstream(db, std::ios::binary | std::ios::app));
    if (writable) {
        fs::permissions(db, fs::perms::owner_write, fs::perm_options::add);
        GTEST_SKIP() << "this user writes read-only files anyway (root)";
    }
    const Ran r = send("b1", "a1", "while-read-only");
    fs::permissions(db, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("SEND-FAILED"), std::string::npos) << r.err;
    EXPECT_EQ(send("b1", "a1", "after").code, 0);
    EXPECT_EQ(spooled_bodies("b1"), (std::vector<std::string>{"before", "after"}));
}

std::string sqlite_header_then(const std::string& rest) {
    return std::string("SQLite format 3\0", 16) + rest;
}

struct Damage {
    const char* name;
    std::string bytes;
};

std::vector<Damage> damaged_databases() {
    return {
        {"text", "this is not a database at all\n"},
        {"header then garbage", sqlite_header_then(std::string(4080, '\x5a'))},
        {"header cut short", sqlite_header_then("\x10\x00")},
        {"zero page", std::string(4096, '\0')},
    };
}

// A damaged spool: the send either stores the message where it can be read back, or reports
// that it could not. It never reports success for a message that went nowhere.
TEST_F(Faults, DamagedSpoolNeverSwallowsAMessage) {
    for (const auto& d : damaged_databases()) {
        SCOPED_TRACE(d.name);
        const fs::path perch = zarnery_dir() / "b1";
        fs::remove_all(perch);
        fs::create_directories(perch);
        testing::write_file(perch / "spool.db", d.bytes);
        const Ran r = send("b1", "a1", std::string("msg-") + d.name);
        ASSERT_NE(r.code, -1) << "the sender crashed: " << r.err;
        if (r.code == 0) {
            auto rows = peek_all("b1", zarnery_dir());
            ASSERT_TRUE(rows.ok()) << "reported as sent, but the spool cannot be read: "
                                   << rows.error().message;
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ(rows->front().body, std::string("msg-") + d.name);
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("SEND-FAILED"), std::string::npos) << r.err;
        }
    }
}

// A damaged registry reads as "nobody is listening": the message goes to the spool.
TEST_F(Faults, DamagedRegistryFallsBackToTheSpool) {
    for (const auto& d : damaged_databases()) {
        SCOPED_TRACE(d.name);
        fs::remove_all(zarnery_dir() / "c1");
        testing::write_file(zarnery_dir() / ".registry", d.bytes);
        const Ran r = send("c1", "a1", std::string("via-spool-") + d.name);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(spooled_bodies("c1"), (std::vector<std::string>{std::string("via-spool-") + d.name}));
    }
}

}  // namespace
}  // namespace zarn
