#!/usr/bin/env bash
# Command line: version, missing configuration file and usage errors, with their exit statuses.
source "$(dirname "$0")/lib.sh"
cd "$E2E_TMP"

for flag in -V --version; do
  out="$("$OSTRIVEL_BIN" "$flag")" || fail "$flag exited non-zero"
  [ "$out" = "ostrivel 6.0.0" ] || fail "$flag printed '$out'"
done

"$OSTRIVEL_BIN" --help >help.txt || fail "--help exited non-zero"
grep -q "High-performance streaming media server" help.txt || fail "help lacks the description"
grep -q -- "--config" help.txt || fail "help lacks --config"

set +e
"$OSTRIVEL_BIN" -c "$E2E_TMP/absent.yaml" >out.txt 2>err.txt
status=$?
set -e
[ "$status" -eq 1 ] || fail "-c with a missing file exited $status, not 1"
grep -qx "Error: Specified configuration file not found" err.txt || fail "missing-file message: $(cat err.txt)"
[ ! -s out.txt ] || fail "a log line was written before logging was set up: $(cat out.txt)"

for args in "--bogus" "-c" "-x 1"; do
  set +e
  # shellcheck disable=SC2086
  "$OSTRIVEL_BIN" $args >out.txt 2>err.txt
  status=$?
  set -e
  [ "$status" -eq 2 ] || fail "'$args' exited $status, not 2"
  [ -s err.txt ] || fail "'$args' printed no usage error"
  [ ! -s out.txt ] || fail "'$args' wrote to standard output"
done
[ ! -e vx9.db ] || fail "a usage error touched the database"
echo "ok"
