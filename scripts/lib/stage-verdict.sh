# The verdict of one stage of scripts/test, kept apart so that it can be tested with stand-ins
# (tests/scripts/test_stage_verdict.sh). Sourced, never run.
#
# A stage is green only when every test passed on its first run: a retry may name a test that
# fails now and then, it never turns a stage green. Wine's own failures to start a program are
# made good by starting it again, but each such start is named, and more than two in one stage
# fail it: a fault that kills a program before its first line must not hide there. A stage
# that leaves a process of its tests running fails, named, whatever its tests said.
#
# The caller keeps these: status (0, or 1 once anything failed), the totals total_pass,
# total_fail and total_skip, jobs (tests side by side), ctest_args (extra ctest arguments) and
# SUITE_RUN_MARK (in the environment of every process of the run).

: "${status:=0}" "${total_pass:=0}" "${total_fail:=0}" "${total_skip:=0}"

stage_failed() {  # how many failures to count (default 1)
  status=1
  total_fail=$((total_fail + ${1:-1}))
}

# Runs ctest in a build folder, keeps its whole output in ctest-LABEL.log there (one a label, so
# that a later tier in the same folder keeps an earlier one's failures), shows all but the
# passing lines, and gives the verdict.
run_ctest() {  # build dir, label, extra ctest args...
  local dir=$1 label=$2
  shift 2
  local log="$dir/ctest-$label.log"
  (cd "$dir" && ctest --output-on-failure -j "${jobs:-1}" "$@" ${ctest_args[@]+"${ctest_args[@]}"}) 2>&1 |
    tee "$log" | grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' || true
  ctest_verdict "$label" "$log"
}

# The verdict on a finished ctest log. Under --repeat until-pass a test that failed and then
# passed shows both results and counts as passed in ctest's own count; here it is a failure.
ctest_verdict() {  # label, ctest log
  local label=$1 log=$2 line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    echo "$label: ctest did not finish"
    stage_failed
    return 1
  fi
  local failed all skipped retried n_retried=0
  failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  all=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
  # CTest counts a skipped test among the passed ones; a skip is no pass.
  skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$log")
  # A retry's result line lacks the "n/m" count of a first run's; both name the test.
  retried=$(awk '/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: /{
      name=$0; sub(/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
      if ($0 ~ / Passed +[0-9.]+ sec/) { if (name in bad) print name } else bad[name]=1 }' "$log" |
    sort -u)
  [ -n "$retried" ] && n_retried=$(wc -l <<<"$retried")
  local passed=$((all - failed - skipped - n_retried))
  total_pass=$((total_pass + passed))
  total_skip=$((total_skip + skipped))
  echo "$label: $passed passed, $failed failed, $skipped skipped, $n_retried passed only on a retry"
  if [ "$n_retried" != 0 ]; then
    echo "$label: failed on the first run, passed only on the retry (a failure all the same):"
    sed 's/^/  /' <<<"$retried"
  fi
  if [ "$failed" != 0 ] || [ "$n_retried" != 0 ]; then
    stage_failed $((failed + n_retried))
    return 1
  fi
}

# The verdict on the note tests/scripts/wine-run keeps of the programs it started again (a start
# that printed nothing) or ended (a hang). Every line is shown; a hang already failed its test.
wine_restart_verdict() {  # label, wine-run log
  local label=$1 log=$2 restarts n=0
  [ -s "$log" ] || return 0
  echo "$label: test programs wine had to start again or end:"
  sed 's/^/  /' "$log"
  restarts=$(grep -F 'started again' "$log")
  [ -n "$restarts" ] && n=$(wc -l <<<"$restarts")
  echo "$label: $n start(s) made again"
  if [ "$n" -gt 2 ]; then
    echo "$label: more than two starts made again in one stage: a program that dies before its first line is a fault"
    stage_failed
    return 1
  fi
}

# True when pid is this shell or runs below it (the check's own pipes and subshells). A process
# a test left has lost its parent by the time its stage ends, so it never runs below us.
below_this_shell() {  # pid
  local pid=$1 stat rest
  while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
    [ "$pid" = $$ ] && return 0
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    rest=${stat##*) }  # the name may hold spaces and parentheses; the fields after it do not
    read -r _ pid _ <<<"$rest"
  done
  return 1
}

# Processes of this run still alive, apart from this shell's own and the pids given (a stage's
# machinery that the stage itself ends, such as wine's server): pid and command line, one a line.
# Wine's programs carry the mark as well: each is a process of its own with the environment of
# whatever started it.
marked_processes() {  # pids to leave out...
  local env_file pid
  local -A machinery=()
  for pid in "$@"; do machinery[$pid]=1; done
  for env_file in $(grep -lsxzF "SUITE_RUN_MARK=$SUITE_RUN_MARK" /proc/[0-9]*/environ); do
    pid=${env_file#/proc/}
    pid=${pid%/environ}
    [ -n "${machinery[$pid]:-}" ] && continue
    below_this_shell "$pid" && continue
    local cmd
    cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    [ -n "$cmd" ] || continue  # ended while we looked
    printf '%s %s\n' "$pid" "$cmd"
  done 2>/dev/null
}

# A test ends what it started. Some of what the tool starts ends by itself a little later (a
# stranger the tool may not end), so leftovers get a short while; what is still there then
# fails the stage, is named, and is ended here so that it does not pile up on the machine.
leftover_verdict() {  # label, machinery pids...
  local label=$1 left waited=0 wait_limit=${ZARN_LEFTOVER_WAIT:-30}
  shift
  [ "$wait_limit" -le 30 ] 2>/dev/null || wait_limit=30  # a seam may shorten the wait only
  left=$(marked_processes "$@")
  while [ -n "$left" ] && [ $waited -lt "$wait_limit" ]; do
    sleep 1
    waited=$((waited + 1))
    left=$(marked_processes "$@")
  done
  # Wine starts a console host for each console program started without a console, and now and
  # then one outlives its programs. The tool never starts one itself, and every process a test
  # or the tool starts is checked here, so console hosts alone are wine's: named and ended, and
  # the stage stands. Beside anything else they are listed with it.
  # A console host shows as its own path, or as wine's loader followed by that path.
  local host_line='^[0-9]+ ([^ ]*/wine(64)?(-preloader)? )?[^ ]*[\/]conhost\.exe( |$)'
  local hosts others
  hosts=$(grep -E "$host_line" <<<"$left")
  others=$(grep -vE "$host_line" <<<"$left")
  if [ -n "$hosts" ] && [ -z "$others" ]; then
    echo "$label: wine console hosts outlived their programs (no process of a test is left):"
    sed 's/^/  /' <<<"$hosts"
    awk '{print $1}' <<<"$hosts" | xargs -r kill -KILL 2>/dev/null || true
    echo "$label: no process left"
    return 0
  fi
  if [ -n "$left" ]; then
    echo "$label: processes its tests left running:"
    sed 's/^/  /' <<<"$left"
    awk '{print $1}' <<<"$left" | xargs -r kill -KILL 2>/dev/null || true
    stage_failed
    return 1
  fi
  echo "$label: no process left"
}
