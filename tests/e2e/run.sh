#!/usr/bin/env bash
# Runs every tests/e2e/test_*.sh against the built server; each is bounded in time.
# A test that fails is tried once more, since the machine may be loaded by the
# unit tests; a test failing twice fails the run.
# A test that cannot run for want of a peer prints "SKIP: <reason>" and exits 77; it is counted
# as skipped. With CI=true every peer is installed (scripts/install-deps.sh), so a skip there is
# a broken set-up and fails the run. A test that says "SKIP:" but exits 0 fails: it did not run.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export OSTRIVEL_BIN="$(realpath "${1:-build/bin/ostrivel}")"
logs="${E2E_LOG_DIR:-/tmp}"  # each test's output goes to <logs>/<name>.log
passed=0
failed=0
skipped=0
failures=()
skips=()
for t in "$here"/test_*.sh; do
  [ -e "$t" ] || continue
  name="$(basename "$t" .sh)"
  log="$logs/$name.log"
  outcome=fail
  for attempt in 1 2; do
    timeout -k 5 180 bash "$t" >"$log" 2>&1
    rc=$?
    reason="$(grep -m1 '^SKIP: ' "$log" | sed 's/^SKIP: //')"
    if [ "$rc" = 0 ] && [ -n "$reason" ]; then
      echo "e2e: $name printed \"SKIP: $reason\" but exited 0 (a skip exits 77)"
      break
    fi
    if [ "$rc" = 0 ]; then outcome=pass; break; fi
    if [ "$rc" = 77 ]; then outcome=skip; break; fi
    echo "e2e: $name failed (attempt $attempt, status $rc):"
    tail -n 30 "$log"
  done
  if [ "$outcome" = skip ] && [ "${CI:-}" = true ]; then
    echo "e2e: $name skipped (${reason:-no reason given}), but with CI=true every peer must be installed"
    outcome=fail
  fi
  case "$outcome" in
    pass) passed=$((passed + 1)); echo "e2e: $name passed" ;;
    skip) skipped=$((skipped + 1)); skips+=("$name"); echo "e2e: $name skipped: ${reason:-no reason given}" ;;
    *) failed=$((failed + 1)); failures+=("$name") ;;
  esac
done
echo "e2e: $passed passed, $failed failed, $skipped skipped"
[ "$skipped" -eq 0 ] || echo "e2e skipped: ${skips[*]}"
[ "$failed" -eq 0 ] || { echo "e2e failures: ${failures[*]}"; exit 1; }
