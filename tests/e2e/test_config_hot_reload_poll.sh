#!/usr/bin/env bash
# The hot reload polls the configuration store as it logs: a change written to the database by
# another hand is taken into the snapshot within one interval, and an unchanged store is not read
# again.
source "$(dirname "$0")/lib.sh"
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 missing"; exit 77; }

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
grep -q "配置热加载管理器已启动，轮询间隔: 5s" "$E2E_TMP/server.log" || fail "no hot reload start line"
refreshes() { grep -c "配置快照已强制刷新" "$E2E_TMP/server.log" || true; }
sleep 1.5
before="$(refreshes)"
sqlite3 "$E2E_TMP/test.db" "UPDATE config_items SET updated_at = CURRENT_TIMESTAMP WHERE id = (SELECT MIN(id) FROM config_items)" ||
  fail "sqlite3 update"
for ((i = 0; i < 120; i++)); do
  [ "$(refreshes)" -gt "$before" ] && break
  sleep 0.1
done
[ "$(refreshes)" -gt "$before" ] || fail "the change in the store was not picked up within the interval"
after="$(refreshes)"
sleep 6
[ "$(refreshes)" = "$after" ] || fail "an unchanged store was refreshed again"
stop_server TERM
echo "ok"
