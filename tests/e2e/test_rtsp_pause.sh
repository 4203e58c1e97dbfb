#!/usr/bin/env bash
# FFmpeg's own RTSP client (libavformat) over UDP pauses as ffplay does (av_read_pause: PAUSE, no
# reading; av_read_play: PLAY) for 15 s, five times in a row, two players at once: after each
# resume a key frame comes within 2 s, at least 90 % of the pictures of the resumed run reach the
# player, none is dropped as "old packet received too late" (the run goes on from the sequence
# number after the last one sent) and decoding times never go back.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
need_command gcc gcc
pkg-config --exists libavformat libavcodec libavutil || skip "libavformat-dev is not installed"
gcc -O1 -o "$E2E_TMP/av_pause" "$(dirname "$0")/peers/av_pause.c" \
  $(pkg-config --cflags --libs libavformat libavcodec libavutil) 2>"$E2E_TMP/cc.log" ||
  fail "av_pause does not build: $(cat "$E2E_TMP/cc.log")"

PAUSE=15
CYCLES=5
write_config "$E2E_TMP/config.yaml"
# UDP port pairs of its own, apart from the servers of tests running beside it.
UDP_MIN=$((20000 + RANDOM % 200 * 50))
section_config "$E2E_TMP/config.yaml" rtsp "  udp_port_min: $UDP_MIN\n  udp_port_max: $((UDP_MIN + 48))"
start_server "$E2E_TMP/config.yaml"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440" -t 110 \
  -c:v libx264 -preset ultrafast -tune zerolatency -b:v 1M -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/pause" >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/pause" || fail "the test stream never became playable"

url="rtsp://127.0.0.1:${RTSP_PORT}/live/pause"
pids=()
for n in 1 2; do
  "$E2E_TMP/av_pause" "$url" 3 "$PAUSE" 3 "$CYCLES" rtsp_transport=udp >"$E2E_TMP/av$n.out" 2>"$E2E_TMP/av$n.err" &
  track $!
  pids+=($!)
  sleep 1.5  # the two players pause and resume at other moments
done
for n in 1 2; do
  wait_exit "${pids[$((n - 1))]}" $((CYCLES * (PAUSE + 3) + 30))
  [ "$EXIT_STATUS" = 0 ] || fail "player $n ended with status $EXIT_STATUS: $(tail -n 3 "$E2E_TMP/av$n.out") $(tail -n 3 "$E2E_TMP/av$n.err")"
done

/usr/bin/python3 - "$PAUSE" "$CYCLES" "$E2E_TMP/av1.out" "$E2E_TMP/av1.err" "$E2E_TMP/av2.out" "$E2E_TMP/av2.err" <<'PY' ||
import sys
pause_s, cycles = float(sys.argv[1]), int(sys.argv[2])
ok = True
for out, err in zip(sys.argv[3::2], sys.argv[4::2]):
    lines = [l.split() for l in open(out)]
    late = [l for l in open(err) if "dropping old packet" in l]
    if late:
        print("FAIL %s: %d lines \"dropping old packet\", first: %s" % (out, len(late), late[0].strip()))
        ok = False
    # Split into runs: each "resumed" line starts one, with the last decoding time before its pause.
    runs, paused_at, prev = [], None, -1
    for l in lines:
        if l[0] == "paused":
            paused_at = int(l[1])
        elif l[0] == "resumed":
            runs.append({"paused": paused_at, "frames": []})
        elif l[0] == "video" and runs:
            at, dts, key = float(l[1]), int(l[2]), l[3] == "1"
            if dts < prev:
                print("FAIL %s: decoding time back from %d to %d ms, %.2f s into resume %d" % (out, prev, dts, at, len(runs)))
                ok = False
            prev = max(prev, dts)
            runs[-1]["frames"].append((at, dts, key))
    if len(runs) != cycles:
        print("FAIL %s: %d resumes of %d" % (out, len(runs), cycles))
        ok = False
    for i, r in enumerate(runs, 1):
        # The resumed run starts at a key frame well past the pause; anything before it was sent
        # before the PAUSE and waited in the socket.
        start = next((k for k, f in enumerate(r["frames"]) if f[2] and f[1] > r["paused"] + pause_s * 1000 / 3), None)
        if start is None:
            print("FAIL %s resume %d: no key frame of the resumed run (%d pictures)" % (out, i, len(r["frames"])))
            ok = False
            continue
        run = r["frames"][start:]
        span = (run[-1][1] - run[0][1]) // 40 + 1
        share = len(run) / span
        good = run[0][0] <= 2.0 and share >= 0.9 and span >= 50
        ok = ok and good
        print("%s %s resume %d: key frame %.2f s after the resume, %d of %d pictures (%.0f %%) of the run" % (
            "ok  " if good else "FAIL", out.rsplit("/", 1)[-1], i, run[0][0], len(run), span, 100 * share))
sys.exit(0 if ok else 1)
PY
  fail "libavformat's resumed runs"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
echo PASS
