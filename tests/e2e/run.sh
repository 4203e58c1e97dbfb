#!/usr/bin/env bash
# Runs every tests/e2e/test_*.sh against the built server; each is bounded in time.
# A test that fails is tried once more, since the machine may be loaded by the
# unit tests; a test failing twice fails the run.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export OSTRIVEL_BIN="$(realpath "${1:-build/bin/ostrivel}")"
passed=0
failed=0
failures=()
for t in "$here"/test_*.sh; do
  [ -e "$t" ] || continue
  name="$(basename "$t" .sh)"
  ok=0
  for attempt in 1 2; do
    if timeout -k 5 180 bash "$t" >"/tmp/$name.log" 2>&1; then ok=1; break; fi
    echo "e2e: $name failed (attempt $attempt):"
    tail -n 30 "/tmp/$name.log"
  done
  if [ "$ok" = 1 ]; then
    passed=$((passed + 1)); echo "e2e: $name passed"
  else
    failed=$((failed + 1)); failures+=("$name")
  fi
done
echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ] || { echo "e2e failures: ${failures[*]}"; exit 1; }
