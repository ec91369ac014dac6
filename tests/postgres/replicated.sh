#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The replicated PostgreSQL cluster of a test run: a primary and two
# synchronous standbys, started and stopped by the CTest fixture "replicated"
# (tests/CMakeLists.txt).
#
#   replicated.sh start STATE BINDIR    make the template trio in a fresh
#                                       temporary directory, write STATE
#   replicated.sh stop STATE            stop every server under that directory
#                                       (the tests' own too) and remove it
#
# The fixture makes one trio and stops it cleanly: its "template". A test
# takes a copy of its own (tests/support/replicated_cluster.h), in a folder of
# the same directory, and starts it: copying and starting three servers takes
# about half a second, where making them anew takes a second, and a test may
# kill, promote and re-point its servers without another test seeing it, so
# the tests run in parallel.
#
# Server s0 is made by initdb and is the primary; s1 and s2 are copies of it
# made by pg_basebackup -R, which streams the write-ahead log and leaves them
# standbys that follow s0 (primary_conninfo in postgresql.auto.conf). Each
# listens on a Unix socket in its own folder (s0, s1, s2 beside their data
# folders), port 5432, on no TCP port. Every server has the same
#   synchronous_standby_names = 'ANY 1 (s1, s2)'   synchronous_commit = on
# and its own cluster_name, which is the name a standby gives its primary: a
# commit on s0 is acknowledged once s1 or s2 has it on disk, and where s1 is
# promoted and s2 re-pointed at it, s1 waits for s2 alike (and the other way
# round).
#
# As in cluster.sh: PostgreSQL refuses to run as root, and the tests run as
# root, so the servers belong to the user postgres (or nobody) through
# runuser. STATE holds "dir=", "template=", "bindir=" and "user=" lines, or
# "missing=WHY" where the server's programs are not installed: then the
# tests that need them say so and skip, outside CI; in CI (CI set) the start
# fails.
set -euo pipefail
action=$1
state=$2

# Stops every server whose data folder lies under $1, woken first where a
# test froze it with SIGSTOP.
stop_all() {
  local dir=$1 bindir=$2 pidfile pid data
  while IFS= read -r -d '' pidfile; do
    data=$(dirname "$pidfile")
    pid=$(head -n 1 "$pidfile")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -CONT "$pid" 2>/dev/null || true
      for child in $(ps -o pid= --ppid "$pid"); do kill -CONT "$child" 2>/dev/null || true; done
      "${as[@]}" "$bindir/pg_ctl" stop -D "$data" -m immediate -w -t 30 >/dev/null 2>&1 || true
    fi
  done < <(find "$dir" -maxdepth 4 -name postmaster.pid -print0 2>/dev/null)
}

if [ "$action" = stop ]; then
  [ -f "$state" ] || exit 0
  dir=$(sed -n 's/^dir=//p' "$state")
  bindir=$(sed -n 's/^bindir=//p' "$state")
  user=$(sed -n 's/^user=//p' "$state")
  as=()
  [ -z "$user" ] || as=(runuser -u "$user" --)
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    stop_all "$dir" "$bindir"
    rm -rf "$dir"
  fi
  rm -f "$state"
  exit 0
fi

# A start repeated, or a run interrupted, left servers that the state names.
"$0" stop "$state"

bindir=${3:-}
mkdir -p "$(dirname "$state")"
missing() {
  if [ -n "${CI:-}" ]; then
    echo "CI needs PostgreSQL for its replication tests: $1" >&2
    exit 1
  fi
  echo "missing=$1" >"$state"
  echo "Replication tests will be skipped: $1"
  exit 0
}
for program in initdb pg_ctl pg_basebackup psql; do
  [ -n "$bindir" ] && [ -x "$bindir/$program" ] ||
    missing "no $program was found (Debian's postgresql package)"
done

user=
as=()
if [ "$(id -u)" = 0 ]; then
  user=postgres
  id -u "$user" >/dev/null 2>&1 || user=nobody
  as=(runuser -u "$user" --)
fi
# A short path: a Unix socket's path may not be longer than 107 bytes, and
# the tests' copies go one folder deeper.
dir=$(mktemp -d /tmp/bank-rep-XXXXXX)
[ -z "$user" ] || chown "$user" "$dir"
chmod 700 "$dir"
template=$dir/template
# Shows the log $1 and leaves nothing behind.
fail() {
  cat "$1" >&2 || true
  stop_all "$dir" "$bindir"
  rm -rf "$dir"
  exit 1
}
"${as[@]}" mkdir -p "$template/s0" "$template/s1" "$template/s2"
# Segments of 1 MB instead of 16: a test's copy of three servers is a third
# of the size.
"${as[@]}" "$bindir/initdb" -D "$template/s0/data" -U bank_test -A trust -E UTF8 --locale=C \
  --no-sync --wal-segsize=1 >"$dir/initdb.log" 2>&1 || fail "$dir/initdb.log"
# The tests' data need not survive a crash of the machine, only of a server,
# which the write-ahead log in the page cache does survive (fsync off). A
# standby restarted by a test catches up from the primary's log, which keeps
# 64 MB for it. A standby whose primary went away tries again after 200 ms,
# not the default 5 s, so that a commit waits less for a standby to return.
"${as[@]}" tee -a "$template/s0/data/postgresql.conf" >/dev/null <<EOF

# The replicated test cluster (tests/postgres/replicated.sh)
listen_addresses = ''
port = 5432
unix_socket_directories = '$template/s0'
cluster_name = 's0'
max_connections = 100
fsync = off
synchronous_standby_names = 'ANY 1 (s1, s2)'
synchronous_commit = on
wal_keep_size = 64MB
wal_retrieve_retry_interval = 200ms
EOF
"${as[@]}" "$bindir/pg_ctl" start -D "$template/s0/data" -w -t 60 -l "$template/s0/log" \
  >/dev/null || fail "$template/s0/log"
for standby in s1 s2; do
  "${as[@]}" "$bindir/pg_basebackup" -h "$template/s0" -p 5432 -U bank_test \
    -D "$template/$standby/data" -R -X stream -c fast --no-sync \
    >"$dir/basebackup.log" 2>&1 || fail "$dir/basebackup.log"
  "${as[@]}" tee -a "$template/$standby/data/postgresql.conf" >/dev/null <<EOF
unix_socket_directories = '$template/$standby'
cluster_name = '$standby'
EOF
done
# Stopped in order: the primary's shutdown checkpoint reaches the standbys
# before they stop, so that a copy starts with the three in step. They are
# started and caught up first, so that each copy's standbys are known to
# stream.
for standby in s1 s2; do
  "${as[@]}" "$bindir/pg_ctl" start -D "$template/$standby/data" -w -t 60 \
    -l "$template/$standby/log" >/dev/null || fail "$template/$standby/log"
done
streaming=0
for ((i = 0; i < 200; ++i)); do
  streaming=$("$bindir/psql" -X -q -A -t -h "$template/s0" -p 5432 -U bank_test -d postgres \
    -c "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming' AND sync_state = 'quorum'")
  [ "$streaming" != 2 ] || break
  sleep 0.05
done
[ "$streaming" = 2 ] || fail "$template/s0/log"
for server in s0 s1 s2; do
  "${as[@]}" "$bindir/pg_ctl" stop -D "$template/$server/data" -m fast -w -t 60 >/dev/null ||
    fail "$template/$server/log"
  "${as[@]}" rm -f "$template/$server/log"
done
{
  echo "dir=$dir"
  echo "template=$template"
  echo "bindir=$bindir"
  echo "user=$user"
} >"$state"
echo "Replicated PostgreSQL template (a primary, two synchronous standbys) made in $template"
