# Sourced by .ci/run. backgroundSession COMMAND [ARG...] starts COMMAND in the background in a
# session of its own, its pid in $!, so that the whole of it (a build's ninja and compilers,
# an installer) can be ended at once with `kill -- -$!`; and the session ends with the shell
# that started it, however that ends. Its exit trap cannot do that alone: nothing runs after a
# SIGKILL (a time-out, a cancel, the memory killer). So a watcher inside the session looks
# every second whether the session's first process still has that shell as its parent (the
# process of a parent that ends is handed to another), and ends the session when it has not.
#
# The session yields the processors to everything else. Where the kernel groups each session
# for scheduling (automatic session groups, /proc/sys/kernel/sched_autogroup_enabled), it
# shares the processors between the groups first, and the nice of a process counts only
# within its own group: a nice 19 build in a session of its own would still take a session's
# share against the run's tests. So the session's group gets the lowest priority too (19 in
# /proc/PID/autogroup); on a kernel without the groups that file is absent, and the nice of
# the session's processes is enough.
backgroundSession() {
  setsid bash -c '
    starter=$1
    shift
    leader=$$
    if [ -e /proc/self/autogroup ] && ! echo 19 2>/dev/null >/proc/self/autogroup; then
      echo "background-session: cannot lower the priority of the scheduling group of the session" >&2
    fi
    (
      # The parent of a process (field 4 of /proc/PID/stat), or a failure once it is gone.
      parentOf() {
        local stat
        stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
        read -r _ parent _ <<<"${stat##*) }"
        echo "$parent"
      }
      while parent=$(parentOf "$leader") && [ "$parent" = "$starter" ]; do sleep 1; done
      # Gone: the session has ended by itself. Another parent: its starter has ended.
      if [ -n "${parent:-}" ]; then kill -- -"$leader" 2>/dev/null; fi
    ) </dev/null >/dev/null 2>&1 &
    exec "$@"' background-session "$$" "$@" &
}
