"""Checks of the management gRPC service with python3-grpcio as the client.

Usage: grpc_checks.py STUBS_DIR GRPC_PORT HTTP_PORT STEP [ARGS...]; exits non-zero with a
message on the first failed check. Stubs come from global.proto through protoc."""
import os
import sys

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
from google.protobuf import empty_pb2  # noqa: E402
import global_pb2 as pb  # noqa: E402
import global_pb2_grpc as rpc  # noqa: E402

GRPC_PORT, HTTP_PORT, STEP = sys.argv[2], sys.argv[3], sys.argv[4]
ARGS = sys.argv[5:]
channel = grpc.insecure_channel(f"127.0.0.1:{GRPC_PORT}")
api = rpc.apiStub(channel)
T = 10


def check(cond, what):
    if not cond:
        print(f"check failed: {what}", file=sys.stderr)
        sys.exit(1)


def basics():
    tree = api.TaskTree(empty_pb2.Empty(), timeout=T)
    check(tree.code == 0 and tree.message == "success", f"TaskTree reply {tree.code} {tree.message}")
    root = tree.data
    check(root.owner == "Server" and root.type == 2 and root.level == 0, f"root {root.owner} {root.type}")
    names = {c.owner for c in root.children}
    for want in ("StreamManager", f"HTTP:127.0.0.1:{HTTP_PORT}", f"gRPC:127.0.0.1:{GRPC_PORT}"):
        check(want in names, f"{want} under the root (children: {sorted(names)})")
    grpc_node = next(c for c in root.children if c.owner == f"gRPC:127.0.0.1:{GRPC_PORT}")
    check(any(c.owner == f"TCP Listener 127.0.0.1:{GRPC_PORT}" for c in grpc_node.children), "TCP Listener child")
    check(root.children[0].pointer > 0 and root.children[0].HasField("start_time"), "pointer and start time")

    r = api.StopTask(pb.RequestWithId64(id=0), timeout=T)
    check(r.code == 1 and r.message == "task not found", f"StopTask 0: {r.code} {r.message}")

    info = api.SysInfo(empty_pb2.Empty(), timeout=T).data
    check(info.public_ip == "203.0.113.7", f"public_ip {info.public_ip!r}")
    check(info.local_ip != "" and info.version == "6.0.0" and info.os == "linux" and info.arch == "x86_64", "sysinfo")
    check(info.cpus >= 1, "cpus")

    s = api.Summary(empty_pb2.Empty(), timeout=T)
    with open("/proc/meminfo") as f:
        total = next(int(l.split()[1]) for l in f if l.startswith("MemTotal:")) * 1024
    check(s.memory.total == total, f"memory.total {s.memory.total} != {total}")
    check(sorted(n.name for n in s.net_work) == sorted(os.listdir("/sys/class/net")), "net_work names")
    check(s.address == f"127.0.0.1:{HTTP_PORT}", f"address {s.address}")
    check(not s.HasField("hard_disk"), "hard_disk absent")

    missing = api.StreamInfo(pb.StreamSnapRequest(stream_path="live/none"), timeout=T)
    check(missing.code == 404 and missing.message == "stream not found" and not missing.HasField("data"), "404")

    raw = channel.unary_unary("/global.api/StreamInfo")
    try:
        raw(b"\x0a\x01\xff", timeout=T)
        check(False, "invalid UTF-8 was accepted")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.INTERNAL, f"status {e.code()}")
        want = "failed to decode Protobuf message: StreamSnapRequest.stream_path: "
        check(e.details().startswith(want), f"details {e.details()!r}")

    r = api.Shutdown(pb.RequestWithId(), timeout=T)
    check(r.message == "shutdown not implemented", f"Shutdown {r.message}")
    r = api.GetSubscribers(pb.SubscribersRequest(page_num=0, page_size=5), timeout=T)
    check(r.page_num == 1 and r.page_size == 10, "subscriber paging")
    try:
        channel.unary_unary("/global.api/sysinfo")(b"", timeout=T)
        check(False, "lower-case method served")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.UNIMPLEMENTED, f"unknown method status {e.code()}")


def paging():
    want = int(ARGS[0])
    r = api.StreamList(pb.StreamListRequest(page_num=2, page_size=10), timeout=T)
    check(r.total == want and len(r.data) == want - 10, f"page 2: total {r.total}, {len(r.data)} entries")
    first = api.StreamList(pb.StreamListRequest(page_num=1, page_size=10), timeout=T)
    paths = [d.path for d in first.data] + [d.path for d in r.data]
    check(paths == sorted(paths) and len(set(paths)) == want, "pages sorted by path, no repeats")
    check(all(d.state == 1 and d.speed == 1.0 for d in r.data), "fixed state and speed")


def stream_info():
    r = api.StreamInfo(pb.StreamSnapRequest(stream_path="live/test"), timeout=T)
    check(r.code == 0 and r.data.path == "live/test", f"StreamInfo {r.code} {r.message}")
    check(r.data.video_track.codec == "H264" and r.data.video_track.width == 640 and r.data.video_track.height == 360,
          f"video {r.data.video_track}")
    check(r.data.audio_track.codec == "AAC", f"audio {r.data.audio_track}")
    check(r.data.plugin_name == "rtmp", f"plugin {r.data.plugin_name!r}")


def stop_publish():
    r = api.StopPublish(pb.StreamSnapRequest(stream_path="live/test"), timeout=T)
    check(r.code == 0 and r.message == "success", f"StopPublish {r.code} {r.message}")
    r = api.StreamInfo(pb.StreamSnapRequest(stream_path="live/test"), timeout=T)
    check(r.code == 404, "stream still there after StopPublish")
    r = api.StopPublish(pb.StreamSnapRequest(stream_path="live/test"), timeout=T)
    check(r.code == 404 and r.message == "stream not found", f"second StopPublish {r.code} {r.message}")


{"basics": basics, "paging": paging, "stream_info": stream_info, "stop_publish": stop_publish}[STEP]()
