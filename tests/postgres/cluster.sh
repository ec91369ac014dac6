#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The private PostgreSQL clusters of a test run, started and stopped by the
# CTest fixture "postgres" (tests/CMakeLists.txt).
#
#   cluster.sh start STATE BINDIR    initdb into a fresh temporary directory,
#                                    start two clusters there, write STATE
#   cluster.sh stop STATE            stop them and remove the directory
#
# Two clusters, each listening on a Unix socket in its own folder of the
# temporary directory and on no TCP port: "shared", which every test uses with
# a schema of its own, and "faults", which the fault tests stop, restart and
# freeze one at a time (CTest's RESOURCE_LOCK postgres_faults), so that the
# other tests never see their faults. PostgreSQL refuses to run as root, and
# the tests run as root: the clusters then belong to the user postgres (or
# nobody) and are run through runuser.
#
# STATE holds "dir=", "bindir=" and "user=" lines (user empty when the tests
# run as themselves), or "missing=WHY" where no PostgreSQL is installed: then
# the tests that need it say so and skip, outside CI; in CI (CI set) a missing
# PostgreSQL fails the start.
set -euo pipefail
action=$1
state=$2

if [ "$action" = stop ]; then
  [ -f "$state" ] || exit 0
  dir=$(sed -n 's/^dir=//p' "$state")
  bindir=$(sed -n 's/^bindir=//p' "$state")
  user=$(sed -n 's/^user=//p' "$state")
  as=()
  [ -z "$user" ] || as=(runuser -u "$user" --)
  if [ -n "$dir" ]; then
    for cluster in shared faults; do
      if [ -f "$dir/$cluster/data/postmaster.pid" ]; then
        # A cluster that a test froze with SIGSTOP is woken first.
        pid=$(head -n 1 "$dir/$cluster/data/postmaster.pid")
        kill -CONT "$pid" 2>/dev/null || true
        "${as[@]}" "$bindir/pg_ctl" stop -D "$dir/$cluster/data" -m immediate -w >/dev/null 2>&1 || true
      fi
    done
    rm -rf "$dir"
  fi
  rm -f "$state"
  exit 0
fi

# A run that was interrupted, or a start repeated (ctest --repeat repeats the
# fixture's start and stop as tests of their own), left the clusters that its
# state names running: stop them before their state is overwritten.
"$0" stop "$state"

bindir=${3:-}
mkdir -p "$(dirname "$state")"
missing() {
  if [ -n "${CI:-}" ]; then
    echo "CI needs PostgreSQL for its tests: $1" >&2
    exit 1
  fi
  echo "missing=$1" >"$state"
  echo "PostgreSQL tests will be skipped: $1"
  exit 0
}
[ -n "$bindir" ] && [ -x "$bindir/initdb" ] && [ -x "$bindir/pg_ctl" ] && [ -x "$bindir/psql" ] ||
  missing "no initdb, pg_ctl and psql were found (Debian's postgresql package)"

user=
as=()
if [ "$(id -u)" = 0 ]; then
  user=postgres
  id -u "$user" >/dev/null 2>&1 || user=nobody
  as=(runuser -u "$user" --)
fi
# A short path: a Unix socket's path may not be longer than 107 bytes.
dir=$(mktemp -d /tmp/bank-pg-XXXXXX)
[ -z "$user" ] || chown "$user" "$dir"
chmod 700 "$dir"
"${as[@]}" mkdir "$dir/shared" "$dir/faults"
"${as[@]}" "$bindir/initdb" -D "$dir/shared/data" -U bank_test -A trust -E UTF8 --locale=C \
  --no-sync >"$dir/initdb.log" 2>&1 || {
  cat "$dir/initdb.log" >&2
  exit 1
}
# Every role may connect without a password, but for the members of the
# group bank_password: the tests of the prompt for a password make them.
"${as[@]}" sed -i '1i local all +bank_password scram-sha-256' "$dir/shared/data/pg_hba.conf"
"${as[@]}" cp -a "$dir/shared/data" "$dir/faults/data"
for cluster in shared faults; do
  # The tests' data need not survive a crash of the machine, only of the
  # server, which the write-ahead log in the page cache does survive.
  "${as[@]}" "$bindir/pg_ctl" start -D "$dir/$cluster/data" -w -t 60 -l "$dir/$cluster/log" -o \
    "-c listen_addresses= -c unix_socket_directories=$dir/$cluster -c port=5432 -c max_connections=300 -c fsync=off" \
    >/dev/null
  "${as[@]}" "$bindir/psql" -X -q -h "$dir/$cluster" -U bank_test -d postgres \
    -c "CREATE ROLE bank_password NOLOGIN" >/dev/null
done
{
  echo "dir=$dir"
  echo "bindir=$bindir"
  echo "user=$user"
} >"$state"
echo "PostgreSQL clusters started in $dir"
