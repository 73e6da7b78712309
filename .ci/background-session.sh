# Sourced by .ci/run. backgroundSession COMMAND [ARG...] starts COMMAND in the background in a
# session of its own, its pid in $!, so that the whole of it (a build's ninja and compilers,
# an installer) can be ended at once with `kill -- -$!`; and the session ends with the shell
# that started it, however that ends. Its exit trap cannot do that alone: nothing runs after a
# SIGKILL (a time-out, a cancel, the memory killer). So a watcher inside the session looks
# every second whether the session's first process still has that shell as its parent (the
# process of a parent that ends is handed to another), and ends the session when it has not.
# The watcher starts no program of its own, so that it goes on looking at once however little
# of a processor its session gets.
#
# sessionPriority PID low|normal sets the priority of the session PID leads. The session
# starts at the priority of the shell that started it, so that starting it takes no longer
# than starting anything else; once it has started what it runs, `low` makes it yield the
# processors to everything else, and `normal` gives it the priority of the shell that calls
# it again, while the run waits for it. Where the kernel groups each session for scheduling
# (automatic session groups, /proc/sys/kernel/sched_autogroup_enabled), it shares the
# processors between the groups first, and the nice of a process counts only within its own
# group: a nice 19 build in a session of its own would still take a session's share against
# the run's tests. So `low` sets the nice of the session's group to 19 (in
# /proc/PID/autogroup) and `normal` to that of the calling shell's group; a new session's
# group starts at nice 0 whatever its starter's, so backgroundSession gives it its
# starter's at once. Only a nice below 0 needs a privilege there: without it the group is
# given the nearest nice it may have. On a kernel without the groups that file is absent,
# and the nice of the session's processes is what counts: `low` sets each to 19, `normal` to
# the calling shell's, which only a process with the privilege to raise a priority can do
# (elsewhere they stay at 19 and the session keeps yielding).
backgroundSession() {
  setsid bash -c '
    starter=$1
    shift
    leader=$$
    (
      # A pipe nobody writes to: reading it with a time-out waits without a program of its own.
      exec {pause}<> <(:)
      # The parent of the leader (field 4 of /proc/PID/stat) in $parent, or a failure once
      # the leader is gone.
      parentOfLeader() {
        local stat fields
        read -r stat 2>/dev/null <"/proc/$leader/stat" || return 1
        read -r -a fields <<<"${stat##*) }"
        parent=${fields[1]}
      }
      parent=
      while parentOfLeader && [ "$parent" = "$starter" ]; do read -r -t 1 -u "$pause" || true; done
      # Gone: the session has ended by itself. Another parent: its starter has ended.
      if parentOfLeader; then kill -- -"$leader" 2>/dev/null; fi
    ) </dev/null >/dev/null 2>&1 &
    exec "$@"' background-session "$$" "$@" &
  # A new session's group starts at nice 0 whatever its starter's: it takes the starter's.
  # ($! stays the session's first process: nothing here runs in the background.)
  local groupNice
  if groupNiceOf "$BASHPID" && leadsOwnSession "$!"; then
    atLeastLowestGroupNice
    setGroupNice "$!" "$groupNice" || true
  fi
}

# Whether this shell has the capability numbered BIT among its effective ones.
hasCapability() {
  local key value
  while read -r key value; do
    if [ "$key" = CapEff: ]; then
      (((0x$value >> $1) & 1))
      return
    fi
  done </proc/self/status
  return 1
}

# Raises $groupNice to the lowest nice this shell may give a scheduling group where it is
# below that. A nice below 0 needs the privilege to raise a priority (CAP_SYS_NICE, bit 23 of
# the effective capabilities) or a limit that lets it (RLIMIT_NICE, a nice down to 20 less
# the limit); without either, a group is given 0, the nearest it may have.
atLeastLowestGroupNice() {
  local limit lowest=-20
  if ! hasCapability 23; then
    limit=$(ulimit -e)
    if [ "$limit" != unlimited ]; then
      lowest=$((20 - limit))
      ((lowest >= -20)) || lowest=-20
      ((lowest <= 0)) || lowest=0
    fi
  fi
  ((groupNice >= lowest)) || groupNice=$lowest
}

# setGroupNice PID NICE sets the nice of the scheduling group of process PID. Without the
# privilege of an administrator the kernel takes one such change in a tenth of a second, from
# every process of the machine, and refuses the others for the time being: so a refused
# change is tried again, for ten seconds at most. A failure when it is still refused then,
# or the process is gone.
setGroupNice() {
  local deadline=$((SECONDS + 10))
  until echo "$2" 2>/dev/null >"/proc/$1/autogroup"; do
    [ -e "/proc/$1/autogroup" ] && [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# The session of process PID (field 6 of /proc/PID/stat) in $session; a failure once the
# process is gone.
sessionOf() {
  local stat fields
  session=
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  read -r -a fields <<<"${stat##*) }"
  session=${fields[3]}
}

# The nice of the scheduling group of process PID in $groupNice; a failure where the kernel
# has no such groups or the process is gone.
groupNiceOf() {
  local group
  read -r group 2>/dev/null <"/proc/$1/autogroup" || return 1
  groupNice=${group##* }
}

# Waits until PID leads a session of its own (it makes it as its process starts); a failure
# when PID has ended or leads none within a minute.
leadsOwnSession() {
  local session deadline=$((SECONDS + 60))
  until sessionOf "$1" && [ "$session" = "$1" ]; do
    [ -n "$session" ] && [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# sessionPriority PID low|normal: see above. Waits until PID leads a session of its own, so
# that it never changes the priority of the shell's own session; a failure when PID has
# ended or leads none within a minute.
sessionPriority() {
  local leader=$1 nice groupNice session pid
  case "$2" in
    low) nice=19 groupNice=19 ;;
    normal) nice=$(nice) && groupNiceOf "$BASHPID" && atLeastLowestGroupNice || groupNice= ;;
    *) echo "sessionPriority: low or normal, not $2" >&2; return 2 ;;
  esac
  leadsOwnSession "$leader" || return 1
  if [ -e "/proc/$leader/autogroup" ] && ! setGroupNice "$leader" "$groupNice"; then
    echo "sessionPriority: cannot set the priority of the scheduling group of session $leader" >&2
  fi
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    if sessionOf "$pid" && [ "$session" = "$leader" ]; then renice -n "$nice" -p "$pid" >/dev/null 2>&1; fi
  done
  return 0
}
