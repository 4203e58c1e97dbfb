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

# why <log>: what libFuzzer or a sanitizer said ended the run.
why() {
  local log="$1"
  if grep -q "ERROR: libFuzzer: timeout" "$log"; then echo "time-out"
  elif grep -q "ERROR: LeakSanitizer" "$log"; then echo "leak"
  elif grep -q -e "ERROR: libFuzzer: out-of-memory" -e "ERROR: libFuzzer: malloc" "$log"; then echo "out of memory"
  elif grep -q -e "ERROR: AddressSanitizer" -e "runtime error:" -e "ERROR: libFuzzer: deadly signal" "$log"; then echo "crash"
  else echo "exit status $2"
  fi
}

# one <target>: runs it and leaves its outcome in logs/<name>.status ("ok" or the reason), so
# that nothing depends on the shell still knowing the job's process id when it ends (process
# ids come round again quickly on a busy machine, and bash then forgets the older job's status).
one() {
  local target="$1" name="${1#fuzz_}" seeds="$here/corpus/${1#fuzz_}"
  local log="$build/logs/$name.log" status="$build/logs/$name.status" rc=0
  if [ "$replay" = 1 ]; then
    local inputs=()
    [ -d "$seeds" ] && mapfile -t inputs < <(find "$seeds" -type f | sort)
    if [ ${#inputs[@]} -eq 0 ]; then echo "fuzz: $name has no corpus"; echo "no corpus" >"$status"; return 0; fi
    "$build/bin/$target" "${limits[@]}" "${inputs[@]}" >"$log" 2>&1 || rc=$?
    if [ "$rc" = 0 ]; then
      echo "fuzz: $name replayed ${#inputs[@]} inputs"
    else
      echo "fuzz: $name FAILED on its corpus ($(why "$log" "$rc"))"; tail -n 60 "$log"
    fi
  else
    mkdir -p "$build/corpus/$name" "$build/crashes"
    local dirs=("$build/corpus/$name")
    [ -d "$seeds" ] && dirs+=("$seeds")
    "$build/bin/$target" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$name-" "${dirs[@]}" >"$log" 2>&1 || rc=$?
    if [ "$rc" = 0 ]; then
      echo "fuzz: $name ran ${seconds}s: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') executions"
    else
      echo "fuzz: $name FAILED ($(why "$log" "$rc"); inputs in $build/crashes/)"; tail -n 60 "$log"
    fi
  fi
  if [ "$rc" = 0 ]; then echo ok >"$status"; else why "$log" "$rc" >"$status"; fi
}

mkdir -p "$build/logs"
rm -f "$build"/logs/*.status
started=0
for t in "${targets[@]}"; do
  # At most $jobs at once: the ones started less the ones that left their outcome.
  while [ $((started - $(find "$build/logs" -name '*.status' | wc -l))) -ge "$jobs" ] && [ -n "$(jobs -rp)" ]; do
    sleep 0.2
  done
  one "$t" &
  started=$((started + 1))
done
wait
failed=()
for t in "${targets[@]}"; do
  name="${t#fuzz_}"
  [ "$(cat "$build/logs/$name.status" 2>/dev/null || echo "no outcome")" = ok ] || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
