#!/usr/bin/env bash
# Churn soak: every protocol at once on loopback for SECONDS. Six RTMP publishers (one of them on a
# fresh stream path at every restart), one SRT and one RTSP RECORD publisher restart every 5-20 s;
# RTMP, HTTP-FLV, RTSP/TCP, HLS and SRT players live 1-9 s, tens at a time, half of them killed
# abruptly. The server's RSS, descriptors, threads, CPU and CLOSE-WAIT sockets are sampled every
# 10 s. After the load the server idles, then the verdict:
#   - descriptors back to their idle value before the load (CHURN_FD_SLACK more allowed, default 2);
#   - no socket of the server in CLOSE-WAIT, none missing from every kernel table;
#   - RSS at the end within 20 % of its value at 10 minutes (at half the run when shorter);
#   - a clean shutdown (and, on a sanitizer build, no report in the log).
#   bench/churn.sh SECONDS [build-dir]
# CHURN_BIN=<binary> picks another server binary; CHURN_LOG=<file> keeps the server log;
# CHURN_PLAYERS=<n> players at a time (default 30); CHURN_IDLE=<s> idle wait after the load (default 20);
# CHURN_WARMUP=<s> a first round of load before the idle value is taken (default 20); CHURN_LOGLEVEL=<level>.
# On an AddressSanitizer build set ASAN_OPTIONS=detect_leaks=1 (passed on to the server).
set -euo pipefail
secs="${1:?usage: bench/churn.sh SECONDS [build-dir]}"
build="${2:-build}"
bin="$(realpath "${CHURN_BIN:-$build/bin/ostrivel}")"
tmp="$(mktemp -d /tmp/ostrivel-churn.XXXXXX)"
server=""
cleanup() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null || true
  [ -n "${CHURN_LOG:-}" ] && [ -f "$tmp/server.log" ] && cp "$tmp/server.log" "$CHURN_LOG"
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
free_udp_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

source "$(dirname "$0")/listeners.bash"
http_port="$(free_port)"; rtmp_port="$(free_port)"; rtsp_port="$(free_port)"; srt_port="$(free_udp_port)"
cat >"$tmp/ostrivel.yaml" <<YAML
global:
  loglevel: ${CHURN_LOGLEVEL:-warn}
  http:
    listen_addr: "127.0.0.1:${http_port}"
  db:
    dsn: ""
gb28181:
  enable: false
webrtc:
  udp:
    listen_addr: "127.0.0.1:0"
rtsp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:${rtsp_port}"
srt:
  listen_addr: "127.0.0.1:${srt_port}"
rtmp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:${rtmp_port}"
$(other_listeners webtransport onvif)
YAML

# One short source, copied by every publisher (no encoding in the loop).
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 20 -c:v libx264 -preset veryfast -b:v 800k -g 50 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv "$tmp/source.flv"

(cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/server.log" 2>&1) &
server=$!
up() { curl -s -o /dev/null --max-time 1 "http://127.0.0.1:${http_port}/" && (echo >"/dev/tcp/127.0.0.1/${rtmp_port}") 2>/dev/null; }
for _ in $(seq 1 300); do up && break; kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
up || { echo "the server did not start:"; cat "$tmp/server.log"; exit 1; }

set +e
/usr/bin/python3 - "$server" "$secs" "$tmp" "$http_port" "$rtmp_port" "$rtsp_port" "$srt_port" <<'PY'
import os, random, signal, subprocess, sys, time

pid, secs, tmp = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
http, rtmp, rtsp, srt = sys.argv[4:8]
players_at_once = int(os.environ.get("CHURN_PLAYERS", "30"))
idle_wait = int(os.environ.get("CHURN_IDLE", "20"))
fd_slack = int(os.environ.get("CHURN_FD_SLACK", "2"))
src = os.path.join(tmp, "source.flv")
devnull = subprocess.DEVNULL
hz = os.sysconf("SC_CLK_TCK")

def alive():
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False

def kernel_inodes():
    inodes = set()
    for t in ("tcp", "tcp6", "udp", "udp6", "unix", "raw", "netlink"):
        try:
            with open(f"/proc/net/{t}") as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if t == "unix":
                        inodes.add(parts[6])
                    elif t == "netlink":
                        inodes.add(parts[-1])
                    else:
                        inodes.add(parts[9])
        except (OSError, IndexError, StopIteration):
            pass
    return inodes

def close_wait():
    # TCP state 08 is CLOSE-WAIT; count those sockets that belong to the server.
    mine = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            mine.add(link[8:-1])
    n = 0
    for t in ("tcp", "tcp6"):
        with open(f"/proc/net/{t}") as f:
            next(f)
            for line in f:
                p = line.split()
                if p[3] == "08" and p[9] in mine:
                    n += 1
    return n

def sample():
    st = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            st[k] = v.split()
    fds = os.listdir(f"/proc/{pid}/fd")
    socks = []
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            socks.append(link[8:-1])
    known = kernel_inodes()
    with open(f"/proc/{pid}/stat") as f:
        ticks = sum(int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13])
    return {"rss_kb": int(st["VmRSS"][0]), "fds": len(fds), "sockets": len(socks),
            "lost": sum(1 for s in socks if s not in known), "threads": int(st["Threads"][0]),
            "ticks": ticks, "close_wait": close_wait()}

def publisher_cmd(kind, n, count):
    base = ["ffmpeg", "-nostdin", "-v", "quiet", "-re", "-stream_loop", "-1", "-i", src,
            "-t", str(random.randint(5, 20)), "-c", "copy"]
    if kind == "rtmp":
        path = f"live/fresh{count}" if n == 0 else f"live/p{n}"
        return base + ["-f", "flv", f"rtmp://127.0.0.1:{rtmp}/{path}"]
    if kind == "srt":
        return base + ["-bsf:v", "h264_mp4toannexb", "-f", "mpegts",
                       f"srt://127.0.0.1:{srt}?streamid=publish:live/srt&pkt_size=1316"]
    return base + ["-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{rtsp}/live/rtsp"]

streams = [f"live/p{i}" for i in range(1, 6)] + ["live/srt", "live/rtsp"]

def player_cmd():
    s = random.choice(streams)
    kind = random.choice(["rtmp", "flv", "rtsp", "hls", "srt"])
    url = {"rtmp": f"rtmp://127.0.0.1:{rtmp}/{s}",
           "flv": f"http://127.0.0.1:{http}/flv/{s}.flv",
           "rtsp": f"rtsp://127.0.0.1:{rtsp}/{s}",
           "hls": f"http://127.0.0.1:{http}/hls/{s}/index.m3u8",
           "srt": f"srt://127.0.0.1:{srt}?streamid=subscribe:{s}"}[kind]
    pre = ["-rtsp_transport", "tcp"] if kind == "rtsp" else []
    pre += ["-rw_timeout", "5000000"] if kind in ("rtmp", "flv", "hls") else []
    return kind, ["ffmpeg", "-nostdin", "-v", "quiet"] + pre + ["-i", url, "-c", "copy", "-f", "null", "-"]

rows = []
def record(t, phase):
    s = sample()
    cpu = 0.0
    if rows:
        dt = t - rows[-1]["t"]
        cpu = (s["ticks"] - rows[-1]["ticks"]) / hz / max(dt, 1e-3) * 100
    s.update(t=t, phase=phase, cpu=cpu)
    rows.append(s)
    print(f"{t:7.0f}s {phase:5s} rss={s['rss_kb']/1024:7.1f}MB fds={s['fds']:4d} sockets={s['sockets']:4d} "
          f"lost={s['lost']:3d} close_wait={s['close_wait']:3d} threads={s['threads']:3d} cpu={cpu:5.1f}%",
          flush=True)

print(f"ports: http={http} rtmp={rtmp} rtsp={rtsp} srt={srt}/udp", flush=True)
t0 = time.time()

def fd_links():
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[fd] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return out

played = {k: 0 for k in ("rtmp", "flv", "rtsp", "hls", "srt")}
starts = [0]

def churn(seconds, phase):
    """Runs the load for so long; False when the server ended meanwhile."""
    pubs = {}
    players = []  # (Popen, end time, abrupt)
    load_end = time.time() + seconds
    next_sample = time.time() + 10
    crashed = False
    while time.time() < load_end:
        if not alive():
            crashed = True
            break
        for key in [("rtmp", i) for i in range(6)] + [("srt", 0), ("rtsp", 0)]:
            p = pubs.get(key)
            if p is None or p.poll() is not None:
                starts[0] += 1
                pubs[key] = subprocess.Popen(publisher_cmd(key[0], key[1], starts[0]), stdin=devnull,
                                             stdout=devnull, stderr=devnull)
        now = time.time()
        keep = []
        for p, end, abrupt in players:
            if p.poll() is not None:
                continue
            if now >= end:
                p.send_signal(signal.SIGKILL if abrupt else signal.SIGINT)
                keep.append((p, now + 3, True))  # a player that ignores SIGINT is killed next round
                continue
            keep.append((p, end, abrupt))
        players = keep
        while len(players) < players_at_once:
            kind, cmd = player_cmd()
            played[kind] += 1
            players.append((subprocess.Popen(cmd, stdin=devnull, stdout=devnull, stderr=devnull),
                            now + random.uniform(1, 9), random.random() < 0.5))
        if phase and now >= next_sample:
            record(now - t0, phase)
            next_sample += 10
        time.sleep(0.2)
    for p, _, _ in players:
        if p.poll() is None:
            p.kill()
    for p in pubs.values():
        if p.poll() is None:
            p.kill()
    for p, _, _ in players:
        p.wait()
    for p in pubs.values():
        p.wait()
    return not crashed

# A short warm-up first: loops and libraries set up what they keep for the process's life on their
# first use; the idle value is taken after it.
crashed = not churn(int(os.environ.get("CHURN_WARMUP", "20")), None)
if not crashed:
    time.sleep(idle_wait)
    t0 = time.time()
    record(0, "idle")
    idle = rows[-1]
    idle_links = fd_links()
    crashed = not churn(secs, "load")
print(f"players started: {played}, publisher starts: {starts[0]}", flush=True)

if not crashed and alive():
    time.sleep(idle_wait)
    record(time.time() - t0, "end")
crashed = crashed or not alive()

def at(second):
    load = [r for r in rows if r["phase"] == "load"]
    best = min(load, key=lambda r: abs(r["t"] - second)) if load else rows[0]
    return best

ok = True
if crashed:
    print("VERDICT: FAIL the server ended during the load")
    sys.exit(1)
end = rows[-1]
ref = at(600 if secs >= 1200 else secs / 2)
print(f"idle: rss={idle['rss_kb']/1024:.1f}MB fds={idle['fds']}; at {ref['t']:.0f}s: rss={ref['rss_kb']/1024:.1f}MB; "
      f"end: rss={end['rss_kb']/1024:.1f}MB fds={end['fds']} close_wait={end['close_wait']} lost={end['lost']}")
checks = [
    ("descriptors back to idle", end["fds"] <= idle["fds"] + fd_slack, f"{end['fds']} vs {idle['fds']}"),
    ("no CLOSE-WAIT", end["close_wait"] == 0, str(end["close_wait"])),
    ("no lost sockets", end["lost"] <= idle["lost"], str(end["lost"])),
    ("RSS within 20 % of the reference", end["rss_kb"] <= ref["rss_kb"] * 1.2,
     f"{end['rss_kb']/1024:.1f}MB vs {ref['rss_kb']/1024:.1f}MB"),
]
if end["fds"] > idle["fds"] or end["close_wait"]:
    left = {fd: l for fd, l in fd_links().items() if idle_links.get(fd) != l}
    print(f"descriptors not there at idle ({len(left)}):")
    for fd, l in sorted(left.items(), key=lambda x: int(x[0]))[:40]:
        print(f"  fd {fd} -> {l}")
    ss = subprocess.run(["ss", "-tuanpH"], capture_output=True, text=True).stdout
    for line in ss.splitlines():
        if f"pid={pid}," in line and "LISTEN" not in line and "UNCONN" not in line:
            print("  " + " ".join(line.split()[:6]))
for name, good, detail in checks:
    print(f"  {'ok  ' if good else 'FAIL'} {name}: {detail}")
    ok = ok and good
sys.exit(0 if ok else 1)
PY
verdict=$?
set -e

# A clean shutdown within 10 s.
kill -TERM "$server" 2>/dev/null || true
for _ in $(seq 1 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$server" 2>/dev/null; then echo "  FAIL shutdown: still running 10 s after SIGTERM"; verdict=1
else
  wait "$server"; status=$?; server=""
  if [ "$status" != 0 ]; then echo "  FAIL shutdown: exit status $status"; verdict=1; else echo "  ok   clean shutdown"; fi
fi
if grep -qE "ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:" "$tmp/server.log"; then
  echo "  FAIL sanitizer report in the server log:"; grep -E -A12 "ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer" "$tmp/server.log" | head -60
  verdict=1
fi
if [ "$verdict" = 0 ]; then echo "VERDICT: PASS"; else echo "VERDICT: FAIL"; fi
exit "$verdict"
