"""A stand-in for the management gRPC service, for the bridge's tests.

Usage: fake_global_api.py PORT CONFIG RECORD. Every call re-reads CONFIG (JSON: method name, or
"*", to {"reply": hex, "status": code, "details": text, "sleep": seconds, "stream_empty": true})
and appends "method hex-of-request" to RECORD. Prints "ready" once it listens."""
import json
import sys
import time
from concurrent import futures

import grpc

PORT, CONFIG, RECORD = sys.argv[1], sys.argv[2], sys.argv[3]


def settings(method):
    with open(CONFIG) as f:
        cfg = json.load(f)
    return cfg.get(method.rsplit("/", 1)[-1], cfg.get("*", {}))


def record(method, request):
    with open(RECORD, "a") as f:
        f.write(f"{method} {request.hex()}\n")


class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        method = details.method
        c = settings(method)
        if c.get("stream_empty"):
            def empty_stream(request, context):
                record(method, request)
                return iter(())
            return grpc.unary_stream_rpc_method_handler(empty_stream)

        def unary(request, context):
            record(method, request)
            if "sleep" in c:
                time.sleep(c["sleep"])
            if "status" in c:
                code = next(s for s in grpc.StatusCode if s.value[0] == c["status"])
                context.abort(code, c.get("details", ""))
            return bytes.fromhex(c.get("reply", ""))
        return grpc.unary_unary_rpc_method_handler(unary)


server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
server.add_generic_rpc_handlers((Handler(),))
server.add_insecure_port(f"127.0.0.1:{PORT}")
server.start()
print("ready", flush=True)
server.wait_for_termination(timeout=120)
