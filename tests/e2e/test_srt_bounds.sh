#!/usr/bin/env bash
# The SRT listener's bounds, against libsrt callers (tests/e2e/peers/srt_callers.py), ffmpeg and
# ffprobe: callers past a small connection cap are refused in the handshake; a flood of callers
# without the passphrase, or with a wrong one, adds little memory and a few log lines; silent
# publishers are closed by their deadline; a duplicate publisher calling again and again adds a
# bounded few lines; and a real publisher still publishes and a player plays.
source "$(dirname "$0")/lib.sh"

need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg
/usr/bin/python3 -c 'import ctypes; ctypes.CDLL("libsrt-gnutls.so.1.5")' 2>/dev/null || skip "libsrt (GnuTLS) missing"

secret="e2e-srt-pass-0123"
callers() { /usr/bin/python3 "$E2E_DIR/peers/srt_callers.py" 127.0.0.1 "$SRT_PORT" "$@"; }
rss() { awk '/VmRSS/{print int($2 / 1024)}' "/proc/$SERVER_PID/status"; }
lines() { wc -l <"$E2E_TMP/server.log"; }

write_config "$E2E_TMP/config.yaml"
srt_config "$E2E_TMP/config.yaml" "  passphrase: \"$secret\"\n  max_connections: 5\n  max_connections_per_address: 5\n  first_data_timeout_ms: 3000\n  idle_timeout_ms: 3000\n"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"

# The cap: 12 silent publishers with the passphrase, at most 5 let in, the rest refused with one
# counted line; the ones let in send no media and are closed by the 3 s deadline.
out="$(callers 12 "publish:live/silent{i}" --passphrase "$secret" --timeout 5 --hold 12)"
echo "$out" | head -1
connected="$(echo "$out" | head -1 | sed -n 's/connected=\([0-9]*\).*/\1/p')"
[ "$connected" -ge 1 ] && [ "$connected" -le 5 ] || fail "cap of 5: $connected callers let in"
closed_at="$(echo "$out" | sed -n 's/^t=\([0-9]*\) open=0$/\1/p')"
[ -n "$closed_at" ] || fail "silent publishers still open after 12 s: $(echo "$out" | tail -1)"
[ "$closed_at" -le 6 ] || fail "silent publishers closed only after $closed_at s"
n="$(grep -c "SRT connection limit of 5 reached" "$E2E_TMP/server.log" || true)"
[ "$n" -ge 1 ] && [ "$n" -le 2 ] || fail "cap refusals logged $n times"
n="$(grep -c "SRT publisher sent no media within 3000 ms" "$E2E_TMP/server.log" || true)"
[ "$n" -ge 1 ] && [ "$n" -le 2 ] || fail "deadline closes logged $n times"
kill -0 "$SERVER_PID" || fail "server died"

# Callers without the passphrase and with a wrong one, from another loopback address: little
# memory per caller, a few lines in all.
sleep 1
before_rss="$(rss)"; before_lines="$(lines)"
out="$(callers 300 "publish:live/flood{i}" --bind 127.0.0.2 --timeout 4)"
echo "no passphrase: $out"
echo "$out" | grep -q "connected=0 " || fail "a caller without the passphrase was let in: $out"
out="$(callers 300 "publish:live/flood{i}" --bind 127.0.0.2 --passphrase wrong-pass-9876 --timeout 4)"
echo "wrong passphrase: $out"
echo "$out" | grep -q "connected=0 " || fail "a caller with a wrong passphrase was let in: $out"
after_rss="$(rss)"; after_lines="$(lines)"
echo "600 refused callers: RSS ${before_rss} -> ${after_rss} MB, log +$((after_lines - before_lines)) lines"
[ $((after_rss - before_rss)) -le 60 ] || fail "600 refused callers took $((after_rss - before_rss)) MB"
[ $((after_lines - before_lines)) -le 12 ] || fail "600 refused callers wrote $((after_lines - before_lines)) lines"
! grep -q "$secret\|wrong-pass-9876" "$E2E_TMP/server.log" || fail "a passphrase reached the log"

# A real publisher from the first address still gets in once the refused handshakes are gone,
# and a player plays it.
sleep 2
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 40 -c:v libx264 -preset ultrafast -tune zerolatency -b:v 3M -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f mpegts "srt://127.0.0.1:${SRT_PORT}?streamid=publish:live/real&passphrase=$secret&pbkeylen=16" >"$E2E_TMP/pub.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/server.log" "SRT publish started: live/real" 10 || fail "the real publisher was not let in"
sleep 2
frames="$(timeout 20 ffprobe -v error -select_streams v -count_frames -read_intervals "%+4" \
  -show_entries stream=nb_read_frames -of csv=p=0 \
  "srt://127.0.0.1:${SRT_PORT}?streamid=subscribe:live/real&passphrase=$secret&pbkeylen=16" | grep -o '[0-9]*' | head -1)" \
  || fail "ffprobe over SRT failed"
echo "player read $frames frames"
[ "${frames:-0}" -ge 50 ] || fail "player read $frames frames"

# A duplicate publisher of live/real calling again and again: a bounded few lines.
before_lines="$(lines)"
for _ in 1 2 3 4; do callers 50 "publish:live/real" --passphrase "$secret" --timeout 3 >/dev/null; done
after_lines="$(lines)"
echo "200 duplicate publishers: log +$((after_lines - before_lines)) lines"
[ $((after_lines - before_lines)) -le 8 ] || fail "duplicate publishers wrote $((after_lines - before_lines)) lines"
grep -q "Failed to create publisher for live/real" "$E2E_TMP/server.log" || fail "the duplicate was not logged at all"
! grep -q "SRT publish ended: live/real" "$E2E_TMP/server.log" || fail "the real publisher was dropped"
kill -0 "$SERVER_PID" || fail "server died"
echo ok
