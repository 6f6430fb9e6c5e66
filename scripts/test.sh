#!/usr/bin/env bash
# Sets up, builds and runs every test, in parts, and prints how long each part took:
#   unit tests: release build, then under ASan+UBSan, then under TSan;
#   process and browser tests once, against the release binary (what users run);
#   process tests again against the TSan binary, where they find what nothing else can: races
#     between the answer threads, the stop signal, the hub, the page workers and the console in
#     the whole running service. They do not run a third time under ASan: memory errors are
#     covered by the unit tests under ASan (the gateway's drive real sockets) and by the fuzzers
#     on every parser of outside input, and the service ends with _exit, so LeakSanitizer never
#     got to check it in the process tests anyway.
#   the fuzz targets: every seed replayed, then a few seconds of fuzzing each.
# New C++ test executables (CTest), Node test files under tests/process/ and tests/browser/,
# and fuzz targets with a corpus under fuzz/corpus/ are picked up without changes here.
#
#   scripts/test.sh                 everything (what .ci/run runs)
#   FUZZ_SECONDS=60 scripts/test.sh fuzz each target longer
set -euo pipefail
cd "$(dirname "$0")/.."

timings=()
current=""
started=$SECONDS
summary() {
  local rc=$?
  [[ -n "$current" ]] && timings+=("$(printf '%-62s FAILED after %4ds' "$current" $((SECONDS - part_start)))")
  echo
  echo "== timings"
  printf '%s\n' "${timings[@]}"
  printf '%-62s %6ds\n' "total" $((SECONDS - started))
  exit $rc
}
trap summary EXIT

# part NAME COMMAND...: runs one part with a heading and records its time.
part() {
  current=$1
  shift
  echo
  echo "== $current"
  part_start=$SECONDS
  "$@"
  timings+=("$(printf '%-62s %6ds' "$current" $((SECONDS - part_start)))")
  current=""
}

# Sanitizer reports of the service binary under the process tests go to files (the tests see
# only the service's own output), and any report fails the part.
reports_clean() {
  local dir=$1
  if compgen -G "$dir/*" >/dev/null; then
    echo "sanitizer reports from the service under the process tests:"
    cat "$dir"/*
    return 1
  fi
}

tsan_process_tests() {
  local reports
  reports=$(mktemp -d)
  # The Wayland tests run the service as the rig's unprivileged user; its reports land here too.
  chmod 1777 "$reports"
  # That user must read the suppressions too, and a checkout may be private to its owner (TSan
  # that cannot read them ends the service at once).
  local supp
  supp=$(mktemp)
  cp cmake/tsan.supp "$supp"
  chmod 644 "$supp"
  # Halting would hide the report behind a test's own failure; the report file is the verdict.
  (cd tests && QUORVEL_BIN="$PWD/../build-tsan/bin/quorvel-server" \
    TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$supp" \
    node --test --test-concurrency=1 $(find process -name '*.test.mjs' | sort))
  reports_clean "$reports"
  rm -rf "$reports" "$supp"
}

build_and_unit() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)"
  ctest --preset "$preset" -j2
}

part "setup and release build" scripts/setup.sh --test
# The sanitizer and fuzz builds configure later; they share the compiler cache setup installed.
source scripts/compiler-cache.sh
part "unit tests (release)" ctest --preset default -j2
part "unit tests under ASan+UBSan (build and run)" build_and_unit asan
part "unit tests under TSan (build and run)" build_and_unit tsan
part "process and browser tests (release binary)" bash -c 'cd tests && npm test'
part "process tests (TSan binary)" tsan_process_tests
part "fuzz targets: replay the seeds, fuzz ${FUZZ_SECONDS:-10} s each (build and run)" \
  scripts/fuzz.sh --seconds "${FUZZ_SECONDS:-10}" --jobs 2
