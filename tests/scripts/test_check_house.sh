#!/usr/bin/env bash
# scripts/check-house passes on a tree that keeps the house rules and fails, naming the file and
# line, on each rule broken in a small planted tree.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
check=$root/scripts/check-house
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

plant() {  # file (below the tree), then its text on standard input
  mkdir -p "$(dirname "$tmp/tree/$1")"
  cat >"$tmp/tree/$1"
}

base() {
  rm -rf "$tmp/tree"
  plant src/platform/test_seam.h <<'X'
#pragma once
#include <chrono>
#include <string_view>
std::chrono::milliseconds seam_limit(std::string_view name, std::chrono::milliseconds limit);
X
  plant src/platform/posix/fs.cpp <<'X'
#include <fcntl.h>
namespace {
int write_all_to_fd(int fd) { return ::open("x", O_CREAT) + fd; }
}  // namespace
X
  # The other backend may share a name with this one: they are never built together.
  plant src/platform/win32/fs.cpp <<'X'
namespace {
int write_all_to_fd(int fd) { return fd; }
}  // namespace
X
  plant src/zarn/send.cpp <<'X'
#include "platform/test_seam.h"
namespace zarn {
namespace {
struct Frame {};
constexpr int FRAME_LIMIT = 4;
int fail_send(int code) { return code; }
}  // namespace
static int send_count = 0;
int send() { return fail_send(send_count + FRAME_LIMIT); }
}  // namespace zarn
X
  plant src/zarn/time_spec.h <<'X'
#pragma once
#include <chrono>
inline constexpr const char* SPEC_TEST_ENV = "ZARN_TEST_SPEC_MS";
// Read through seam_limit only; ZARN_TEST_SPEC_MS in a comment is no reader.
inline constexpr std::chrono::milliseconds SPEC_LIMIT{5000};
X
  plant src/zarn/time_spec.cpp <<'X'
#include "platform/test_seam.h"
#include "zarn/time_spec.h"
namespace zarn {
namespace {
int time_spec_invalid() { return 1; }
}  // namespace
std::chrono::milliseconds spec_limit() { return seam_limit(SPEC_TEST_ENV, SPEC_LIMIT); }
std::chrono::milliseconds spec_limit_wrapped() {
    return seam_limit(
        SPEC_TEST_ENV, SPEC_LIMIT);
}
int spec_fails() { return time_spec_invalid(); }
}  // namespace zarn
X
  plant tests/unit/test_send.cpp <<'X'
#include <string>
#include <vector>
namespace send_test {
std::vector<std::string> words() { return {"a"}; }
}  // namespace send_test
X
}

run() {  # check-house's own options; prints the check's output; its status is the check's
  "$check" "$@" "$tmp/tree" 2>&1
}

base
if ! out=$(run); then
  echo "FAIL: a tree that keeps the rules was refused:"
  echo "$out"
  fail=1
fi

# Each case plants one file into the good tree; the check must fail and name the planted file
# and line (a clash of names is told at both of its places).
cases=(
  "names: a helper name another file uses|src/zarn/new_alarm.cpp|src/zarn/new_alarm.cpp:3|namespace {
int keep() { return 0; }
int fail_send(int code) { return code; }
}  // namespace"
  "names: the same name for another argument type|src/common/text.cpp|src/common/text.cpp:2|namespace {
bool time_spec_invalid(char32_t c) { return c == 0; }
}  // namespace"
  "names: a static function at file scope|src/common/mark.cpp|src/common/mark.cpp:2|namespace zarn {
static int fail_send() { return 1; }
}  // namespace zarn"
  "names: a type in an unnamed namespace|src/common/frame.cpp|src/common/frame.cpp:3|namespace zarn {
namespace {
struct Frame {
    int n;
};
}  // namespace
}  // namespace zarn"
  "names: a constant in an unnamed namespace|src/common/limits.cpp|src/common/limits.cpp:2|namespace {
constexpr int FRAME_LIMIT = 8;
}  // namespace"
  "names: a shared platform file against a backend|src/platform/fs_shared.cpp|src/platform/fs_shared.cpp:2|namespace {
int write_all_to_fd(int fd) { return fd; }
}  // namespace"
  "files: an output stream|src/common/log.cpp|src/common/log.cpp:3|#include <fstream>
void log() {
    std::ofstream out(\"log.txt\");
}"
  "files: fopen for appending|src/common/note.cpp|src/common/note.cpp:2|void note() {
    auto* f = std::fopen(\"note.txt\", \"ab\");
}"
  "files: open with O_CREAT|src/common/mark2.cpp|src/common/mark2.cpp:2|void mark() {
    ::open(\"m\", O_WRONLY | O_CREAT, 0600);
}"
  "files: a copy made by the standard library|src/common/copy.cpp|src/common/copy.cpp:3|#include <filesystem>
void copy(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::filesystem::copy_file(a, b);
}"
  "seams: a seam named in a call|src/common/cycle.cpp|src/common/cycle.cpp:2|int cycle() {
    return env_get(\"ZARN_TEST_CYCLE_SECONDS\") ? 1 : 60;
}"
  "seams: a seam constant read by hand|src/zarn/spec_read.cpp|src/zarn/spec_read.cpp:3|#include \"zarn/time_spec.h\"
int spec() {
    return env_get(SPEC_TEST_ENV) ? 1 : 0;
}"
  "waits: a latch in a test|tests/unit/test_race.cpp|tests/unit/test_race.cpp:3|#include <thread>
namespace race_test {
void go(std::latch& gate) { gate.arrive_and_wait(); }
}  // namespace race_test"
  "waits: an atomic wait in the library|src/common/gate.cpp|src/common/gate.cpp:3|#include <atomic>
void wait_for(std::atomic<int>& flag) {
    std::atomic_wait(&flag, 0);
}"
  "alone: a test file that leans on another's include|tests/unit/test_words.cpp|tests/unit/test_words.cpp:1|namespace words_test {
std::vector<std::string> more() { return {\"b\"}; }
}  // namespace words_test"
  "alone: a library file that leans on another's include|src/zarn/words.cpp|src/zarn/words.cpp:1|namespace zarn {
std::vector<std::string> words() { return {\"b\"}; }
}  // namespace zarn"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what file where text <<<"$c"
  # The text may span lines: read takes only the first, so the rest is cut from the case.
  text=${c#*|*|*|}
  base
  printf '%s\n' "$text" | plant "$file"
  # Only the compile rule's cases compile the tree: the other rules read the text alone, and a
  # compile of the planted tree for each of them would take most of this test's time.
  no_compile=--no-compile
  case $what in alone:*) no_compile= ;; esac
  if out=$(run $no_compile); then
    echo "FAIL: $what was let through"
    fail=1
  elif ! grep -qE "(^|[^A-Za-z0-9_/])${where//./\\.}([^0-9]|$)" <<<"$out"; then
    echo "FAIL: $what was refused without naming $where:"
    echo "$out"
    fail=1
  fi
done

# Which test files must compile alone in a git checkout. A test file that leans on another's
# include is planted by a commit; the check must name exactly the planted files it should see.
git_in_tree() { git -C "$tmp/tree" -c user.name=t -c user.email=t@t "$@" >/dev/null 2>&1; }
commit_leaning() {  # test file (below tests/unit), then the commit's message
  printf 'namespace %s_test {\nstd::vector<std::string> more() { return {"b"}; }\n}  // namespace %s_test\n' \
    "$1" "$1" | plant "tests/unit/test_$1.cpp"
  git_in_tree add -A && git_in_tree commit -q -m "$2"
}
expect_alone() {  # what, CI value ("" for none), then the planted files the check must name
  local what=$1 ci=$2
  shift 2
  local out status=0
  out=$(cd "$tmp/tree" && env -u CI ${ci:+CI=$ci} "$check" "$tmp/tree" 2>&1) || status=1
  if [ $# -gt 0 ] && [ $status = 0 ]; then
    echo "FAIL: $what: passed without naming $*"
    fail=1
  elif [ $# = 0 ] && [ $status != 0 ]; then
    echo "FAIL: $what: refused a file it should not look at:"
    echo "$out"
    fail=1
  fi
  local name
  for name in old recent topic; do
    local want=0
    [[ " $* " == *" $name "* ]] && want=1
    if grep -q "tests/unit/test_$name.cpp:1" <<<"$out"; then
      [ $want = 0 ] && { echo "FAIL: $what: named test_$name.cpp, which it should not look at"; fail=1; }
    elif [ $want = 1 ]; then
      echo "FAIL: $what: did not name test_$name.cpp:"
      echo "$out"
      fail=1
    fi
  done
}
base
git_in_tree init -q -b main && git_in_tree add -A && git_in_tree commit -q -m base
commit_leaning old "an old change"
for i in $(seq 30); do git_in_tree commit -q --allow-empty -m "later $i"; done
expect_alone "CI: a change 31 commits back" true
commit_leaning recent "a recent change"
# A fresh clone in CI stands on main: the branch's own rule sees nothing there.
expect_alone "CI: a change within the last 30 commits" true recent
expect_alone "a checkout on main outside CI" ""
git_in_tree checkout -q -b topic
commit_leaning topic "a branch's change"
expect_alone "a developer's branch" "" topic
expect_alone "a developer's branch where CI is false" false topic

# The project's own tree keeps the rules (the test files changed on this branch compile alone;
# in CI the check-house run of the test stage covers the recent commits).
if ! out=$(env -u CI "$check" "$root" 2>&1); then
  echo "FAIL: the project's tree breaks a house rule:"
  echo "$out"
  fail=1
fi
[ $fail = 0 ] && echo "check-house: all cases as expected"
exit $fail
