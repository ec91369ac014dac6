#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bank through a network partition, not a crash: a primary and two
# synchronous standbys (ANY 1), the primary cut off from the standbys and
# from most consoles while it still runs, a standby promoted on the other
# side, the cut healed and the old primary rewound (pg_rewind) to follow the
# new one. Never part of the tests or of CI.
#
#   bench/partition.sh
#
# Two network namespaces that the script makes and removes, joined by one
# veth pair with loopback-style addresses (127.1.0.1 on the primary's side,
# 127.1.0.2 on the other; route_localnet lets them leave the host's own
# loopback device): "minority" holds the primary p and 4 consoles on it
# alone; "majority" holds the standbys s1 and s2 (127.0.0.1 and 127.1.0.2,
# ports 5433 and 5434) and 8 consoles on the multi-host connection string of
# all three, half on accounts of their own and half on one shared account.
# No server listens on a Unix socket, which no namespace would cut. The cut
# is nftables in the minority namespace dropping every packet of its veth,
# both ways; the script itself plays the failover manager (it promotes s1
# and re-points s2 at it a moment after the cut). It prints, and writes to
# bench/partition-figures.txt: the deposits acknowledged, those in the table
# (each acknowledged one once; and nothing else, or only what a console was
# told may have been made), whether the old primary acknowledged any after
# the cut, the commits it was still waiting with when the cut was healed, and
# how each console ended. Everything it started, namespaces included, is
# removed on exit; BANK_KEEP=DIR keeps the consoles' files and the logs.
readonly pace=0.05 before_cut=5 manager_delay=2 after_promotion=18 max_deposits=4000
set -euo pipefail
cd "$(dirname "$0")/.."
figures=bench/partition-figures.txt
started=$SECONDS
# The commit the figures are of, before the run writes them.
commit=$(git describe --always --dirty)
if [ "$(id -u)" != 0 ]; then
  echo "bench/partition.sh makes network namespaces: run it as root" >&2
  exit 2
fi

echo "== tools"
missing=()
for package in cmake g++ libcrypt-dev libpq-dev postgresql nftables iproute2; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
bindir=/usr/lib/postgresql/15/bin

echo "== build"
build="build-failover"
jobs=$(nproc)
((jobs <= 8)) || jobs=8
cmake -S . -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target bank >/dev/null
bank=$(realpath "$build/bank")

work=$(mktemp -d /tmp/bank-partition-XXXXXX)
chmod 755 "$work"
chown postgres "$work"
as=(runuser -u postgres --)
minority=bank-minority-$$
majority=bank-majority-$$
in_minority=(ip netns exec "$minority")
in_majority=(ip netns exec "$majority")
console_pids=()

# shellcheck source=bench/consoles.sh
. bench/consoles.sh
cleanup() {
  set +e
  touch "$work/stop" 2>/dev/null
  for pid in "${console_pids[@]}"; do kill_tree "$pid"; done
  for server in p s1 s2; do
    [ -f "$work/$server/postmaster.pid" ] || continue
    "${as[@]}" "$bindir/pg_ctl" stop -D "$work/$server" -m immediate -w -t 30 >/dev/null 2>&1
  done
  # Whatever still runs inside the namespaces is ours.
  for ns in "$minority" "$majority"; do
    [ -e "/run/netns/$ns" ] || continue
    # shellcheck disable=SC2046
    kill -KILL $(ip netns pids "$ns") 2>/dev/null
    ip netns del "$ns"
  done
  # BANK_KEEP=DIR keeps the consoles' output and the servers' logs there.
  [ -z "${BANK_KEEP:-}" ] || { mkdir -p "$BANK_KEEP" && cp "$work"/*.* "$BANK_KEEP"/; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== two namespaces, joined by a veth pair: $minority (127.1.0.1), $majority (127.1.0.2)"
ip netns add "$minority"
ip netns add "$majority"
ip -n "$minority" link add vmin type veth peer name vmaj netns "$majority"
for side in minority majority; do
  ns=${!side}
  link=vmin
  address=127.1.0.1
  if [ "$side" = majority ]; then
    link=vmaj
    address=127.1.0.2
  fi
  ip -n "$ns" link set lo up
  # 127/8 is the loopback device's whole unless told otherwise: the local
  # route is narrowed to 127.0.0.1, and the veth may carry 127.1.0.0/24.
  ip -n "$ns" route del local 127.0.0.0/8 dev lo table local
  ip netns exec "$ns" sysctl -q -w net.ipv4.conf.all.route_localnet=1 \
    "net.ipv4.conf.$link.route_localnet=1"
  ip -n "$ns" addr add "$address/24" dev "$link"
  ip -n "$ns" link set "$link" up
done

echo "== a primary and two synchronous standbys"
"${as[@]}" "$bindir/initdb" -D "$work/p" -U bank_test -A trust -E UTF8 --locale=C \
  >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
"${as[@]}" tee -a "$work/p/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.1.0.1'
port = 5432
unix_socket_directories = ''
cluster_name = 'p'
synchronous_standby_names = 'ANY 1 (s1, s2)'
synchronous_commit = on
wal_log_hints = on
wal_keep_size = 256MB
wal_retrieve_retry_interval = 200ms
EOF
"${as[@]}" tee -a "$work/p/pg_hba.conf" >/dev/null <<EOF
host all all 127.0.0.0/8 trust
host replication all 127.0.0.0/8 trust
EOF
"${in_minority[@]}" "${as[@]}" "$bindir/pg_ctl" start -D "$work/p" -w -t 60 -l "$work/p.log" \
  >/dev/null
sql() { # NAMESPACE HOST PORT SQL
  ip netns exec "$1" "$bindir/psql" -X -q -A -t -h "$2" -p "$3" -U bank_test -d postgres -c "$4"
}
streaming() { # NAMESPACE HOST PORT COUNT
  [ "$(sql "$1" "$2" "$3" "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'
    AND sync_state IN ('sync', 'quorum')")" -ge "$4" ]
}
port_of() { case $1 in s1) echo 5433 ;; s2) echo 5434 ;; esac; }
for standby in s1 s2; do
  "${in_majority[@]}" "${as[@]}" "$bindir/pg_basebackup" -h 127.1.0.1 -p 5432 -U bank_test \
    -D "$work/$standby" -R -X stream -c fast >/dev/null
  "${as[@]}" tee -a "$work/$standby/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1,127.1.0.2'
port = $(port_of "$standby")
cluster_name = '$standby'
EOF
  "${in_majority[@]}" "${as[@]}" "$bindir/pg_ctl" start -D "$work/$standby" -w -t 60 \
    -l "$work/$standby.log" >/dev/null
done
wait_for "both standbys" 60 streaming "$minority" 127.1.0.1 5432 2

echo "== consoles: 4 on the primary's side, 8 on the other"
readonly own_minority=4 own_majority=4 shared_majority=4
consoles=$((own_minority + own_majority + shared_majority))
all_three="host=127.1.0.1,127.0.0.1,127.0.0.1 port=5432,5433,5434 user=bank_test dbname=postgres
  target_session_attrs=read-write"
all_three=${all_three//$'\n'  / }
primary_alone="host=127.1.0.1 port=5432 user=bank_test dbname=postgres"
{
  for ((c = 0; c < consoles - shared_majority; ++c)); do printf 'P%d pw Own 11 0\r\n' "$c"; done
  printf 'PS pw Shared 22 0\r\n'
} >"$work/accounts.txt"
"${in_majority[@]}" "$bank" --database "$all_three" --import "$work/accounts.txt"
# Console c: 0-3 on the primary's side on accounts of their own, 4-7 on the
# other side on accounts of their own, 8-11 there on the shared account.
side_of() { if (($1 < own_minority)); then echo minority; else echo majority; fi; }
account_of() { if (($1 < consoles - shared_majority)); then echo "P$1"; else echo PS; fi; }
for ((c = 0; c < consoles; ++c)); do
  if [ "$(side_of "$c")" = minority ]; then
    console "$c" "$(account_of "$c")" "$primary_alone" "${in_minority[@]}" &
  else
    console "$c" "$(account_of "$c")" "$all_three" "${in_majority[@]}" &
  fi
  console_pids+=("$!")
  disown
done
sleep "$before_cut"

echo "== the cut: nothing passes between the primary's side and the other"
cut_at=$EPOCHREALTIME
"${in_minority[@]}" nft -f - <<'EOF'
table inet partition {
  chain input { type filter hook input priority 0; policy accept; iifname "vmin" drop; }
  chain output { type filter hook output priority 0; policy accept; oifname "vmin" drop; }
}
EOF
sleep "$manager_delay"
"${in_majority[@]}" "${as[@]}" "$bindir/pg_ctl" promote -D "$work/s1" -w -t 60 >/dev/null
sql "$majority" 127.0.0.1 5434 \
  "ALTER SYSTEM SET primary_conninfo = 'host=127.0.0.1 port=5433 user=bank_test'" >/dev/null
sql "$majority" 127.0.0.1 5434 "SELECT pg_reload_conf()" >/dev/null
wait_for "s2 to follow s1" 60 streaming "$majority" 127.0.0.1 5433 1
promoted_at=$EPOCHREALTIME
echo "s1 promoted and s2 streaming to it $(awk -v a="$cut_at" -v b="$promoted_at" \
  'BEGIN {printf "%.1f", b - a}') s after the cut"
sleep "$after_promotion"
# The old primary still runs, alone: its commits since the cut wait for a
# standby that it cannot reach.
waiting=$(sql "$minority" 127.1.0.1 5432 \
  "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'")
stop_consoles

echo "== healed; the old primary stopped, rewound and started as a standby of s1"
"${in_minority[@]}" nft delete table inet partition
"${as[@]}" "$bindir/pg_ctl" stop -D "$work/p" -m fast -w -t 60 >/dev/null
"${in_minority[@]}" "${as[@]}" "$bindir/pg_rewind" --target-pgdata "$work/p" \
  --source-server "host=127.1.0.2 port=5433 user=bank_test dbname=postgres" >"$work/rewind.log" 2>&1 ||
  { cat "$work/rewind.log" >&2; exit 1; }
# pg_rewind copied s1's settings too: p's own come after them.
"${as[@]}" tee -a "$work/p/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.1.0.1'
port = 5432
cluster_name = 'p'
EOF
"${as[@]}" touch "$work/p/standby.signal"
echo "primary_conninfo = 'host=127.1.0.2 port=5433 user=bank_test application_name=p'" |
  "${as[@]}" tee -a "$work/p/postgresql.auto.conf" >/dev/null
"${in_minority[@]}" "${as[@]}" "$bindir/pg_ctl" start -D "$work/p" -w -t 60 -l "$work/p.log" \
  >/dev/null
rejoined() {
  [ "$(sql "$majority" 127.0.0.1 5433 "SELECT count(*) FROM pg_stat_replication
    WHERE application_name = 'p' AND state = 'streaming' AND replay_lsn = pg_current_wal_lsn()")" = 1 ]
}
wait_for "the old primary to follow s1" 60 rejoined

table() { sql "$1" "$2" "$3" "SELECT convert_from(zhanghu, 'UTF8') || ' ' || yue FROM yonghu ORDER BY seq"; }
table "$majority" 127.0.0.1 5433 >"$work/table.txt"
table "$minority" 127.1.0.1 5432 >"$work/table-p.txt"
balance_of() { awk -v a="$1" '$1 == a {print $2}' "$work/table.txt"; }
acknowledged=0
after_cut_minority=0
in_doubt=0
in_table=0
once=yes
nothing_else=yes
shared_in_doubt=0
report=()
for ((c = 0; c < consoles; ++c)); do
  printed=$(balances "$c" | wc -l)
  acknowledged=$((acknowledged + printed))
  if [ "$(side_of "$c")" = minority ]; then
    # A commit whose standby answered just before the cut may be printed
    # just after it: a second later none can be.
    # A balance comes on the line of the function menu's request.
    late=$(awk -v at="$cut_at" '$1 > at + 1 && $2 ~ /请输入存款金额：[0-9]+$/' \
      "$work/console-$c.times" | wc -l)
    after_cut_minority=$((after_cut_minority + late))
  fi
  doubt=0
  if grep -q 'may have been made' "$work/console-$c.err" 2>/dev/null; then
    doubt=1
    in_doubt=$((in_doubt + 1))
  fi
  held=
  if [ "$(account_of "$c")" != PS ]; then
    table_has=$(balance_of "P$c")
    # Each deposit it was told of is there, and at most the one it was
    # told may have been made besides.
    ((table_has >= printed && table_has <= printed + doubt)) || once=no
    ((table_has == printed)) || nothing_else=no
    ((table_has == printed)) || held=" (the table holds $table_has)"
    if ! balances "$c" | awk '$1 != NR {bad = 1} END {exit bad}'; then once=no; fi
    in_table=$((in_table + table_has))
  else
    shared_in_doubt=$((shared_in_doubt + doubt))
  fi
  report+=("$(printf 'console %2d (%s side, %s): %4d deposits acknowledged%s, longest wait %s s, %s' \
    "$c" "$(side_of "$c")" "$(account_of "$c")" "$printed" "$held" "$(longest_wait "$c")" \
    "$(ending "$c")")")
done
shared_printed=0
for ((c = consoles - shared_majority; c < consoles; ++c)); do
  shared_printed=$((shared_printed + $(balances "$c" | wc -l)))
done
shared_twice=$(for ((c = consoles - shared_majority; c < consoles; ++c)); do
  balances "$c"
done | sort -n | uniq -d | wc -l)
shared_has=$(balance_of PS)
((shared_has >= shared_printed && shared_has <= shared_printed + shared_in_doubt)) || once=no
[ "$shared_twice" = 0 ] || once=no
((shared_has == shared_printed)) || nothing_else=no
shared="the shared account: $shared_printed deposits acknowledged, $(balance_of PS) in the table, $shared_twice balances printed twice"
in_table=$((in_table + $(balance_of PS)))
same=no
cmp -s "$work/table.txt" "$work/table-p.txt" && same=yes

{
  echo "== bench/partition.sh, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit"
  echo "$(nproc) processors, $("$bindir/postgres" --version); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "a primary (its own namespace) and two standbys (another), synchronous_standby_names = 'ANY 1 (s1, s2)';"
  echo "  $own_minority consoles with the primary, $((own_majority + shared_majority)) on the other side" \
    "($shared_majority on one shared account), a deposit of 1 every $pace s each;"
  echo "  the cut after $before_cut s, s1 promoted $manager_delay s later, healed $after_promotion s after that"
  echo
  echo "deposits acknowledged (balances the consoles printed):       $acknowledged"
  echo "deposits in the table after the old primary rejoined:        $in_table"
  echo "each acknowledged deposit in the table once:                 $once"
  echo "nothing else in the table:                                   $nothing_else" \
    "($((in_table - acknowledged)) more, of $in_doubt that consoles were told may have been made)"
  echo "deposits acknowledged on the old primary a second or more after the cut: $after_cut_minority"
  echo "commits the old primary still waited with at the heal (SyncRep): $waiting"
  echo "the rewound old primary, following s1, holds the same table: $same"
  echo "consoles that said on standard error that they waited (正在连接数据库……): $(waited_consoles)"
  echo "$shared"
  for line in "${report[@]}"; do echo "  $line"; done
  echo "bench/partition.sh took $((SECONDS - started)) s"
} | tee "$figures"
