#!/usr/bin/env bash
# Cluster: three servers on loopback find each other through heartbeats, hand out tickets and
# redirect advice, follow a published stream, and drop a killed node; the default node answers
# its status alone; a stub seed sees our heartbeat body and an HTTP server that does not know the
# route gets a warning.
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command ffmpeg ffmpeg
PY=/usr/bin/python3

# node_config <n> <seeds yaml list>: node n's folder, config and ports (H<n>, R<n>).
node_config() {
  local n="$1" seeds="$2" dir="$E2E_TMP/n$1"
  mkdir -p "$dir"
  write_config "$dir/config.yaml"
  sed -i "s|sqlite:${E2E_TMP}/test.db|sqlite:${dir}/test.db|" "$dir/config.yaml"
  eval "H$n=$HTTP_PORT; R$n=$RTMP_PORT"
  cat >>"$dir/config.yaml" <<YAML
cluster:
  sync:
    enabled: true
    server_id: "node-$n"
    address: "127.0.0.1:$HTTP_PORT"
    seed_servers: [$seeds]
    heartbeat_interval: 1
    sync_interval: 1
    heartbeat_ttl: 3
    suspect_threshold: 2
    offline_threshold: 3
  role: []
  routing: {cpu_threshold: 85.0, bandwidth_threshold: 8000.0, subscriber_threshold: 2000}
  allocation: {ticket_ttl: 30, candidate_limit: 3}
  relay: {establish_timeout: 10, release_delay: 10, max_retry_attempts: 3, retry_delay: 2, health_check_interval: 5}
YAML
}

start_node() {
  local n="$1" dir="$E2E_TMP/n$1"
  (cd "$dir" && exec "$OSTRIVEL_BIN" -c "$dir/config.yaml" >"$dir/server.log" 2>&1) &
  eval "P$n=$!"
  track "$!"
}

api() { curl -s --max-time 5 "$@"; }

# ---- A lone server with the built-in cluster settings.
mkdir -p "$E2E_TMP/lone"
write_config "$E2E_TMP/lone/config.yaml"
start_server "$E2E_TMP/lone/config.yaml"
status=$(api "http://127.0.0.1:$HTTP_PORT/cluster/api/status/local")
[ "$status" = '{"code":0,"message":"success","data":{"server_id":"node-1","address":"localhost:8080","has_sync":false,"node_count":1,"session_count":0}}' ] \
  || fail "lone status: $status"
code=$(api -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$HTTP_PORT/cluster/api/allocate/play" -d '{"stream_path":"live/test"}')
[ "$code" = 503 ] || fail "lone allocation answered $code"
grep -q "Invalid seed server address: localhost:8080" "$E2E_TMP/server.log" || fail "no invalid-seed warning"
stop_server

# ---- Three nodes, each seeding the other two; node 1 also seeds two stubs.
H1=$(free_port); H2=$(free_port); H3=$(free_port)
STUB=$(free_port); HTTPD=$(free_port); SILENT=$(free_port)
node_config 1 ""; node_config 2 ""; node_config 3 ""
# write_config picked new ports: rewrite each node's seeds now that every port is known.
for n in 1 2 3; do
  seeds=""
  for m in 1 2 3; do
    [ "$m" = "$n" ] && continue
    hp_var="H$m"; seeds+="${seeds:+, }\"node-$m@127.0.0.1:${!hp_var}\""
  done
  [ "$n" = 1 ] && seeds+=", \"127.0.0.1:$SILENT\", \"127.0.0.1:$STUB\", \"127.0.0.1:$HTTPD\""
  sed -i "s|seed_servers: \[\]|seed_servers: [$seeds]|" "$E2E_TMP/n$n/config.yaml"
done

# Stub seeds: one records the first heartbeat, one never answers; a plain file server.
$PY - "$STUB" "$E2E_TMP/stub.txt" <<'PYEOF' &
import http.server, sys
port, out = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(out, "a") as f:
            f.write(self.path + " " + self.headers.get("Content-Type", "") + " " + body.decode() + "\n")
        self.send_response(200); self.end_headers()
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
PYEOF
track $!
$PY -c "import socket,sys,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', $SILENT)); s.listen(8); time.sleep(120)" &
track $!
(cd "$E2E_TMP" && exec $PY -m http.server --bind 127.0.0.1 "$HTTPD" >/dev/null 2>&1) &
track $!

start_node 1; start_node 2; start_node 3
for n in 1 2 3; do
  wait_for_log "$E2E_TMP/n$n/server.log" "Server started. Press Ctrl+C to stop." 30 || fail "node $n did not start: $(tail -n 15 "$E2E_TMP/n$n/server.log" 2>/dev/null)"
done

ids() { api "http://127.0.0.1:$1/cluster/api/servers" | $PY -c 'import json,sys; print(",".join(s["server_id"] for s in json.load(sys.stdin)["data"]))'; }
for n in 1 2 3; do
  hp_var="H$n"; ok=0
  for _ in $(seq 1 25); do [ "$(ids "${!hp_var}")" = "node-1,node-2,node-3" ] && { ok=1; break; }; sleep 0.2; done
  [ $ok = 1 ] || fail "node $n lists $(ids "${!hp_var}")"
done

# Tickets and redirect advice.
sleep 2.2  # the node copies are refreshed every 2 s
api -X POST "http://127.0.0.1:$H1/cluster/api/allocate/publish" -d '{"stream_path":"live/x","limit":2}' | $PY -c '
import json, sys, re, datetime
d = json.load(sys.stdin)["data"]
c = d["candidates"]
assert len(c) == 2, c
assert d["primary"] == c[0]
p = lambda t: datetime.datetime.fromisoformat(t.replace("Z", "+00:00"))
for t in c:
    assert t["score"] == 70.0, t
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", t["token"]), t
    assert (p(t["expires_at"]) - p(t["issued_at"])).total_seconds() == 30, t
' || fail "allocation tickets"
api "http://127.0.0.1:$H1/cluster/api/redirect/decision?stream_path=live/x" | grep -q '"reason":"local_under_threshold"' \
  || fail "redirect decision"

# A published stream is followed in node 1's sessions, and dropped at its end.
publish_test_stream "rtmp://127.0.0.1:$R1/live/test" 4
ok=0
for _ in $(seq 1 50); do
  if api "http://127.0.0.1:$H1/cluster/api/sessions" | $PY -c '
import json, sys
d = json.load(sys.stdin)["data"]
assert len(d) == 1 and d[0]["stream_path"] == "live/test"
assert (d[0]["source_node_id"], d[0]["protocol"], d[0]["publish_type"]) == ("node-1", "unknown", "publish")
' 2>/dev/null; then ok=1; break; fi
  sleep 0.2
done
[ $ok = 1 ] || fail "published stream not in the sessions"
wait "$PUBLISH_PID" 2>/dev/null || true
ok=0
for _ in $(seq 1 50); do
  [ "$(api "http://127.0.0.1:$H1/cluster/api/sessions")" = '{"code":0,"message":"success","data":[]}' ] && { ok=1; break; }
  sleep 0.2
done
[ $ok = 1 ] || fail "ended stream still in the sessions"

# Players of paths nobody publishes leave no stream session behind.
for i in 1 2 3; do
  timeout 3 ffmpeg -nostdin -loglevel quiet -rw_timeout 2000000 -i "rtmp://127.0.0.1:$R1/live/nobody$i" -t 1 -f null - \
    >/dev/null 2>&1 || true
done
sleep 0.5
grep -q "Session subscribed: live/nobody1 by node-1" "$E2E_TMP/n1/server.log" || fail "the plays reached no stream hook"
[ "$(api "http://127.0.0.1:$H1/cluster/api/sessions")" = '{"code":0,"message":"success","data":[]}' ] ||
  fail "plays of unpublished paths left sessions: $(api "http://127.0.0.1:$H1/cluster/api/sessions")"

for n in 1 2 3; do
  for m in 1 2 3; do
    [ "$m" = "$n" ] && continue
    hp_var="H$m"
    grep -q "Failed to connect to seed server node-$m@127.0.0.1:${!hp_var}: " "$E2E_TMP/n$n/server.log" \
      || fail "node $n did not report its seed node-$m"
  done
done

# Stubs: the recorded heartbeat, the file server's 501, and the silent seed did not stall the others.
grep -q '^/cluster/api/heartbeat application/json {"summary":{' "$E2E_TMP/stub.txt" || fail "stub saw no heartbeat"
[ "$(grep -c . "$E2E_TMP/stub.txt")" -ge 3 ] || fail "heartbeats were held up by the silent seed"
grep -q "Heartbeat to seed 127.0.0.1:$HTTPD failed: status=501 Not Implemented" "$E2E_TMP/n1/server.log" \
  || fail "no warning for the 501 seed"

# Node 3 dies: both others drop it, node 1 handles the event and stops allocating to it.
{ kill -KILL "$P3"; wait "$P3"; } 2>/dev/null || true
for n in 1 2; do
  hp_var="H$n"; ok=0
  for _ in $(seq 1 50); do [ "$(ids "${!hp_var}")" = "node-1,node-2" ] && { ok=1; break; }; sleep 0.2; done
  [ $ok = 1 ] || fail "node $n still lists $(ids "${!hp_var}")"
  grep -q "Node node-3 removed from cluster (address: 127.0.0.1:$H3)" "$E2E_TMP/n$n/server.log" || fail "node $n: no removal log"
done
grep -q "Handling node offline event: node-3 (Heartbeat timeout)" "$E2E_TMP/n1/server.log" || fail "no offline handling"
sleep 2.2
got=$(api -X POST "http://127.0.0.1:$H1/cluster/api/allocate/play" -d '{"stream_path":"live/x","limit":3}' \
  | $PY -c 'import json,sys; print(",".join(sorted(t["server_id"] for t in json.load(sys.stdin)["data"]["candidates"])))')
[ "$got" = "node-1,node-2" ] || fail "allocation after node-3 left: $got"

# ---- With a cluster secret: heartbeats must carry it; a summary under this node's own id is
# never taken.
node_config 4 ""
sed -i 's|server_id: "node-4"|server_id: "node-1"|' "$E2E_TMP/n4/config.yaml"
(cd "$E2E_TMP/n4" && OSTRIVEL_CLUSTER_SECRET=e2e-secret exec "$OSTRIVEL_BIN" -c "$E2E_TMP/n4/config.yaml" >"$E2E_TMP/n4/server.log" 2>&1) &
track $!
wait_for_log "$E2E_TMP/n4/server.log" "Server started. Press Ctrl+C to stop." 30 || fail "secret node did not start"
hb() { $PY -c "import json,time,sys; t=int(time.time()*1000); print(json.dumps({'summary':{'server_id':sys.argv[1],'address':'127.0.0.1:9','grpc_addr':'g','quic_addr':'q','streams':[],'metrics':{'cpu_usage':99.0,'memory_usage':0,'bandwidth_mbps':0,'stream_count':0,'subscriber_count':0,'latency_ms':0},'status':'Online','last_heartbeat_ms':t,'timestamp':t}}))" "$1"; }
base="http://127.0.0.1:$H4/cluster/api"
code=$(api -o /dev/null -w '%{http_code}' -X POST "$base/heartbeat" -H 'Content-Type: application/json' -d "$(hb node-7)")
[ "$code" = 401 ] || fail "heartbeat without the secret answered $code"
[ "$(ids "$H4")" = "node-1" ] || fail "an unauthorised heartbeat was stored: $(ids "$H4")"
code=$(api -o /dev/null -w '%{http_code}' -X POST "$base/heartbeat" -H 'Authorization: Bearer e2e-secret' -d "$(hb node-7)")
[ "$code" = 200 ] || fail "heartbeat with the secret answered $code"
code=$(api -o /dev/null -w '%{http_code}' -X POST "$base/heartbeat" -H 'Authorization: Bearer e2e-secret' -d "$(hb node-1)")
[ "$code" = 200 ] || fail "own-id heartbeat answered $code"
api "$base/servers" | $PY -c '
import json, sys
d = {s["server_id"]: s for s in json.load(sys.stdin)["data"]}
assert sorted(d) == ["node-1", "node-7"], d
assert d["node-1"]["address"] != "127.0.0.1:9" and d["node-1"]["metrics"]["cpu_usage"] == 0.0, d["node-1"]
' || fail "the secret node's table is wrong"
# A heartbeat dated 3000 years ahead counts as of the receiver's clock: the silent node still
# goes (ttl 3 s, offline after 3 failed checks at 1 s).
hb_ahead() { hb "$1" | $PY -c "import json,sys; d=json.load(sys.stdin); t=d['summary']['timestamp']+3000*365*86400*1000; d['summary']['last_heartbeat_ms']=d['summary']['timestamp']=t; print(json.dumps(d))"; }
code=$(api -o /dev/null -w '%{http_code}' -X POST "$base/heartbeat" -H 'Authorization: Bearer e2e-secret' -d "$(hb_ahead node-8)")
[ "$code" = 200 ] || fail "heartbeat from the future answered $code"
# One dated at the far end of the past, whose age would wrap to the freshest of all, goes as well.
hb_behind() { hb "$1" | $PY -c "import json,sys; d=json.load(sys.stdin); d['summary']['last_heartbeat_ms']=d['summary']['timestamp']=-9223372036854775808; print(json.dumps(d))"; }
code=$(api -o /dev/null -w '%{http_code}' -X POST "$base/heartbeat" -H 'Authorization: Bearer e2e-secret' -d "$(hb_behind node-9)")
[ "$code" = 200 ] || fail "heartbeat from the far past answered $code"
case ",$(ids "$H4")," in *,node-9,*) ;; *) fail "the node dated in the far past was not registered: $(ids "$H4")" ;; esac
ok=0
for _ in $(seq 1 60); do
  case ",$(ids "$H4")," in *,node-8,* | *,node-9,*) sleep 0.25 ;; *) ok=1; break ;; esac
done
[ $ok = 1 ] || fail "a node with a heartbeat dated ahead or far back stays for ever: $(ids "$H4")"
grep -q "Node node-8 removed from cluster" "$E2E_TMP/n4/server.log" || fail "no removal line for the node dated ahead"
grep -q "Node node-9 removed from cluster" "$E2E_TMP/n4/server.log" || fail "no removal line for the node dated far back"
online=$(api "$base/servers" | $PY -c 'import json,sys; print(",".join(s["server_id"] for s in json.load(sys.stdin)["data"] if s["status"] == "Online"))')
[ "$online" = "node-1" ] || fail "Online nodes after the ttl: $online"
echo "PASS: cluster"
