#!/usr/bin/env bash
# The database file after start-up: every table, the seed rows, and a restart that adds nothing.
source "$(dirname "$0")/lib.sh"
command -v sqlite3 >/dev/null || fail "sqlite3 shell missing"

write_config "$E2E_TMP/config.yaml"
db="$E2E_TMP/test.db"
q() { sqlite3 "$db" "$1"; }

OSTRIVEL_SEED_ADMIN_PASSWORD=e2e-secret start_server "$E2E_TMP/config.yaml"
stop_server TERM
[ "$SERVER_STATUS" -eq 0 ] || fail "exit status $SERVER_STATUS"
grep -q "Database initialized successfully" "$E2E_TMP/server.log" || fail "database not initialised"
grep -q "e2e-secret" "$E2E_TMP/server.log" && fail "the seed password reached the log"

for t in users app_users pull_proxy_configs push_proxy_configs stream_aliases alarm_info record_streams \
  event_record_streams room_events user_room_history live_rooms onvif_devices robots gifts report_leave_rooms \
  report_heartbeats report_heartbeat_downstream report_kv report_room_sessions report_live_daily_stats \
  report_live_daily_room_seen room_mutes room_bans cs_sessions gb28181_devices \
  config_categories config_items config_versions config_audit_logs config_node_status; do
  [ "$(q "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='$t'")" = 1 ] || fail "table $t missing"
done

check_counts() {
  [ "$(q 'SELECT count(*) FROM users')" = 2 ] || fail "users: $(q 'SELECT count(*) FROM users')"
  [ "$(q 'SELECT count(*) FROM app_users')" = 8 ] || fail "app_users"
  [ "$(q 'SELECT count(*) FROM live_rooms')" = 4 ] || fail "live_rooms"
  [ "$(q 'SELECT count(*) FROM robots')" = 2 ] || fail "robots"
  [ "$(q 'SELECT count(*) FROM config_categories')" = 5 ] || fail "config_categories"
  [ "$(q 'SELECT count(*) FROM config_items')" = 10 ] || fail "config_items"
  [ "$(q 'SELECT count(*) FROM _ostrivel_migrations WHERE success')" = 4 ] || fail "migration rows"
}
check_counts
hash="$(q "SELECT password FROM users WHERE username='admin'")"
case "$hash" in \$2b\$10\$*) ;; *) fail "admin password is not a bcrypt hash: $hash" ;; esac
[ "${#hash}" -eq 60 ] || fail "bcrypt hash length ${#hash}"

# A restart applies no migration and adds no rows.
start_server "$E2E_TMP/config.yaml"
stop_server TERM
check_counts
[ "$(q "SELECT password FROM users WHERE username='admin'")" = "$hash" ] || fail "seed ran again"
echo "ok"
