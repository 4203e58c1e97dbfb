#!/usr/bin/env bash
# A reply promises only what happens (login on, SQLite, curl, sqlite3, ss): fields nothing in this
# server reads are saved with "stored; not read by this server" and never listed in
# `requires_restart`; the page marks them; after a restart no port of theirs is open.
source "$(dirname "$0")/lib.sh"
need_command sqlite3 sqlite3
need_command ss iproute2

pass="e2e-admin-pass-3391"
cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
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

start_server "$cfg"
ports=()
# <plugin> <change, PORT for a free port> <the field>
for row in 'hls {"http":{"listen_addr":"127.0.0.1:PORT"}} http.listen_addr' \
           'flv {"http":{"listen_addr":"127.0.0.1:PORT"}} http.listen_addr' \
           'rtmp {"tcp":{"listen_addr_tls":"127.0.0.1:PORT"}} tcp.listen_addr_tls' \
           'webrtc {"port_range":"udp:PORT-PORT"} port_range'; do
  read -r plugin change field <<<"$row"
  port="$(free_port)"
  ports+=("$port")
  [ "$(code -X PUT -H 'Content-Type: application/json' --data "${change//PORT/$port}" "$base/config/$plugin")" = 200 ] ||
    fail "save of $plugin $field: $(cat "$E2E_TMP/body")"
  /usr/bin/python3 - "$E2E_TMP/body" "$field" <<'PY' || fail "the reply of $plugin $field: $(cat "$E2E_TMP/body")"
import json, sys
d = json.load(open(sys.argv[1]))["data"]
assert d["requires_restart"] == [], d
assert d["not_read"] == [sys.argv[2]], d
assert "not read by this server" in d["message"], d
PY
  [ "$(sqlite3 "$db" "SELECT count(*) FROM config_items WHERE config_key='plugin.$plugin' AND config_value LIKE '%$port%'")" = 1 ] ||
    fail "the $plugin change was not stored"
  [ "$(code "$base/config/page/$plugin?lang=en")" = 200 ] && grep -qF "not read by this server" "$E2E_TMP/body" ||
    fail "the $plugin page does not mark $field"
done
# A field that is read is still said to take effect after a restart.
[ "$(code -X PUT -H 'Content-Type: application/json' --data "{\"tcp\":{\"listen_addr\":\"127.0.0.1:$(free_port)\"}}" "$base/config/rtmp")" = 200 ] &&
  grep -qF '"requires_restart":["tcp"]' "$E2E_TMP/body" || fail "RTMP's address: $(cat "$E2E_TMP/body")"
stop_server TERM
start_server "$cfg"
for port in "${ports[@]}"; do
  [ -z "$(ss -H -ltn "sport = :$port")" ] || fail "port $port of a field nothing reads is open"
done
stop_server TERM
echo ok
