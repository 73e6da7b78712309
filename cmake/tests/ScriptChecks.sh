#!/usr/bin/env bash
# Checks of the project's own scripts that CI relies on. Usage: ScriptChecks.sh CHECK
#   unread-file   scripts/check-format fails on a file clang-format cannot read, and names it
#   skipped-cases scripts/skipped-cases names each case a shard's log says it skipped, once
#   failed-cases  scripts/failed-cases names each case of a failed shard that failed or never
#                 ended, and a failed test that is no GoogleTest program by its own name
#   background-session  a session .ci/run starts in the background ends when the run is killed
#   background-share    such a session's processes get a small share of a processor the run's
#                       want, and a fair one again while the run waits for them
# The background sessions are checked as .ci/run makes them: started at the run's priority,
# and lowered once they have started what they run.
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
# The background sessions are checked as CI may run them, without an administrator's
# privilege: without it the kernel takes one change of a scheduling group's nice in a tenth of
# a second from the whole machine, and refuses the others for the time being. A process that
# has the privilege checks them in a program started without it; the share, also in a
# session whose group is below nice 0, without the privilege to give a group such a nice.
case "${1:-}" in
  background-session | background-share)
    source "$root/.ci/background-session.sh"
    if hasCapability 21 && setpriv --bounding-set -sys_admin true 2>/dev/null; then
      if [ "$1" = background-share ]; then
        exec setsid --wait bash -c 'echo -5 2>/dev/null >"/proc/$$/autogroup"
          exec setpriv --bounding-set -sys_admin,-sys_nice "$@"' share-run "$0" "$@"
      fi
      exec setpriv --bounding-set -sys_admin "$0" "$@"
    fi
    ;;
esac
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
  background-session)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # A run as .ci/run starts its background builds: a session whose first process has a
    # child of its own, as a build has its compilers; then the run goes on. The run is in a
    # session of its own whose scheduling group has a nice other than a new group's 0, as
    # where CI starts it at a priority of its own.
    cat >"$work/run" <<EOF
source "$root/.ci/background-session.sh"
setGroupNice \$\$ 7
backgroundSession bash -c 'sleep 300 & echo \$! >"$work/child.tmp"; mv "$work/child.tmp" "$work/child"; wait'
echo \$! >"$work/leader"
exec sleep 300
EOF
    # A background process of a shell without job control leads no process group, so setsid
    # makes its session without a process of its own: $! is the run.
    setsid bash "$work/run" &
    run=$!
    awaitTrue test -s "$work/child" -a -s "$work/leader" || { kill -KILL "$run"; fail "the session did not start"; }
    leader=$(cat "$work/leader") child=$(cat "$work/child")
    # Where each session is a scheduling group, the session starts at its run's priority
    # (its start is not starved by whatever else runs), and is lowered once it has started.
    niceOfGroup() { local group; group=$(cat "/proc/$1/autogroup") && echo "${group##* }"; }
    if [ -e "/proc/$leader/autogroup" ] && [ "$(niceOfGroup "$leader")" != "$(niceOfGroup "$run")" ]; then
      kill -KILL "$run"
      fail "the session started at another priority than its run's: $(cat "/proc/$leader/autogroup")"
    fi
    sessionPriority "$leader" low || { kill -KILL "$run"; fail "the session's priority could not be lowered"; }
    if [ -e "/proc/$leader/autogroup" ] && [ "$(niceOfGroup "$leader")" != 19 ]; then
      kill -KILL "$run"
      fail "the session's group was not lowered: $(cat "/proc/$leader/autogroup")"
    fi
    sleep 1.5  # the watcher has looked at least once with the run alive
    runs "$leader" && runs "$child" || fail "the session ended while its run went on"
    kill -KILL "$run"
    wait "$run" 2>/dev/null
    stillRunning() { runs "$leader" || runs "$child"; }
    if ! awaitTrue eval '! stillRunning'; then
      kill -KILL "$leader" "$child" 2>/dev/null
      fail "the session outlived its run, killed with SIGKILL"
    fi
    echo "the session ($leader and its child $child) ended with its run"
    ;;
  background-share)
    # Busy loops in a background session started as .ci/run starts its builds (at nice 19,
    # the session lowered once the loops run), and one at the run's priority, all held to one
    # processor: the run's loop gets the larger share of it; raised again, as while the run
    # waits for its builds, the session gets a fair share. Shares of one processor, measured
    # in processor time, not a speed: it holds on a busy machine too. The run's loop is in a
    # session of its own, its group at the run's group's nice: in the run's own group it would
    # share that group's weight with every other test the run has on the processor, which
    # the kernel splits between the processors where the group has work. Every loop ends by
    # itself after four minutes at the latest.
    work=$(mktemp -d)
    loop='end=$((SECONDS + 240)); while [ "$SECONDS" -lt "$end" ]; do :; done'
    cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
    backgroundSession bash -c '
      for i in 1 2; do
        nice -n 19 taskset -c "$1" bash -c "$2" &
        echo $! >>"$3.tmp"
      done
      mv "$3.tmp" "$3"
      wait' background-loops "$cpu" "$loop" "$work/background"
    leader=$!
    # A background process of a shell without job control leads no process group, so setsid
    # makes its session without a process of its own: $! is the loop.
    setsid taskset -c "$cpu" bash -c "$loop" &
    foreground=$!
    sessionPriority "$foreground" normal || fail "the run's loop did not start at the run's priority"
    disown -a  # killed at the end without a word
    trap 'kill -KILL "$foreground" -- -"$leader" 2>/dev/null; rm -rf "$work"' EXIT
    awaitTrue test -s "$work/background" || fail "the background loops did not start"
    read -r -d '' -a background <"$work/background"
    sessionPriority "$leader" low || fail "the session's priority could not be lowered"
    # The processor time (user and system, in clock ticks) the processes given have had.
    ticks() {
      local sum=0 pid fields
      for pid; do
        read -r -a fields <<<"$(statFields "$pid")" && [ "${#fields[@]}" -gt 12 ] || return 1
        sum=$((sum + fields[11] + fields[12]))
      done
      echo "$sum"
    }
    # The ticks the run's loop and the background loops have had, in $fore and $back.
    measure() {
      fore=$(ticks "$foreground") && back=$(ticks "${background[@]}") || fail "a loop ended before its time"
    }
    hz=$(getconf CLK_TCK)
    # The ticks each side has had, in $fore and $back, until the run's loop has had a second
    # of the processor from now (at most a minute: a loop that has not by then has had almost
    # none of it); printed with what is measured.
    shares() {
      local foreFrom backFrom deadline=$((SECONDS + 60))
      measure
      foreFrom=$fore backFrom=$back
      until measure && [ $((fore - foreFrom)) -ge "$hz" ]; do
        [ "$SECONDS" -lt "$deadline" ] || break
        sleep 0.2
      done
      fore=$((fore - foreFrom)) back=$((back - backFrom))
      group=$(cat /proc/"${background[0]}"/autogroup 2>/dev/null || echo "no session groups")
      echo "$1, on processor $cpu: the run's loop $fore ticks, the 2 background loops $back ticks ($group)"
    }
    sleep 0.5  # the lowered loops have started again
    shares "lowered"
    # At nice 19 against 0 the background has about 3 % of the processor (against 10, 12 %);
    # as a session of its own at the run's priority, two thirds of it.
    [ "$fore" -gt $((2 * back)) ] || fail "the background session took a large share of the run's processor"
    sessionPriority "$leader" normal || fail "the session's priority could not be raised"
    sleep 0.5
    shares "raised"
    # Raised, the session's group has the run's priority; without the groups its loops are
    # raised to nice 0 only by a process with the privilege to raise a priority.
    read -r -a fields <<<"$(statFields "${background[0]}")"
    if [ "$(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null)" = 1 ] || [ "${fields[16]}" = 0 ]; then
      [ $((3 * back)) -ge "$fore" ] || fail "the raised background session still had a small share of the processor"
    else
      echo "the background loops could not be raised (no session groups, and no privilege to raise a priority)"
    fi
    ;;
  *) echo "usage: ScriptChecks.sh unread-file|skipped-cases|failed-cases|background-session|background-share" >&2; exit 2 ;;
esac
echo "passed"
