#!/usr/bin/env bash
# Both listeners out of descriptors: with the server's descriptor limit held low, a flood of idle
# connections makes every accept fail. The accept loops must pause instead of spinning (bounded
# CPU and log lines), and once the flood is gone and the limit restored both listeners accept again.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"
curl -sf --max-time 10 -o /dev/null "$base/" || fail "no landing page before the flood"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }
open_fds="$(ls "/proc/$SERVER_PID/fd" | wc -l)"
prlimit --pid "$SERVER_PID" --nofile=$((open_fds + 16)): || fail "prlimit failed"

# 300 idle connections on each listener (an unfinished request head on the HTTP one), held open
# for 4 seconds.
python3 - "$HTTP_PORT" "$RTMP_PORT" >"$E2E_TMP/flood.log" 2>&1 <<'PY' &
import socket, sys, time
held = []
for port in sys.argv[1:]:
    for _ in range(300):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", int(port)))
            # A busy HTTP listener is handed a connection only once it has bytes to read.
            if port == sys.argv[1]:
                s.send(b"GET / HTTP/1.1\r\n")
            held.append(s)
        except OSError:
            s.close()
print("held", len(held), flush=True)
time.sleep(4)
for s in held:
    s.close()
PY
flood=$!
track "$flood"
wait_for_log "$E2E_TMP/flood.log" "held" 20 || fail "flood did not connect"
before="$(cpu_ticks)"
sleep 3
spent=$(( $(cpu_ticks) - before ))
wait_exit "$flood" 10
prlimit --pid "$SERVER_PID" --nofile=4096: || fail "prlimit restore failed"

hz="$(getconf CLK_TCK)"
# Spinning accept loops burn several CPU seconds in 3 s; pausing ones next to nothing.
[ "$spent" -lt $(( hz * 3 / 2 )) ] || fail "accept loops spun: $spent ticks of CPU in 3 s"
failures="$(grep -c 'Failed to accept' "$E2E_TMP/server.log" || true)"
[ "$failures" -ge 1 ] || fail "no accept failure was reported (the limit did not bite)"
[ "$failures" -le 20 ] || fail "accept failures logged $failures times in a few seconds"

# Both listeners accept again.
ok=0
for _ in $(seq 50); do
  if curl -sf --max-time 2 -o /dev/null "$base/"; then ok=1; break; fi
  sleep 0.2
done
[ "$ok" = 1 ] || fail "HTTP listener does not accept after the flood"
sessions_before="$(grep -c 'Handshake complete' "$E2E_TMP/server.log" || true)"
timeout 15 ffprobe -v quiet -rw_timeout 5000000 "rtmp://127.0.0.1:${RTMP_PORT}/live/none" >/dev/null 2>&1 || true
sessions_after="$(grep -c 'Handshake complete' "$E2E_TMP/server.log" || true)"
[ "$sessions_after" -gt "$sessions_before" ] || fail "RTMP listener does not accept after the flood"
stop_server
echo ok
