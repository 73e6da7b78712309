#!/usr/bin/env bash
# Checks of the project's own scripts that CI relies on. Usage: ScriptChecks.sh CHECK
#   unread-file   scripts/check-format fails on a file clang-format cannot read, and names it
#   skipped-cases scripts/skipped-cases names each case a shard's log says it skipped, once
#   background-session  a session .ci/run starts in the background ends when the run is killed
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAILED: $*"; exit 1; }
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
  background-session)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # Whether a process runs (it exists and is no zombie).
    runs() {
      local stat
      stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
      [ "$(cut -d' ' -f1 <<<"${stat##*) }")" != Z ]
    }
    # Waits, at most 30 s, until the command given succeeds.
    awaitTrue() {
      local deadline=$((SECONDS + 30))
      until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
      done
    }
    # A run as .ci/run starts its background builds: a session whose first process has a
    # child of its own, as a build has its compilers; then the run goes on.
    cat >"$work/run" <<EOF
source "$root/.ci/background-session.sh"
backgroundSession bash -c 'sleep 300 & echo \$! >"$work/child.tmp"; mv "$work/child.tmp" "$work/child"; wait'
echo \$! >"$work/leader"
exec sleep 300
EOF
    bash "$work/run" &
    run=$!
    awaitTrue test -s "$work/child" -a -s "$work/leader" || { kill -KILL "$run"; fail "the session did not start"; }
    leader=$(cat "$work/leader") child=$(cat "$work/child")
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
  *) echo "usage: ScriptChecks.sh unread-file|skipped-cases|background-session" >&2; exit 2 ;;
esac
echo "passed"
