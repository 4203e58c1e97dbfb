#!/usr/bin/env bash
# The WebTransport QUIC server against hostile QUIC clients (the probe: ngtcp2 + GnuTLS) after a
# genuine handshake: a TLS KeyUpdate and the other TLS messages in 1-RTT CRYPTO frames close that
# connection with 0x10a while the process lives and /api/ answers; a peer that only PINGs and opens
# no stream is closed at the session deadline; connections past the cap of one address are
# refused at their first packet, one counted line; and a few hundred idle handshakes from one
# address leave nothing behind (connections, descriptors, RSS).
source "$(dirname "$0")/lib.sh"
need_command curl curl
PROBE="$(dirname "$OSTRIVEL_BIN")/quic_probe"
[ -x "$PROBE" ] || skip "quic_probe not built next to the server"

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
section_config "$cfg" webtransport "  max_connections_per_address: 20\n  max_connections: 300\n  session_timeout: 2\n"
start_server "$cfg"
log="$E2E_TMP/server.log"
wait_for_log "$log" "WebTransport server listening on 127.0.0.1:${WT_PORT}" 5 || fail "no listening line"
probe() { timeout 20 "$PROBE" 127.0.0.1 "$WT_PORT" "$@"; }
alive() {
  kill -0 "$SERVER_PID" 2>/dev/null || fail "the server died: $1"
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$HTTP_PORT/api/plugins")" = 200 ] ||
    fail "/api/ does not answer after $1"
}
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$SERVER_PID/status"; }
fds() { ls "/proc/$SERVER_PID/fd" | wc -l; }

# TLS messages a client has no business sending after its handshake, each alone on a fresh
# connection: KeyUpdate (RFC 9001 §6: connection error 0x010a), with an update requested, two in
# one frame, then ClientHello, Finished, NewSessionTicket, an unknown type 99, a KeyUpdate cut short.
for hex in 1800000100 1800000101 18000001001800000100 0100000403030000 \
  14000020$(printf '00%.0s' $(seq 1 32)) 0400000800000e1000000000 63000000 1800; do
  out="$(probe --crypto "$hex")" || fail "probe ($hex): $out"
  grep -qx "handshake: ok" <<<"$out" || fail "no handshake ($hex): $out"
  grep -qx "end: closed by server, code 266" <<<"$out" || fail "$hex did not close with 0x10a: $out"
  alive "CRYPTO $hex"
done
out="$(probe --uni 2)" || fail "a plain probe after the attacks: $out"
grep -qx "uni_opened: 2" <<<"$out" || fail "the server no longer serves: $out"

# PINGs alone, no stream: closed (NO_ERROR) at the 2-s session deadline, not kept by the PINGs.
out="$(probe --ping-for 8000)" || fail "pinging probe: $out"
grep -qx "end: closed by server, code 0" <<<"$out" || fail "a pinging peer without a stream stayed: $out"
ms="$(sed -n 's/^ping_ms: //p' <<<"$out")"
[ "$ms" -ge 1500 ] && [ "$ms" -le 5000 ] || fail "closed after $ms ms, not at the 2-s deadline"

# The per-address cap: 20 held from 127.0.0.1, the next ones refused at once, one line for all
# of them; another address is still served meanwhile.
m=$(wc -l <"$log")
pids=()
for i in $(seq 1 20); do probe --ping-for 2500 >"$E2E_TMP/held$i.out" 2>&1 & pids+=($!); done
sleep 1
refused=0
for i in $(seq 1 5); do
  out="$(probe --abandon)" || true
  grep -qx "handshake: ok" <<<"$out" || refused=$((refused + 1))
done
[ "$refused" = 5 ] || fail "only $refused of 5 attempts past the cap were refused"
out="$(probe --from 127.0.0.2 --abandon)" || fail "another address: $out"
grep -qx "handshake: ok" <<<"$out" || fail "another address was refused too: $out"
wait "${pids[@]}" 2>/dev/null || true
held=$(grep -lx "handshake: ok" "$E2E_TMP"/held*.out | wc -l)
[ "$held" = 20 ] || fail "$held of the 20 connections under the cap were served"
lines="$(tail -n +"$((m + 1))" "$log")"
[ "$(grep -c "Refused WebTransport connection from 127.0.0.1:" <<<"$lines")" = 1 ] ||
  fail "refusals not logged once: $(grep Refused <<<"$lines")"
alive "the cap"

# 200 idle handshakes from one address, 8 at a time (the cap of 20 refuses the ones that come too
# soon): RSS and descriptors before, at the peak and after the session deadline has closed them.
sleep 3
before_rss=$(rss_kb); before_fds=$(fds); peak=$before_rss
seq 1 200 | xargs -P 8 -I{} timeout 10 "$PROBE" 127.0.0.1 "$WT_PORT" --abandon >"$E2E_TMP/idle.out" 2>&1 || true
ok=$(grep -cx "handshake: ok" "$E2E_TMP/idle.out" || true)
[ "$ok" -ge 20 ] || fail "only $ok of 200 idle handshakes were served"
r=$(rss_kb); [ "$r" -gt "$peak" ] && peak=$r
sleep 4
after_rss=$(rss_kb); after_fds=$(fds)
echo "idle handshakes: $ok served of 200; RSS before $((before_rss / 1024)) MB, peak $((peak / 1024)) MB, after $((after_rss / 1024)) MB; descriptors $before_fds -> $after_fds"
[ "$after_fds" -le $((before_fds + 2)) ] || fail "descriptors $before_fds -> $after_fds"
[ "$after_rss" -le $((before_rss + 51200)) ] || fail "RSS $before_rss -> $after_rss kB"
alive "the idle handshakes"
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "server exit status $SERVER_STATUS"
echo "PASS: webtransport bounds"
