#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bank on a real failover manager: pg_auto_failover from Debian's
# packages (a monitor and two nodes, synchronous), consoles depositing on
# the formation's multi-host URI, the primary's node killed as the loss of
# its machine would (its keeper and its postmaster, every process of it),
# the standby promoted by the manager. Never part of the tests or of CI.
#
#   bench/failover.sh [CONSOLES]     CONSOLES: at least 2 (default 16)
#
# It builds bank in build-failover/, installs what is missing
# (postgresql-15-auto-failover, pg-auto-failover-cli), and runs everything
# as the user postgres when run as root, in a temporary directory that it
# removes at the end with every process it started. Every server listens on
# 127.0.0.1 alone, on three free ports it picks; the manager is told the same
# address as each node's host name (--hostname), so that it looks up no
# other. It prints the figures and writes them to bench/failover-figures.txt.
#
# The monitor's health checks are set for a bank, so that the standby is
# promoted well inside a screen's deadline (the defaults took 50 s: 20 s
# before a node that stopped reporting counts as unhealthy, then 30 s for
# the old primary to drain), and each keeper demotes a primary that lost the
# monitor and its standby sooner than the monitor promotes the standby, as
# the manager's documentation requires against two primaries at once:
readonly health_check_period=1000 health_check_timeout=1000 health_check_max_retries=2 \
  health_check_retry_delay=500 node_considered_unhealthy_timeout=4000 primary_demote_timeout=8000 \
  network_partition_timeout=5
# The consoles: half deposit 1 at a time on an account of their own, half on
# one shared account, one deposit every $pace s, for $before_kill s before
# the kill and until $after_promotion s after the promotion (or at most
# $max_deposits each).
readonly pace=0.05 before_kill=5 after_promotion=5 max_deposits=2000
set -euo pipefail
cd "$(dirname "$0")/.."
consoles=${1:-16}
if [ "$consoles" -lt 2 ]; then
  echo "CONSOLES must be at least 2" >&2
  exit 2
fi
figures=bench/failover-figures.txt
started=$SECONDS
# The commit the figures are of, before the run writes them.
commit=$(git describe --always --dirty)

echo "== tools"
missing=()
for package in cmake g++ libcrypt-dev libpq-dev postgresql postgresql-15-auto-failover \
  pg-auto-failover-cli iproute2; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
bindir=/usr/lib/postgresql/15/bin
psql_program=$bindir/psql

echo "== build"
build="build-failover"
jobs=$(nproc)
((jobs <= 8)) || jobs=8
cmake -S . -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target bank >/dev/null
bank=$(realpath "$build/bank")

work=$(mktemp -d /tmp/bank-failover-XXXXXX)
chmod 755 "$work"
as=()
if [ "$(id -u)" = 0 ]; then
  chown postgres "$work"
  as=(runuser -u postgres --)
fi
# pg_autoctl keeps its configuration and state under XDG_CONFIG_HOME and
# XDG_DATA_HOME: in the work directory, like everything else.
autoctl=("${as[@]}" env "HOME=$work" "XDG_CONFIG_HOME=$work/config" "XDG_DATA_HOME=$work/share"
  "PATH=$bindir:/usr/bin:/bin" pg_autoctl)

# shellcheck source=bench/consoles.sh
. bench/consoles.sh
keepers=()
console_pids=()
monitor_port=
node_ports=()
cleanup() {
  set +e
  touch "$work/stop" 2>/dev/null
  for pid in "${keepers[@]}"; do kill_tree "$pid"; done
  for data in "$work/monitor" "$work/node1" "$work/node2"; do
    [ -f "$data/postmaster.pid" ] || continue
    "${as[@]}" "$bindir/pg_ctl" stop -D "$data" -m immediate -w -t 30 >/dev/null 2>&1
  done
  # The consoles' pipelines, which end once their console has.
  for pid in "${console_pids[@]}"; do kill_tree "$pid"; done
  # BANK_KEEP=DIR keeps the consoles' output and the nodes' logs there.
  [ -z "${BANK_KEEP:-}" ] || { mkdir -p "$BANK_KEEP" && cp "$work"/*.* "$BANK_KEEP"/; }
  rm -rf "$work"
  # A server killed leaves its socket and its lock in the default folder.
  for p in "$monitor_port" "${node_ports[@]:1}"; do
    [ -z "$p" ] || rm -f "/var/run/postgresql/.s.PGSQL.$p" "/var/run/postgresql/.s.PGSQL.$p.lock"
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Three consecutive free ports on 127.0.0.1, from a random start.
port=
for ((i = 0; i < 50; ++i)); do
  candidate=$((20000 + RANDOM % 40000))
  free=yes
  for p in "$candidate" $((candidate + 1)) $((candidate + 2)); do
    [ -z "$(ss -Hltn "sport = :$p")" ] || free=
  done
  if [ -n "$free" ]; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || { echo "no three free ports were found" >&2; exit 1; }
monitor_port=$port
node_ports=(0 $((port + 1)) $((port + 2)))

sql() { # PORT DBNAME SQL
  "$psql_program" -X -q -A -t -h 127.0.0.1 -p "$1" -U "${4:-postgres}" -d "$2" -c "$3"
}
monitor_sql() { sql "$monitor_port" pg_auto_failover "$1" autoctl_node; }
node_state() { monitor_sql "SELECT reportedstate FROM pgautofailover.node WHERE nodename = '$1'"; }
state_is() { [ "$(node_state "$1")" = "$2" ]; }
state_in() { case " ${*:2} " in *" $(node_state "$1") "*) return 0 ;; esac; return 1; }

echo "== pg_auto_failover: a monitor and two nodes on 127.0.0.1:$monitor_port-$((monitor_port + 2))"
t0=$EPOCHREALTIME
"${autoctl[@]}" create monitor --pgdata "$work/monitor" --pgport "$monitor_port" \
  --listen 127.0.0.1 --hostname 127.0.0.1 --auth trust --no-ssl >"$work/monitor-create.log" 2>&1 ||
  { cat "$work/monitor-create.log" >&2; exit 1; }
setsid "${autoctl[@]}" run --pgdata "$work/monitor" >"$work/monitor.log" 2>&1 </dev/null &
keepers+=("$!")
disown
wait_for "the monitor" 60 monitor_sql "SELECT 1"
for setting in health_check_period health_check_timeout health_check_max_retries \
  health_check_retry_delay node_considered_unhealthy_timeout primary_demote_timeout; do
  sql "$monitor_port" pg_auto_failover "ALTER SYSTEM SET pgautofailover.$setting = ${!setting}" \
    >/dev/null
done
sql "$monitor_port" pg_auto_failover "SELECT pg_reload_conf()" >/dev/null
monitor_uri=$("${autoctl[@]}" show uri --pgdata "$work/monitor" --formation monitor 2>/dev/null)
for n in 1 2; do
  "${autoctl[@]}" create postgres --pgdata "$work/node$n" --pgport "${node_ports[$n]}" \
    --listen 127.0.0.1 --hostname 127.0.0.1 --name "node$n" --monitor "$monitor_uri" \
    --auth trust --no-ssl --pgctl "$bindir/pg_ctl" >"$work/node$n-create.log" 2>&1 ||
    { cat "$work/node$n-create.log" >&2; exit 1; }
  "${autoctl[@]}" config set --pgdata "$work/node$n" timeout.network_partition_timeout \
    "$network_partition_timeout" >/dev/null
  setsid "${autoctl[@]}" run --pgdata "$work/node$n" >"$work/node$n.log" 2>&1 </dev/null &
  keepers+=("$!")
  disown
  if [ "$n" = 1 ]; then
    wait_for "node1 to be primary" 120 state_is node1 single
  else
    wait_for "node2 to be secondary" 180 state_is node2 secondary
    wait_for "node1 to be primary" 60 state_is node1 primary
  fi
done
formed=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}')
uri=$("${autoctl[@]}" show uri --pgdata "$work/monitor" --formation default 2>/dev/null)
# The administrator's connection string for the consoles: the formation's.
echo "formation URI: $uri"
primary_port=$(monitor_sql "SELECT nodeport FROM pgautofailover.node WHERE nodename = 'node1'")
sync_names=$(sql "$primary_port" postgres "SHOW synchronous_standby_names")
synchronous() {
  [ "$(sql "$primary_port" postgres \
    "SELECT count(*) FROM pg_stat_replication WHERE sync_state IN ('sync', 'quorum')")" = 1 ]
}
wait_for "synchronous replication" 60 synchronous

echo "== $consoles consoles depositing"
# The formation's URI names no user: the consoles connect as postgres.
export PGUSER=postgres
half=$((consoles / 2))
{
  for ((c = 0; c < half; ++c)); do printf 'F%d pw Own 11 0\r\n' "$c"; done
  printf 'FS pw Shared 22 0\r\n'
} >"$work/accounts.txt"
"$bank" --database "$uri" --import "$work/accounts.txt"
for ((c = 0; c < consoles; ++c)); do
  account=FS
  ((c >= half)) || account=F$c
  console "$c" "$account" "$uri" &
  console_pids+=("$!")
  disown
done
sleep "$before_kill"

primary=$(monitor_sql "SELECT nodename FROM pgautofailover.node WHERE reportedstate = 'primary'")
case $primary in node1) standby=node2 ;; node2) standby=node1 ;; *)
  echo "no primary to kill (the monitor says: $primary)" >&2
  exit 1
  ;;
esac
echo "== the primary's node ($primary) killed: its keeper and its postmaster"
killed_at=$EPOCHREALTIME
kill_tree "${keepers[${primary#node}]}"
wait_for "the manager to promote $standby" 120 state_in "$standby" wait_primary primary
promoted_at=$EPOCHREALTIME
manager=$(awk -v a="$killed_at" -v b="$promoted_at" 'BEGIN {printf "%.1f", b - a}')
echo "$standby is $(node_state "$standby") after $manager s"
sleep "$after_promotion"
stop_consoles

# What the consoles were told, and what the table holds.
table() { "$psql_program" -X -q -A -t -F ' ' -d "$uri" -c \
  "SELECT convert_from(zhanghu, 'UTF8'), yue FROM yonghu ORDER BY seq"; }
table >"$work/table.txt"
balance_of() { awk -v a="$1" '$1 == a {print $2}' "$work/table.txt"; }
acknowledged=0
in_table=0
shared_printed=0
sequences_ok=yes
longest=0
longest_console=
first_after=
report=()
for ((c = 0; c < consoles; ++c)); do
  printed=$(balances "$c" | wc -l)
  acknowledged=$((acknowledged + printed))
  if ((c < half)); then
    # Deposits of 1 on an account that began at 0: the balances printed
    # are 1, 2, 3, ... in order, and the table holds the last.
    if ! balances "$c" | awk '$1 != NR {bad = 1} END {exit bad}'; then sequences_ok=no; fi
    in_table=$((in_table + $(balance_of "F$c")))
  else
    # On the shared account, the balances one console printed rise.
    if ! balances "$c" | awk 'NR > 1 && $1 <= last {bad = 1} {last = $1} END {exit bad}'; then
      sequences_ok=no
    fi
    shared_printed=$((shared_printed + printed))
  fi
  # A balance comes on the line of the function menu's request.
  first=$(awk -v at="$killed_at" '$1 > at && $2 ~ /请输入存款金额：[0-9]+$/ {print $1; exit}' \
    "$work/console-$c.times")
  if [ -n "$first" ] &&
    { [ -z "$first_after" ] || awk -v a="$first" -v b="$first_after" 'BEGIN {exit !(a < b)}'; }; then
    first_after=$first
  fi
  wait=$(longest_wait "$c")
  if awk -v a="$wait" -v b="$longest" 'BEGIN {exit !(a > b)}'; then
    longest=$wait
    longest_console=$c
  fi
  account=FS
  ((c >= half)) || account=F$c
  report+=("$(printf 'console %2d (%s): %4d deposits acknowledged, longest wait %s s, %s' \
    "$c" "$account" "$printed" "$wait" "$(ending "$c")")")
done
shared_table=$(balance_of FS)
in_table=$((in_table + shared_table))
# On the shared account each deposit printed a balance of its own.
shared_twice=$(for ((c = half; c < consoles; ++c)); do balances "$c"; done |
  sort -n | uniq -d | wc -l)

{
  echo "== bench/failover.sh $consoles, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit"
  echo "$(nproc) processors, $("$bindir/postgres" --version), $(pg_autoctl --version | head -n 1);" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "formation of a monitor and two nodes on 127.0.0.1 formed in $formed s;" \
    "synchronous_standby_names on the primary: $sync_names"
  echo "monitor: pgautofailover.health_check_period = $health_check_period ms," \
    "health_check_timeout = $health_check_timeout ms, health_check_max_retries = $health_check_max_retries,"
  echo "  health_check_retry_delay = $health_check_retry_delay ms," \
    "node_considered_unhealthy_timeout = $node_considered_unhealthy_timeout ms," \
    "primary_demote_timeout = $primary_demote_timeout ms;"
  echo "  keepers: timeout.network_partition_timeout = $network_partition_timeout s"
  echo "consoles: $half on accounts of their own, $((consoles - half)) on one shared account," \
    "a deposit of 1 every $pace s each; the primary's node killed after $before_kill s"
  echo
  echo "the manager promoted the standby ($standby, $(node_state "$standby")) $manager s after the kill"
  echo "deposits acknowledged (balances the consoles printed): $acknowledged"
  equal=no
  [ "$in_table" != "$acknowledged" ] || equal=yes
  echo "deposits in the table:                                $in_table (equal: $equal;" \
    "$(cat "$work"/console-*.err | grep -c 'may have been made' || true) consoles were told a change" \
    "may have been made)"
  echo "balances printed as running sums (1, 2, 3, ... on an own account; rising on the shared" \
    "one): $sequences_ok; shared account: $shared_printed printed, $shared_table in the table," \
    "$shared_twice printed twice"
  if [ -n "$first_after" ]; then
    echo "first deposit acknowledged after the kill: $(awk -v a="$killed_at" -v b="$first_after" \
      'BEGIN {printf "%.1f", b - a}') s after it"
  else
    echo "first deposit acknowledged after the kill: none"
  fi
  echo "longest wait a console saw: $longest s (console ${longest_console:-none});" \
    "consoles that said on standard error that they waited (正在连接数据库……): $(waited_consoles)"
  for line in "${report[@]}"; do echo "  $line"; done
  echo "bench/failover.sh took $((SECONDS - started)) s"
} | tee "$figures"
