#!/usr/bin/env bash
# 400 WebTransport peers from 10 addresses that complete their handshake and vanish: each
# connection ends at the session deadline, as a client that left, not an ERROR; the log grows by
# a few KB for all of them, not by two lines each, and the server still serves a peer afterwards.
source "$(dirname "$0")/lib.sh"
PROBE="$(dirname "$OSTRIVEL_BIN")/quic_probe"
[ -x "$PROBE" ] || skip "quic_probe not built next to the server"
/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.19", 0))' 2>/dev/null ||
  skip "cannot bind 127.0.0.19"

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
section_config "$cfg" webtransport "  max_connections_per_address: 100\n  max_connections: 2000\n  session_timeout: 2\n"
start_server "$cfg"
log="$E2E_TMP/server.log"
wait_for_log "$log" "WebTransport server listening on 127.0.0.1:${WT_PORT}" 5 || fail "no listening line"
size0="$(stat -c %s "$log")"
m="$(wc -l <"$log")"
for a in $(seq 10 19); do
  for i in $(seq 1 40); do echo "127.0.0.$a"; done
done | xargs -P 20 -I{} timeout 20 "$PROBE" 127.0.0.1 "$WT_PORT" --from {} --abandon >"$E2E_TMP/probes.out" 2>&1 || true
ok="$(grep -cx "handshake: ok" "$E2E_TMP/probes.out" || true)"
[ "$ok" -ge 380 ] || fail "only $ok of 400 handshakes completed"
sleep 4
lines="$(tail -n +"$((m + 1))" "$log" | grep plugin_webtransport || true)"
grown=$(($(stat -c %s "$log") - size0))
echo "$ok vanished connections; the log grew by $grown bytes ($(wc -l <<<"$lines") lines)"
[ "$grown" -lt 6144 ] || fail "the log grew by $grown bytes: $(tail -c 1500 "$log")"
grep -q "error plugin_webtransport::plugin: Connection error: timed out" <<<"$lines" && fail "a vanished peer logged as an ERROR"
timed="$(grep -c "Connection error: timed out" <<<"$lines" || true)"
[ "$timed" -ge 1 ] && [ "$timed" -le 10 ] || fail "\"timed out\" written $timed times for 10 addresses"
out="$(timeout 20 "$PROBE" 127.0.0.1 "$WT_PORT" --uni 2)" || fail "a probe afterwards: $out"
grep -qx "uni_opened: 2" <<<"$out" || fail "the server no longer serves: $out"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "the server ended with status $SERVER_STATUS"
echo PASS
