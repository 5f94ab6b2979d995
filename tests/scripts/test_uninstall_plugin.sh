#!/usr/bin/env bash
# scripts/uninstall-plugin ends what still runs from a copy of the plugin, also when the
# client's config folder is reached through a link (as a ~/.claude kept with one's dotfiles is),
# and says "done" only once nothing runs from it.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
sleeper=
cleanup() {
  [ -n "$sleeper" ] && kill -KILL "$sleeper" 2>/dev/null && wait "$sleeper" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail=0

# The config folder lives elsewhere; ~/.claude is a link to it.
mkdir -p "$tmp/home" "$tmp/dotfiles/claude" "$tmp/bin" "$tmp/data"
ln -s "$tmp/dotfiles/claude" "$tmp/home/.claude"
mivo=$tmp/dotfiles/claude/plugins/cache/quorl/mivo
mkdir -p "$mivo/1.0.0" "$mivo/1.0.1"
# The newest copy answers every stop as done but reaches nothing: what the stops could not reach.
printf '#!/bin/sh\nexit 0\n' >"$mivo/1.0.1/zarn"
chmod +x "$mivo/1.0.1/zarn"
# An older copy still running (a sleeping program under the plugin's name).
cp "$(command -v sleep)" "$mivo/1.0.0/zarn"
# A client that knows no plugin, so nothing of the user's own client is touched.
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/claude"
chmod +x "$tmp/bin/claude"

"$mivo/1.0.0/zarn" 300 &
sleeper=$!
for _ in $(seq 100); do
  [ "$(readlink "/proc/$sleeper/exe" 2>/dev/null)" = "$mivo/1.0.0/zarn" ] && break
  sleep 0.05
done

out=$(env -u CLAUDE_CONFIG_DIR -u LOCALAPPDATA -u USERPROFILE HOME="$tmp/home" \
  MIVO_HOME="$tmp/data" PATH="$tmp/bin:/usr/bin:/bin" bash "$root/scripts/uninstall-plugin" 2>&1)
status=$?

# Ended, or at most a zombie waiting for this script to reap it.
if [ -n "$(readlink "/proc/$sleeper/exe" 2>/dev/null)" ]; then
  echo "FAIL: a process running from the plugin's copy was left running:"
  echo "$out"
  fail=1
fi
if [ $status != 0 ] || ! grep -q "uninstall-plugin: done" <<<"$out"; then
  echo "FAIL: the uninstall did not end as done (status $status):"
  echo "$out"
  fail=1
fi
[ $fail = 0 ] && echo "uninstall-plugin: all cases as expected"
exit $fail
