# Sourced by the benchmark scripts: the configuration sections that keep every listener of the
# server they start off its default port (a benchmark may run beside a real server or the tests).
#   other_listeners <section...>  YAML for each named section: gb28181 (SIP on a free UDP port),
#                                 webrtc (media on loopback), rtsp, srt, webtransport (free
#                                 ports), onvif (no multicast discovery).
_bench_free() {
  python3 -c 'import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()' "$1"
}
other_listeners() {
  local s
  for s in "$@"; do
    case "$s" in
      gb28181) printf 'gb28181:\n  sip:\n    - lan_ip: "127.0.0.1"\n      port: %s\n' "$(_bench_free udp)" ;;
      webrtc) printf 'webrtc:\n  udp:\n    listen_addr: "127.0.0.1:0"\n' ;;
      rtsp) printf 'rtsp:\n  tcp:\n    listen_addr: "127.0.0.1:%s"\n' "$(_bench_free tcp)" ;;
      srt) printf 'srt:\n  listen_addr: "127.0.0.1:%s"\n' "$(_bench_free udp)" ;;
      onvif) printf 'onvif:\n  discover_interval: 0\n' ;;  # no multicast discovery
      webtransport) printf 'webtransport:\n  listen_addr: "127.0.0.1:%s"\n' "$(_bench_free udp)" ;;
      *) echo "other_listeners: unknown section $s" >&2; return 1 ;;
    esac
  done
}
