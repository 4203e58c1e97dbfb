#!/usr/bin/env bash
# Runs the fuzz targets built in BUILD_DIR (by `make fuzz-build`).
#   fuzz/run.sh BUILD_DIR [SECONDS]   fuzz every target for SECONDS (default 60), several at once;
#                                     new inputs go to BUILD_DIR/corpus/<name>, crashes to BUILD_DIR/crashes
#   fuzz/run.sh --replay BUILD_DIR    run every input of fuzz/corpus/<name> once through its target
# An input that once crashed belongs in fuzz/corpus/<name>/ once fixed, so the replay keeps it fixed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
replay=0
if [ "${1:-}" = "--replay" ]; then replay=1; shift; fi
build="${1:?usage: fuzz/run.sh [--replay] BUILD_DIR [SECONDS]}"
seconds="${2:-60}"
jobs="${FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}"
# Memory and time bounds of one input: a parser that allocates what a peer announces fails here.
limits=(-rss_limit_mb=1024 -malloc_limit_mb=1024 -timeout=10)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

targets=()
for bin in "$build"/bin/fuzz_*; do
  [ -x "$bin" ] && targets+=("$(basename "$bin")")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $build/bin" >&2; exit 1; }

one() {
  local target="$1" name="${1#fuzz_}" seeds="$here/corpus/${1#fuzz_}"
  local log="$build/logs/$name.log"
  if [ "$replay" = 1 ]; then
    local inputs=()
    [ -d "$seeds" ] && mapfile -t inputs < <(find "$seeds" -type f | sort)
    if [ ${#inputs[@]} -eq 0 ]; then echo "fuzz: $name has no corpus"; return 1; fi
    if "$build/bin/$target" "${limits[@]}" "${inputs[@]}" >"$log" 2>&1; then
      echo "fuzz: $name replayed ${#inputs[@]} inputs"
    else
      echo "fuzz: $name FAILED on its corpus"; tail -n 60 "$log"; return 1
    fi
  else
    mkdir -p "$build/corpus/$name" "$build/crashes"
    local dirs=("$build/corpus/$name")
    [ -d "$seeds" ] && dirs+=("$seeds")
    if "$build/bin/$target" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$name-" "${dirs[@]}" >"$log" 2>&1; then
      echo "fuzz: $name ran ${seconds}s: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') executions"
    else
      echo "fuzz: $name FAILED (inputs in $build/crashes/)"; tail -n 60 "$log"; return 1
    fi
  fi
}

mkdir -p "$build/logs"
status=0
pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
  one "$t" &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done
exit $status
