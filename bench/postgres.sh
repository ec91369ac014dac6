#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The PostgreSQL store against its targets, all on one private server in one
# run: sessions (a) and (b) of the file benchmark on the database at 10^3,
# 10^6 and 10^7 accounts, beside the file store's (a); consoles depositing at
# once, straight to the server and through PgBouncer, against pgbench -N and
# against pgbench running the store's own transaction, in interleaved rounds;
# the statements, round trips and server-side retries of a deposit; and what
# a session costs, part by part. Never part of the tests or of CI.
#
#   bench/postgres.sh [RUNS]     RUNS: rounds of the sessions, at least 5 (default 7)
#
# Settings, from the environment (defaults in brackets):
#   ROUNDS    rounds of the deposits per second, at least 3 [3]
#   WINDOW    seconds each side is counted, in its steady state [4]
#   WARM      seconds each side runs before it is counted [1]
#   CONSOLES  consoles straight to the server ["1 16 64 256"]
#   POOLED    consoles through PgBouncer ["64 256 1000"]
#   POOL      PgBouncer's server connections a database [64]
#   DEPOSITS  deposits of the one console whose statements are counted [100]
#   SIZES     the sizes of the sessions ["1000 1000000 10000000"]; the deposits
#             run on 10^6 accounts where it is one of them, else on the largest
#
# It builds bank, make_user_file and consoles (bench/consoles.cpp) in
# build-bench/ (as bench/run does), starts a private PostgreSQL cluster of its
# own in a temporary directory (Unix socket only; as the user postgres when
# run as root; the server's default settings but max_connections and the
# log's format; fsync on) and PgBouncer in front of it (pool_mode =
# transaction, on a Unix socket of the same directory, as the same user),
# loads each size with --import of a user file made by make_user_file, and
# removes cluster, pooler and files at the end. It prints the figures and
# writes them to bench/postgres-figures.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
if [ "$runs" -lt 5 ]; then
  echo "RUNS must be at least 5" >&2
  exit 2
fi
rounds=${ROUNDS:-3}
window=${WINDOW:-4}
warm=${WARM:-1}
read -r -a direct <<<"${CONSOLES:-1 16 64 256}"
read -r -a pooled <<<"${POOLED:-64 256 1000}"
pool=${POOL:-64}
deposits=${DEPOSITS:-100}
read -r -a sizes <<<"${SIZES:-1000 1000000 10000000}"
if [ "$rounds" -lt 3 ] || [ "$window" -lt 1 ] || [ "$warm" -lt 1 ] || [ "$deposits" -lt 1 ]; then
  echo "ROUNDS must be at least 3, WINDOW, WARM and DEPOSITS at least 1" >&2
  exit 2
fi
readonly account=9999999999 password=bench-pw # bench/user_file_maker.h
# The consoles' own accounts: console i logs in to first_account + i.
readonly first_account=8000000000
smallest=${sizes[0]} largest=${sizes[-1]} tsize=${sizes[-1]}
for n in "${sizes[@]}"; do [ "$n" != 1000000 ] || tsize=1000000; done
tdb=bank_$tsize
most=0
for n in "${direct[@]}" "${pooled[@]}"; do ((n <= most)) || most=$n; done
most_direct=0
for n in "${direct[@]}"; do ((n <= most_direct)) || most_direct=$n; done
started=$SECONDS
figures=bench/postgres-figures.txt

echo "== tools"
missing=()
for package in cmake g++ libcrypt-dev libpq-dev libbenchmark-dev postgresql pgbouncer strace perl; do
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
pgbouncer=$(command -v pgbouncer || echo /usr/sbin/pgbouncer)
# A thousand consoles, and pgbench with as many connections, need a
# descriptor each and more.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fds=$((3 * most + 100))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$fds" ]; then
  echo "$most consoles need $fds open files; ulimit -n allows $(ulimit -n)" >&2
  exit 1
fi

echo "== build"
build="build-bench"
jobs=$(nproc)
((jobs <= 8)) || jobs=8
cmake -S . -B "$build" -DBANK_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target bank make_user_file consoles >/dev/null
bank=$(realpath "$build/bank")
make_user_file=$(realpath "$build/bench/make_user_file")
consoles=$(realpath "$build/bench/consoles")
wire=$(realpath bench/wire.pl)

work=$(mktemp -d /tmp/bank-bench-pg-XXXXXX)
as=()
if [ "$(id -u)" = 0 ]; then
  chown postgres "$work"
  as=(runuser -u postgres --)
fi
stop_all() {
  if [ -f "$work/pgbouncer.pid" ]; then
    kill "$(cat "$work/pgbouncer.pid")" 2>/dev/null || true
  fi
  "${as[@]}" "$bindir/pg_ctl" stop -D "$work/data" -m fast -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop_all EXIT
# The direct runs need a connection a console, or a pgbench client, beside
# the server connections that PgBouncer keeps open for the two databases it
# serves. The log names each line's SQLSTATE, user and database, so that the
# serialization failures and the statements of a run can be counted there;
# a failed statement is not logged again.
max_connections=$((most_direct + 2 * pool + 10))
"${as[@]}" "$bindir/initdb" -D "$work/data" -U bench -A trust -E UTF8 --locale=C >/dev/null
"${as[@]}" "$bindir/pg_ctl" start -D "$work/data" -w -l "$work/log" \
  -o "-c listen_addresses= -c unix_socket_directories=$work -c port=5432" \
  -o "-c max_connections=$max_connections -c log_min_error_statement=panic" \
  -o "-c log_line_prefix='%m [%p] %e %q%u@%d '" >/dev/null
db() { echo "host=$work port=${2:-5432} user=${3:-bench} dbname=$1"; }
sql() { "$bindir/psql" -X -q -A -t -v ON_ERROR_STOP=1 "$(db "$1")" -c "$2"; }

{
  echo "== machine"
  echo "$(nproc) processors, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)," \
    "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), Linux $(uname -r);" \
    "$("$bindir/postgres" --version), default settings (fsync on, shared_buffers" \
    "$(sql postgres 'SHOW shared_buffers')) but max_connections $max_connections, Unix socket;" \
    "$("$pgbouncer" --version | head -n 1); load average $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$figures"

mkdir -p "$work/files" "$work/run" "$work/times" "$work/res"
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
  [ "$n" = "$largest" ] || rm -f "$work/files/users-$n.txt"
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
  # The file store's (a) at the largest size, on a fresh copy of the same
  # accounts, synced and not timed, as bench/sessions.sh does.
  rm -f "$work/run/"*
  cp "$work/files/users-$largest.txt" "$work/run/用户信息.txt"
  sync -- "$work/run/用户信息.txt" "$work/run"
  measure "$work/times/file-a-$largest.txt" "$work/session-a.in" "请输入存款金额：1100" "$bank"
  rm -f "$work/run/"*
done
rm -f "$work/files/users-$largest.txt"

spread() {
  sort -g | awk '{v[NR] = $1}
    END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR]}'
}
median() { spread | awk '{print $1}'; }
ms() { awk '{print $1 / 1000}' "$work/times/$1.txt" | spread; }
median_ms() { ms "$1" | awk '{print $1}'; }
fmt() { awk '{printf "%.1f [%.1f-%.1f]", $1, $2, $3}'; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN {printf "%.2f", (y > 0 ? x / y : 0)}'; }
at_most() { awk -v x="$1" -v y="$2" 'BEGIN {print (x <= y ? "met" : "short")}'; }

{
  echo
  echo "Sessions, whole processes, wall ms, median [least-greatest] of $runs rounds:"
  printf '%9s  %-26s %-26s\n' records "(a) log in, deposit 100" "(b) log in, query"
  for n in "${sizes[@]}"; do
    printf '%9s  %-26s %-26s\n' "$n" "$(ms "a-$n" | fmt)" "$(ms "b-$n" | fmt)"
  done
  printf '%9s  %-26s (the file store)\n' "$largest" "$(ms "file-a-$largest" | fmt)"
} | tee -a "$figures"

echo "== the consoles' accounts, pgbench's tables, PgBouncer"
# Accounts of the consoles' own, beside the 10^6 made up, with the known
# account's password, at a balance of 0; any made-up account of the same
# number goes first, so that each number is one record.
sql "$tdb" "DELETE FROM yonghu WHERE zhanghu IN
    (SELECT convert_to((${first_account} + i)::text, 'UTF8') FROM generate_series(0, $most - 1) i);
  INSERT INTO yonghu (zhanghu, mima, xingming, shenfenzheng, yue)
    SELECT convert_to((${first_account} + i)::text, 'UTF8'), k.mima, k.xingming, k.shenfenzheng, 0
    FROM generate_series(0, $most - 1) i,
      (SELECT mima, xingming, shenfenzheng FROM yonghu
       WHERE zhanghu = convert_to('$account', 'UTF8') ORDER BY seq LIMIT 1) k"
sql "$tdb" "VACUUM ANALYZE yonghu"
balances() {
  sql "$tdb" "SELECT sum(yue) FROM yonghu WHERE zhanghu IN
    (SELECT convert_to((${first_account} + i)::text, 'UTF8') FROM generate_series(0, $most - 1) i)"
}
sql postgres "CREATE DATABASE pgbench"
PGHOST=$work PGPORT=5432 PGUSER=bench "$bindir/pgbench" -q -i -s 16 pgbench >/dev/null 2>&1

# The pgbench scripts. bank's own transaction is a deposit as the store sends
# it (src/store/postgres/postgres_store.cpp): the screen's check, then the
# transaction in pipelines: BEGIN, its limits, the change's token, the
# account's lock; the record read locked (a round trip of its own here, as
# pgbench takes no result inside a pipeline); the balance one more, the
# table's check and COMMIT; and one deposit in 32 prunes the old tokens.
# pgbench makes no uuid, so the token is the server's (gen_random_uuid());
# where the store changes what it sends otherwise, this changes with it ("the
# statements of one deposit" below says whether the two still agree). Client
# i deposits on the account of console i, or all on the first. The one-row
# case is pgbench's own -N with every client on row 1.
store_sql() {
  cat <<EOF
\\set acct $first_account + $1
\\set key abs(hash_fnv1a(:acct)) % 4294967296
\\set limits 26000
\\set prune random(0, 31)
SELECT 1 FROM yonghu LIMIT 0;
\\startpipeline
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT set_config('lock_timeout', :limits, true), set_config('idle_in_transaction_session_timeout', :limits, true);
INSERT INTO yonghu_commits (token) VALUES (gen_random_uuid());
SELECT pg_advisory_xact_lock(('yonghu'::regclass::oid::bigint << 32) | :key);
\\endpipeline
SELECT seq, ctid, mima, xingming, shenfenzheng, yue FROM yonghu WHERE zhanghu = :acct ORDER BY seq LIMIT 1 FOR UPDATE \\gset
\\set yue :yue + 1
\\startpipeline
UPDATE yonghu SET yue = :yue WHERE seq = :seq AND ctid = :ctid;
SELECT 1 / (relkind = 'r' AND NOT (relhasrules OR relhastriggers OR relrowsecurity OR relhassubclass))::int FROM pg_class WHERE oid = 'yonghu'::regclass;
COMMIT;
\\endpipeline
\\if :prune = 0
DELETE FROM yonghu_commits WHERE token IN (SELECT token FROM yonghu_commits WHERE at < now() - interval '1 hour' ORDER BY at LIMIT 100);
\\endif
EOF
}
store_sql ':client_id' >"$work/store-distinct.sql"
store_sql 0 >"$work/store-shared.sql"
"$bindir/pgbench" --show-script=simple-update 2>&1 | sed '1d; s/^\\set aid .*/\\set aid 1/' \
  >"$work/one-row.sql"
# How many times the store tries a change (its Options::attempts), which
# pgbench is given for the same transaction.
attempts=100

cat >"$work/pgbouncer.ini" <<EOF
[databases]
* = host=$work port=5432
[pgbouncer]
listen_addr =
listen_port = 6432
unix_socket_dir = $work
auth_type = trust
auth_file = $work/userlist.txt
pool_mode = transaction
default_pool_size = $pool
max_client_conn = $((most + 100))
log_connections = 0
log_disconnections = 0
logfile = $work/pgbouncer.log
pidfile = $work/pgbouncer.pid
EOF
echo '"bench" ""' >"$work/userlist.txt"
[ "$(id -u)" != 0 ] || chown postgres "$work/pgbouncer.ini" "$work/userlist.txt"
"${as[@]}" bash -c "ulimit -n $((2 * most + 200)) && exec $pgbouncer -d -q $work/pgbouncer.ini"
for ((i = 0; i < 50; ++i)); do
  if [ -S "$work/.s.PGSQL.6432" ]; then break; fi
  sleep 0.1
done
sql "$tdb" "SELECT 1" >/dev/null

log_size() { stat -c %s "$work/log"; }
# The serialization failures and deadlocks that the server logged between
# two sizes of its log.
failures_logged() {
  tail -c +$(($1 + 1)) "$work/log" | head -c $(($2 - $1)) |
    grep -c -E '\] 40(001|P01) .*ERROR:  ' || true
}
kv() { tr ' ' '\n' <"$2" | sed -n "s/^$1=//p"; }
# The processors' time in clock ticks: the machine's busy time (all but idle
# and waiting for the disk), and one process's (/proc).
hz=$(getconf CLK_TCK)
busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9; exit}' /proc/stat; }
process_ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}' || echo 0; }
pooler_pid() { cat "$work/pgbouncer.pid"; }
# Processors busy over pgbench's window, the machine's and PgBouncer's, into
# $1: from $warm s after its start (and a little for its connections).
sample_window() {
  local b0 p0 t0 b1 p1 t1
  sleep "$warm.2"
  b0=$(busy_ticks) p0=$(process_ticks "$(pooler_pid)") t0=$EPOCHREALTIME
  sleep "$window"
  b1=$(busy_ticks) p1=$(process_ticks "$(pooler_pid)") t1=$EPOCHREALTIME
  awk -v b="$((b1 - b0))" -v p="$((p1 - p0))" -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
    -v hz="$hz" 'BEGIN {printf "%.2f %.2f\n", b / hz / s, p / hz / s}' >"$1"
}

# One side of a cell, "PER_SECOND RETRIES_PER_DEPOSIT FAILED MACHINE_BUSY
# POOLER_BUSY", appended to $1.
run_bank() {
  local out=$1 port=$2 n=$3 kind=$4 before after from to
  local shared=()
  [ "$kind" = distinct ] || shared=(--shared)
  before=$(balances)
  from=$(log_size)
  (cd "$work/run" && LC_ALL=C.UTF-8 "$consoles" --count "$n" --first "$first_account" "${shared[@]}" \
    --password "$password" --warm "$warm" --window "$window" --errors "$work/console-errors.txt" \
    --watch "$(pooler_pid)" -- "$bank" --database "$(db "$tdb" "$port")") >"$work/consoles.out" || true
  to=$(log_size)
  after=$(balances)
  local made failed
  made=$(kv deposits "$work/consoles.out")
  failed=$(kv failed "$work/consoles.out")
  if [ -z "$made" ]; then
    echo "the consoles gave no figures:" >&2
    cat "$work/consoles.out" "$work/console-errors.txt" >&2
    exit 1
  fi
  if [ "$failed" != 0 ]; then
    echo "  $n consoles ($kind, port $port): $failed failed; $(head -c 300 "$work/console-errors.txt")" >&2
  fi
  if [ $((after - before)) != "$made" ]; then
    echo "  $n consoles ($kind, port $port): the balances grew by $((after - before))," \
      "the consoles made $made deposits" >&2
    failed=$((failed + 1))
  fi
  echo "$(kv per_second "$work/consoles.out") $(awk -v f="$(failures_logged "$from" "$to")" \
    -v d="$made" 'BEGIN {printf "%.3f", (d > 0 ? f / d : 0)}') $failed $(kv cpu_busy \
    "$work/consoles.out") $(kv watched_cpu "$work/consoles.out")" >>"$out"
}

run_pgbench() {
  local out=$1 port=$2 n=$3 db=$4 from to j=$3
  shift 4
  ((j <= $(nproc))) || j=$(nproc)
  from=$(log_size)
  local status=0 sampler
  sample_window "$work/cpu.txt" &
  sampler=$!
  PGHOST=$work PGPORT=$port PGUSER=bench "$bindir/pgbench" -n -c "$n" -j "$j" \
    -T $((warm + window + 1)) -P 1 "$@" "$db" >"$work/pgbench.out" 2>&1 || status=$?
  wait "$sampler"
  to=$(log_size)
  local made failed
  made=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$work/pgbench.out")
  failed=$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' "$work/pgbench.out")
  if [ "$status" != 0 ] || [ -z "$made" ]; then
    echo "  pgbench $* -c $n (port $port) ended with $status:" >&2
    grep -v '^progress' "$work/pgbench.out" | tail -n 5 >&2
    failed=$((${failed:-0} + 1))
  fi
  # The mean of pgbench's seconds in the window: those ending after the
  # warm-up and no later than its end.
  echo "$(awk -v a="$warm" -v b="$((warm + window))" '/^progress: / {
        t = $2 + 0; if (t > a + 0.5 && t < b + 0.5) {s += $4; k++} }
      END {printf "%.1f", k ? s / k : 0}' "$work/pgbench.out") $(awk \
    -v f="$(failures_logged "$from" "$to")" -v d="${made:-0}" \
    'BEGIN {printf "%.3f", (d > 0 ? f / d : 0)}') ${failed:-0} $(cat "$work/cpu.txt")" >>"$out"
}

# A cell is one count of consoles on distinct accounts or one, straight or
# through the pooler; its three sides run in turn, the first moving on by
# one from cell to cell and from round to round.
cells=()
for n in "${direct[@]}"; do cells+=("direct $n distinct" "direct $n shared"); done
for n in "${pooled[@]}"; do cells+=("pooled $n distinct"); done
sides=(bank reference store)
echo "== deposits per second: $rounds rounds of ${#cells[@]} cells, each side $warm s warm," \
  "then $window s counted"
for ((r = 0; r < rounds; ++r)); do
  for ((c = 0; c < ${#cells[@]}; ++c)); do
    read -r target n kind <<<"${cells[c]}"
    port=5432
    [ "$target" = direct ] || port=6432
    for ((s = 0; s < 3; ++s)); do
      side=${sides[(r + c + s) % 3]}
      out="$work/res/$target-$n-$kind-$side.txt"
      case "$side" in
        bank) run_bank "$out" "$port" "$n" "$kind" ;;
        reference)
          if [ "$kind" = distinct ]; then
            run_pgbench "$out" "$port" "$n" pgbench -N
          else
            run_pgbench "$out" "$port" "$n" pgbench -s 16 -f "$work/one-row.sql"
          fi
          ;;
        store)
          run_pgbench "$out" "$port" "$n" "$tdb" -M extended --max-tries "$attempts" \
            -f "$work/store-$kind.sql"
          ;;
      esac
    done
    printf '  round %d, %s %s %s: bank %s, pgbench %s, bank'\''s SQL %s\n' $((r + 1)) "$target" "$n" \
      "$kind" "$(tail -n 1 "$work/res/$target-$n-$kind-bank.txt" | cut -d' ' -f1)" \
      "$(tail -n 1 "$work/res/$target-$n-$kind-reference.txt" | cut -d' ' -f1)" \
      "$(tail -n 1 "$work/res/$target-$n-$kind-store.txt" | cut -d' ' -f1)"
  done
done

echo "== the statements and round trips of a deposit"
# One console of its own role, whose statements the server logs, under
# strace: a session that logs in and leaves, and one that makes $deposits
# deposits in between; a deposit's share is their difference over $deposits.
sql postgres "CREATE ROLE counted LOGIN SUPERUSER; ALTER ROLE counted SET log_statement = 'all'"
statements_logged() {
  tail -c +$(($1 + 1)) "$work/log" | head -c $(($2 - $1)) |
    grep -E '\] [0-9A-Z]{5} counted@[^ ]* LOG:  (statement|execute [^:]*): ' |
    sed -E 's/^.* LOG:  (statement|execute [^:]*): //; s/\$[0-9]+/$n/g; s/[ ;]+$//' || true
}
for k in 0 "$deposits"; do
  {
    printf '1\n%s\n%s\n' "$first_account" "$password"
    for ((i = 0; i < k; ++i)); do printf '2\n1\n'; done
    printf '0\n0\n'
  } >"$work/counted-$k.in"
  from=$(log_size)
  (cd "$work/run" && strace -f --seccomp-bpf -q -ttt -T -xx -s 65536 \
    -e trace=execve,openat,write,connect,sendto,recvfrom -o "$work/strace-$k.txt" \
    "$bank" --database "$(db "$tdb" 5432 counted)" <"$work/counted-$k.in" >"$work/counted-$k.out")
  to=$(log_size)
  statements_logged "$from" "$to" >"$work/statements-$k.txt"
  perl "$wire" count "$work/strace-$k.txt" >"$work/wire-$k.txt"
done
from=$(log_size)
PGHOST=$work PGPORT=5432 PGUSER=counted "$bindir/pgbench" -n -M extended -c 1 -t "$deposits" \
  -f "$work/store-distinct.sql" "$tdb" >/dev/null 2>&1
to=$(log_size)
statements_logged "$from" "$to" >"$work/statements-pgbench.txt"
# Each statement, and how many times one deposit sent it, in the order of
# their first appearance.
per_deposit() {
  awk -v n="$deposits" 'FILENAME == ARGV[1] {base[$0]++; next}
    {if (!($0 in count)) order[++k] = $0; count[$0]++}
    END {for (i = 1; i <= k; ++i) {d = count[order[i]] - base[order[i]]
      if (d) printf "%g x %s\n", d / n, order[i]}}' "$@"
}
per_deposit "$work/statements-0.txt" "$work/statements-$deposits.txt" >"$work/deposit-statements.txt"
per_deposit /dev/null "$work/statements-pgbench.txt" >"$work/script-statements.txt"
per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.2f", (b - a) / n}'; }
w0=$work/wire-0.txt wn=$work/wire-$deposits.txt
sessions_statements=$(wc -l <"$work/statements-0.txt")
deposit_statements=$(per "$sessions_statements" "$(wc -l <"$work/statements-$deposits.txt")" "$deposits")
{
  echo
  echo "The statements and round trips of a deposit: one console (bank --database, its own role,"
  echo "whose statements the server logs: log_statement = all) logs in, makes $deposits deposits and"
  echo "leaves, under strace; the same session with none; a deposit is their difference over $deposits."
  echo "A round trip is a run of messages the console sends on the socket and then waits on until"
  echo "the answer comes; Sync and simple Query are the protocol's points at which the server answers."
  printf '  %-44s %8s %12s\n' "" "a deposit" "log in, leave"
  printf '  %-44s %8s %12s\n' "statements the server logged" "$deposit_statements" "$sessions_statements"
  for key in round_trips sync query execute; do
    case $key in
      round_trips) what="round trips on the socket (strace)" ;;
      sync) what="Sync messages sent" ;;
      query) what="simple Query messages sent" ;;
      execute) what="Execute messages sent (extended protocol)" ;;
    esac
    printf '  %-44s %8s %12s\n' "$what" "$(per "$(kv "$key" "$w0")" "$(kv "$key" "$wn")" "$deposits")" \
      "$(kv "$key" "$w0")"
  done
  echo "  The statements of one deposit, as the server logged them (\$n: a parameter):"
  sed 's/^/    /' "$work/deposit-statements.txt"
  # The same, but for the token (a parameter of the store's, a function of
  # pgbench's, which makes no uuid of its own) and the prune of old tokens,
  # which both send at random, one change in 32.
  same_as_store() {
    sed -E '/^[0-9.]+ x DELETE FROM yonghu_commits /d; s/gen_random_uuid\(\)/$n/' "$1" | sort
  }
  if diff -q <(same_as_store "$work/deposit-statements.txt") \
    <(same_as_store "$work/script-statements.txt") >/dev/null; then
    echo "  pgbench's script of bank's SQL sends the same statements, as many times (the prune"
    echo "  of old tokens, one change in 32 at random, and the token as a function of the server's"
    echo "  aside: pgbench makes no uuid)."
  else
    echo "  pgbench's script of bank's SQL (in bench/postgres.sh) sends other statements, and is"
    echo "  to be brought up to date with the store:"
    sed 's/^/    /' "$work/script-statements.txt"
  fi
} | tee -a "$figures"

echo "== what a session costs, part by part"
# (1) A session (a) at 10^6 under strace, its parts told by its system calls
# (bench/wire.pl): five times, the median of each part.
for ((i = 0; i < 5; ++i)); do
  (cd "$work/run" && strace -f --seccomp-bpf -q -ttt -T -xx -s 65536 \
    -e trace=execve,openat,write,connect,sendto,recvfrom -o "$work/timeline-$i.txt" \
    "$bank" --database "$(db "bank_$tsize")" <"$work/session-a.in" >/dev/null)
  perl "$wire" timeline "$work/timeline-$i.txt" >"$work/timeline-$i.out"
done
part() {
  for ((i = 0; i < 5; ++i)); do kv "$1" <(head -n 1 "$work/timeline-$i.out"); done | median
}
# (2) The same parts, each by a tool of its own, interleaved 20 times where
# they are whole processes: the program that prints its first menu and ends,
# as bench/sessions.sh times it; the same with libpq and its libraries loaded
# by the dynamic loader before it starts; an empty process.
: >"$work/times/start.txt"
: >"$work/times/start-libpq.txt"
: >"$work/times/true.txt"
for ((i = 0; i < 20; ++i)); do
  measure "$work/times/start.txt" /dev/null "请输入操作（0-2）；" "$bank"
  measure "$work/times/start-libpq.txt" /dev/null "请输入操作（0-2）；" env LD_PRELOAD=libpq.so.5 "$bank"
  t0=$EPOCHREALTIME
  /bin/true
  t1=$EPOCHREALTIME
  echo "$((${t1/./} - ${t0/./}))" >>"$work/times/true.txt"
done
# The hash: the C library's crypt (libxcrypt) checking the known account's
# yescrypt hash, from Perl, 20 times.
hash=$(sql "$tdb" "SELECT convert_from(mima, 'UTF8') FROM yonghu
  WHERE zhanghu = convert_to('$account', 'UTF8') ORDER BY seq LIMIT 1")
hash_ms=$(perl -MTime::HiRes=time -e 'my ($h, $p) = @ARGV; my $t = time;
  for (1 .. 20) { crypt($p, $h) eq $h or die "the hash does not match\n" }
  printf "%.2f\n", (time - $t) / 20 * 1000' "$hash" "$password")
# A new backend: pgbench's connection time with a connection a transaction
# (-C); the first query on it: the login's lookup on a new backend, less its
# connection, against the same on a backend that has run it before; a
# statement of the screen's check; the deposit's transaction at one client,
# and after the lookup on a new backend, as a session makes it.
printf '\\set acct %s\nSELECT mima, xingming, shenfenzheng, yue FROM yonghu WHERE zhanghu = :acct ORDER BY seq LIMIT 1;\n' \
  "$account" >"$work/find.sql"
echo 'SELECT 1 FROM yonghu LIMIT 0;' >"$work/check.sql"
pgbench_ms() {
  PGHOST=$work PGPORT=5432 PGUSER=bench "$bindir/pgbench" -n -M extended -c 1 -T 3 "$@" "$tdb" 2>&1
}
pgbench_ms -C -f "$work/find.sql" >"$work/find-new.out"
pgbench_ms -f "$work/find.sql" >"$work/find-warm.out"
pgbench_ms -f "$work/check.sql" >"$work/check.out"
pgbench_ms --max-tries "$attempts" -f "$work/store-distinct.sql" >"$work/deposit.out"
cat "$work/find.sql" "$work/store-distinct.sql" >"$work/find-deposit.sql"
pgbench_ms -C --max-tries "$attempts" -f "$work/find-deposit.sql" >"$work/find-deposit-new.out"
latency() { sed -n 's/^latency average = \([0-9.]*\) ms/\1/p' "$1"; }
connection_ms=$(sed -n 's/^average connection time = \([0-9.]*\) ms/\1/p' "$work/find-new.out")
first_ms=$(awk -v l="$(latency "$work/find-new.out")" -v c="$connection_ms" 'BEGIN {printf "%.2f", l - c}')
check_ms=$(latency "$work/check.out")
deposit_ms=$(latency "$work/deposit.out")
deposit_new_ms=$(awk -v a="$(latency "$work/find-deposit-new.out")" -v b="$(latency "$work/find-new.out")" \
  'BEGIN {printf "%.2f", a - b}')
# Statements of a session beyond the login's lookup and the deposit's own.
extra=$(awk -v s="$sessions_statements" 'BEGIN {print s - 1}')
start_ms=$(median_ms start)
libpq_ms=$(awk -v a="$(median_ms start-libpq)" -v b="$start_ms" 'BEGIN {printf "%.2f", a - b}')
session_ms=$(median_ms "a-$tsize")
extra_ms=$(awk -v n="$extra" -v l="$check_ms" 'BEGIN {printf "%.2f", n * l}')
parts_traced=0
for p in start libpq menus backend login hash deposit leave; do
  parts_traced=$(awk -v a="$parts_traced" -v b="$(part "$p")" 'BEGIN {print a + b}')
done
parts_alone=$(awk -v a="$start_ms" -v b="$libpq_ms" -v c="$connection_ms" -v d="$first_ms" \
  -v e="$hash_ms" -v f="$deposit_new_ms" -v g="$extra_ms" 'BEGIN {printf "%.2f", a + b + c + d + e + f + g}')
{
  echo
  echo "What a session costs, part by part: session (a) at $tsize accounts, log in, deposit 100,"
  echo "leave; (1) the median of 5 such sessions under strace (-f --seccomp-bpf, which stops the"
  echo "process at the calls it records: execve, openat, write, connect, sendto, recvfrom), told"
  echo "apart by their system calls (bench/wire.pl); (2) each part by a tool of its own. ms."
  echo "The hash is the longest time between two round trips; the login's statements, those"
  echo "between the backend's startup and the hash; the deposit, from the hash to its COMMIT."
  printf '  %-36s %8s %8s  %s\n' "" "(1)" "(2)" "(2) measured as"
  printf '  %-36s %8s %8.2f  %s\n' "process start (to libpq's open)" "$(part start)" "$start_ms" \
    "bank printing its first menu, no input, median of 20"
  printf '  %-36s %8s %8.2f  %s\n' "" "" "$(median_ms true)" "an empty process (/bin/true) from the same shell"
  printf '  %-36s %8s %8s  %s\n' "libpq and its libraries" "$(part libpq)" "$libpq_ms" \
    "the same with LD_PRELOAD=libpq.so.5, less it ($(ldd "$(ldconfig -p |
      sed -n 's/.*libpq.so.5 .*=> //p' | head -n 1)" | grep -c '=>') libraries)"
  printf '  %-36s %8s %8s  %s\n' "the menus, to the connection" "$(part menus)" "" ""
  printf '  %-36s %8s %8s  %s\n' "a new backend (connect, startup)" "$(part backend)" "$connection_ms" \
    "pgbench -C: average connection time"
  printf '  %-36s %8s %8s  %s\n' "the login's statements (first query" "$(part login)" "$first_ms" \
    "the lookup on a new backend, less its connection (pgbench -C)"
  printf '  %-36s %8s %8s  %s\n' "  on the backend, and the extras)" "" "$(latency "$work/find-warm.out")" \
    "the lookup again on the same backend (pgbench)"
  printf '  %-36s %8s %8s  %s\n' "the hash (yescrypt)" "$(part hash)" "$hash_ms" \
    "crypt(3) checking the hash, from Perl, mean of 20"
  printf '  %-36s %8s %8s  %s\n' "the deposit, to its commit" "$(part deposit)" "$deposit_new_ms" \
    "bank's SQL after the lookup on a new backend, less the lookup (pgbench -C)"
  printf '  %-36s %8s %8s  %s\n' "" "" "$deposit_ms" \
    "bank's SQL again and again on one backend, one client (pgbench)"
  printf '  %-36s %8s %8s  %s\n' "the extra statements" "" "$extra_ms" \
    "$extra statements of the session beyond its lookup, each as the check (pgbench: $check_ms)"
  printf '  %-36s %8s %8s  %s\n' "leaving" "$(part leave)" "" ""
  printf '  %-36s %8s %8s  %s\n' "the parts, summed" "$parts_traced" "$parts_alone" \
    "(2): start, libpq, backend, first query, hash, deposit after the lookup, extras"
  printf '  %-36s %8s %8s  %s\n' "the session, whole" "$(part total)" "$session_ms" \
    "the sessions above, not traced, median"
  echo "  The round trips of one traced session (ms from its start, ms it took, what it sent):"
  sed -n 's/^rt /    /p' "$work/timeline-0.out"
} | tee -a "$figures"

# The figures of a cell's side: median [least-greatest] of the rounds'.
side() { cut -d' ' -f"${3:-1}" "$work/res/$1-$2.txt" | spread; }
rate() { side "$1" "$2" | awk '{printf "%.0f [%.0f-%.0f]", $1, $2, $3}'; }
med() { side "$1" "$2" "${3:-1}" | awk '{print $1}'; }
most_of() { cut -d' ' -f"$3" "$work/res/$1-$2.txt" | sort -g | tail -n 1; }
sum_of() { cut -d' ' -f3 "$work/res/$1-$2.txt" | awk '{s += $1} END {print s + 0}'; }
# The rounds' own ratios of bank to a side, each of one round.
ratios() {
  paste -d' ' <(cut -d' ' -f1 "$work/res/$1-bank.txt") <(cut -d' ' -f1 "$work/res/$1-$2.txt") |
    awk '{print ($2 > 0 ? $1 / $2 : 0)}' | spread
}
ratio_fmt() { awk '{printf "%.2f [%.2f-%.2f]", $1, $2, $3}'; }
busy_table() {
  local target=$1
  shift
  printf '%8s %-9s %-8s %-34s %s\n' consoles accounts "" "machine: bank, pgbench, its SQL" \
    "PgBouncer: bank, pgbench, its SQL"
  for cell in "$@"; do
    read -r n kind <<<"$cell"
    local k=$target-$n-$kind
    printf '%8s %-9s %-8s %-34s %s\n' "$n" "$([ "$kind" = distinct ] && echo distinct || echo one)" \
      "$target" \
      "$(med "$k" bank 4), $(med "$k" reference 4), $(med "$k" store 4)" \
      "$(med "$k" bank 5), $(med "$k" reference 5), $(med "$k" store 5)"
  done
}
table() {
  local target=$1
  shift
  printf '%8s %-9s %-20s %-20s %-20s %-17s %-17s %s\n' consoles accounts bank "pgbench (-N)" \
    "bank's SQL" "bank / pgbench" "bank / its SQL" "retries; failed: bank, its SQL"
  for cell in "$@"; do
    read -r n kind <<<"$cell"
    local k=$target-$n-$kind
    printf '%8s %-9s %-20s %-20s %-20s %-17s %-17s %s, %s; %s, %s\n' "$n" \
      "$([ "$kind" = distinct ] && echo distinct || echo one)" "$(rate "$k" bank)" \
      "$(rate "$k" reference)" "$(rate "$k" store)" "$(ratios "$k" reference | ratio_fmt)" \
      "$(ratios "$k" store | ratio_fmt)" "$(med "$k" bank 2)" "$(med "$k" store 2)" \
      "$(sum_of "$k" bank)" "$(($(sum_of "$k" store) + $(sum_of "$k" reference)))"
  done
}
{
  echo
  echo "Deposits per second, median [least-greatest] of $rounds rounds; in each round the cells in"
  echo "turn and a cell's three sides in turn, the first moving on by one from cell to cell and from"
  echo "round to round; each side started and logged in, then $warm s of warm-up, then $window s counted:"
  echo "  bank: that many consoles (bank --database, a process each, fed one deposit of 1 at a time"
  echo "    through a pipe, the next once the balance is printed: bench/consoles.cpp), logged in"
  echo "    to an account each, or all to one; the balances printed in the window, over it"
  echo "  pgbench (-N): pgbench -N -c N -j min(N, $(nproc)) (scale 16); on one account, the same"
  echo "    transaction with every client on row 1; the mean of its per-second counts (-P 1) in"
  echo "    the window"
  echo "  bank's SQL: pgbench -M extended running bank's deposit as a script, on the same"
  echo "    accounts as the consoles', retried up to $attempts times as the store does"
  echo "  bank / pgbench, bank / its SQL: the rounds' own ratios"
  echo "  retries: the serialization failures and deadlocks that the server logged, a deposit"
  echo "    (over all the deposits of a run, warm-up and end included; the median of the rounds)"
  echo "  failed, over all rounds: bank's consoles that failed to log in or to deposit, or did"
  echo "    not end well, and runs whose balances did not add up; pgbench's transactions that"
  echo "    failed (bank's SQL still failing after $attempts tries, which pgbench makes at once,"
  echo "    with no pause between them), and pgbench runs that did not end well (both pgbench)"
  echo
  echo "Straight to the server:"
  cells_direct=()
  for n in "${direct[@]}"; do cells_direct+=("$n distinct" "$n shared"); done
  table direct "${cells_direct[@]}"
  echo
  echo "Through PgBouncer (pool_mode = transaction, default_pool_size = $pool, Unix socket):"
  cells_pooled=()
  for n in "${pooled[@]}"; do cells_pooled+=("$n distinct"); done
  table pooled "${cells_pooled[@]}"
  echo
  echo "Processors busy in the window, median of the rounds: the machine's (of $(nproc), other"
  echo "users' work included), and PgBouncer's (one process of one thread: 1.00 is all it has):"
  busy_table direct "${cells_direct[@]}"
  busy_table pooled "${cells_pooled[@]}" | tail -n +2

  echo
  echo "Targets:"
  for kind in a b; do
    g=$(ratio "$(median_ms "$kind-$largest")" "$(median_ms "$kind-$smallest")")
    printf '  %-76s %5s   %s\n' "($kind) at $largest / at $smallest, at most 1.2:" "$g" "$(at_most "$g" 1.2)"
  done
  f=$(ratio "$(median_ms "a-$largest")" "$(median_ms "file-a-$largest")")
  printf '  %-76s %5s   %s\n' "(a) at $largest / the file store's (a), at most 0.1:" "$f" "$(at_most "$f" 0.1)"
  target_at_least() { # WHAT VALUE BOUND [CONDITION]
    local verdict
    verdict=$(awk -v x="$2" -v y="$3" 'BEGIN {print (x >= y ? "met" : "short")}')
    [ -z "${4:-}" ] || verdict=short
    if [ "$verdict" = met ]; then
      printf '  %-76s %5s   met\n' "$1" "$2"
    else
      printf '  %-76s %5s   short%s\n' "$1" "$2" "$(awk -v x="$2" -v y="$3" \
        'BEGIN {if (x < y) printf " by %.0f%%", 100 * (1 - x / y)}')${4:-}"
    fi
  }
  for n in 16 64; do
    [ -f "$work/res/direct-$n-distinct-bank.txt" ] || continue
    target_at_least "distinct accounts at $n consoles, bank / pgbench -N, at least 1.0:" \
      "$(ratios "direct-$n-distinct" reference | awk '{printf "%.2f", $1}')" 1.0
  done
  if [ -f "$work/res/direct-64-shared-bank.txt" ]; then
    retries=$(most_of direct-64-shared bank 2)
    target_at_least "one account at 64 consoles, bank / -N on one row, at least 0.95, no retry:" \
      "$(ratios direct-64-shared reference | awk '{printf "%.2f", $1}')" 0.95 \
      "$(awk -v r="$retries" 'BEGIN {if (r > 0) printf "; retries a deposit up to %s", r}')"
  fi
  if [ -f "$work/res/pooled-1000-distinct-bank.txt" ] && [ -f "$work/res/direct-64-distinct-bank.txt" ]; then
    failed=$(sum_of pooled-1000-distinct bank)
    target_at_least "1,000 consoles through PgBouncer / 64 straight, at least 0.8, none failing:" \
      "$(ratio "$(med pooled-1000-distinct bank)" "$(med direct-64-distinct bank)")" 0.8 \
      "$(awk -v f="$failed" 'BEGIN {if (f > 0) printf "; %d consoles failed", f}')"
  fi
  elapsed=$((SECONDS - started))
  echo
  echo "bench/postgres.sh $runs (ROUNDS=$rounds WINDOW=$window WARM=$warm CONSOLES=\"${direct[*]}\"" \
    "POOLED=\"${pooled[*]}\" POOL=$pool DEPOSITS=$deposits) took $((elapsed / 60)) min" \
    "$((elapsed % 60)) s; (a) at $smallest: $(median_ms "a-$smallest") ms"
} | tee -a "$figures"
