# Sourced by .ci/run: what keeps its builds in the background.
#
# background COMMAND [ARG...] starts COMMAND in the background at the lowest priority, in a
# process group of its own within the run's session; the group's id in $background.
# - Nice 19 makes it yield the processors to the run's tests. It counts because the group
#   stays in the run's session: where the kernel schedules each session as a group
#   (sched_autogroup), a nice counts only against the processes of the same session.
# - The group of its own lets endBackground (or anyone: `kill -- -$background`) end all of
#   it at once, a build's ninja and compilers too.
# - It ends with the run however the run ends (done, failed, a time-out's SIGTERM, a
#   cancel's SIGKILL): the kernel sends its first process SIGTERM once the run has gone (the
#   parent-death signal, set by setpriv), and that process then ends its group (SIGTERM, not
#   SIGKILL, so that it can). A trap of the run could not do that: nothing of the run runs
#   after a SIGKILL. (What the run runs in the foreground stays in the run's own process
#   group, which a time-out by timeout(1) or a Ctrl-C signals as a whole.)
background() {
  local run=$BASHPID # expanded in the job, $BASHPID would be the job's own
  set -m            # job control: the job gets a process group of its own
  nice -n 19 setpriv --pdeathsig TERM bash -c '
    trap "trap - TERM; kill -- -\$\$" TERM
    # The run may have ended before the parent-death signal was set: then this has another parent.
    [ "$PPID" = "$1" ] || exit 1
    shift
    # In the background, so that the trap runs at once (bash runs it once a foreground command ends).
    "$@" &
    wait $!' background "$run" "$@" </dev/null &
  background=$!
  set +m
}

# Ends every process of the background group and waits until they are gone (a minute at most,
# then SIGKILL), so that what it ran can be run again at once (a build in the same folder).
endBackground() {
  local deadline=$((SECONDS + 60))
  kill -- -"$background" 2>/dev/null || return 0
  wait "$background" 2>/dev/null || true
  while backgroundRuns; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      kill -KILL -- -"$background" 2>/dev/null
      return 0
    fi
    sleep 0.2
  done
}

# Whether a process of the background group still runs. A process that has ended but was not
# yet reaped by its new parent (a zombie) does not count: not every machine's first process
# reaps the orphans it is handed.
backgroundRuns() {
  local stat fields
  for stat in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$stat" || continue
    read -r -a fields <<<"${stat##*) }" # the state, the parent, the process group, ...
    [ "${fields[0]}" != Z ] && [ "${fields[2]}" = "$background" ] && return 0
  done
  return 1
}
