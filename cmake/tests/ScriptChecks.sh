#!/usr/bin/env bash
# Checks of the project's own scripts that CI relies on. Usage: ScriptChecks.sh CHECK
#   unread-file   scripts/check-format fails on a file clang-format cannot read, and names it
#   skipped-cases scripts/skipped-cases names each case a shard's log says it skipped, once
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
  *) echo "usage: ScriptChecks.sh unread-file|skipped-cases" >&2; exit 2 ;;
esac
echo "passed"
