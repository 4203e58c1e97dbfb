#!/usr/bin/env bash
# Reset is judged as a save is, and a listen address is read one way for every listener (login on,
# SQLite, curl, sqlite3, ss):
# - RTMP stored on a free port, then RTSP stored on RTMP's file address: Reset of the RTMP page is
#   refused with 400 naming both fields, the stored row is unchanged, and the next start starts
#   with RTMP on its stored port;
# - `localhost:<free port>` for RTMP and gRPC in the file: each listens on 127.0.0.1 only;
# - a name that does not resolve for RTMP keeps RTMP off with one ERROR naming the field and the
#   file; nothing listens on a default;
# - two listeners of the start on one address (from the environment, or both in the file) end the
#   start before anything binds, naming both fields and each one's layer;
# - WebTransport, whose failure the start survives, moved onto a UDP port another program holds:
#   Validate, Save, a posted file and a Reset back to that file each warn that it will stay off
#   there; Validate stores nothing, Save stores the row, the file is written and Reset empties
#   the row.
source "$(dirname "$0")/lib.sh"
need_command sqlite3 sqlite3
need_command ss iproute2

pass="e2e-admin-pass-4127"
cfg="$E2E_TMP/config.yaml"
E2E_GRPC=1 write_config "$cfg"
python3 - "$cfg" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
open(p, "w").write(s)
PY
auth="admin:$pass"
base="http://127.0.0.1:${HTTP_PORT}"
db="$E2E_TMP/test.db"
code() { curl -s -o "$E2E_TMP/body" -w '%{http_code}' -u "$auth" "$@"; }
rows() { sqlite3 "$db" "SELECT group_concat(config_key || '=' || version || '=' || config_value, ';') FROM (SELECT * FROM config_items WHERE config_key IN ('plugin.rtmp','plugin.rtsp') ORDER BY config_key)"; }
# listening <port>: the local addresses ss shows listening on the TCP port.
listening() { ss -H -ltn "sport = :$1" | awk '{print $4}' | sort -u | tr '\n' ' '; }

start_server "$cfg"
# A UDP port another program holds inside a new RTSP pair range is refused; one held on
# WebTransport's address is not (the start goes on without WebTransport).
udp_held="$(free_udp_port)"
wt_held="$(free_udp_port)"
/usr/bin/python3 -c '
import socket, sys, time
a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(("127.0.0.1", int(sys.argv[1])))
b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); b.bind(("127.0.0.1", int(sys.argv[2])))
print("held", flush=True); time.sleep(170)' "$udp_held" "$wt_held" >"$E2E_TMP/holder.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/holder.log" held 10 || fail "the UDP holder did not start"
[ "$(code -X POST -H 'Content-Type: application/json' --data "{\"plugin\":\"rtsp\",\"config\":{\"udp_port_min\":$((udp_held - 1)),\"udp_port_max\":$((udp_held + 1))}}" "$base/config/validate")" = 200 ] &&
  grep -q '"valid":false' "$E2E_TMP/body" && grep -qF "UDP port ${udp_held} is held" "$E2E_TMP/body" ||
  fail "a held UDP port in a new RTSP range: $(cat "$E2E_TMP/body")"
# warned <road>: the reply in body warns, and only, that WebTransport will stay off on the held port.
warned() {
  /usr/bin/python3 - "$E2E_TMP/body" "$wt_held" <<'PY' || fail "$1: no warning for WebTransport's held port: $(cat "$E2E_TMP/body")"
import json, sys
r = json.load(open(sys.argv[1]))["data"]
assert r["warnings"] == ["WebTransport's 127.0.0.1:%s is held by another program: it will stay off" % sys.argv[2]], r
PY
}
wt_row() { sqlite3 "$db" "SELECT version || '=' || config_value FROM config_items WHERE config_key='plugin.webtransport'"; }
wt_before="$(wt_row)"
[ "$(code -X POST -H 'Content-Type: application/json' --data "{\"plugin\":\"webtransport\",\"config\":{\"listen_addr\":\"127.0.0.1:${wt_held}\"}}" "$base/config/validate")" = 200 ] &&
  grep -q '"valid":true' "$E2E_TMP/body" || fail "a held WebTransport port was refused: $(cat "$E2E_TMP/body")"
warned Validate
[ "$(wt_row)" = "$wt_before" ] || fail "Validate changed the store: $wt_before -> $(wt_row)"
# Its save is made, and the reply warns that WebTransport will stay off there.
[ "$(code -X PUT -H 'Content-Type: application/json' --data "{\"listen_addr\":\"127.0.0.1:${wt_held}\"}" "$base/config/webtransport")" = 200 ] ||
  fail "a save of WebTransport onto a held port: $(cat "$E2E_TMP/body")"
warned Save
wt_row | grep -qF "127.0.0.1:${wt_held}" || fail "the warned save of WebTransport was not stored"
[ "$(code -X POST "$base/config/reset/webtransport")" = 200 ] || fail "Reset of WebTransport: $(cat "$E2E_TMP/body")"
# A posted file that moves WebTransport there is written as sent, with the same warning.
cp "$cfg" "$E2E_TMP/config.before"
content="$(python3 -c 'import json,sys; print(json.dumps({"content": open(sys.argv[1]).read().replace("127.0.0.1:%s" % sys.argv[2], "127.0.0.1:%s" % sys.argv[3], 1)}))' "$cfg" "$WT_PORT" "$wt_held")"
[ "$(code -X POST -H 'Content-Type: application/json' --data "$content" "$base/api/config/file")" = 200 ] ||
  fail "a file with WebTransport on a held port: $(cat "$E2E_TMP/body")"
warned "the file post"
grep -qF "listen_addr: \"127.0.0.1:${wt_held}\"" "$cfg" || fail "the warned file was not written"
# Started with that file, WebTransport stays off; a Reset that takes a stored WebTransport back to
# the held port is made, with the same warning beside it, and the row is emptied.
stop_server TERM
start_server "$cfg"
[ "$(code -X PUT -H 'Content-Type: application/json' --data "{\"listen_addr\":\"127.0.0.1:$(free_udp_port)\"}" "$base/config/webtransport")" = 200 ] ||
  fail "a save of WebTransport onto a free port: $(cat "$E2E_TMP/body")"
[ "$(code -X POST "$base/config/reset/webtransport")" = 200 ] || fail "Reset of WebTransport onto the held port: $(cat "$E2E_TMP/body")"
grep -qF "Configuration reset to defaults; WebTransport's 127.0.0.1:${wt_held} is held by another program: it will stay off" \
  "$E2E_TMP/body" || fail "Reset: no warning for WebTransport's held port: $(cat "$E2E_TMP/body")"
wt_row | grep -qF "listen_addr" && fail "the warned Reset left the stored address: $(wt_row)"
stop_server TERM
cp "$E2E_TMP/config.before" "$cfg"
start_server "$cfg"
# The page's switch shows what the start decided, read-only, with the way that changes it: RTMP on
# in the file, v4l2 off there.
for want in "rtmp checked" "v4l2 off"; do
  read -r plugin state <<<"$want"
  [ "$(code "$base/config/page/$plugin")" = 200 ] || fail "the $plugin page: $(head -c 300 "$E2E_TMP/body")"
  sw="$(grep -o '<input type="checkbox" name="enable"[^>]*>' "$E2E_TMP/body")"
  grep -qF " disabled" <<<"$sw" || fail "the $plugin page offers its switch: $sw"
  if [ "$state" = checked ]; then grep -qF " checked" <<<"$sw" || fail "the $plugin switch is off: $sw"
  else grep -qF " checked" <<<"$sw" && fail "the $plugin switch is on: $sw"; fi
  grep -qF "switched by the file&#39;s \`enable\` or ${plugin^^}_ENABLE" "$E2E_TMP/body" ||
    grep -qF "switched by the file's \`enable\` or ${plugin^^}_ENABLE" "$E2E_TMP/body" ||
    fail "the $plugin page does not say how it is switched"
done
moved="$(free_port)"
[ "$(code -X PUT -H 'Content-Type: application/json' --data "{\"tcp\":{\"listen_addr\":\"127.0.0.1:${moved}\"}}" "$base/config/rtmp")" = 200 ] ||
  fail "RTMP onto a free port: $(cat "$E2E_TMP/body")"
[ "$(code -X PUT -H 'Content-Type: application/json' --data "{\"tcp\":{\"listen_addr\":\"127.0.0.1:${RTMP_PORT}\"}}" "$base/config/rtsp")" = 200 ] ||
  fail "RTSP onto RTMP's file address: $(cat "$E2E_TMP/body")"
before="$(rows)"
[ "$(code -X POST "$base/config/reset/rtmp")" = 400 ] || fail "Reset of RTMP onto RTSP's stored address: $(cat "$E2E_TMP/body")"
grep -qF "rtmp.tcp.listen_addr" "$E2E_TMP/body" && grep -qF "rtsp.tcp.listen_addr" "$E2E_TMP/body" ||
  fail "the refused Reset does not name both fields: $(cat "$E2E_TMP/body")"
[ "$(rows)" = "$before" ] || fail "a refused Reset changed the store: $before -> $(rows)"
stop_server TERM
start_server "$cfg"
[ "$(listening "$moved")" = "127.0.0.1:${moved} " ] || fail "RTMP is not on its stored port: $(listening "$moved")"
[ "$(listening "$RTMP_PORT")" = "127.0.0.1:${RTMP_PORT} " ] || fail "RTSP is not on its stored port: $(listening "$RTMP_PORT")"
# Once RTSP is reset, RTMP's Reset is free to bring the file's address back.
[ "$(code -X POST "$base/config/reset/rtsp")" = 200 ] || fail "Reset of RTSP: $(cat "$E2E_TMP/body")"
[ "$(code -X POST "$base/config/reset/rtmp")" = 200 ] || fail "Reset of RTMP after RTSP's: $(cat "$E2E_TMP/body")"
stop_server TERM

# Names in the file: localhost is the loopback, for a plugin and for gRPC alike.
python3 - "$cfg" "$RTMP_PORT" "$GRPC_PORT" <<'PY'
import sys
p, rtmp, grpc = sys.argv[1:4]
s = open(p).read()
s = s.replace('listen_addr: "127.0.0.1:%s"' % rtmp, 'listen_addr: "localhost:%s"' % rtmp, 1)
s = s.replace('listen_addr: "127.0.0.1:%s"' % grpc, 'listen_addr: "localhost:%s"' % grpc, 1)
open(p, "w").write(s)
PY
start_server "$cfg"
[ "$(listening "$RTMP_PORT")" = "127.0.0.1:${RTMP_PORT} " ] || fail "RTMP on localhost: $(listening "$RTMP_PORT")"
[ "$(listening "$GRPC_PORT")" = "127.0.0.1:${GRPC_PORT} " ] || fail "gRPC on localhost: $(listening "$GRPC_PORT")"
grep -F "RTMP listen address" "$E2E_TMP/server.log" && fail "RTMP's address was not read"
stop_server TERM

# A name that does not resolve: RTMP stays off, named once with its field and the file.
sed -i "s/listen_addr: \"localhost:${RTMP_PORT}\"/listen_addr: \"no-such-host.invalid:${RTMP_PORT}\"/" "$cfg"
start_server "$cfg"
errors="$(grep -F " error " "$E2E_TMP/server.log" | grep -F "'rtmp'" || true)"
[ "$(grep -c . <<<"$errors")" = 1 ] || fail "not one ERROR for RTMP's address: $errors"
grep -F "tcp.listen_addr" <<<"$errors" | grep -qF "($cfg)" || fail "the ERROR names neither the field nor the file: $errors"
[ -z "$(listening "$RTMP_PORT")" ] || fail "something listens on RTMP's port: $(listening "$RTMP_PORT")"
# Every listener of this server is on the loopback: none fell back to an address on every interface.
ss -H -ltnp | grep -F "pid=${SERVER_PID}," | grep -E "(0\.0\.0\.0|\*|\[::\]):[0-9]+ " && fail "a listener fell back to every interface"
stop_server TERM

# The environment moves RTMP onto HTTP's port: the failed start names the variable, and its way
# out (a start without it) starts.
sed -i "s/listen_addr: \"no-such-host.invalid:${RTMP_PORT}\"/listen_addr: \"127.0.0.1:${RTMP_PORT}\"/" "$cfg"
: >"$E2E_TMP/server.log"
(cd "$E2E_TMP" && VX9_RTMP_TCP_LISTEN_ADDR="127.0.0.1:${HTTP_PORT}" exec "$OSTRIVEL_BIN" -c "$cfg" >"$E2E_TMP/server.log" 2>&1) &
pid=$!
track "$pid"
wait_exit "$pid" 30
[ "$EXIT_STATUS" = 1 ] || fail "the start with RTMP on HTTP's port ended with $EXIT_STATUS"
grep -F " error " "$E2E_TMP/server.log" | grep -F "'rtmp'" | grep -F "(environment variable VX9_RTMP_TCP_LISTEN_ADDR)" |
  grep -qF "start without VX9_RTMP_TCP_LISTEN_ADDR" || fail "the failed start does not name the variable: $(grep -F ' error ' "$E2E_TMP/server.log")"
# Judged before anything binds: both fields, each with its layer.
grep -F "Failed to start plugin 'rtmp'" "$E2E_TMP/server.log" |
  grep -F "\`rtmp.tcp.listen_addr\` (environment variable VX9_RTMP_TCP_LISTEN_ADDR, TCP 127.0.0.1:${HTTP_PORT})" |
  grep -qF "(file, TCP 127.0.0.1:${HTTP_PORT})" || fail "the refusal does not name both layers: $(grep -F ' error ' "$E2E_TMP/server.log")"
grep -F "Failed to bind" "$E2E_TMP/server.log" && fail "the start bound before it judged its listeners"
start_server "$cfg"
stop_server TERM

# Two plugins on one address in the file: the failed start names both fields.
sed -i "s/listen_addr: \"127.0.0.1:${RTSP_PORT}\"/listen_addr: \"127.0.0.1:${RTMP_PORT}\"/" "$cfg"
: >"$E2E_TMP/server.log"
(cd "$E2E_TMP" && exec "$OSTRIVEL_BIN" -c "$cfg" >"$E2E_TMP/server.log" 2>&1) &
pid=$!
track "$pid"
wait_exit "$pid" 30
[ "$EXIT_STATUS" = 1 ] || fail "the start with RTSP on RTMP's address ended with $EXIT_STATUS"
grep -F "Failed to start plugin" "$E2E_TMP/server.log" | grep -F "rtmp.tcp.listen_addr" | grep -qF "rtsp.tcp.listen_addr" ||
  fail "the failed start does not name both fields: $(grep -F ' error ' "$E2E_TMP/server.log")"
[ "$(grep -F "Failed to start plugin" "$E2E_TMP/server.log" | grep -oF "(file, TCP 127.0.0.1:${RTMP_PORT})" | wc -l)" = 2 ] ||
  fail "the failed start does not name each field's layer: $(grep -F ' error ' "$E2E_TMP/server.log")"
grep -F "Failed to bind" "$E2E_TMP/server.log" && fail "the start bound before it judged its listeners"
echo ok
