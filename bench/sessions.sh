#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end benchmark: whole processes of the built `bank` on generated user
# files, against the floor of a rewrite that parses nothing.
#
#   bench/sessions.sh BANK FLOOR MAKE_USER_FILE WORK_DIR [RUNS]
#
# For each size (10^3 to 10^7 records) and each of RUNS rounds (at least 5),
# it times the four below; they take turns within a round, and the one that
# goes first moves on by one from round to round:
#   floor  the built `floor` on the user file: read in pieces of 256 KiB,
#          written to a new file beside it, fsync, rename over the file
#   a      log in to the known account, deposit 100, leave
#   b      log in, query the balance, leave
#   start  the program with no input at all: its start and its end
# Every measurement but the start's starts from a fresh copy of the generated
# file, synced, so that no run inherits another's dirty pages; the copy is not
# timed. Each process runs under /usr/bin/time -v, which gives its peak
# resident memory; its wall time is taken by the shell around it, in
# microseconds. The figures are medians over the rounds, with the least and the
# greatest beside them; each session is also divided by the floor of its own
# round, and those ratios, which the state of the machine moves far less than
# the times, give the figures against the floor.
#
# The generated files go to WORK_DIR/data (about 600 MB at 10^7 records, twice
# more while a session runs on its copy) and are removed at the end. Writes
# WORK_DIR/sessions.dat (one line per size, for the plot), WORK_DIR/ratios.dat
# (one line per size: the rounds' ratios to the floor), and WORK_DIR/times/
# (one line per round: wall microseconds, peak KiB), and prints the figures as
# Markdown tables.
set -euo pipefail

if [ $# -lt 4 ]; then
  echo "usage: $0 BANK FLOOR MAKE_USER_FILE WORK_DIR [RUNS]" >&2
  exit 2
fi
bank=$(realpath "$1")
floor=$(realpath "$2")
make_user_file=$(realpath "$3")
work=$4
runs=${5:-7}
if [ "$runs" -lt 5 ]; then
  echo "RUNS must be at least 5" >&2
  exit 2
fi

readonly account=9999999999 password=bench-pw # bench/user_file_maker.h
readonly user_file=用户信息.txt
readonly sizes=(1000 10000 100000 1000000 10000000)
readonly kinds=(floor a b start)

mkdir -p "$work"
work=$(realpath "$work")
rm -rf "$work/data" "$work/run" "$work/times"
mkdir -p "$work/data" "$work/run" "$work/times"
trap 'rm -rf "$work/data" "$work/run"' EXIT
printf '1\n%s\n%s\n2\n100\n0\n0\n' "$account" "$password" >"$work/session-a.in"
printf '1\n%s\n%s\n1\n0\n0\n' "$account" "$password" >"$work/session-b.in"
: >"$work/empty.in"

# The largest file is about 60 bytes a record; it lies in data/, its copy in
# run/, and a session's new version beside that: three times over, and a
# margin.
need_kb=$((10000000 * 60 * 4 / 1024))
free_kb=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
if [ "$free_kb" -lt "$need_kb" ]; then
  echo "$work: $((free_kb / 1024)) MiB free, $((need_kb / 1024)) MiB needed" >&2
  exit 1
fi

# Puts a fresh copy of the generated file in the run directory, and nothing
# else, and syncs it.
fresh_copy() {
  rm -f "$work/run/"*
  cp "$work/data/users-$1.txt" "$work/run/$user_file"
  sync -- "$work/run/$user_file" "$work/run"
}

# Runs a command in the run directory under /usr/bin/time -v, with standard
# input from $2 and output to session.out; appends "wall_microseconds
# peak_kilobytes" to the file named by $1.
measure() {
  local out=$1 in=$2
  shift 2
  local start end
  start=$EPOCHREALTIME
  (cd "$work/run" && /usr/bin/time -v -o "$work/time.txt" "$@" <"$in" >"$work/session.out")
  end=$EPOCHREALTIME
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  echo "$((${end/./} - ${start/./})) $rss" >>"$out"
}

# The session's dialogue must have gone as planned, or its time means nothing.
expect_output() {
  if ! grep -q -- "$2" "$work/session.out"; then
    echo "session $1 did not print $2; its output is in $work/session.out" >&2
    exit 1
  fi
}

run_one() {
  local kind=$1 n=$2
  [ "$kind" = start ] || fresh_copy "$n"
  case $kind in
    floor)
      measure "$work/times/floor-$n.txt" "$work/empty.in" "$floor" "$user_file"
      if [ "$(stat -c %s "$work/run/$user_file")" != "$(stat -c %s "$work/data/users-$n.txt")" ]; then
        echo "the floor did not leave a file of the same size" >&2
        exit 1
      fi
      ;;
    a)
      measure "$work/times/a-$n.txt" "$work/session-a.in" "$bank"
      expect_output a 登录成功
      expect_output a "：1100$"
      ;;
    b)
      measure "$work/times/b-$n.txt" "$work/session-b.in" "$bank"
      expect_output b 登录成功
      expect_output b "；1000$"
      ;;
    start)
      measure "$work/times/start-$n.txt" "$work/empty.in" "$bank"
      expect_output start 用户登录
      ;;
  esac
}

for n in "${sizes[@]}"; do
  "$make_user_file" "$n" "$work/data/users-$n.txt"
done

round=0
for n in "${sizes[@]}"; do
  echo "timing $n records ($runs rounds)" >&2
  for ((r = 0; r < runs; ++r, ++round)); do
    for ((k = 0; k < ${#kinds[@]}; ++k)); do
      run_one "${kinds[(round + k) % ${#kinds[@]}]}" "$n"
    done
  done
done

# "median least greatest" of the numbers on standard input.
spread() {
  sort -g | awk '{v[NR] = $1}
    END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR]}'
}
# Wall milliseconds of kind $1 at size $2: median least greatest.
ms() { awk '{print $1 / 1000}' "$work/times/$1-$2.txt" | spread; }
# Peak resident memory in MiB of kind $1 at size $2: median least greatest.
mib() { awk '{print $2 / 1024}' "$work/times/$1-$2.txt" | spread; }
median_ms() { ms "$1" "$2" | awk '{print $1}'; }
# The rounds' own ratios of kind $1 to the floor at size $2: median least greatest.
round_ratios() {
  paste -d ' ' "$work/times/$1-$2.txt" "$work/times/floor-$2.txt" | awk '{print $1 / $3}' | spread
}

declare -A bytes
for n in "${sizes[@]}"; do bytes[$n]=$(stat -c %s "$work/data/users-$n.txt"); done

# The plot's data; the start's figures come after the columns it reads.
dat="$work/sessions.dat"
echo "# records file_bytes floor_ms(median min max) a_ms(median min max) b_ms(median min max)" \
  "peak_MiB(greatest: floor a b) start_ms(median min max)" >"$dat"
for n in "${sizes[@]}"; do
  echo "$n ${bytes[$n]} $(ms floor "$n") $(ms a "$n") $(ms b "$n")" \
    "$(mib floor "$n" | awk '{print $3}') $(mib a "$n" | awk '{print $3}')" \
    "$(mib b "$n" | awk '{print $3}') $(ms start "$n")" >>"$dat"
done
ratios="$work/ratios.dat"
echo "# records floor_ms(median min max) a/floor(median min max) b/floor(median min max)" >"$ratios"
for n in "${sizes[@]}"; do
  echo "$n $(ms floor "$n") $(round_ratios a "$n") $(round_ratios b "$n")" >>"$ratios"
done

fmt_ms() { awk '{printf "%.1f [%.1f–%.1f]", $1, $2, $3}'; }
fmt_ratio() { awk '{printf "%.2f [%.2f–%.2f]", $1, $2, $3}'; }
fmt_mib() { awk '{printf "%.1f (%.1f)", $1, $3}'; }
power() { case $1 in 1000) echo "10^3" ;; 10000) echo "10^4" ;; 100000) echo "10^5" ;;
  1000000) echo "10^6" ;; 10000000) echo "10^7" ;; *) echo "$1" ;; esac; }

echo "### Sessions"
echo
echo "Wall time in ms, median [least–greatest] of $runs rounds:"
echo
echo "| records | file bytes | floor | (a) deposit | (b) query | start |"
echo "|--------:|-----------:|------:|------------:|----------:|------:|"
for n in "${sizes[@]}"; do
  echo "| $(power "$n") | ${bytes[$n]} | $(ms floor "$n" | fmt_ms) | $(ms a "$n" | fmt_ms) |" \
    "$(ms b "$n" | fmt_ms) | $(ms start "$n" | fmt_ms) |"
done
echo
echo "Each session against the floor timed beside it in the same round: the"
echo "rounds' ratios, median [least–greatest], and the floor's own ms:"
echo
echo "| records | floor (ms) | (a) / floor | (b) / floor |"
echo "|--------:|-----------:|------------:|------------:|"
for n in "${sizes[@]}"; do
  echo "| $(power "$n") | $(ms floor "$n" | fmt_ms) | $(round_ratios a "$n" | fmt_ratio) |" \
    "$(round_ratios b "$n" | fmt_ratio) |"
done
echo
echo "Rates in MB/s (10^6 bytes of user file over the median wall time), and peak"
echo "resident memory in MiB, median (greatest):"
echo
echo "| records | floor | (a) | (b) | floor RSS | (a) RSS | (b) RSS |"
echo "|--------:|------:|----:|----:|----------:|--------:|--------:|"
# MB/s of kind $1 at size $2, over its median.
rate() { awk -v b="${bytes[$2]}" -v t="$(median_ms "$1" "$2")" 'BEGIN {printf "%.0f", b / t / 1000}'; }
for n in "${sizes[@]}"; do
  echo "| $(power "$n") | $(rate floor "$n") | $(rate a "$n") | $(rate b "$n") |" \
    "$(mib floor "$n" | fmt_mib) | $(mib a "$n" | fmt_mib) | $(mib b "$n" | fmt_mib) |"
done
