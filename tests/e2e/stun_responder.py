# A STUN server for tests (Binding only), on loopback: it answers each Binding Request with the
# address MAPPED_HOST and the request's own source port, as a 1:1 NAT in front of the asker would;
# it writes its port to PORT_FILE and counts the requests it answered. RFC 5389 requests (with the
# magic cookie) get a XOR-MAPPED-ADDRESS and a FINGERPRINT; classic RFC 3489 ones, which libnice
# sends for its server-reflexive discovery, a MAPPED-ADDRESS.
import os, socket, struct, sys, zlib

mapped_host, port_file = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
open(port_file + ".tmp", "w").write(str(s.getsockname()[1]))
os.replace(port_file + ".tmp", port_file)
MAGIC = 0x2112A442
answered = 0
s.settimeout(60)
while True:
    try:
        data, (host, port) = s.recvfrom(2048)
    except socket.timeout:
        break
    if len(data) < 20:
        continue
    mtype, length, magic = struct.unpack("!HHI", data[:8])
    if mtype != 0x0001:
        continue
    tid = data[8:20]
    ip = struct.unpack("!I", socket.inet_aton(mapped_host))[0]
    if magic != MAGIC:
        attr = struct.pack("!HHBBHI", 0x0001, 8, 0, 1, port, ip)
        s.sendto(struct.pack("!HH", 0x0101, len(attr)) + data[4:20] + attr, (host, port))
    else:
        attr = struct.pack("!HHBBHI", 0x0020, 8, 0, 1, port ^ (MAGIC >> 16), ip ^ MAGIC)
        # FINGERPRINT last (ICE agents require it): CRC-32 of what precedes it, with the header's
        # length already counting it, XOR 0x5354554E.
        head = struct.pack("!HHI", 0x0101, len(attr) + 8, MAGIC) + tid + attr
        crc = (zlib.crc32(head) & 0xFFFFFFFF) ^ 0x5354554E
        s.sendto(head + struct.pack("!HHI", 0x8028, 4, crc), (host, port))
    answered += 1
    print(f"ANSWERED {answered}", flush=True)
