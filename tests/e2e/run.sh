#!/usr/bin/env bash
# Runs every tests/e2e/test_*.sh against the built server; each is bounded in time.
# E2E_JOBS tests run at once (default 4): each takes its own free ports and temporary folder.
# A test that fails is tried once more, alone at the end, since the machine may have been
# loaded by the others; a test failing twice fails the run.
# A test that cannot run for want of a peer prints "SKIP: <reason>" and exits 77; it is counted
# as skipped. With CI=true every peer is installed (scripts/install-deps.sh), so a skip there is
# a broken set-up and fails the run. A test that says "SKIP:" but exits 0 fails: it did not run.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export OSTRIVEL_BIN="$(realpath "${1:-build/bin/ostrivel}")"
logs="${E2E_LOG_DIR:-/tmp}"  # each test's output goes to <logs>/<name>.log
jobs="${E2E_JOBS:-4}"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
start=$SECONDS

# One attempt of one test; its outcome (pass, skip, fail, skip0) goes to $results/<name>.<attempt>.
attempt() {
  local t="$1" n="$2" name log rc reason outcome
  name="$(basename "$t" .sh)"
  log="$logs/$name.log"
  [ "$n" = 1 ] || log="$logs/$name.retry.log"
  local t0=$SECONDS
  timeout -k 5 180 bash "$t" >"$log" 2>&1
  rc=$?
  reason="$(grep -m1 '^SKIP: ' "$log" | sed 's/^SKIP: //')"
  if [ "$rc" = 0 ] && [ -n "$reason" ]; then outcome=skip0
  elif [ "$rc" = 0 ]; then outcome=pass
  elif [ "$rc" = 77 ]; then outcome=skip
  else outcome=fail
  fi
  printf '%s\n%s\n%s\n' "$outcome" "$rc" "$reason" >"$results/$name.$n"
  if [ "$outcome" = fail ]; then
    { echo "e2e: $name failed (attempt $n, status $rc, $((SECONDS - t0)) s):"; tail -n 30 "$log"; } >"$results/$name.$n.out"
  else
    echo "e2e: $name: $outcome ($((SECONDS - t0)) s)" >"$results/$name.$n.out"
  fi
}

tests=("$here"/test_*.sh)
running=0
for t in "${tests[@]}"; do
  [ -e "$t" ] || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  attempt "$t" 1 &
  running=$((running + 1))
done
wait
for t in "${tests[@]}"; do
  name="$(basename "$t" .sh)"
  cat "$results/$name.1.out"
  if [ "$(sed -n 1p "$results/$name.1")" = fail ]; then attempt "$t" 2; cat "$results/$name.2.out"; fi
done

passed=0
failed=0
skipped=0
failures=()
skips=()
for t in "${tests[@]}"; do
  name="$(basename "$t" .sh)"
  last="$results/$name.2"
  [ -e "$last" ] || last="$results/$name.1"
  outcome="$(sed -n 1p "$last")"
  reason="$(sed -n 3p "$last")"
  if [ "$outcome" = skip0 ]; then
    echo "e2e: $name printed \"SKIP: $reason\" but exited 0 (a skip exits 77)"
    outcome=fail
  fi
  if [ "$outcome" = skip ] && [ "${CI:-}" = true ]; then
    echo "e2e: $name skipped (${reason:-no reason given}), but with CI=true every peer must be installed"
    outcome=fail
  fi
  case "$outcome" in
    pass) passed=$((passed + 1)) ;;
    skip) skipped=$((skipped + 1)); skips+=("$name"); echo "e2e: $name skipped: ${reason:-no reason given}" ;;
    *) failed=$((failed + 1)); failures+=("$name") ;;
  esac
done
echo "e2e: $passed passed, $failed failed, $skipped skipped"
echo "e2e: took $((SECONDS - start)) s with $jobs at once"
[ "$skipped" -eq 0 ] || echo "e2e skipped: ${skips[*]}"
[ "$failed" -eq 0 ] || { echo "e2e failures: ${failures[*]}"; exit 1; }
