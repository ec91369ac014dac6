#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The PostgreSQL store against its targets: sessions (a) and (b) of the file
# benchmark on the database at 10^3, 10^6 and 10^7 accounts, the file store's
# (a) at 10^7 beside them, and 16 consoles depositing at once against
# PostgreSQL's own simple-update transaction (pgbench -N -c 16) on the same
# server in the same run. Never part of the tests or of CI.
#
#   bench/postgres.sh [RUNS]     RUNS: rounds of the sessions, at least 5 (default 7)
#
# It builds bank and make_user_file in build-bench/ (as bench/run does),
# starts a private PostgreSQL cluster of its own in a temporary directory
# (Unix socket only; as the user postgres when run as root; the server's
# default settings, fsync on), loads each size with --import of a user file
# made by make_user_file, and removes cluster and files at the end. It prints
# the figures and writes them to bench/postgres-figures.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
if [ "$runs" -lt 5 ]; then
  echo "RUNS must be at least 5" >&2
  exit 2
fi
readonly account=9999999999 password=bench-pw # bench/user_file_maker.h
readonly sizes=(1000 1000000 10000000)
readonly consoles=16 deposits_each=500 throughput_rounds=3 pgbench_seconds=15
started=$SECONDS
figures=bench/postgres-figures.txt

echo "== tools"
missing=()
for package in cmake g++ libcrypt-dev libpq-dev libbenchmark-dev postgresql; do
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
[ -x "$bindir/initdb" ] || bindir=$(ls -d /usr/lib/postgresql/*/bin | tail -n 1)

echo "== build"
build=build-bench
jobs=$(nproc)
((jobs <= 8)) || jobs=8
cmake -S . -B "$build" -DBANK_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target bank make_user_file >/dev/null
bank=$(realpath "$build/bank")
make_user_file=$(realpath "$build/bench/make_user_file")

work=$(mktemp -d /tmp/bank-bench-pg-XXXXXX)
as=()
if [ "$(id -u)" = 0 ]; then
  chown postgres "$work"
  as=(runuser -u postgres --)
fi
stop_cluster() {
  "${as[@]}" "$bindir/pg_ctl" stop -D "$work/data" -m fast -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop_cluster EXIT
"${as[@]}" "$bindir/initdb" -D "$work/data" -U bench -A trust -E UTF8 --locale=C >/dev/null
"${as[@]}" "$bindir/pg_ctl" start -D "$work/data" -w -l "$work/log" \
  -o "-c listen_addresses= -c unix_socket_directories=$work -c port=5432" >/dev/null
db() { echo "host=$work port=5432 user=bench dbname=$1"; }
sql() { "$bindir/psql" -X -q -A -t -v ON_ERROR_STOP=1 "$(db "$1")" -c "$2"; }

{
  echo "== machine"
  echo "$(nproc) processors, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)," \
    "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), Linux $(uname -r);" \
    "$("$bindir/postgres" --version), default settings (fsync on, shared_buffers" \
    "$(sql postgres 'SHOW shared_buffers')), Unix socket; load average $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$figures"

mkdir -p "$work/files" "$work/run" "$work/times"
chmod 755 "$work"
printf '1\n%s\n%s\n2\n100\n0\n0\n' "$account" "$password" >"$work/session-a.in"
printf '1\n%s\n%s\n1\n0\n0\n' "$account" "$password" >"$work/session-b.in"

echo "== loading (make_user_file, then bank --import)" | tee -a "$figures"
for n in "${sizes[@]}"; do
  "$make_user_file" "$n" "$work/files/users-$n.txt"
  sql postgres "CREATE DATABASE bank_$n"
  t0=$EPOCHREALTIME
  "$bank" --database "$(db "bank_$n")" --import "$work/files/users-$n.txt" 2>"$work/import.txt"
  t1=$EPOCHREALTIME
  printf '%9s records: %s, in %.1f s; table and indexes %s\n' "$n" "$(cat "$work/import.txt")" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
    "$(sql "bank_$n" "SELECT pg_size_pretty(pg_total_relation_size('yonghu'))")" | tee -a "$figures"
  sql "bank_$n" "VACUUM ANALYZE yonghu"
  [ "$n" = 10000000 ] || rm -f "$work/files/users-$n.txt"
done

# Runs a whole process in run/ with standard input from $2; appends its wall
# microseconds to the file $1, and checks its output for $3.
measure() {
  local out=$1 in=$2 expect=$3
  shift 3
  local start end
  start=$EPOCHREALTIME
  (cd "$work/run" && "$@" <"$in" >"$work/session.out" 2>"$work/session.err")
  end=$EPOCHREALTIME
  echo "$((${end/./} - ${start/./}))" >>"$out"
  if ! grep -q -- "$expect" "$work/session.out"; then
    echo "the session did not print $expect; its output is in $work/session.out" >&2
    cat "$work/session.err" >&2
    exit 1
  fi
}

echo "== sessions ($runs rounds, the sizes and kinds in turn)"
for ((r = 0; r < runs; ++r)); do
  for n in "${sizes[@]}"; do
    for kind in a b; do
      if [ "$kind" = a ]; then expect="请输入存款金额：[0-9]"; else expect="登录成功"; fi
      measure "$work/times/$kind-$n.txt" "$work/session-$kind.in" "$expect" \
        "$bank" --database "$(db "bank_$n")"
    done
  done
  # The file store's (a) at 10^7, on a fresh copy of the same accounts, synced
  # and not timed, as bench/sessions.sh does.
  rm -f "$work/run/"*
  cp "$work/files/users-10000000.txt" "$work/run/用户信息.txt"
  sync -- "$work/run/用户信息.txt" "$work/run"
  measure "$work/times/file-a-10000000.txt" "$work/session-a.in" "请输入存款金额：1100" "$bank"
  rm -f "$work/run/"*
done
rm -f "$work/files/users-10000000.txt"

spread() {
  sort -g | awk '{v[NR] = $1}
    END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR]}'
}
ms() { awk '{print $1 / 1000}' "$work/times/$1.txt" | spread; }
median_ms() { ms "$1" | awk '{print $1}'; }
fmt() { awk '{printf "%.1f [%.1f-%.1f]", $1, $2, $3}'; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN {printf "%.2f", x / y}'; }
verdict() { awk -v x="$1" -v y="$2" 'BEGIN {print (x <= y ? "met" : "NOT met")}'; }

{
  echo
  echo "Sessions, whole processes, wall ms, median [least-greatest] of $runs rounds:"
  printf '%9s  %-26s %-26s\n' records "(a) log in, deposit 100" "(b) log in, query"
  for n in "${sizes[@]}"; do
    printf '%9s  %-26s %-26s\n' "$n" "$(ms "a-$n" | fmt)" "$(ms "b-$n" | fmt)"
  done
  printf '%9s  %-26s (the file store)\n' 10000000 "$(ms file-a-10000000 | fmt)"
} | tee -a "$figures"

echo "== $consoles consoles depositing at once, against pgbench -N -c $consoles"
# Accounts of their own for the consoles, in the 10^6 database, with the
# known account's password.
for ((c = 0; c < consoles; ++c)); do
  sql bank_1000000 "INSERT INTO yonghu (zhanghu, mima, xingming, shenfenzheng, yue)
    SELECT convert_to('T$c', 'UTF8'), mima, xingming, shenfenzheng, 0 FROM yonghu
    WHERE zhanghu = convert_to('$account', 'UTF8')"
  {
    printf '1\nT%s\n%s\n' "$c" "$password"
    for ((i = 0; i < deposits_each; ++i)); do printf '2\n1\n'; done
    printf '0\n0\n'
  } >"$work/console-$c.in"
done
sql postgres "CREATE DATABASE pgbench"
PGHOST=$work PGPORT=5432 PGUSER=bench "$bindir/pgbench" -q -i -s 16 pgbench >/dev/null 2>&1
for ((r = 0; r < throughput_rounds; ++r)); do
  t0=$EPOCHREALTIME
  for ((c = 0; c < consoles; ++c)); do
    "$bank" --database "$(db bank_1000000)" <"$work/console-$c.in" >"$work/console-$c.out" &
  done
  wait
  t1=$EPOCHREALTIME
  for ((c = 0; c < consoles; ++c)); do
    got=$(grep -o '请输入存款金额：[0-9]*' "$work/console-$c.out" | wc -l)
    if [ "$got" != "$deposits_each" ]; then
      echo "console $c made $got deposits, not $deposits_each" >&2
      exit 1
    fi
  done
  awk -v n=$((consoles * deposits_each)) -v a="$t0" -v b="$t1" 'BEGIN {printf "%.0f\n", n / (b - a)}' \
    >>"$work/times/bank-tps.txt"
  PGHOST=$work PGPORT=5432 PGUSER=bench "$bindir/pgbench" -N -c "$consoles" -j "$consoles" \
    -T "$pgbench_seconds" pgbench 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p' >>"$work/times/pgbench-tps.txt"
done
tps() { spread <"$work/times/$1-tps.txt" | awk '{printf "%.0f [%.0f-%.0f]", $1, $2, $3}'; }
bank_tps=$(spread <"$work/times/bank-tps.txt" | awk '{print $1}')
pgbench_tps=$(spread <"$work/times/pgbench-tps.txt" | awk '{print $1}')
{
  echo
  echo "Deposits per second, $consoles consoles at once ($deposits_each deposits each, the login"
  echo "included), and pgbench -N -c $consoles -j $consoles -T $pgbench_seconds (scale 16), median"
  echo "[least-greatest] of $throughput_rounds rounds in turn:"
  echo "  bank --database:  $(tps bank)"
  echo "  pgbench -N:       $(tps pgbench)"

  a3=$(median_ms a-1000)
  echo
  echo "Targets:"
  for kind in a b; do
    g=$(ratio "$(median_ms "$kind-10000000")" "$(median_ms "$kind-1000")")
    echo "  ($kind) at 10^7 / at 10^3 at most 1.2:              $g   $(verdict "$g" 1.2)"
  done
  f=$(ratio "$(median_ms a-10000000)" "$(median_ms file-a-10000000)")
  echo "  (a) at 10^7 / the file store's (a) at 10^7, at most 0.1: $f   $(verdict "$f" 0.1)"
  d=$(ratio "$bank_tps" "$pgbench_tps")
  echo "  deposits/s / pgbench -N tps, at least 0.5:       $d   $(awk -v x="$d" 'BEGIN {print (x >= 0.5 ? "met" : "NOT met")}')"
  elapsed=$((SECONDS - started))
  echo
  echo "bench/postgres.sh $runs took $((elapsed / 60)) min $((elapsed % 60)) s; (a) at 10^3: $a3 ms"
} | tee -a "$figures"
