#!/usr/bin/env bash
# End-to-end benchmark: whole processes of the built `bank` on generated user
# files, against the floor of copying the same file and syncing it.
#
#   bench/sessions.sh BANK MAKE_USER_FILE WORK_DIR [RUNS]
#
# For each size (10^3 to 10^6 records) and each of RUNS rounds (at least 5),
# it times, in turn:
#   floor  cp of the user file to a new file in the same directory, then
#          sync of that file: reading and writing the file's bytes once
#   a      log in to the known account, deposit 100, leave
#   b      log in, query the balance, leave
# Every measurement starts from a fresh copy of the generated file, synced, so
# that no run inherits another's dirty pages. Each process is run under
# /usr/bin/time -v for its peak resident memory; its wall time is taken by the
# shell around it, in microseconds. Figures are medians over the rounds.
#
# Writes WORK_DIR/sessions.dat (one line per size, for the plot) and prints the
# figures.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 BANK MAKE_USER_FILE WORK_DIR [RUNS]" >&2
  exit 2
fi
bank=$(realpath "$1")
make_user_file=$(realpath "$2")
work=$3
runs=${4:-7}
if [ "$runs" -lt 5 ]; then
  echo "RUNS must be at least 5" >&2
  exit 2
fi

readonly account=9999999999 password=bench-pw  # bench/user_file_maker.h
readonly user_file=用户信息.txt
readonly sizes=(1000 10000 100000 1000000)

mkdir -p "$work/data" "$work/run"
work=$(realpath "$work")
printf '1\n%s\n%s\n2\n100\n0\n0\n' "$account" "$password" >"$work/session-a.in"
printf '1\n%s\n%s\n1\n0\n0\n' "$account" "$password" >"$work/session-b.in"

# Puts a fresh copy of the generated file in the run directory, and nothing else.
fresh_copy() {
  rm -f "$work/run/"*
  cp "$work/data/users-$1.txt" "$work/run/$user_file"
  sync
}

# Runs a command in the run directory under /usr/bin/time -v; appends
# "wall_microseconds peak_kilobytes" to the file named by $1.
measure() {
  local out=$1
  shift
  local start end
  start=$EPOCHREALTIME
  (cd "$work/run" && /usr/bin/time -v -o "$work/time.txt" "$@")
  end=$EPOCHREALTIME
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  echo "$(( ${end/./} - ${start/./} )) $rss" >>"$out"
}

# The session's dialogue must have gone as planned, or its time means nothing.
expect_output() {
  if ! grep -q -- "$2" "$work/session.out"; then
    echo "session $1 did not print $2; its output is in $work/session.out" >&2
    exit 1
  fi
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for n in "${sizes[@]}"; do
  "$make_user_file" "$n" "$work/data/users-$n.txt"
  rm -f "$work/floor-$n.txt" "$work/a-$n.txt" "$work/b-$n.txt"
done

for n in "${sizes[@]}"; do
  echo "timing $n records ($runs rounds)" >&2
  for ((round = 0; round < runs; ++round)); do
    fresh_copy "$n"
    measure "$work/floor-$n.txt" sh -c 'cp -- "$1" copy.txt && exec sync -- copy.txt' sh "$user_file"

    fresh_copy "$n"
    measure "$work/a-$n.txt" sh -c 'exec "$0" <"$1" >"$2"' "$bank" "$work/session-a.in" "$work/session.out"
    expect_output a 登录成功
    expect_output a "：1100$"

    fresh_copy "$n"
    measure "$work/b-$n.txt" sh -c 'exec "$0" <"$1" >"$2"' "$bank" "$work/session-b.in" "$work/session.out"
    expect_output b 登录成功
    expect_output b "；1000$"
  done
done
rm -f "$work/run/"*

# Medians, in milliseconds.
ms() { awk '{print $1 / 1000}' "$work/$1-$2.txt" | median; }
kb() { awk '{print $2}' "$work/$1-$2.txt" | median; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN {printf "%.2f", x / y}'; }

dat="$work/sessions.dat"
echo "# records file_bytes floor_ms a_ms b_ms a_peak_kb" >"$dat"
printf '%10s %12s %10s %10s %10s %8s %8s %10s\n' records "file bytes" "floor ms" "a ms" "b ms" \
  "a/floor" "b/floor" "a peak KB"
for n in "${sizes[@]}"; do
  bytes=$(stat -c %s "$work/data/users-$n.txt")
  floor=$(ms floor "$n") a=$(ms a "$n") b=$(ms b "$n") peak=$(kb a "$n")
  echo "$n $bytes $floor $a $b $peak" >>"$dat"
  printf '%10s %12s %10.1f %10.1f %10.1f %8s %8s %10s\n' "$n" "$bytes" "$floor" "$a" "$b" \
    "$(ratio "$a" "$floor")" "$(ratio "$b" "$floor")" "$peak"
done

bytes6=$(stat -c %s "$work/data/users-1000000.txt")
a6=$(ms a 1000000) b6=$(ms b 1000000) floor6=$(ms floor 1000000)
echo
echo "At 10^6 records (medians of $runs runs, one run of the benchmark):"
echo "  session (a) / floor:              $(ratio "$a6" "$floor6")   (target at most 3)"
echo "  session (b) / floor:              $(ratio "$b6" "$floor6")   (target at most 2)"
echo "  session (a) at 10^6 / at 10^5:    $(ratio "$a6" "$(ms a 100000)")   (target at most 12)"
echo "  session (b) at 10^6 / at 10^5:    $(ratio "$b6" "$(ms b 100000)")   (target at most 12)"
echo "  session (a) peak RSS / file size: $(ratio "$(( $(kb a 1000000) * 1024 ))" "$bytes6")   (target at most 2.5)"
