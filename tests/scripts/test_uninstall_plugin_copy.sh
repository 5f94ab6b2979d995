#!/usr/bin/env bash
# scripts/uninstall-plugin stops listeners and live agents with the copy of the plugin that the
# client's record of installed plugins names, not with a newer folder the client left behind
# (marked .orphaned_at, or merely older in use); with no copy listed, with the newest folder not
# marked orphaned.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

# The client's record of installed plugins as it writes it, naming the folder of version $1.
record() {
  cat <<JSON
{
  "version": 2,
  "plugins": {
    "other@elsewhere": [
      {
        "scope": "user",
        "installPath": "$cache/../../elsewhere/other/9.9.9",
        "version": "9.9.9"
      }
    ],
    "mivo@quorl": [
      {
        "scope": "user",
        "installPath": "$cache/$1",
        "version": "$1",
        "installedAt": "2026-01-01T00:00:00.000Z",
        "lastUpdated": "2026-01-01T00:00:00.000Z",
        "gitCommitSha": "0000000000000000000000000000000000000000"
      }
    ]
  }
}
JSON
}

# Each case: its name, the version folders (a trailing "!" marks one orphaned), the version the
# record lists ("-": no record, "none": a record without the plugin), the folder whose copy
# must do the stopping.
while read -r name folders listed want; do
  case_dir=$tmp/$name
  config=$case_dir/config
  cache=$config/plugins/cache/quorl/mivo
  log=$case_dir/ran
  mkdir -p "$case_dir/bin" "$case_dir/data" "$config/plugins"
  for f in ${folders//,/ }; do
    v=${f%!}
    mkdir -p "$cache/$v"
    [ "$f" != "$v" ] && echo 1700000000000 >"$cache/$v/.orphaned_at"
    # Each copy writes down its folder and what it was asked to do, and does nothing else.
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$v" "$log" >"$cache/$v/zarn"
    chmod +x "$cache/$v/zarn"
  done
  case $listed in
    -) ;;
    none) record 0.0.0 | sed 's/mivo@quorl/gone@quorl/' >"$config/plugins/installed_plugins.json" ;;
    *) record "$listed" >"$config/plugins/installed_plugins.json" ;;
  esac
  # A client that knows no plugin, so nothing of the user's own client is touched.
  printf '#!/bin/sh\nexit 1\n' >"$case_dir/bin/claude"
  chmod +x "$case_dir/bin/claude"

  out=$(env -u LOCALAPPDATA -u USERPROFILE HOME="$case_dir" CLAUDE_CONFIG_DIR="$config" \
    MIVO_HOME="$case_dir/data" PATH="$case_dir/bin:/usr/bin:/bin" \
    bash "$root/scripts/uninstall-plugin" 2>&1)
  ran=$(cut -d' ' -f1 "$log" 2>/dev/null | sort -u | tr '\n' ' ')
  if [ "$ran" != "$want " ] || ! grep -q "live stop --all" "$log" 2>/dev/null; then
    echo "FAIL: $name: the stopping was done by [${ran% }], not by $want:"
    echo "$out"
    fail=1
  fi
done <<'CASES'
listed-below-an-orphaned-newer      1.0.0,2.0.0!        1.0.0  1.0.0
listed-below-a-newer-left-behind    1.0.0,1.0.1         1.0.0  1.0.0
listed-as-the-newest                1.0.0!,1.0.1        1.0.1  1.0.1
listed-folder-without-a-copy        1.0.0,2.0.0!        3.0.0  1.0.0
no-record-orphaned-newest           1.0.0,1.10.0,2.0.0! -      1.10.0
record-without-the-plugin           1.0.0,1.0.1         none   1.0.1
only-orphaned-folders               1.0.0!,2.0.0!       -      2.0.0
CASES
[ $fail = 0 ] && echo "uninstall-plugin copy: all cases as expected"
exit $fail
