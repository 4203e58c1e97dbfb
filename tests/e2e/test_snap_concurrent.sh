#!/usr/bin/env bash
# 30 snapshots at once with the real FFmpeg: at most max_concurrent_captures FFmpeg children run at
# a time; every capture that answers 200 left its own picture (the second's name, then ".1",
# ".2" ... within one second) and its own history row naming it; every 503 (with Retry-After)
# left neither; no temporary picture remains. A temporary of a killed capture is removed at start.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg FFmpeg
need_command ffprobe FFmpeg
need_command curl curl

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
cat >>"$cfg" <<YAML
snap:
  enable: true
  max_concurrent_captures: 3
YAML
mkdir -p "$E2E_TMP/snapshots"
# What a capture killed with its server leaves; written before this server starts.
printf 'x' >"$E2E_TMP/snapshots/.live_src_20200101_000000.tmp999-1.jpg"
touch -d '2020-01-01' "$E2E_TMP/snapshots/.live_src_20200101_000000.tmp999-1.jpg"
start_server "$cfg"
[ ! -e "$E2E_TMP/snapshots/.live_src_20200101_000000.tmp999-1.jpg" ] || fail "stale temporary kept at start"
base="http://127.0.0.1:${HTTP_PORT}"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/src" 45
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/src" 20 || fail "test stream not playable"

# The most FFmpeg children seen at once while the captures run.
(
  most=0
  for ((i = 0; i < 400; i++)); do
    n="$(ps --ppid "$SERVER_PID" -o comm= 2>/dev/null | grep -c ffmpeg || true)"
    (( n > most )) && most=$n
    echo "$most" >"$E2E_TMP/most"
    [ -f "$E2E_TMP/done" ] && break
    sleep 0.05
  done
) &
track $!

for i in $(seq 1 30); do
  curl -s --max-time 60 -D "$E2E_TMP/head.$i" -o "$E2E_TMP/reply.$i" -w '%{http_code}\n' \
    "$base/snap/take/live/src" >"$E2E_TMP/code.$i" &
  track $!
done
wait_for_replies() {
  local i n
  for ((i = 0; i < 450; i++)); do
    n="$(cat "$E2E_TMP"/code.* 2>/dev/null | grep -c '^[0-9][0-9][0-9]$' || true)"
    [ "$n" = 30 ] && return 0
    sleep 0.1
  done
  return 1
}
wait_for_replies || fail "not every capture answered"
touch "$E2E_TMP/done"
sleep 0.2

/usr/bin/python3 - "$E2E_TMP" "$base" <<'PY' || fail "captures and what they left differ"
import glob, json, os, re, sys, urllib.request
tmp, base = sys.argv[1], sys.argv[2]
ok, busy, paths = 0, 0, []
for i in range(1, 31):
    code = open(f"{tmp}/code.{i}").read().strip()
    if code == "200":
        ok += 1
        paths.append(json.load(open(f"{tmp}/reply.{i}"))["file_path"])
    elif code == "503":
        busy += 1
        head = open(f"{tmp}/head.{i}").read().lower()
        assert "\nretry-after: " in head, head
    else:
        sys.exit(f"capture {i}: {code} {open(f'{tmp}/reply.{i}').read()}")
assert len(set(paths)) == len(paths), paths
pat = re.compile(r"\./snapshots/live_src_\d{8}_\d{6}(\.\d+)?\.jpg")
for p in paths:
    assert pat.fullmatch(p), p
files = sorted(os.listdir(f"{tmp}/snapshots"))
pictures = ["./snapshots/" + f for f in files if not f.startswith(".")]
assert not [f for f in files if f.startswith(".")], files
assert sorted(pictures) == sorted(paths), (pictures, paths)
for p in pictures:
    data = open(os.path.join(tmp, p), "rb").read()
    assert data[:2] == b"\xff\xd8" and len(data) > 1000, (p, len(data))
rows = json.load(urllib.request.urlopen(base + "/snap/history"))
named = [r["file_path"] for r in rows["snapshots"]]
assert rows["count"] == ok and sorted(named) == sorted(paths), (rows["count"], ok)
# Within one second the names go on with ".1", ".2" ...: the first of each second has none.
by_second = {}
for p in paths:
    m = re.fullmatch(r"\./snapshots/live_src_(\d{8}_\d{6})(?:\.(\d+))?\.jpg", p)
    by_second.setdefault(m.group(1), []).append(int(m.group(2) or 0))
for sec, ns in by_second.items():
    assert sorted(ns) == list(range(len(ns))), (sec, ns)
assert ok == 30, (ok, busy)  # a burst within the waiting room all waits its turn
print(f"30 concurrent captures: {ok} answered 200, {busy} answered 503; {len(pictures)} files, {rows['count']} rows")
PY
most="$(cat "$E2E_TMP/most")"
echo "most FFmpeg children at once: $most"
(( most <= 3 )) || fail "$most FFmpeg children at once with a bound of 3"
stop_server
echo "PASS"
