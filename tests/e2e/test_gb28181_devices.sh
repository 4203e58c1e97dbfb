#!/usr/bin/env bash
# GB28181 devices and platforms: sipp registers a camera; its row shows it online, a silent
# camera goes offline and then disappears; the platform routes answer with their texts.
source "$(dirname "$0")/lib.sh"
need_command sipp sip-tester
command -v sqlite3 >/dev/null || fail "sqlite3 shell missing"

write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" gb28181 "  heartbeat_timeout: 5
  download_storage_path: \"$E2E_TMP/downloads\""
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 REST API registered at /gb28181/api/" 10 || fail "REST API not registered"
peers="$(cd "$(dirname "$0")/peers" && pwd)"
db="$E2E_TMP/test.db"
api="http://127.0.0.1:$HTTP_PORT/gb28181/api"
dev=34020000001320000001

timeout 20 sipp "127.0.0.1:$SIP_PORT" -sf "$peers/gb28181_device.xml" -oocsf "$peers/gb28181_answer.xml" \
  -i 127.0.0.1 -p 0 -m 1 -timeout 15s -nostdin -t u1 >"$E2E_TMP/sipp.out" 2>&1 || { cat "$E2E_TMP/sipp.out"; fail "sipp device failed"; }
silent_since=$(date +%s.%N)

row=""
for _ in $(seq 1 30); do
  row="$(sqlite3 "$db" "select device_id,status,ip from gb28181_devices" 2>/dev/null || true)"
  [ "$row" = "$dev|online|127.0.0.1" ] && break
  sleep 0.1
done
[ "$row" = "$dev|online|127.0.0.1" ] || fail "row after registration: '$row'"

# Platforms: the texts and codes of the routes.
code() { curl -s -o "$E2E_TMP/body" -w '%{http_code}' "$@"; }
body() { cat "$E2E_TMP/body"; }
platform='{"name":"up","server_id":"34020000002000000009","server_domain":"3402000000","server_ip":"10.0.0.1","local_id":"34020000002000000001","password":"p4ss"}'
[ "$(code -X GET "$api/platform/add")" = 405 ] || fail "GET platform/add: $(body)"
[ "$(code -X POST "$api/platform/add")" = 400 ] && [ "$(body)" = "Missing request body" ] || fail "empty body: $(body)"
[ "$(code -X POST -d '{"name":"x","server_id":"1","server_domain":"d","server_ip":"1.2.3.4","local_id":"1"}' "$api/platform/add")" = 400 ] ||
  fail "bad server_id"
grep -q '"message":"server_id must be 20 digits"' "$E2E_TMP/body" || fail "server_id text: $(body)"
[ "$(code -X POST -d "$platform" "$api/platform/add")" = 200 ] || fail "platform add: $(body)"
pid="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["data"]["id"])' "$E2E_TMP/body")"
grep -q '"status":"created"' "$E2E_TMP/body" || fail "platform status: $(body)"
grep -q p4ss "$E2E_TMP/server.log" && fail "a platform password reached the log"
channel="{\"platform_id\":\"$pid\",\"channel_id\":\"34020000001310000001\",\"device_id\":\"$dev\"}"
[ "$(code -X POST -d "$channel" "$api/platform/channel/add")" = 200 ] || fail "channel add: $(body)"
[ "$(code -X POST -d "$channel" "$api/platform/channel/add")" = 400 ] || fail "second channel add: $(body)"
grep -q "already exists: Channel 34020000001310000001 in platform $pid" "$E2E_TMP/body" || fail "duplicate text: $(body)"
[ "$(code -X POST -d '{"platform_id":"x","channel_id":"c","device_id":"nobody"}' "$api/platform/channel/add")" = 404 ] ||
  fail "unknown device: $(body)"
grep -q '"message":"Device not found: nobody"' "$E2E_TMP/body" || fail "unknown device text: $(body)"

# The camera stays silent: offline after 5-15 s, gone after 25-35 s (monitor ticks every 10 s).
offline_at="" gone_at=""
while :; do
  now=$(date +%s.%N)
  elapsed=$(python3 -c "print($now - $silent_since)")
  st="$(sqlite3 "$db" "select status from gb28181_devices where device_id='$dev'" 2>/dev/null || echo busy)"
  [ -z "$offline_at" ] && [ "$st" = offline ] && offline_at=$elapsed
  if [ -n "$offline_at" ] && [ -z "$st" ]; then gone_at=$elapsed; break; fi
  python3 -c "import sys; sys.exit(0 if $elapsed < 40 else 1)" || break
  sleep 0.25
done
[ -n "$offline_at" ] || fail "never offline"
[ -n "$gone_at" ] || fail "never removed (offline at $offline_at s)"
python3 -c "import sys; sys.exit(0 if 4.5 <= $offline_at <= 15.5 else 1)" || fail "offline after $offline_at s"
python3 -c "import sys; sys.exit(0 if 24.5 <= $gone_at <= 35.5 else 1)" || fail "removed after $gone_at s"
grep -q "Device $dev heartbeat timeout" "$E2E_TMP/server.log" || fail "no timeout line"
grep -q "Device $dev removed after extended offline period" "$E2E_TMP/server.log" || fail "no removal line"
stop_server TERM
echo "offline after ${offline_at}s, removed after ${gone_at}s"
