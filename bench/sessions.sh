#!/usr/bin/env bash
# End-to-end benchmark: whole processes of the built `bank` on generated user
# files, against the floor of a rewrite that parses nothing.
#
#   bench/sessions.sh BANK FLOOR MAKE_USER_FILE WORK_DIR [RUNS]
#
# For each size (10^3 to 10^7 records) and each of RUNS rounds (at least 5),
# it times the three below; they take turns within a round, and the one that
# goes first moves on by one from round to round:
#   floor  the built `floor` on the user file: read in pieces of 256 KiB,
#          written to a new file beside it, fsync, rename over the file
#   a      log in to the known account, deposit 100, leave
#   b      log in, query the balance, leave
# Every measurement starts from a fresh copy of the generated file, synced, so
# that no run inherits another's dirty pages; the copy is not timed. Each
# process runs under /usr/bin/time -v, which gives its peak resident memory;
# its wall time is taken by the shell around it, in microseconds. The figures
# are medians over the rounds, with the least and the greatest beside them.
#
# The generated files go to WORK_DIR/data (about 600 MB at 10^7 records, twice
# more while a session runs on its copy) and are removed at the end. Writes
# WORK_DIR/sessions.dat (one line per size, for the plot) and
# WORK_DIR/times/ (one line per round: wall microseconds, peak KiB), and
# prints the figures.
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
readonly kinds=(floor a b)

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
  fresh_copy "$n"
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
  esac
}

for n in "${sizes[@]}"; do
  "$make_user_file" "$n" "$work/data/users-$n.txt"
done

round=0
for n in "${sizes[@]}"; do
  echo "timing $n records ($runs rounds)" >&2
  for ((r = 0; r < runs; ++r, ++round)); do
    for ((k = 0; k < 3; ++k)); do
      run_one "${kinds[(round + k) % 3]}" "$n"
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
ratio() { awk -v x="$1" -v y="$2" 'BEGIN {printf "%.2f", x / y}'; }
# The least and greatest of the rounds' own ratios of kind $1 to the floor at size $2.
round_ratios() {
  paste -d ' ' "$work/times/$1-$2.txt" "$work/times/floor-$2.txt" |
    awk '{print $1 / $3}' | spread | awk '{printf "%.2f-%.2f", $2, $3}'
}
# Met or not: is $1 at most $2?
verdict() { awk -v x="$1" -v y="$2" 'BEGIN {print (x <= y ? "met" : "NOT met")}'; }

declare -A bytes
for n in "${sizes[@]}"; do bytes[$n]=$(stat -c %s "$work/data/users-$n.txt"); done

dat="$work/sessions.dat"
echo "# records file_bytes floor_ms(median min max) a_ms(median min max) b_ms(median min max)" \
  "peak_MiB(greatest: floor a b)" >"$dat"
for n in "${sizes[@]}"; do
  echo "$n ${bytes[$n]} $(ms floor "$n") $(ms a "$n") $(ms b "$n")" \
    "$(mib floor "$n" | awk '{print $3}') $(mib a "$n" | awk '{print $3}')" \
    "$(mib b "$n" | awk '{print $3}')" >>"$dat"
done

fmt_ms() { awk '{printf "%.1f [%.1f-%.1f]", $1, $2, $3}'; }
fmt_mib() { awk '{printf "%.1f (%.1f)", $1, $3}'; }
echo "Wall time in ms, median [least-greatest] of $runs rounds:"
printf '%9s %11s  %-24s %-24s %-24s\n' records bytes floor "(a) deposit" "(b) query"
for n in "${sizes[@]}"; do
  printf '%9s %11s  %-24s %-24s %-24s\n' "$n" "${bytes[$n]}" "$(ms floor "$n" | fmt_ms)" \
    "$(ms a "$n" | fmt_ms)" "$(ms b "$n" | fmt_ms)"
done
echo
echo "Rates in MB/s (10^6 bytes of user file over the median wall time), and peak resident"
echo "memory in MiB, median (greatest):"
printf '%9s %8s %8s %8s  %-13s %-13s %-13s\n' records floor "(a)" "(b)" "floor RSS" "(a) RSS" \
  "(b) RSS"
# MB/s of kind $1 at size $2, over its median.
rate() { awk -v b="${bytes[$2]}" -v t="$(median_ms "$1" "$2")" 'BEGIN {printf "%.0f", b / t / 1000}'; }
for n in "${sizes[@]}"; do
  printf '%9s %8s %8s %8s  %-13s %-13s %-13s\n' "$n" "$(rate floor "$n")" "$(rate a "$n")" "$(rate b "$n")" \
    "$(mib floor "$n" | fmt_mib)" "$(mib a "$n" | fmt_mib)" "$(mib b "$n" | fmt_mib)"
done

echo
echo "Ratios of medians, from this one run (the rounds' own ratios, least-greatest, beside):"
for n in 1000000 10000000; do
  for kind in a b; do
    printf '  (%s) / floor at %-8s  %5s   (%s)\n' "$kind" "$n:" \
      "$(ratio "$(median_ms "$kind" "$n")" "$(median_ms floor "$n")")" "$(round_ratios "$kind" "$n")"
  done
done
for kind in a b floor; do
  printf '  %-7s at 10^7 / at 10^6:  %5s\n' "$kind" \
    "$(ratio "$(median_ms "$kind" 10000000)" "$(median_ms "$kind" 1000000)")"
done

a6=$(ratio "$(median_ms a 1000000)" "$(median_ms floor 1000000)")
a7=$(ratio "$(median_ms a 10000000)" "$(median_ms floor 10000000)")
b6=$(ratio "$(median_ms b 1000000)" "$(median_ms floor 1000000)")
ga=$(ratio "$(median_ms a 10000000)" "$(median_ms a 1000000)")
gb=$(ratio "$(median_ms b 10000000)" "$(median_ms b 1000000)")
peak=$(cat "$work"/times/{a,b}-*.txt | awk '{print $2 / 1024}' | spread | awk '{printf "%.1f", $3}')
echo
echo "Targets:"
echo "  (a) / floor at 10^6 at most 2.0:        $a6   $(verdict "$a6" 2.0)"
echo "  (a) / floor at 10^7 at most 1.8:        $a7   $(verdict "$a7" 1.8)"
echo "  (b) / floor at 10^6 at most 0.7:        $b6   $(verdict "$b6" 0.7)"
echo "  (a) at 10^7 / at 10^6 at most 11:       $ga   $(verdict "$ga" 11)"
echo "  (b) at 10^7 / at 10^6 at most 11:       $gb   $(verdict "$gb" 11)"
echo "  peak RSS of every session at most 40 MiB: $peak MiB (the greatest)   $(verdict "$peak" 40)"
