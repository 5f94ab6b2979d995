#!/usr/bin/env bash
# scripts/bench refuses an earlier build that is not a file called zarn, with a line that says
# so, before it installs or builds anything.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

# A copy of the script beside a stand-in installer: should the refusal not come first, the run
# stops there with its own code instead of building.
mkdir -p "$tmp/tree/scripts"
cp "$root/scripts/bench" "$tmp/tree/scripts/bench"
printf '#!/bin/sh\nexit 99\n' >"$tmp/tree/scripts/install-deps"
chmod +x "$tmp/tree/scripts/install-deps"

mkdir -p "$tmp/builds/renamed" "$tmp/builds/folder/zarn" "$tmp/builds/plain"
printf '#!/bin/sh\n' >"$tmp/builds/renamed/zarn-old"
chmod +x "$tmp/builds/renamed/zarn-old"
printf '#!/bin/sh\n' >"$tmp/builds/plain/zarn"
chmod -x "$tmp/builds/plain/zarn"

# name|earlier build|words the refusal must hold
cases=(
  "renamed build|$tmp/builds/renamed/zarn-old|must name a file called zarn"
  "a folder called zarn|$tmp/builds/folder/zarn|is not an executable file"
  "not executable|$tmp/builds/plain/zarn|is not an executable file"
  "missing|$tmp/builds/none/zarn|is not an executable file"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name before words <<<"$c"
  err=$(ZARN_BENCH_BEFORE="$before" bash "$tmp/tree/scripts/bench" 2>&1 >/dev/null)
  rc=$?
  if [ "$rc" -ne 64 ]; then
    echo "FAIL: $name: exit $rc, expected 64"
    fail=1
  fi
  case $err in
    *"$words"*"$before"*) ;;
    *)
      echo "FAIL: $name: the refusal does not say why and which file: $err"
      fail=1
      ;;
  esac
done

# A build called zarn passes the check and the run goes on (here into the stand-in installer).
printf '#!/bin/sh\n' >"$tmp/builds/ok-zarn"
mkdir -p "$tmp/builds/ok"
mv "$tmp/builds/ok-zarn" "$tmp/builds/ok/zarn"
chmod +x "$tmp/builds/ok/zarn"
ZARN_BENCH_BEFORE="$tmp/builds/ok/zarn" bash "$tmp/tree/scripts/bench" >/dev/null 2>&1
rc=$?
if [ "$rc" -ne 99 ]; then
  echo "FAIL: a build called zarn was refused (exit $rc)"
  fail=1
fi
exit $fail
