#!/usr/bin/env bash
# scripts/check-layers passes on a tree in order and fails on each kind of backwards include.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
check=$root/scripts/check-layers
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

plant() {  # file, include...
  local f=$tmp/src/$1
  shift
  mkdir -p "$(dirname "$f")"
  : >"$f"
  for inc in "$@"; do echo "#include \"$inc\"" >>"$f"; done
}

base() {
  rm -rf "$tmp/src"
  plant util/result.h
  plant platform/fs.h util/result.h
  plant platform/posix/fs.cpp platform/fs.h util/result.h
  plant common/home/zarnery.h platform/fs.h
  plant common/messaging/spool.h common/home/zarnery.h
  plant cli/commands.h common/messaging/spool.h
  plant zarn/send.cpp cli/commands.h common/messaging/spool.h
  plant live/start.cpp cli/commands.h
  plant main.cpp cli/commands.h
}

base
if ! "$check" "$tmp/src" >/dev/null; then
  echo "FAIL: a tree in order was refused"
  "$check" "$tmp/src"
  fail=1
fi

# Each case plants one file into the good tree; every one must be refused.
cases=(
  "util/bad.h|platform/fs.h"
  "platform/bad.h|common/home/zarnery.h"
  "platform/posix/bad.cpp|platform/win32/wide.h"
  "common/home/bad.cpp|common/messaging/spool.h"
  "common/messaging/bad.cpp|cli/commands.h"
  "live/bad.cpp|zarn/send.h"
  "zarn/bad.cpp|live/start.h"
  "other/bad.cpp|util/result.h"
  "zarn/bad2.cpp|nowhere/thing.h"
)
for c in "${cases[@]}"; do
  base
  plant "${c%%|*}" "${c#*|}"
  if "$check" "$tmp/src" >/dev/null; then
    echo "FAIL: ${c%%|*} including ${c#*|} was let through"
    fail=1
  fi
done

# The project's own tree is in order.
if ! "$check" "$root/src" >/dev/null; then
  echo "FAIL: the project's sources break the layer order:"
  "$check" "$root/src"
  fail=1
fi
[ $fail = 0 ] && echo "check-layers: all cases as expected"
exit $fail
