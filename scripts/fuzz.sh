#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`, clang 14, ASan + UBSan), replays each target's
# seed corpus in fuzz/corpus/, then fuzzes each target for a while and prints per target the
# executions, coverage and what was found. Exits non-zero when a seed or a fuzzed input crashes,
# leaks, trips UBSan or runs out of time or memory; the input is kept in build-fuzz/findings/.
#
#   scripts/fuzz.sh                   replay, then 10 s per target (what CI runs)
#   scripts/fuzz.sh --seconds 600     a long local run: 10 minutes per target
#   scripts/fuzz.sh --runs 10000000   or a number of executions per target
#   scripts/fuzz.sh --jobs 2 ...      two targets at a time (each is one process)
#   scripts/fuzz.sh sse dotenv        only these targets
#
# What the fuzzers learn is kept in build-fuzz/corpus/<target>/ (the seeds stay as they are),
# so later local runs start where the last one ended. An input worth keeping as a seed (one
# that found a fixed bug) goes into fuzz/corpus/<target>/ by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
runs=""
jobs=1
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; seconds=0; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build-fuzz/bin
mkdir -p build-fuzz/findings build-fuzz/logs
# Leaks count as findings; so does an input that takes half a minute (the margin is for runs
# at low priority on a busy machine).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
common=(-close_fd_mask=3 -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1)

fuzz_one() {
  local t=$1 log=build-fuzz/logs/$1.log
  local exe=$bin/${t}_fuzz seeds=fuzz/corpus/$t work=build-fuzz/corpus/$t
  local dict=(); [[ -f fuzz/dict/$t.dict ]] && dict=(-dict="fuzz/dict/$t.dict")
  mkdir -p "$work"
  # Replay: every seed once, so a regression on a known input fails at once and plainly.
  if ! "$exe" "${common[@]}" "${dict[@]}" -runs=0 -artifact_prefix="build-fuzz/findings/$t-" \
      "$seeds" >"$log" 2>&1; then
    echo "FAIL $t: a seed input fails (log: $log)"; tail -n 30 "$log"; return 1
  fi
  local limit=(-max_total_time="$seconds")
  [[ -n "$runs" ]] && limit=(-runs="$runs")
  if ! "$exe" "${common[@]}" "${dict[@]}" "${limit[@]}" \
      -artifact_prefix="build-fuzz/findings/$t-" "$work" "$seeds" >>"$log" 2>&1; then
    echo "FAIL $t: fuzzing found an input that fails (log: $log)"
    grep -m1 -E 'ERROR|runtime error|Test unit written' "$log" || true
    ls -t build-fuzz/findings/"$t"-* 2>/dev/null | head -n 1
    return 1
  fi
  local execs cov ft corp elapsed done_line
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$' || true)
  done_line=$(grep -E '#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
  cov=$(grep -oE 'cov: [0-9]+' <<<"$done_line" | cut -d' ' -f2 || true)
  ft=$(grep -oE 'ft: [0-9]+' <<<"$done_line" | cut -d' ' -f2 || true)
  corp=$(grep -oE 'corp: [0-9]+' <<<"$done_line" | cut -d' ' -f2 || true)
  elapsed=$(grep -oE 'Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 | grep -oE 'in [0-9]+' | cut -c4- || true)
  printf 'ok   %-15s %10s execs in %4ss  cov %5s  features %6s  corpus %5s  findings 0\n' \
    "$t" "${execs:-?}" "${elapsed:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
}

failed=0
running=0
pids=()
for t in "${targets[@]}"; do
  [[ -x $bin/${t}_fuzz ]] || { echo "FAIL $t: no target $bin/${t}_fuzz"; failed=1; continue; }
  fuzz_one "$t" &
  pids+=($!)
  running=$((running + 1))
  if ((running >= jobs)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
    running=$((running - 1))
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
