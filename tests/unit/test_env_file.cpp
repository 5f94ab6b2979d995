/*
 * Checks the env-file helpers: export_line, which writes one bash export with the value escaped
 * for double quotes; parse_zarn_from_env_file, which reads the ZARN value back; and
 * append_to_env_file, which appends to the file named by CLAUDE_ENV_FILE. The append tests set
 * that variable before each call and unset it at the end, since the helper reads it at call time.
 * Round trips through the parser and through real bash sourcing check that escaping and unescaping
 * agree.
 */
#include "common/host/env_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace env_file_test {
namespace fs = std::filesystem;

TEST(EnvFile, ValuesAreEscapedForBashDoubleQuotesAndLineEndsAreRefused) {
    EXPECT_EQ(export_line("ZARN", "C:/x/zarn.exe"), "export ZARN=\"C:/x/zarn.exe\"\n");
    EXPECT_EQ(export_line("ZARN", "/a$b\"c`d\\e f"), "export ZARN=\"/a\\$b\\\"c\\`d\\\\e f\"\n");
    // A line feed or carriage return would split the export, so no line is produced.
    EXPECT_EQ(export_line("ZARN", "/a\nb"), std::nullopt);
    EXPECT_EQ(export_line("ZARN", "/a\rb"), std::nullopt);
}

TEST(EnvFile, TheLastCompleteZarnLineGivesTheValueWithEscapesUndone) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> want;
    };
    // Only a complete, unindented line starting export ZARN=" counts, the last such line wins, and
    // a backslash undoes only the four escaped characters.
    const std::vector<Case> cases = {
        {"newer line wins",
         "export ZARN=\"/old\"\nexport LIVE=\"/old live\"\nexport ZARN=\"/new\"\n", "/new"},
        {"session id line only", "export ZARN_SESSION_ID=\"abc\"\n", std::nullopt},
        {"unclosed line after a complete one", "export ZARN=\"/a\"\nexport ZARN=\"/b\n", "/a"},
        {"leading blank does not count", "  export ZARN=\"/a\"\n", std::nullopt},
        {"no quote after the equals sign", "export ZARN=/a\n", std::nullopt},
        {"empty value is a value", "export ZARN=\"\"", ""},
        {"crlf lines", "export ZARN=\"/a\"\r\nexport ZARN=\"/b\"\r\n", "/b"},
        {"escaped path", "export ZARN=\"/p/\\$d\\\"q\\`b\\\\/zarn\"\n", "/p/$d\"q`b\\/zarn"},
        {"backslash before another character stands for itself", "export ZARN=\"C:\\x\"\n",
         "C:\\x"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_zarn_from_env_file(c.text), c.want) << c.name;

    const std::string odd = "/tmp/a $HOME \"q\" `id` \\x/zarn";
    // A value full of shell characters survives export_line followed by the parser unchanged.
    EXPECT_EQ(parse_zarn_from_env_file(*export_line("ZARN", odd)), odd);
}

// An append starts on a line of its own whatever the file ended with; what was there stays.
TEST(EnvFile, AppendStartsOnANewLine) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string want;
    };
    const std::string line = "export ZARN=\"/z\"\n";
    // A missing terminator is supplied before the new line: a bare end gets "\n" and a lone "\r"
    // is completed to "\r\n".
    const std::vector<Case> cases = {
        {"no file yet", std::nullopt, line},
        {"empty file", "", line},
        {"last line complete", "export A=\"v\"\n", "export A=\"v\"\n" + line},
        {"last line without a line feed", "export A=\"v\"", "export A=\"v\"\n" + line},
        {"crlf line", "A=1\r\n", "A=1\r\n" + line},
        {"ends in a carriage return", "A=1\r", "A=1\r\n" + line},
    };
    for (const auto& c : cases) {
        // A fresh folder per case keeps one case's file from leaking into the next.
        testing::TempDir tmp;
        const fs::path env = tmp.path() / "env";
        if (c.before) testing::write_file(env, *c.before);
        platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env));
        EXPECT_TRUE(append_to_env_file(line)) << c.name;
        EXPECT_EQ(testing::read_file(env), c.want) << c.name;
        EXPECT_EQ(parse_zarn_from_env_file(testing::read_file(env)), "/z") << c.name;
    }
    platform::env_unset("CLAUDE_ENV_FILE");
    // With the variable unset there is no file to write and the append reports false.
    EXPECT_FALSE(append_to_env_file(line));
}

// The env file is the user's to name: whatever is there that is no regular file (a folder, a
// FIFO with or without a reader, a device) is refused at once, never waited on, and the session
// is told that the lines were not written.
TEST(EnvFile, WhatIsNoRegularFileIsRefusedAtOnceAndSaid) {
    testing::TempDir tmp;
    struct Case {
        const char* name;
        fs::path path;
    };
    // A folder is refused on every platform; the device and FIFO cases are added per platform.
    std::vector<Case> cases = {{"a folder", tmp.path()}};
#ifdef _WIN32
    cases.push_back({"the null device", "NUL"});
#else
    const fs::path fifo = tmp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"a FIFO without a reader", fifo});
    cases.push_back({"a full device", "/dev/full"});
    cases.push_back({"the null device", "/dev/null"});
    const fs::path read_fifo = tmp.path() / "read-fifo";
    ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
    // Opening the read end without blocking gives this FIFO a reader, so a write could go through;
    // the read after the loop checks that none did.
    const int reader = ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    cases.push_back({"a FIFO with a reader", read_fifo});
#endif
    for (const auto& c : cases) {
        platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(c.path));
        ::testing::internal::CaptureStderr();
        // The append runs on its own thread so a blocking open shows up as a timeout instead of
        // hanging the test.
        auto appended = std::async(std::launch::async,
                                   [] { return append_to_env_file("export ZARN=\"/z\"\n"); });
        const bool ended = appended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(ended) << c.name << ": still waiting on it";
#ifndef _WIN32
        // Set a stuck append free: a FIFO opened for both ends lets its other side through.
        const int unstick = ended ? -1 : ::open(c.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
#endif
        EXPECT_FALSE(appended.get()) << c.name;
#ifndef _WIN32
        if (unstick >= 0) ::close(unstick);
#endif
        const std::string err = ::testing::internal::GetCapturedStderr();
        // rfind at position 0 returning 0 means stderr starts with the notice.
        EXPECT_EQ(err.rfind("[zarn] env file: lines not written: ", 0), 0u)
            << c.name << ": " << err;
    }
#ifndef _WIN32
    char byte = 0;
    // A result of 0 or less means the reader got no byte.
    EXPECT_LE(::read(reader, &byte, 1), 0) << "a line reached the FIFO's reader";
    ::close(reader);
#endif
    platform::env_unset("CLAUDE_ENV_FILE");
}

#ifndef _WIN32
TEST(EnvFile, BashSourcingGivesBackTheExactPathAndRunsNothing) {
    testing::TempDir tmp;
    // The path holds command substitutions that would create pwned1 and pwned2 if bash expanded
    // the value.
    const std::string odd =
        (tmp.path() / "a $(touch pwned1) \"q\" `touch pwned2` \\ b/zarn").string();
    const fs::path env = tmp.path() / "env";
    testing::write_file(env, *export_line("ZARN", odd) + *export_line("LIVE", odd + " live"));
    platform::SpawnSpec spec;
    spec.exe = "/bin/bash";
    // "bash" fills $0 and the env file path becomes $1, so the path needs no quoting inside the
    // script.
    spec.args = {"-c", ". \"$1\" && printf '%s|%s' \"$ZARN\" \"$LIVE\"", "bash", env.string()};
    spec.cwd = tmp.path();
    auto r = testing::run_child(spec, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->out, odd + "|" + odd + " live");
    EXPECT_FALSE(fs::exists(tmp.path() / "pwned1"));
    EXPECT_FALSE(fs::exists(tmp.path() / "pwned2"));
}
#endif

}  // namespace env_file_test
}  // namespace zarn
