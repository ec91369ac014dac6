# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What bench/failover.sh and bench/partition.sh share, sourced by both: the
# consoles that deposit through a failure, the bounded waits, and the
# killing of a whole tree of processes.
#
# A console's files, in $work: console-C.out (its standard output, whole),
# .err (its standard error), .status (its exit status) and .times (each line
# of a balance or of a failure, with the time it came). The sourcing script
# sets work, bank, pace, max_deposits and console_pids.
# shellcheck disable=SC2154

# Every process under $1, itself included: a node's keeper and the services
# it forked, a postmaster and its children (which are sessions of their
# own, so no process group holds them all), a console's pipeline.
descendants() {
  ps -eo pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      keep[root] = 1
      do {
        grown = 0
        for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; grown = 1 }
      } while (grown)
      for (p in keep) print p
    }'
}

# SIGKILL of the tree under $1, as the loss of a machine: stopped first, so
# that none of them forks between the list and the kill.
kill_tree() {
  local pids
  pids=$(descendants "$1")
  # shellcheck disable=SC2086
  kill -STOP $pids 2>/dev/null || true
  pids=$(descendants "$1")
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

# wait_for WHAT SECONDS COMMAND...: runs COMMAND every 0.1 s until it
# succeeds; false, saying so, after SECONDS.
wait_for() {
  local what=$1 seconds=$2
  shift 2
  local until=$((SECONDS + seconds))
  while ((SECONDS < until)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "timed out after $seconds s waiting for $what" >&2
  return 1
}

# console C ACCOUNT CONNINFO [PREFIX...]: one console of the built program
# ($bank), run under PREFIX (as `ip netns exec NS`), logged in to ACCOUNT
# (password "pw"), depositing 1 every $pace s until $work/stop appears or
# $max_deposits are sent, then leaving.
console() {
  local c=$1 account=$2 conninfo=$3
  shift 3
  {
    printf '1\n%s\npw\n' "$account"
    for ((i = 0; i < max_deposits; ++i)); do
      [ -e "$work/stop" ] && break
      printf '2\n1\n'
      sleep "$pace"
    done
    printf '0\n0\n'
  } 2>/dev/null | {
    "$@" "$bank" --database "$conninfo" 2>"$work/console-$c.err"
    echo "$?" >"$work/console-$c.status"
  } | tee "$work/console-$c.out" | grep --line-buffered -a -E '请输入存款金额|文件|失败' |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done \
      >"$work/console-$c.times"
}

# Whether any of the pids in "${console_pids[@]}" still runs.
consoles_running() {
  local pid
  for pid in "${console_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then return 0; fi
  done
  return 1
}

# Ends the consoles' input and waits a minute at most for them to leave.
stop_consoles() {
  touch "$work/stop"
  local i pid
  for ((i = 0; i < 600; ++i)); do
    consoles_running || return 0
    sleep 0.1
  done
  echo "consoles still running a minute after their input ended; killed" >&2
  for pid in "${console_pids[@]}"; do kill_tree "$pid"; done
}

# How many consoles said on standard error that a screen waited to connect
# to the database again.
waited_consoles() {
  local c count=0
  for ((c = 0; c < ${#console_pids[@]}; ++c)); do
    if grep -q '正在连接数据库' "$work/console-$c.err" 2>/dev/null; then count=$((count + 1)); fi
  done
  echo "$count"
}

# The balances console C printed, in order.
balances() { grep -a -o -E '请输入存款金额：[0-9]+' "$work/console-$1.times" | sed 's/.*：//'; }

# The longest console C waited: the longest gap between two of its lines,
# less the pace of its input.
longest_wait() {
  awk -v pace="$pace" 'NR > 1 {gap = $1 - last; if (gap > most) most = gap} {last = $1}
    END {w = most - pace; printf "%.1f", w < 0 ? 0 : w}' "$work/console-$1.times"
}

# How console C ended: normally (its exit status 0 and its output ending at
# the main menu's request that its last 0 answered), or with its last line
# (a failure) and the cause it gave on standard error; and the failure lines
# it went on after.
ending() {
  local c=$1 out=$work/console-$1.out status failures last cause
  local request='请输入操作（0-2）；'
  status=$(cat "$work/console-$c.status" 2>/dev/null || echo "?")
  failures=$(grep -a -o -E '文件[^ ]*!|打开文件失败！' "$out" || true)
  if [ "$status" = 0 ] && [ "$(tail -c "$(printf '%s' "$request" | wc -c)" "$out")" = "$request" ]; then
    echo -n "ended normally"
  else
    last=$(tail -n 1 "$out")
    last=${last##*：}
    # Its causes, without the lines that said that it waited.
    cause=$(grep -a -v '正在连接数据库' "$work/console-$c.err" 2>/dev/null | tr '\n' ' ' |
      sed 's/ $//')
    echo -n "ended with ${last:-exit status $status}${cause:+ ($cause)}"
    # The line it ended with is not one it went on after.
    if [ -n "$failures" ] && [ "$(printf '%s\n' "$failures" | tail -n 1)" = "$last" ]; then
      failures=$(printf '%s\n' "$failures" | sed '$d')
    fi
  fi
  if [ -n "$failures" ]; then
    echo -n "; went on after $(printf '%s\n' "$failures" | sort | uniq -c |
      awk '{printf "%s%s x%d", (NR > 1 ? ", " : ""), $2, $1}')"
  fi
  echo
}
