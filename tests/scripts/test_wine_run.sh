#!/usr/bin/env bash
# tests/scripts/wine-run starts a program again only when it printed nothing, and then at most
# twice (the last start's result stands); passes on the output and exit code of a program that
# printed; ends one that runs past its limit with what it printed. A stand-in `wine` on PATH plays each case, counting its starts.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
run=$root/tests/scripts/wine-run
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

mkdir -p "$tmp/bin"
cat >"$tmp/bin/wine" <<'FAKE'
#!/usr/bin/env bash
# $1 is the case; the starts so far are counted in $STARTS; a hanging start is named $STANDIN.
n=$(cat "$STARTS" 2>/dev/null || echo 0)
echo $((n + 1)) >"$STARTS"
case "$1:$n" in
  silent-hang:0 | silent-hang-always:*) exec -a "$STANDIN" sleep 300 ;;
  silent-fail:0 | silent-fail:1) exit 3 ;;
  silent-fail-always:*) exit 3 ;;
  printed-fail:*) echo "[ RUN ] it"; exit 1 ;;
  printed-hang:*) echo "[ RUN ] it"; exec -a "$STANDIN" sleep 300 ;;
  *) echo "ran $1 at start $((n + 1))"; exit 0 ;;
esac
FAKE
chmod +x "$tmp/bin/wine"

# case | exit code | starts | a line the output must hold | a line the log must hold ("-": none)
cases=(
  "plain|0|1|ran plain at start 1|-"
  "silent-hang|0|2|ran silent-hang at start 2|printed nothing in 3s"
  "silent-fail|0|3|ran silent-fail at start 3|ended with 3 before printing anything"
  "silent-fail-always|3|3|-|ended with 3 before printing anything"
  "silent-hang-always|125|2|-|did not start (three tries or 6s)"
  "printed-fail|1|1|[ RUN ] it|-"
  "printed-hang|124|1|[ RUN ] it|still running after 6s"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name want_rc want_starts want_out want_log <<<"$c"
  rm -f "$tmp/starts" "$tmp/log"
  out=$(PATH="$tmp/bin:$PATH" STARTS="$tmp/starts" STANDIN="$tmp/standin" ZARN_WINE_START_LIMIT=3 ZARN_WINE_RUN_LIMIT=6 \
    ZARN_WINE_RUN_LOG="$tmp/log" "$run" "$name" 2>/dev/null)
  rc=$?
  starts=$(cat "$tmp/starts")
  if [ "$rc" != "$want_rc" ] || [ "$starts" != "$want_starts" ]; then
    echo "FAIL $name: exit $rc (want $want_rc), starts $starts (want $want_starts)"
    fail=1
  fi
  if [ "$want_out" != "-" ] && ! grep -qxF -- "$want_out" <<<"$out"; then
    echo "FAIL $name: output lacks '$want_out': $out"
    fail=1
  fi
  if [ "$want_log" = "-" ]; then
    if [ -s "$tmp/log" ]; then
      echo "FAIL $name: nothing should be logged: $(cat "$tmp/log")"
      fail=1
    fi
  elif ! grep -qF -- "$want_log" "$tmp/log" 2>/dev/null; then
    echo "FAIL $name: log lacks '$want_log'"
    fail=1
  fi
done
# No stand-in outlives the wrapper that ended it.
if pgrep -f "^$tmp/standin" >/dev/null; then
  echo "FAIL: a stand-in program is still running"
  pkill -f "^$tmp/standin"
  fail=1
fi
[ $fail = 0 ] && echo "wine-run: every case as expected"
exit $fail
