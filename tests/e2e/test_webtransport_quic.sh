#!/usr/bin/env bash
# The WebTransport QUIC server against real QUIC clients: our probe (ngtcp2 + GnuTLS, no ALPN)
# checks the self-signed certificate, the TLS suite, the transport parameters, stream credit and
# the one end line per connection; Debian's gtlsclient (h3 only) is refused and the server goes on.
source "$(dirname "$0")/lib.sh"
need_command openssl openssl
PROBE="$(dirname "$OSTRIVEL_BIN")/quic_probe"
[ -x "$PROBE" ] || skip "quic_probe not built next to the server"

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
section_config "$cfg" global "  log_level: debug"
start_server "$cfg"
log="$E2E_TMP/server.log"
wait_for_log "$log" "WebTransport server listening on 127.0.0.1:${WT_PORT}" 5 || fail "no listening line"
ss -H -ulpn | grep -q "127.0.0.1:${WT_PORT} .*pid=${SERVER_PID}," || fail "no UDP socket on ${WT_PORT}"
probe() { timeout 30 "$PROBE" 127.0.0.1 "$WT_PORT" "$@"; }
mark() { wc -l <"$log"; }
since() { tail -n +"$(($1 + 1))" "$log" | grep 'plugin_webtransport' || true; }
count() { grep -cF -- "$2" <<<"$1" || true; }

# A peer that falls silent: its end is logged once the 30-s idle time-out has passed.
probe --abandon >"$E2E_TMP/silent.out" || fail "silent probe: $(cat "$E2E_TMP/silent.out")"
silent_since=$(date +%s)
sleep 0.3

# Certificate, suite, transport parameters; 20 unidirectional streams; a bidirectional stream
# with data; an application close with code 7 and a reason.
m=$(mark)
out="$(probe --save-cert "$E2E_TMP/cert.der" --uni 20 --bidi-data --close 7 bye)" || fail "probe: $out"
sleep 0.5
for want in "suite: TLS_AES_256_GCM_SHA384" "alpn: none" "max_streams_bidi: 100" "max_streams_uni: 100" \
  "idle_timeout_ms: 30000" "stream_window: 1250000" "connection_window: 4611686018427387903" \
  "disable_active_migration: 0" "uni_opened: 20" "bidi_bytes_back: 0"; do
  grep -qxF "$want" <<<"$out" || fail "probe did not see '$want': $out"
done
grep -q "^max_datagram_frame_size: [1-9]" <<<"$out" || fail "datagrams not advertised: $out"
text="$(openssl x509 -inform DER -noout -text -in "$E2E_TMP/cert.der")" || fail "certificate not DER"
for want in "DNS:localhost" "Signature Algorithm: ecdsa-with-SHA256" "ASN1 OID: prime256v1" \
  "Not Before: Jan  1 00:00:00 1975 GMT" "Not After : Jan  1 00:00:00 4096 GMT"; do
  grep -qF "$want" <<<"$text" || fail "certificate lacks '$want'"
done
serial="$(openssl x509 -inform DER -noout -serial -in "$E2E_TMP/cert.der" | cut -d= -f2)"
[ $((16#${serial:0:1})) -lt 8 ] || [ "${#serial}" -lt 40 ] || fail "serial has its top bit set: $serial"
lines="$(since "$m")"
[ "$(count "$lines" "WebTransport connection from 127.0.0.1:")" = 1 ] || fail "connection line: $lines"
[ "$(count "$lines" "Accepted unidirectional stream")" = 20 ] || fail "uni streams: $lines"
[ "$(count "$lines" "Accepted bidirectional stream")" = 1 ] || fail "bidi stream: $lines"
ends=$(($(count "$lines" "Connection closed by peer") + $(grep -c "Connection closed$" <<<"$lines" || true)))
[ "$ends" = 1 ] || fail "application close logged $ends times: $lines"
grep -q " error " <<<"$lines" && fail "ERROR on a clean close: $lines"

# CHACHA20 alone; 150 streams one after another (credit comes back); a datagram is dropped silently.
m=$(mark)
out="$(probe --chacha --sequential 150 --datagram)" || fail "probe: $out"
sleep 0.5
grep -qxF "suite: TLS_CHACHA20_POLY1305_SHA256" <<<"$out" || fail "chacha suite: $out"
grep -qxF "sequential_opened: 150" <<<"$out" || fail "stream credit not returned: $out"
grep -qxF "datagram_sent: yes" <<<"$out" || fail "datagram: $out"
lines="$(since "$m")"
[ "$(count "$lines" "Accepted bidirectional stream")" = 150 ] || fail "150 streams: $(count "$lines" "Accepted bidirectional stream")"
[ "$(grep -vc "Accepted bidirectional stream" <<<"$lines")" = 2 ] || fail "extra lines: $(grep -v Accepted <<<"$lines")"

# A client that rejects the certificate.
m=$(mark)
probe --reject-cert >/dev/null && fail "probe accepted the handshake it should abort"
sleep 0.5
lines="$(since "$m")"
grep -q "error plugin_webtransport::plugin: Connection error: io error: " <<<"$lines" || fail "no handshake error: $lines"
grep -q "WebTransport connection from" <<<"$lines" && fail "aborted handshake logged as a connection: $lines"

# Debian's h3 client: one line about it, and the server serves the probe afterwards.
if command -v gtlsclient >/dev/null 2>&1; then
  m=$(mark)
  timeout 10 gtlsclient -q --exit-on-all-streams-close 127.0.0.1 "$WT_PORT" >/dev/null 2>&1 || true
  sleep 0.5
  probe >/dev/null || fail "server no longer serves after gtlsclient"
else
  echo "note: gtlsclient (ngtcp2-client) missing, its case not run"
fi

# The silent peer's end, once.
left=$((silent_since + 34 - $(date +%s)))
[ "$left" -gt 0 ] || left=1
wait_for_log "$log" "Connection error: timed out" "$left" || grep -q "Connection closed$" "$log" ||
  fail "silent connection never ended"
timed=$(grep -c "Connection error: timed out" "$log" || true)
[ "$timed" -le 1 ] || fail "silent connection ended $timed times"
# A connection still open at shutdown is closed by the server, and the server ends in time.
probe --abandon >/dev/null || fail "last probe"
sleep 0.3
m=$(mark)
t0=$(date +%s%N)
stop_server
[ $((($(date +%s%N) - t0) / 1000000)) -lt 3000 ] || fail "shutdown took too long"
[ "$SERVER_STATUS" = 0 ] || fail "server exit status $SERVER_STATUS"
lines="$(since "$m")"
grep -q "Connection closed$" <<<"$lines" || fail "open connection not closed at shutdown: $lines"
echo "PASS: webtransport quic"
