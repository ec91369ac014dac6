#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Whether the tests catch the faults a reviewer would plant: each fault below,
# one at a time, in a copy of the tree, built and tested as CI does; CAUGHT
# where some test failed (or, in the sanitizers' build, a sanitizer reported
# anything), MISSED where everything passed. Exits non-zero where a fault was
# missed, or where one could not be planted: each fault is an exact edit of one
# source file that must match exactly once, so that when the code it targets
# moves the script says so instead of planting nothing.
#
#   tests/planted_faults.sh              every fault (about half an hour)
#   tests/planted_faults.sh NAME...      those faults alone
#   tests/planted_faults.sh --list       the faults, one a line
#   tests/planted_faults.sh --check      whether every fault still applies
#   tests/planted_faults.sh --keep ...   keep the copy and the logs
#
# Not part of ctest or CI: it builds the tree and runs the whole suite once
# for each fault. The copy is of the files git knows and the new ones it does
# not ignore, as they are in the working tree; the tree itself is never
# touched. Before any fault, the copy's unplanted tests must pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${BANK_FAULT_JOBS:-8}

# The faults. Each: name, build ("plain", or "asan" for the sanitizers' build
# of .ci/run), file, what it breaks, and the edits, each (old, new), old found
# exactly once in the file as the edits before it left it.
read -r -d '' planter <<'PY' || true
import sys

FAULTS = [
    dict(name="scanner-filter-off-by-one", build="plain",
         file="src/store/file/record_scan.h",
         what="the vector account filter compares the account's last byte one byte too far on",
         edits=[("maybe &= Machine::equal(p + account_size - 1, account_last);",
                 "maybe &= Machine::equal(p + account_size, account_last);")]),
    dict(name="scanner-tail-overread", build="asan",
         file="src/store/file/record_scan.h",
         what="the scan's copy of the text's last bytes takes one byte past the text's end",
         edits=[("std::memcpy(tail, text + pos, size - pos);",
                 "std::memcpy(tail, text + pos, size - pos + 1);")]),
    dict(name="new-version-not-synced", build="plain",
         file="src/store/file/new_version.cpp",
         what="the new version is renamed over the file without an fsync of its own",
         edits=[("  if (s.is_ok()) s = file_->sync();\n", "")]),
    dict(name="directory-not-synced", build="plain",
         file="src/store/file/new_version.cpp",
         what="the rename is reported written without an fsync of the directory",
         edits=[("  s = fs_.sync_dir(dir);\n  if (s.is_ok()) return",
                 "  s = Status::ok();\n  if (s.is_ok()) return")]),
    dict(name="unchanged-check-size-and-name-only", build="plain",
         file="src/platform/posix_file_system.cpp",
         what="the check that the locked file is unchanged compares its size and name only, not its times",
         edits=[("if (now.st_size != locked_.st_size || !same_time(now.st_mtim, locked_.st_mtim) ||\n"
                 "        !same_time(now.st_ctim, locked_.st_ctim) || named.st_dev",
                 "if (now.st_size != locked_.st_size || named.st_dev"),
                ("bool same_time(", "[[maybe_unused]] bool same_time(")]),
    # The account's lock keeps the program's own changes of a record serial;
    # the row lock keeps them so against a writer that takes no account lock.
    dict(name="postgres-no-row-lock", build="plain",
         file="src/store/postgres/postgres_store.cpp",
         what="the change's read of the record without FOR UPDATE",
         edits=[('"ORDER BY seq LIMIT 1 FOR UPDATE"', '"ORDER BY seq LIMIT 1"')]),
    dict(name="postgres-missing-table-fails-find", build="plain",
         file="src/store/postgres/postgres_store.cpp",
         what="a missing table (42P01) is an open failure of a lookup, not an account not found",
         edits=[("  if (is(reply, kUndefinedTable)) return lookup;\n", "")]),
    # At SERIALIZABLE, racing consoles meet such failures; at READ COMMITTED
    # only the test's deferred trigger does.
    dict(name="postgres-commit-not-retried", build="plain",
         file="src/store/postgres/postgres_store.cpp",
         what="a serialization failure of the COMMIT fails the change instead of trying it again",
         edits=[("    if (may_retry(committed)) return again(committed);\n", "")]),
    dict(name="postgres-account-lock-not-waited", build="plain",
         file="src/store/postgres/postgres_store.cpp",
         what="the account's advisory lock is tried, not waited for, so racing registrations both find it free",
         edits=[('"SELECT pg_advisory_xact_lock(', '"SELECT pg_try_advisory_xact_lock(')]),
    dict(name="postgres-limits-for-the-session", build="plain",
         file="src/store/postgres/postgres_store.cpp",
         what="the transaction's time limits are set for the session, left on the pooler's server connection",
         edits=[("\"SELECT set_config('lock_timeout', $1, true), \"",
                 "\"SELECT set_config('lock_timeout', $1, false), \"")]),
    dict(name="lock-not-rechecked", build="plain",
         file="src/platform/posix_file_system.cpp",
         what="the lock is not checked, once taken, to be on the file that the name names",
         edits=[("if (::fstat(fd, &held) == 0 && names(name, held)) {",
                 "if (::fstat(fd, &held) == 0) {")]),
    dict(name="temp-without-excl-nofollow", build="plain",
         file="src/platform/posix_file_system.cpp",
         what="the new version is opened without O_EXCL and O_NOFOLLOW, truncating what is there",
         edits=[("O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW", "O_WRONLY | O_CREAT | O_TRUNC")]),
    dict(name="line-end-after-append", build="plain",
         file="src/store/file/user_file.cpp",
         what="an appended record's line end is written after it instead of before it",
         edits=[('std::string out = "\\r\\n";', "std::string out;"),
                ('out.append(record.shenfenzheng).append(" 0");',
                 'out.append(record.shenfenzheng).append(" 0\\r\\n");')]),
    dict(name="password-prefix-compare", build="plain",
         file="src/access/credential.cpp",
         what="a password is compared over the shorter of the two, so a prefix matches",
         edits=[("std::size_t n = a.size() > b.size() ? a.size() : b.size();\n"
                 "  unsigned char diff = a.size() == b.size() ? 0 : 1;",
                 "std::size_t n = a.size() < b.size() ? a.size() : b.size();\n"
                 "  unsigned char diff = 0;")]),
    dict(name="rewrite-balance-plus-sign", build="plain",
         file="src/store/file/user_file.cpp",
         what="the rewrite form's balance is written with a '+' sign when not negative",
         edits=[("char digits[16];\n  const char* digits_end = "
                 "std::to_chars(digits, digits + sizeof digits, line.yue).ptr;",
                 "char digits[16] = {'+'};\n  const char* digits_end = "
                 "std::to_chars(digits + (line.yue >= 0), digits + sizeof digits, line.yue).ptr;")]),
    dict(name="damaged-file-written-over", build="plain",
         file="src/store/file/file_store.cpp",
         what="a change of a damaged file writes its new version instead of leaving it as it is",
         edits=[("  if (pass.damage) {\n    version.discard();\n"
                 "    return Outcome::of(Outcome::Kind::damaged, damage_cause(locked, *pass.damage));\n"
                 "  }\n", "")]),
    dict(name="dummy-hash-skipped", build="plain",
         file="src/access/credential.cpp",
         what="no hash is computed for an account that has none, so an unknown account answers sooner",
         edits=[("if (!holds_zero_byte(password) && crypt_with(password, kDummyHash, &hashed)",
                 "if (record && !holds_zero_byte(password) && crypt_with(password, kDummyHash, &hashed)")]),
    dict(name="lock-notice-to-stdout", build="plain",
         file="src/shell/file_dialogue.cpp",
         what="the notice that the change waits for another program's lock goes to standard output",
         edits=[("console_.print_error_line(kLockWaitNotice);", "console_.print_line(kLockWaitNotice);")]),
    dict(name="record-over-limit-written", build="plain",
         file="src/store/file/user_file.cpp",
         what="a record one byte longer than the walk's limit is written",
         edits=[("if (record_size(record) <= limits.max_record) return Status::ok();",
                 "if (record_size(record) <= limits.max_record + 1) return Status::ok();")]),
    dict(name="owner-and-mode-not-kept", build="plain",
         file="src/store/file/new_version.cpp",
         what="the new version keeps its own owner and mode 0600, not the old file's",
         edits=[("  if (s.is_ok()) s = file_->set_owner(old_.owner());\n", "")]),
]


def planted(tree, fault):
    path = f"{tree}/{fault['file']}"
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for old, new in fault["edits"]:
        n = text.count(old)
        if n != 1:
            sys.exit(f"{fault['name']}: the code it plants in is found {n} times in "
                     f"{fault['file']}, not once:\n{old}")
        text = text.replace(old, new)
    return path, text


command, args = sys.argv[1], sys.argv[2:]
by_name = {fault["name"]: fault for fault in FAULTS}
if command == "list":
    for fault in FAULTS:
        print(fault["name"], fault["build"], fault["file"], fault["what"], sep="\t")
elif command == "check":
    for fault in FAULTS:
        planted(args[0], fault)
elif command == "plant":
    path, text = planted(args[0], by_name[args[1]])
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
PY
plant() { python3 -c "$planter" "$@"; }

keep=false
check_only=false
wanted=()
for arg in "$@"; do
  case "$arg" in
    --list)
      plant list | awk -F'\t' '{ printf "%-36s %-5s %s\n", $1, $2, $4 }'
      exit 0
      ;;
    --check) check_only=true ;;
    --keep) keep=true ;;
    -*)
      echo "usage: $0 [--list | --check] [--keep] [NAME...]" >&2
      exit 2
      ;;
    *) wanted+=("$arg") ;;
  esac
done

if $check_only; then
  plant check "$root"
  echo "every fault applies to $root"
  exit 0
fi

# The faults to run: their names, builds and files.
declare -a names builds files
while IFS=$'\t' read -r name build file _; do
  if ((${#wanted[@]})) && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
  names+=("$name")
  builds+=("$build")
  files+=("$file")
done < <(plant list)
if ((${#wanted[@]} && ${#wanted[@]} != ${#names[@]})); then
  echo "no such fault among: ${wanted[*]} (see --list)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/bank-planted-XXXXXX")
chmod 755 "$work"
if $keep; then
  echo "the copy and the logs are kept in $work"
else
  trap 'rm -rf "$work"' EXIT
fi
tree=$work/tree
logs=$work/logs
mkdir -p "$tree" "$logs"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -C "$tree" -xf -
plant check "$tree"

# As CI runs the tests: a missing PostgreSQL fails them, and no figures are
# written anywhere.
export CI=true
unset BANK_FIGURES
reports=$tree/build-asan/sanitizer-reports

configure() {
  case "$1" in
    plain) cmake -S "$tree" -B "$tree/build" -DBUILD_TESTING=ON ;;
    asan)
      # As .ci/run builds it.
      cmake -S "$tree" -B "$tree/build-asan" -DBUILD_TESTING=ON \
        -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DBANK_TEST_OPTIONS=-fno-sanitize=undefined \
        -DBANK_HARDENING=OFF
      ;;
  esac
}
build_dir() { [ "$1" = plain ] && echo "$tree/build" || echo "$tree/build-asan"; }

# Runs the tests of build `$1` in $2, logging to $3, with ctest's options
# after; leaves ctest's status in `status`.
status=0
run_tests() {
  local build=$1 dir=$2 log=$3
  shift 3
  status=0
  if [ "$build" = asan ]; then
    ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1" \
      UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1" \
      ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@" >"$log" 2>&1 || status=$?
  else
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@" >"$log" 2>&1 || status=$?
  fi
}

# The tests that failed, from ctest's list at the end ("	 12 - Suite.Name
# (Failed)"), each as "name why".
failed_in() {
  sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \([^ ]*\) (\(.*\))$/\1 \2/p' "$1"
}

# Builds and tests build `$1`, logging to $2.*; false where it does not build.
# Leaves in `failed` the tests that failed, in `flaky` those that failed once
# and passed when run again, and in `reported` the sanitizers' reports.
failed=()
flaky=()
reported=0
build_and_test() {
  local build=$1 log=$2 dir line
  dir=$(build_dir "$build")
  failed=()
  flaky=()
  reported=0
  if ! cmake --build "$dir" -j "$jobs" >"$log.build" 2>&1; then
    return 1
  fi
  rm -rf "$reports"
  mkdir -p "$reports"
  run_tests "$build" "$dir" "$log.test"
  [ -d "$reports" ] && reported=$(find "$reports" -type f | wc -l)
  local first=() again=()
  mapfile -t first < <(failed_in "$log.test")
  if ((status != 0 && ${#first[@]} == 0)); then
    failed=("(ctest exited $status: $log.test)")
    return 0
  fi
  # Some tests fail now and then on a loaded machine: a test counts where it
  # fails again, or where it ran out of time (no test takes a tenth of it),
  # which is not waited for again: ctest's list of the failed ones is kept
  # without it.
  local list=$dir/Testing/Temporary/LastTestsFailed.log retry=0
  for line in "${first[@]}"; do
    if [[ "$line" == *" Timeout" ]]; then
      failed+=("${line%% *}")
      grep -vxF -- "$(grep -m1 -- ":${line%% *}\$" "$list")" "$list" >"$list.new" || true
      mv "$list.new" "$list"
    else
      retry=$((retry + 1))
    fi
  done
  ((retry)) || return 0
  run_tests "$build" "$dir" "$log.again" --rerun-failed
  mapfile -t again < <(failed_in "$log.again")
  local again_names=" "
  for line in "${again[@]}"; do again_names+="${line%% *} "; done
  for line in "${first[@]}"; do
    [[ "$line" == *" Timeout" ]] && continue
    if [[ "$again_names" == *" ${line%% *} "* ]]; then
      failed+=("${line%% *}")
    else
      flaky+=("${line%% *}")
    fi
  done
  return 0
}

started=$SECONDS
declare -A baseline_done
results=()
missed=0
broken=0
for i in "${!names[@]}"; do
  name=${names[$i]} build=${builds[$i]} file=${files[$i]}
  if [ -z "${baseline_done[$build]:-}" ]; then
    echo "== the $build build, unplanted"
    t=$SECONDS
    configure "$build" >"$logs/baseline-$build.configure" 2>&1
    if ! build_and_test "$build" "$logs/baseline-$build"; then
      trap - EXIT
      echo "the unplanted tree does not build: $logs/baseline-$build.build" >&2
      tail -n 30 "$logs/baseline-$build.build" >&2
      exit 1
    fi
    if ((${#failed[@]} || reported)); then
      trap - EXIT
      echo "the unplanted tree's tests fail (${failed[*]:-}; $reported sanitizer reports)," \
        "so no fault could be told apart: $logs/baseline-$build.test" >&2
      exit 1
    fi
    echo "   built and passed in $((SECONDS - t)) s${flaky[*]:+ (failed once, passed again: ${flaky[*]})}"
    baseline_done[$build]=1
  fi
  echo "== $name ($file, $build build)"
  t=$SECONDS
  cp "$tree/$file" "$work/original"
  if ! plant plant "$tree" "$name"; then
    broken=$((broken + 1))
    results+=("$(printf '%-36s %-5s %-7s %s' "$name" "$build" NOT-PLANTED "the code it targets moved")")
    continue
  fi
  if build_and_test "$build" "$logs/$name"; then
    if ((${#failed[@]} || reported)); then
      verdict=CAUGHT
      detail="${#failed[@]} failed: ${failed[*]:0:4}"
      ((${#failed[@]} > 4)) && detail+=" ..."
      ((reported)) && detail+="; $reported sanitizer reports"
      ((${#flaky[@]})) && detail+="; failed once, passed again: ${flaky[*]}"
    else
      verdict=MISSED
      detail="every test passed${flaky[*]:+ (failed once, passed again: ${flaky[*]})}"
      missed=$((missed + 1))
    fi
  else
    verdict=NO-BUILD
    detail="the planted tree does not build"
    tail -n 20 "$logs/$name.build"
    broken=$((broken + 1))
  fi
  # Back as it was, newer than what was built from the fault.
  cp "$work/original" "$tree/$file"
  touch "$tree/$file"
  echo "   $verdict in $((SECONDS - t)) s: $detail"
  results+=("$(printf '%-36s %-5s %-7s %s' "$name" "$build" "$verdict" "$detail")")
done

echo
echo "== planted faults, in $((SECONDS - started)) s"
printf '%s\n' "${results[@]}"
if ((missed || broken)); then
  echo "$missed missed, $broken not planted or not built"
  exit 1
fi
echo "every fault caught"
