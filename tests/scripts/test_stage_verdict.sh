#!/usr/bin/env bash
# The verdict of a stage of scripts/test (scripts/lib/stage-verdict.sh), with stand-ins: real
# ctest runs over small test lists (a test that fails once and then passes under the retry, a
# test that fails, one that skips), notes of wine-run with one and with three starts made again,
# and processes a stage leaves behind.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
# Whatever a case leaves is ended by pid, on any way out.
trap 'kill -KILL $(cat "$tmp"/*.pid 2>/dev/null) 2>/dev/null; rm -rf "$tmp"' EXIT
fail=0
# shellcheck source=../../scripts/lib/stage-verdict.sh
. "$root/scripts/lib/stage-verdict.sh"
jobs=3
ctest_args=()

check() {  # what, got, want
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: got '$2', want '$3'"
    fail=1
  fi
}
holds() {  # what, text, fixed line part it must hold
  if ! grep -qF -- "$3" <<<"$2"; then
    printf 'FAIL %s: lacks "%s" in:\n%s\n' "$1" "$3" "$2"
    fail=1
  fi
}
# Runs one verdict from a clean status: what it printed, then "status=N", goes to $out.
verdict() {  # verdict function and its arguments
  status=0
  out=$("$@"; echo "status=$status")
}

# --- ctest's retry ---
# A test list ctest reads as it stands (no configure step). Flaky.FailsOnce fails its first run
# only, counting its runs in a file.
ctest_dir() {  # folder, test names...
  local dir=$1
  shift
  mkdir -p "$dir"
  : >"$dir/CTestTestfile.cmake"
  for t in "$@"; do
    case $t in
      Flaky.FailsOnce)
        echo "add_test($t /bin/bash -c \"n=\$(cat $dir/runs 2>/dev/null || echo 0); echo \$((n+1)) >$dir/runs; [ \$n -ge 1 ]\")" ;;
      Broken.Fails) echo "add_test($t /bin/false)" ;;
      Absent.Skips)
        echo "add_test($t /bin/bash -c \"echo '[  SKIPPED ] no client'\")"
        echo "set_tests_properties($t PROPERTIES SKIP_REGULAR_EXPRESSION \"SKIPPED\")" ;;
      *) echo "add_test($t /bin/true)" ;;
    esac >>"$dir/CTestTestfile.cmake"
  done
}

# case | tests | status | summary line | a line naming the retried test ("-": none)
cases=(
  "all-pass|Steady.Passes Other.Passes|0|2 passed, 0 failed, 0 skipped, 0 passed only on a retry|-"
  "retry|Steady.Passes Flaky.FailsOnce|1|1 passed, 0 failed, 0 skipped, 1 passed only on a retry|  Flaky.FailsOnce"
  "fails|Broken.Fails Steady.Passes|1|1 passed, 1 failed, 0 skipped, 0 passed only on a retry|-"
  "skip|Absent.Skips Steady.Passes|0|1 passed, 0 failed, 1 skipped, 0 passed only on a retry|-"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name tests want_status want_summary want_named <<<"$c"
  # shellcheck disable=SC2086
  ctest_dir "$tmp/$name" $tests
  total_pass=0 total_fail=0 total_skip=0
  verdict run_ctest "$tmp/$name" stage --repeat until-pass:2
  holds "$name" "$out" "status=$want_status"
  holds "$name" "$out" "stage: $want_summary"
  if [ "$want_named" != "-" ]; then
    holds "$name" "$out" "passed only on the retry"
    holds "$name" "$out" "$want_named"
  fi
done
# The flaky test really did fail once and pass on its second run (else the case proves nothing).
check "retry: runs of the flaky test" "$(cat "$tmp/retry/runs")" 2

# The totals count a retried pass as a failure, in the shell that sources the verdict.
status=0 total_pass=0 total_fail=0 total_skip=0
rm -f "$tmp/retry/runs"
run_ctest "$tmp/retry" stage --repeat until-pass:2 >/dev/null
check "retry: status" "$status" 1
check "retry: totals" "$total_pass/$total_fail/$total_skip" "1/1/0"

# A log that ctest never finished (ended, or crashed) is no pass.
printf '    Start 1: Steady.Passes\n' >"$tmp/cut.log"
verdict ctest_verdict stage "$tmp/cut.log"
holds "unfinished log" "$out" "ctest did not finish"
holds "unfinished log" "$out" "status=1"

# --- wine's starts made again ---
one="Z:/t/zarn_unit_tests.exe --gtest_filter=Frame.Reads printed nothing in 30s; ended, started again"
hang="Z:/t/zarn_e2e_tests.exe --gtest_filter=Poll.Waits still running after 110s; ended"
# case | log lines (";;"-separated) | status | line the output must hold
wine_cases=(
  "none||0|-"
  "one restart|$one;;$hang|0|1 start(s) made again"
  "two restarts|$one;;${one/Frame/Spool}|0|2 start(s) made again"
  "three restarts|$one;;${one/Frame/Spool};;${one/Frame/Event}|1|more than two starts made again"
)
for c in "${wine_cases[@]}"; do
  IFS='|' read -r name lines want_status want_line <<<"$c"
  if [ -n "$lines" ]; then sed 's/;;/\n/g' <<<"$lines" >"$tmp/wine.log"; else : >"$tmp/wine.log"; fi
  verdict wine_restart_verdict windows "$tmp/wine.log"
  holds "wine $name" "$out" "status=$want_status"
  [ "$want_line" = "-" ] || holds "wine $name" "$out" "$want_line"
  # Every start made again is named in the stage's summary.
  if [ -n "$lines" ]; then holds "wine $name" "$out" "  $one"; fi
done

# --- processes a stage leaves ---
export SUITE_RUN_MARK="verdict-test-$$-$RANDOM"
ZARN_LEFTOVER_WAIT=1
# A process of the run whose parent has ended, as one a test left: started from a subshell that
# ends at once, under a name of its own.
leave() {  # name; prints its pid, also kept for the clean-up on the way out
  (SUITE_RUN_MARK=$SUITE_RUN_MARK exec -a "$1" sleep 300 >/dev/null 2>&1 </dev/null &
    echo $! | tee -a "$tmp/left-behind.pid")
}
# A verdict ends what it names, so the next stage does not inherit it.
ended() {  # what, pid
  for _ in $(seq 50); do kill -0 "$2" 2>/dev/null || return 0; sleep 0.1; done
  echo "FAIL $1: still running after its stage"
  fail=1
}
standin="$tmp/left-by-a-test"
left_pid=$(leave "$standin")
verdict leftover_verdict release
holds "leftover" "$out" "status=1"
holds "leftover" "$out" "release: processes its tests left running:"
holds "leftover" "$out" "  $left_pid $standin 300"
ended "leftover" "$left_pid"

# The stage's own machinery (wine's server, which the stage ends itself) is left out; the same
# process in another stage is a leftover. What still runs below the checking shell (a pipe of the
# stage itself) never counts.
server_pid=$(leave "$tmp/server")
exec -a "$tmp/own-pipe" sleep 300 &
echo $! >"$tmp/own.pid"
disown
verdict leftover_verdict windows "$server_pid"
holds "machinery" "$out" "windows: no process left"
holds "machinery" "$out" "status=0"
verdict leftover_verdict release
holds "machinery in another stage" "$out" "status=1"
holds "machinery in another stage" "$out" "$server_pid $tmp/server 300"

# Wine's console hosts left alone are ended and named, and the stage stands; beside a process a
# test left they are listed with it and the stage fails.
host='C:\windows\system32\conhost.exe'
host_pid=$(leave "$host")
verdict leftover_verdict windows "$server_pid"
holds "console host alone" "$out" "status=0"
holds "console host alone" "$out" "windows: wine console hosts outlived their programs"
holds "console host alone" "$out" "  $host_pid $host 300"
ended "console host alone" "$host_pid"
# The same host as the loader shows it when it keeps its own name in front.
loaded_host="/usr/lib/wine/wine64 $host --server 0x2c --headless"
host_pid=$(leave "$loaded_host")
verdict leftover_verdict windows "$server_pid"
holds "console host behind wine's loader" "$out" "status=0"
holds "console host behind wine's loader" "$out" "  $host_pid $loaded_host 300"
ended "console host behind wine's loader" "$host_pid"
# A test's program that wine's loader runs is no console host, whatever its folder is called.
program_pid=$(leave "/usr/lib/wine/wine64 C:\\tmp\\conhost.exe.dir\\zarn.exe poll")
verdict leftover_verdict windows "$server_pid"
holds "a program behind wine's loader" "$out" "status=1"
holds "a program behind wine's loader" "$out" "windows: processes its tests left running:"
ended "a program behind wine's loader" "$program_pid"
host_pid=$(leave "$host")
left_pid=$(leave "$standin")
verdict leftover_verdict windows "$server_pid"
holds "console host beside a leftover" "$out" "status=1"
holds "console host beside a leftover" "$out" "windows: processes its tests left running:"
holds "console host beside a leftover" "$out" "  $host_pid $host 300"
holds "console host beside a leftover" "$out" "  $left_pid $standin 300"

# A process of another run (another mark) is none of this run's business.
(SUITE_RUN_MARK=another-run exec -a "$tmp/other-run" sleep 300 & echo $! >"$tmp/other.pid")
verdict leftover_verdict fuzz
holds "another run" "$out" "fuzz: no process left"

[ $fail = 0 ] && echo "stage verdict: every case as expected"
exit $fail
