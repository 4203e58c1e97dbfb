#!/usr/bin/env bash
# The log-file plugin: ./logs/current.log is made in the server's directory, survives a restart
# with what was put in it (the plugin adds nothing), and a path naming a file stops start-up.
source "$(dirname "$0")/lib.sh"

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
start_server "$cfg"
log_file="$E2E_TMP/logs/current.log"
[ -f "$log_file" ] || fail "no ./logs/current.log"
echo "operator line" >>"$log_file"
stop_server
start_server "$cfg"
stop_server
[ "$(cat "$log_file")" = "operator line" ] || fail "current.log changed: $(cat "$log_file")"

# enable: false keeps it from running: no directory is made.
write_config "$cfg"
cat >>"$cfg" <<YAML
logrotate:
  enable: false
  path: "$E2E_TMP/off-logs"
YAML
start_server "$cfg"
stop_server
[ -e "$E2E_TMP/off-logs" ] && fail "a disabled plugin made its directory"

# A path naming a regular file: start-up ends with status 1 and says why.
echo x >"$E2E_TMP/not-a-dir"
write_config "$cfg"
cat >>"$cfg" <<YAML
logrotate:
  path: "$E2E_TMP/not-a-dir"
YAML
(cd "$E2E_TMP" && exec "$OSTRIVEL_BIN" -c "$cfg" >"$E2E_TMP/server.log" 2>&1) &
pid=$!
track "$pid"
wait_exit "$pid" 30
[ "$EXIT_STATUS" = 1 ] || fail "start-up status $EXIT_STATUS, not 1"
grep -q "Failed to start plugin 'logrotate': internal error: Failed to open log file: " "$E2E_TMP/server.log" \
  || fail "no start failure line"
echo "PASS"
