#!/usr/bin/env bash
# Checks of the project's own scripts that CI relies on. Usage: ScriptChecks.sh CHECK
#   unread-file   scripts/check-format fails on a file clang-format cannot read, and names it
#   skipped-cases scripts/skipped-cases names each case a shard's log says it skipped, once
#   failed-cases  scripts/failed-cases names each case of a failed shard that failed or never
#                 ended, and a failed test that is no GoogleTest program by its own name
#   background-priority what .ci/run starts in the background (.ci/background.sh) runs at nice
#                       19, in a process group of its own within the run's session
#   background-end      all of it ends however the run ends, and when the run ends it itself
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAILED: $*"; exit 1; }
# The fields of /proc/PID/stat after the program's name (the state first), or a failure.
statFields() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  echo "${stat##*) }"
}
# Whether a process runs (it exists and is no zombie).
runs() {
  local fields
  fields=$(statFields "$1") || return 1
  [ "${fields%% *}" != Z ]
}
# Waits, at most a minute, until the command given succeeds.
awaitTrue() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
case "${1:-}" in
  unread-file)
    out=$("$root/scripts/check-format" common/ClassIds.h no/such/Missing.cpp 2>&1)
    status=$?
    echo "$out"
    [ "$status" -eq 1 ] || fail "check-format answered $status for a file it cannot read"
    grep -qx '  no/such/Missing.cpp' <<<"$out" || fail "the unread file is not named"
    grep -q 'common/ClassIds.h' <<<"$out" && fail "a file that was read is named"
    ;;
  skipped-cases)
    logs="$root/cmake/tests/skipped"
    out=$("$root/scripts/skipped-cases" "$logs/shard0.log" "$logs/shard0.log" "$logs/none.log") ||
      fail "skipped-cases failed"
    echo "$out"
    [ "$out" = $'A.Skipped\nRows/P.Sk/1' ] || fail "expected A.Skipped and Rows/P.Sk/1, each once"
    ;;
  failed-cases)
    logs="$root/cmake/tests/failed"
    out=$("$root/scripts/failed-cases" "$logs/LastTest.log" "$logs/LastTestsFailed.log") || fail "failed-cases failed"
    echo "$out"
    [ "$out" = $'A.Fails\nRows/P.Case/2\nScripts.AScriptCheck\nC.Crashes' ] ||
      fail "expected A.Fails, Rows/P.Case/2, Scripts.AScriptCheck and C.Crashes, each once"
    ;;
  background-priority | background-end)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # A run as .ci/run starts its builds: in the background, a command with a child of its own
    # (as a build has its compilers), their pids in $work/pids once they run. Then the run ends
    # as its argument says: exit, fail, wait (for a signal), or end (endBackground, after which
    # it writes to $work/ended whether anything of the background still runs).
    cat >"$work/run" <<EOF
set -euo pipefail
source "$root/.ci/background.sh"
background bash -c 'sleep 300 & echo "\$\$ \$!" >"$work/pids.tmp"; mv "$work/pids.tmp" "$work/pids"; wait'
echo "\$background" >"$work/group"
awaitPids() { until [ -s "$work/pids" ]; do sleep 0.1; done; }
case "\$1" in
  exit) awaitPids; exit 0 ;;
  fail) awaitPids; false ;;
  wait) exec sleep 300 ;;
  end) awaitPids; endBackground; if backgroundRuns; then echo runs; else echo ended; fi >"$work/ended"; exec sleep 300 ;;
esac
EOF
    # Starts the run, to end as $1, its pid in $run; the background's processes in $pids (its
    # group's first process, the command, the command's child).
    startRun() {
      rm -f "$work/pids" "$work/group" "$work/ended"
      bash "$work/run" "$1" </dev/null &
      run=$!
      awaitTrue test -s "$work/pids" -a -s "$work/group" || { kill -KILL "$run"; fail "the background did not start ($1)"; }
      read -r -a pids <<<"$(cat "$work/group") $(cat "$work/pids")"
    }
    if [ "$1" = background-priority ]; then
      startRun wait
      read -r -a runFields <<<"$(statFields "$run")"
      for pid in "${pids[@]}"; do
        read -r -a fields <<<"$(statFields "$pid")" # state, parent, group, session, ..., nice (17th)
        echo "background process $pid: group ${fields[2]}, session ${fields[3]}, nice ${fields[16]}"
        [ "${fields[16]}" = 19 ] || { kill -KILL "$run"; fail "background process $pid at nice ${fields[16]}, not 19"; }
        [ "${fields[3]}" = "${runFields[3]}" ] || { kill -KILL "$run"; fail "background process $pid in another session than the run's"; }
        [ "${fields[2]}" = "${pids[0]}" ] && [ "${fields[2]}" != "${runFields[2]}" ] ||
          { kill -KILL "$run"; fail "background process $pid not in a process group of its own"; }
      done
      kill -KILL "$run"
    else
      # The run ends by itself, fails, is ended by a time-out's SIGTERM or a cancel's SIGKILL;
      # or it ends the background itself and goes on.
      for ending in exit fail TERM KILL end; do
        case "$ending" in
          TERM | KILL) startRun wait && kill -"$ending" "$run" ;;
          *) startRun "$ending" ;;
        esac
        for pid in "${pids[@]}"; do
          awaitTrue eval '! runs "$pid"' ||
            { kill -KILL "$run" "${pids[@]}" 2>/dev/null; fail "background process $pid outlived the run ($ending)"; }
        done
        if [ "$ending" = end ]; then
          awaitTrue test -s "$work/ended" && [ "$(cat "$work/ended")" = ended ] ||
            { kill -KILL "$run"; fail "endBackground returned while the background still ran"; }
          runs "$run" || fail "the run ended with its background"
          kill -KILL "$run"
        fi
        wait "$run" 2>/dev/null
        echo "every background process (${pids[*]}) ended ($ending)"
      done
    fi
    ;;
  *) echo "usage: ScriptChecks.sh unread-file|skipped-cases|failed-cases|background-priority|background-end" >&2; exit 2 ;;
esac
echo "passed"
