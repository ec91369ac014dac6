#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# PgBouncer in front of a small PostgreSQL cluster of its own, for the tests
# of the pooler: started and stopped by the CTest fixture "pooler"
# (tests/CMakeLists.txt).
#
#   pooler.sh start STATE BINDIR PGBOUNCER    initdb, start the server and
#                                             the pooler, write STATE
#   pooler.sh stop STATE                      stop both and remove the directory
#
# The server takes 20 connections at most (max_connections), so that 500
# consoles straight at it are refused; PgBouncer, in transaction mode, lends
# each console one of 10 server connections for each of its transactions
# only. Both listen on Unix sockets in folders of a temporary directory
# ("server", port 5432; "pooler", port 6432) and on no TCP port. The pooler
# lets in the role bank_test with the password of STATE, checked by SCRAM
# against the secret that the server itself keeps (the auth file is made from
# pg_authid, as an administrator makes it), and reaches the server over its
# socket, where the server trusts it. Any database name is passed on, so that
# each test makes one of its own.
#
# As in cluster.sh, the processes belong to the user postgres (or nobody)
# when the tests run as root, and STATE holds "dir=", "bindir=", "user=",
# "password=" lines, or "missing=WHY": then the tests say that they were
# skipped, outside CI; in CI (CI set) the start fails.
set -euo pipefail
action=$1
state=$2
readonly password=pooler-test-pw

if [ "$action" = stop ]; then
  [ -f "$state" ] || exit 0
  dir=$(sed -n 's/^dir=//p' "$state")
  bindir=$(sed -n 's/^bindir=//p' "$state")
  user=$(sed -n 's/^user=//p' "$state")
  as=()
  [ -z "$user" ] || as=(runuser -u "$user" --)
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    if [ -f "$dir/pooler/pid" ]; then
      pid=$(cat "$dir/pooler/pid")
      # SIGTERM: PgBouncer ends at once, its clients' connections with it.
      kill -TERM "$pid" 2>/dev/null || true
      # Gone, or a zombie that is no one's to reap but init's.
      for ((i = 0; i < 100; ++i)); do
        case $(ps -o stat= -p "$pid" 2>/dev/null) in "" | Z*) break ;; esac
        sleep 0.05
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    if [ -f "$dir/server/data/postmaster.pid" ]; then
      "${as[@]}" "$bindir/pg_ctl" stop -D "$dir/server/data" -m immediate -w >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
  fi
  rm -f "$state"
  exit 0
fi

"$0" stop "$state"

bindir=${3:-}
pgbouncer=${4:-}
mkdir -p "$(dirname "$state")"
missing() {
  if [ -n "${CI:-}" ]; then
    echo "CI needs PostgreSQL and PgBouncer for the pooler's tests: $1" >&2
    exit 1
  fi
  echo "missing=$1" >"$state"
  echo "The pooler's tests will be skipped: $1"
  exit 0
}
for program in initdb pg_ctl psql; do
  [ -n "$bindir" ] && [ -x "$bindir/$program" ] ||
    missing "no $program was found (Debian's postgresql package)"
done
[ -n "$pgbouncer" ] && [ -x "$pgbouncer" ] || missing "no pgbouncer was found (Debian's pgbouncer package)"

user=
as=()
if [ "$(id -u)" = 0 ]; then
  user=postgres
  id -u "$user" >/dev/null 2>&1 || user=nobody
  as=(runuser -u "$user" --)
fi
dir=$(mktemp -d /tmp/bank-pool-XXXXXX)
[ -z "$user" ] || chown "$user" "$dir"
chmod 700 "$dir"
fail() {
  cat "$1" >&2 || true
  "$0" stop "$state"
  exit 1
}
# The state is written first, so that a start that fails half-way is
# stopped by it.
{
  echo "dir=$dir"
  echo "bindir=$bindir"
  echo "user=$user"
  echo "password=$password"
} >"$state"
"${as[@]}" mkdir "$dir/server" "$dir/pooler"
"${as[@]}" "$bindir/initdb" -D "$dir/server/data" -U bank_test -A trust -E UTF8 --locale=C \
  --no-sync >"$dir/initdb.log" 2>&1 || fail "$dir/initdb.log"
"${as[@]}" "$bindir/pg_ctl" start -D "$dir/server/data" -w -t 60 -l "$dir/server/log" -o \
  "-c listen_addresses= -c unix_socket_directories=$dir/server -c port=5432 -c max_connections=20 -c fsync=off" \
  >/dev/null || fail "$dir/server/log"
psql=("$bindir/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h "$dir/server" -p 5432 -U bank_test -d postgres)
"${psql[@]}" -c "SET password_encryption = 'scram-sha-256'" \
  -c "ALTER ROLE bank_test PASSWORD '$password'" >/dev/null
# A SCRAM secret holds no double quote.
"${psql[@]}" -c "SELECT '\"' || rolname || '\" \"' || rolpassword || '\"'
  FROM pg_authid WHERE rolname = 'bank_test'" | "${as[@]}" tee "$dir/pooler/userlist.txt" >/dev/null
"${as[@]}" chmod 600 "$dir/pooler/userlist.txt"
"${as[@]}" tee "$dir/pooler/pgbouncer.ini" >/dev/null <<EOF
[databases]
* = host=$dir/server port=5432

[pgbouncer]
unix_socket_dir = $dir/pooler
listen_port = 6432
auth_type = scram-sha-256
auth_file = $dir/pooler/userlist.txt
pool_mode = transaction
default_pool_size = 10
max_client_conn = 1200
logfile = $dir/pooler/log
pidfile = $dir/pooler/pid
EOF
# Each client is a descriptor of the pooler's, and so is each server
# connection: 1,200 clients need more than the usual 1,024.
ulimit -n 4096 2>/dev/null || ulimit -n "$(ulimit -Hn)"
"${as[@]}" "$pgbouncer" -d "$dir/pooler/pgbouncer.ini" >"$dir/pooler.out" 2>&1 || fail "$dir/pooler/log"
ready=
for ((i = 0; i < 200; ++i)); do
  if PGPASSWORD=$password "$bindir/psql" -X -q -A -t -h "$dir/pooler" -p 6432 -U bank_test \
    -d postgres -c "SELECT 1" >/dev/null 2>&1; then
    ready=yes
    break
  fi
  sleep 0.05
done
[ -n "$ready" ] || fail "$dir/pooler/log"
echo "PgBouncer (transaction mode, a pool of 10) in front of a server of 20 connections, in $dir"
