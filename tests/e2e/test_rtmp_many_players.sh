#!/usr/bin/env bash
# Twenty RTMP players of one stream on one session loop (enough of them for their media to be
# held and sent together, the frames read once for all of them). Some leave early while the
# others go on. Every player gets the publisher's packets whole, each once and in order: where
# two captures hold the same video timestamp, they hold the same bytes, and no capture skips
# a packet another one has between its first and last.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg "ffmpeg"

write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" rtmp "  session_threads: 1"
start_server "$E2E_TMP/config.yaml"

url="rtmp://127.0.0.1:${RTMP_PORT}/live/many"
publish_test_stream "$url" 40
wait_for_stream "$url" || fail "stream never became playable"

caps=()
for i in $(seq 1 20); do
  secs=6
  [ $((i % 4)) -eq 0 ] && secs=2  # these leave early, one of them may be the one reading for all
  timeout 30 ffmpeg -nostdin -v error -copyts -t "$secs" -i "$url" -map 0:v -c copy -f framecrc \
    "$E2E_TMP/cap$i.crc" 2>"$E2E_TMP/cap$i.err" &
  caps+=($!)
done
for i in $(seq 1 20); do
  wait "${caps[$((i - 1))]}" || fail "capture $i failed: $(cat "$E2E_TMP/cap$i.err")"
done

/usr/bin/python3 - "$E2E_TMP" <<'PY' || fail "captures disagree"
import sys, glob
caps = {}
for path in sorted(glob.glob(sys.argv[1] + "/cap*.crc")):
    rows = []
    for line in open(path):
        if line.startswith("#"):
            continue
        f = [x.strip() for x in line.split(",")]
        rows.append((int(f[1]), f[5]))  # dts, checksum
    caps[path] = rows
ref = {}
for path, rows in caps.items():
    dts = [d for d, _ in rows]
    if len(rows) < 30:
        sys.exit(f"{path}: only {len(rows)} packets")
    if any(b <= a for a, b in zip(dts, dts[1:])):
        sys.exit(f"{path}: timestamps not strictly rising (a packet twice or out of order)")
    for d, c in rows:
        if ref.setdefault(d, c) != c:
            sys.exit(f"{path}: packet at {d} differs from another player's")
every = sorted(ref)
for path, rows in caps.items():
    lo, hi = rows[0][0], rows[-1][0]
    want = [d for d in every if lo <= d <= hi]
    if [d for d, _ in rows] != want:
        sys.exit(f"{path}: {len(want) - len(rows)} packets missing that other players got")
print(f"{len(caps)} captures, {len(every)} distinct packets")
PY
echo "ok"
