#!/usr/bin/env bash
# Session and login tickets in puller URLs ("session", "jwt", "ticket", "code") are masked in the
# log and in the proxy list, and the pullers still send them whole: an FLV and an HLS pull proxy
# point at a loopback HTTP source that records each request target; the source must see every
# value as given, while no line of the log nor the list holds one.
source "$(dirname "$0")/lib.sh"
need_command curl curl
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
LOG="$E2E_TMP/server.log"
SRC_PORT="$(free_port)"

"$PY" - "$SRC_PORT" "$E2E_TMP/targets" <<'PY' >"$E2E_TMP/source.out" 2>&1 &
import http.server, sys
port, out = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(out, "a") as f:
            f.write(self.path + "\n")
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.timeout = 1
print("source ready", flush=True)
for _ in range(40):  # bounded: 40 s at most
    server.handle_request()
PY
track $!
wait_for_log "$E2E_TMP/source.out" "source ready" 10 || fail "the HTTP source did not start"

write_config "$E2E_TMP/config.yaml"
sed -i 's/^global:$/global:\n  log_level: trace/' "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
H="http://127.0.0.1:${HTTP_PORT}"
S=Zt9TICKET
flv_query="session=${S}sess&jwt=${S}jwt&ticket=ST-${S}cas&code=${S}oauth&v=1"
hls_query="code=${S}hlscode&session=${S}hlssess"
for p in "flv1|/live/x.flv?${flv_query}" "hls1|/live/y.m3u8?${hls_query}"; do
  name="${p%%|*}"
  curl -s -m 10 -X POST -H 'Content-Type: application/json' "$H/api/pull-proxy/add" \
    -d "{\"name\":\"$name\",\"url\":\"http://127.0.0.1:${SRC_PORT}${p#*|}\",\"stream_path\":\"live/$name\"}" \
    >>"$E2E_TMP/replies"
  echo >>"$E2E_TMP/replies"
done
for ((i = 0; i < 100; i++)); do
  [ -f "$E2E_TMP/targets" ] && grep -q "x.flv" "$E2E_TMP/targets" && grep -q "y.m3u8" "$E2E_TMP/targets" && break
  sleep 0.1
done
cat "$E2E_TMP/targets" 2>/dev/null || true
grep -qxF "/live/x.flv?${flv_query}" "$E2E_TMP/targets" || fail "the FLV puller did not send its query whole"
grep -qxF "/live/y.m3u8?${hls_query}" "$E2E_TMP/targets" || fail "the HLS puller did not send its query whole"
curl -s -m 10 "$H/api/proxy/pull/list" >>"$E2E_TMP/replies"
grep -q "session=\*\*\*\*" "$LOG" || fail "no masked session argument in the log"
stop_server
leaks="$(grep -n "$S" "$LOG" || true)"
[ -z "$leaks" ] || fail "tickets in the log: $(echo "$leaks" | head -n 5)"
leaks="$(grep -n "$S" "$E2E_TMP/replies" || true)"
[ -z "$leaks" ] || fail "tickets in the replies: $(echo "$leaks" | head -n 5)"
echo "PASS"
