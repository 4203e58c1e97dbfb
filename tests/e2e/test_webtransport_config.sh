#!/usr/bin/env bash
# The WebTransport server's certificate files (DER made by openssl: PKCS#8, SEC1 and RSA PKCS#1
# keys), its failures (PEM key, missing file, port in use, host name), each the server task's
# error line while the server keeps running and answering, with the plugin shown failed; IPv6;
# and a value that cannot be read, which takes its default alone: the server listens where the file says.
source "$(dirname "$0")/lib.sh"
need_command openssl openssl
PROBE="$(dirname "$OSTRIVEL_BIN")/quic_probe"
[ -x "$PROBE" ] || skip "quic_probe not built next to the server"

d="$E2E_TMP/pki"
mkdir -p "$d"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -days 30 \
  -keyout "$d/ec.pem" -outform DER -out "$d/ec.der" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$d/ec.pem" -outform DER -out "$d/ec.p8.der"
openssl ec -in "$d/ec.pem" -outform DER -out "$d/ec.sec1.der" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 30 \
  -keyout "$d/rsa.pem" -outform DER -out "$d/rsa.der" 2>/dev/null
openssl rsa -in "$d/rsa.pem" -traditional -outform DER -out "$d/rsa.p1.der" 2>/dev/null

log="$E2E_TMP/server.log"
# write_case <name> <yaml lines of the webtransport section, without listen_addr> [listen_addr,
# PORT standing for a free UDP port]: the configuration, in $cfg.
write_case() {
  local name="$1" lines="$2" addr="${3:-}"
  cfg="$E2E_TMP/$name.yaml"
  write_config "$cfg"
  [ -n "$addr" ] || addr="127.0.0.1:PORT"
  addr="${addr//PORT/$WT_PORT}"
  /usr/bin/python3 - "$cfg" "$WT_PORT" "$addr" "$lines" <<'PY'
import sys
path, port, addr, lines = sys.argv[1:]
text = open(path).read()
old = '  listen_addr: "127.0.0.1:%s"\n' % port
new = ('  listen_addr: "%s"\n' % addr if addr != "-" else "") + lines.encode().decode("unicode_escape")
assert old in text
open(path, "w").write(text.replace(old, new, 1))
PY
}
# run_case: as write_case, then the server runs on it.
run_case() {
  write_case "$@"
  start_server "$cfg"
  sleep 0.3
}
handshake() { timeout 10 "$PROBE" "$1" "$WT_PORT" --save-cert "$E2E_TMP/got.der" | grep -qx "handshake: ok"; }

run_case pkcs8 "  cert_file: \"$d/ec.der\"\n  key_file: \"$d/ec.p8.der\"\n"
handshake 127.0.0.1 || fail "PKCS#8 key: no handshake"
cmp -s "$E2E_TMP/got.der" "$d/ec.der" || fail "PKCS#8 key: not the configured certificate"
stop_server

run_case sec1 "  cert_file: \"$d/ec.der\"\n  key_file: \"$d/ec.sec1.der\"\n"
handshake 127.0.0.1 || fail "SEC1 key: no handshake"
cmp -s "$E2E_TMP/got.der" "$d/ec.der" || fail "SEC1 key: not the configured certificate"
stop_server

run_case rsa "  cert_file: \"$d/rsa.der\"\n  key_file: \"$d/rsa.p1.der\"\n"
handshake 127.0.0.1 || fail "RSA PKCS#1 key: no handshake"
cmp -s "$E2E_TMP/got.der" "$d/rsa.der" || fail "RSA key: not the configured certificate"
stop_server

# One file alone: the self-signed certificate.
run_case one "  cert_file: \"$d/ec.der\"\n"
handshake 127.0.0.1 || fail "self-signed: no handshake"
openssl x509 -inform DER -noout -text -in "$E2E_TMP/got.der" | grep -q "DNS:localhost" || fail "not self-signed"
stop_server

# [::1] listens on IPv6.
run_case ipv6 "" "[::1]:PORT"
wait_for_log "$log" "WebTransport server listening on [::1]:${WT_PORT}" 5 || fail "no IPv6 listening line"
handshake ::1 || fail "IPv6: no handshake"
stop_server

# Failures: the server task's error line; the server runs on, answers, and shows the plugin
# failed (off, with that line as its reason) until it is stopped.
expect_failure() {
  local name="$1" lines="$2" addr="$3" text="$4"
  run_case "$name" "$lines" "$addr"
  wait_for_log "$log" "$text" 10 || fail "$name: missing '$text': $(grep plugin_webtransport "$log")"
  grep -q "WebTransport server listening" "$log" && fail "$name: said to listen"
  kill -0 "$SERVER_PID" 2>/dev/null || fail "$name: the server ended"
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/")" = 200 ] ||
    fail "$name: /api/ does not answer 200"
  curl -s --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/plugins" >"$E2E_TMP/plugins.json"
  /usr/bin/python3 -c '
import json, sys
wt = {p["name"]: p for p in json.load(open(sys.argv[1]))["plugins"]}["webtransport"]
assert wt["disabled"] is True, wt
' "$E2E_TMP/plugins.json" || fail "$name: not shown failed: $(cat "$E2E_TMP/plugins.json")"
  stop_server
  [ "$SERVER_STATUS" = 0 ] || fail "$name: exit status $SERVER_STATUS at SIGTERM"
}
expect_failure pem "  cert_file: \"$d/ec.der\"\n  key_file: \"$d/ec.pem\"\n" "" \
  "WebTransport server error: internal error: Invalid private key: unknown or invalid key format"
expect_failure missing "  cert_file: \"$d/nothing.der\"\n  key_file: \"$d/ec.p8.der\"\n" "localhost:1" \
  "WebTransport server error: io error: "
grep -q "Invalid listen address" "$log" && fail "address checked before the certificate"
expect_failure hostname "" "no-such-host.invalid:PORT" "WebTransport server error: internal error: Invalid listen address: "
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1]))); time.sleep(30)' \
  "$(free_udp_port)" &
blocker=$!
track "$blocker"
sleep 0.3
busy="$(ss -H -ulpn | awk -v p="pid=$blocker," 'index($0, p) { n = split($4, a, ":"); print a[n] }')"
[ -n "$busy" ] || fail "could not occupy a UDP port"
expect_failure busy "" "127.0.0.1:${busy}" "WebTransport server error: internal error: Failed to create endpoint: "
kill "$blocker" 2>/dev/null || true

# A value that cannot be read: one warning naming it, its default in force, and the server on
# the file's address with every other field as written.
run_case unreadable "  max_streams: \"100\"\n"
grep -q "The value of \`max_streams\` in section 'webtransport' does not read; its default" "$log" ||
  fail "unreadable value not reported: $(grep -i webtransport "$log")"
wait_for_log "$log" "WebTransport server listening on 127.0.0.1:${WT_PORT}" 5 || fail "unreadable value: not on the file's address"
handshake 127.0.0.1 || fail "unreadable value: no handshake"
stop_server
echo "PASS: webtransport config"
