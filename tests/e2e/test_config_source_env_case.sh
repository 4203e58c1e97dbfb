#!/usr/bin/env bash
# The configuration source views with curl: an environment override whose name holds non-ASCII
# letters is shown under the field path the environment loader resolves (full Unicode lower case),
# so VX9_RTMP_ÉTÉ=7 and the file key été are one key, from the environment, with the value in
# effect; VX9_GLOBAL_ÉTÉ shows under été in the global view.
source "$(dirname "$0")/lib.sh"
need_command curl "curl"

write_config "$E2E_TMP/config.yaml"
printf '  été: 1\n' >>"$E2E_TMP/config.yaml"  # the rtmp section comes last
check_listeners "$E2E_TMP/config.yaml"
# Names that are no shell identifiers: handed over by env(1).
(cd "$E2E_TMP" && exec env 'VX9_RTMP_ÉTÉ=7' 'VX9_GLOBAL_ÉTÉ=x' "$OSTRIVEL_BIN" -c "$E2E_TMP/config.yaml" \
  >"$E2E_TMP/server.log" 2>&1) &
SERVER_PID=$!
track "$SERVER_PID"
wait_for_log "$E2E_TMP/server.log" "Server started. Press Ctrl+C to stop." 30 || fail "server did not start"
check_bound_ports "$SERVER_PID"

curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/config/rtmp" >"$E2E_TMP/rtmp.json"
curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/config/global" >"$E2E_TMP/global.json"
/usr/bin/python3 - "$E2E_TMP/rtmp.json" "$E2E_TMP/global.json" <<'PY' || fail "source views: $(head -c 600 "$E2E_TMP/rtmp.json")"
import json, sys
rtmp = json.load(open(sys.argv[1]))["data"]
keys = [k for k in rtmp["sources"] if k.casefold() == "été"]
assert keys == ["été"], keys
entry = rtmp["sources"]["été"]
assert entry["source"] == "environment" and entry["value"] == 7, entry
assert entry["source_detail"] == "VX9_RTMP_ÉTÉ", entry
assert rtmp["config"]["été"] == 7, rtmp["config"]
glob = json.load(open(sys.argv[2]))["data"]
keys = [k for k in glob["sources"] if k.casefold() == "été"]
assert keys == ["été"], keys
assert glob["sources"]["été"]["source"] == "environment", glob["sources"]["été"]
PY
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "exit status $SERVER_STATUS"
echo "PASS"
