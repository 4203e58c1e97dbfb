# The WHEP fan-out benchmark's summary: server CPU per delivered megabit (from the server's own
# per-session send counters), memory per viewer, and what every viewer really received over the
# window (video frames per second and bytes, from the load clients' status files), next to
# the source's own rate, so a viewer that falls behind shows; and, when the round had one, the
# traced viewer's frames decoded and longest gap between video packets (tmpdir/trace.json).
#   webrtc_fanout_report.py n t0 t1 w0 w1 rss0_kb rss1_kb media tmpdir load0 load1 procs [label [c0 c1]]
# (c0, c1: the client processes' CPU ticks together at the window's ends).
# Exits 1 when fewer than n viewers connected and received media.
import glob, json, os, statistics, subprocess, sys

n = int(sys.argv[1]); t0, t1 = int(sys.argv[2]), int(sys.argv[3])
wall = float(sys.argv[5]) - float(sys.argv[4]); rss0, rss1 = int(sys.argv[6]), int(sys.argv[7])
media, tmp, load0, load1, procs = sys.argv[8], sys.argv[9], sys.argv[10], sys.argv[11], sys.argv[12]
label = sys.argv[13] if len(sys.argv) > 13 else "ostrivel"
client_cpu = (int(sys.argv[15]) - int(sys.argv[14])) / os.sysconf("SC_CLK_TCK") if len(sys.argv) > 15 else None

# The source's video: bytes per second and frames per second of the file that loops.
out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=size,pts_time",
                      "-of", "csv=p=0", media], capture_output=True, text=True).stdout.split()
sizes = [int(l.split(",")[1]) for l in out if "," in l]
times = [float(l.split(",")[0]) for l in out if "," in l]
dur = max(times) - min(times) + (times[1] - times[0] if len(times) > 1 else 0)
src_bps, src_fps = sum(sizes) * 8 / dur, len(sizes) / dur

def sessions(path):
    try:
        return {s["session_id"]: s["outbound_bytes_sent"] for s in json.load(open(path)) if not s.get("is_publisher")}
    except Exception:
        return {}
s0, s1 = sessions(f"{tmp}/stats.0"), sessions(f"{tmp}/stats.1")
sent = sum(s1.values()) - sum(s0.get(k, 0) for k in s1)
send_rates = sorted((s1[k] - s0[k]) * 8 / wall / 1e6 for k in s1 if k in s0)

fps, kbps, lost, packets = [], [], [], []
received_bits = 0.0
connected = 0
for f in glob.glob(f"{tmp}/status.*.at.1"):
    a = json.load(open(f))
    connected += a["connected"]
    try:
        b = json.load(open(f.replace(".at.1", ".at.0")))
    except Exception:
        continue
    dt = a["time"] - b["time"]
    for i, t in enumerate(a["tracks"]):
        if t[0] not in ("video", "media"):  # "media": a counting viewer's whole session
            continue
        t0_ = b["tracks"][i] if i < len(b["tracks"]) else [t[0], 0, 0, 0]
        fps.append((t[1] - t0_[1]) / dt)
        kbps.append((t[2] - t0_[2]) * 8 / dt / 1e6)
        received_bits += (t[2] - t0_[2]) * 8 * wall / dt  # scaled to the CPU window
        if len(t) > 3:
            lost.append(t[3] - t0_[3])
        if len(t) > 4:
            packets.append(t[4] - (t0_[4] if len(t0_) > 4 else 0))
# The traced viewer: what a decoding client made of the same stream over its own window. The
# server serves it too, so the per-viewer shares count it.
trace = json.load(open(f"{tmp}/trace.json")) if os.path.exists(f"{tmp}/trace.json") else None
served = connected
if trace:
    trace_span = max(trace["end"] - trace["start"], 1e-9)
    served += 1
    received_bits += trace["bytes"] * 8 * wall / trace_span
fps.sort(); kbps.sort()
full = sum(1 for x, y in zip(fps, kbps) if x >= 0.95 * src_fps) if fps else 0

cpu = (t1 - t0) / os.sysconf("SC_CLK_TCK")
mbit = sent * 8 / 1e6
pct = lambda v, q: v[min(len(v) - 1, int(q * len(v)))] if v else 0.0
print(f"WHEP fan-out ({label}): {connected}/{n} viewers connected over {procs} client processes"
      f"{' and one traced viewer' if trace else ''}, {wall:.1f} s window, "
      f"load {load0} -> {load1}")
print(f"  source video {src_bps / 1e6:.2f} Mbit/s at {src_fps:.1f} fps")
if send_rates:
    print(f"  delivered {mbit / wall:.1f} Mbit/s by the server's counters; per session sent min/median "
          f"{pct(send_rates, 0):.2f}/{pct(send_rates, 0.5):.2f} Mbit/s")
print(f"  received per viewer ({'media, counted' if lost else 'video, whole frames'}): fps min/p10/median {pct(fps, 0):.1f}/{pct(fps, 0.1):.1f}/"
      f"{pct(fps, 0.5):.1f}, Mbit/s min/median {pct(kbps, 0):.2f}/{pct(kbps, 0.5):.2f}; "
      f"{full}/{len(fps)} viewers at full frame rate" +
      (f"; packets lost per viewer median/max {pct(sorted(lost), 0.5)}/{max(lost)}" if lost else ""))
if trace:
    print(f"  traced viewer (decoding, {trace_span:.0f} s from its first video packet): {trace['decoded']} frames decoded "
          f"({trace['decoded'] / trace_span:.1f} fps), longest gap between video packets {trace['longest_gap_ms']:.0f} ms; "
          f"{trace['lost']} packets lost for good, {trace['resent']} resent, {trace['nacks']} NACKs, {trace['plis']} PLIs")
elif os.path.exists(f"{tmp}/trace.log"):
    print(f"  traced viewer: no result ({tmp}/trace.log)")
lossy = sum(1 for x in lost if x > 0)
loss_pct = 100 * sum(lost) / (sum(lost) + sum(packets)) if packets and sum(lost) + sum(packets) else None
if lost:
    print(f"  viewers with loss {lossy}/{len(lost)}" +
          (f", {loss_pct:.2f}% of their packets lost ({sum(lost)} of {sum(lost) + sum(packets)})" if loss_pct is not None else ""))
print(f"  server CPU {100 * cpu / wall:.1f}% of one core: {100 * cpu / wall / max(served, 1):.2f}% per viewer" +
      (f", {1000 * cpu / mbit:.2f} ms CPU per delivered megabit (server's counters)" if mbit else ""))
ms_rx = 1000 * cpu / (received_bits / 1e6) if received_bits else None
if ms_rx is not None:
    print(f"  {ms_rx:.2f} ms CPU per megabit the viewers received ({received_bits / wall / 1e6:.1f} Mbit/s)")
if client_cpu is not None:
    print(f"  client processes {100 * client_cpu / wall:.1f}% of one core together over {procs}: "
          f"{100 * client_cpu / wall / max(connected, 1):.2f}% per viewer")
print(f"  server memory {rss1 / 1024:.1f} MiB with viewers, {rss0 / 1024:.1f} MiB without: "
      f"{(rss1 - rss0) / max(served, 1):.0f} KiB per viewer")
json.dump({"label": label, "viewers": connected, "ms_per_received_mbit": ms_rx,
           "ms_per_sent_mbit": 1000 * cpu / mbit if mbit else None,
           "kib_per_viewer": (rss1 - rss0) / max(served, 1), "full_rate": full, "load": [load0, load1],
           "lossy_viewers": lossy, "loss_pct": loss_pct,
           "client_cores": client_cpu / wall if client_cpu is not None else None,
           "traced_decoded": trace["decoded"] if trace else None,
           "traced_longest_gap_ms": trace["longest_gap_ms"] if trace else None},
          open(f"{tmp}/result.json", "w"))
# A round that asked for n viewers is a clean run only when all n connected and received media
# over the window.
played = sum(1 for x in kbps if x > 0)
if connected < n or played < n:
    print(f"FAIL: {n} viewers asked for, {connected} connected, {played} received media over the window",
          file=sys.stderr)
    sys.exit(1)
