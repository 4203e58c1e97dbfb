"""A QUIC v1 client Initial built by hand (RFC 9000/9001: TLS 1.3 ClientHello, X25519, no ALPN),
and the reading of the server's first answer: a Retry, or an Initial whose CRYPTO frame starts
with a ServerHello. For the end-to-end tests that send the server what no real client sends
first (empty and tiny datagrams) and then check it still answers a real attempt."""
import os
import struct

from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

INITIAL_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def _hmac(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def _expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = _hmac(secret, block + info + bytes([i]))
        out += block
        i += 1
    return out[:length]


def _keys(dcid, side):
    secret = _expand_label(_hmac(INITIAL_SALT, dcid), side, 32)
    return (_expand_label(secret, b"quic key", 16), _expand_label(secret, b"quic iv", 12),
            _expand_label(secret, b"quic hp", 16))


def _mask(hp, sample):
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    return enc.update(sample) + enc.finalize()


def _varint(v):
    if v < 0x40:
        return bytes([v])
    if v < 0x4000:
        return struct.pack(">H", 0x4000 | v)
    return struct.pack(">I", 0x80000000 | v)


def _read_varint(b, at):
    first = b[at]
    n = 1 << (first >> 6)
    v = first & 0x3F
    for i in range(1, n):
        v = (v << 8) | b[at + i]
    return v, at + n


def _ext(kind, data):
    return struct.pack(">HH", kind, len(data)) + data


def client_hello(scid):
    pub = X25519PrivateKey.generate().public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    params = (_varint(0x0F) + _varint(len(scid)) + scid              # initial_source_connection_id
              + _varint(0x04) + _varint(4) + struct.pack(">I", 0x80000000 | 1 << 20)  # initial_max_data
              + _varint(0x01) + _varint(2) + struct.pack(">H", 0x4000 | 10000))      # max_idle_timeout
    name = b"localhost"
    exts = (_ext(0x0000, struct.pack(">HBH", len(name) + 3, 0, len(name)) + name)
            + _ext(0x002B, b"\x02\x03\x04")                          # TLS 1.3
            + _ext(0x000A, b"\x00\x02\x00\x1d")                      # x25519
            + _ext(0x000D, b"\x00\x06\x04\x03\x08\x04\x08\x07")      # ECDSA P-256, RSA-PSS, Ed25519
            + _ext(0x0033, struct.pack(">HHH", 36, 0x001D, 32) + pub)
            + _ext(0x0039, params))
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + b"\x00\x04\x13\x01\x13\x02" + b"\x01\x00"
            + struct.pack(">H", len(exts)) + exts)
    return b"\x01" + len(body).to_bytes(3, "big") + body


def initial(dcid, scid):
    """The client's first datagram (1200 bytes), protected with the keys of `dcid`."""
    key, iv, hp = _keys(dcid, b"client in")
    hello = client_hello(scid)
    frames = b"\x06" + _varint(0) + _varint(len(hello)) + hello
    head = b"\xc3" + struct.pack(">I", 1) + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid + b"\x00"
    pn = b"\x00\x00\x00\x00"
    pad = 1200 - (len(head) + 2 + len(pn) + len(frames) + 16)
    payload = frames + b"\x00" * max(pad, 0)
    head += struct.pack(">H", 0x4000 | (len(pn) + len(payload) + 16))
    sealed = AESGCM(key).encrypt(iv, payload, head + pn)  # packet number 0: the nonce is the iv
    mask = _mask(hp, sealed[:16])
    first = bytes([head[0] ^ (mask[0] & 0x0F)])
    return first + head[1:] + bytes(a ^ b for a, b in zip(pn, mask[1:5])) + sealed


def answer_kind(datagram, scid, dcid):
    """"retry", "server hello" or None: what the server's datagram is, for the attempt whose
    client ids are `scid` (ours) and `dcid` (the one our Initial was sent to)."""
    b = datagram
    if len(b) < 7 or not b[0] & 0x80 or b[1:5] != b"\x00\x00\x00\x01":
        return None
    at = 5
    dl = b[at]
    if b[at + 1:at + 1 + dl] != scid:
        return None
    at += 1 + dl
    sl = b[at]
    at += 1 + sl
    kind = (b[0] >> 4) & 3
    if kind == 3:
        return "retry"
    if kind != 0:
        return None
    token_len, at = _read_varint(b, at)
    at += token_len
    length, at = _read_varint(b, at)
    key, iv, hp = _keys(dcid, b"server in")
    mask = _mask(hp, b[at + 4:at + 20])
    first = b[0] ^ (mask[0] & 0x0F)
    pn_len = (first & 3) + 1
    pn = bytes(x ^ y for x, y in zip(b[at:at + pn_len], mask[1:1 + pn_len]))
    head = bytes([first]) + b[1:at] + pn
    nonce = bytearray(iv)
    for i, x in enumerate(pn.rjust(12, b"\x00")):
        nonce[i] ^= x
    plain = AESGCM(key).decrypt(bytes(nonce), b[at + pn_len:at + length], head)
    i = 0
    while i < len(plain):  # padding, ACK, CRYPTO
        t = plain[i]
        if t == 0x00:
            i += 1
        elif t in (0x02, 0x03):
            i += 1
            _, i = _read_varint(plain, i)
            _, i = _read_varint(plain, i)
            count, i = _read_varint(plain, i)
            _, i = _read_varint(plain, i)
            for _ in range(2 * count):
                _, i = _read_varint(plain, i)
            if t == 0x03:
                for _ in range(3):
                    _, i = _read_varint(plain, i)
        elif t == 0x06:
            _, i = _read_varint(plain, i + 1)
            n, i = _read_varint(plain, i)
            return "server hello" if n > 0 and plain[i] == 0x02 else None
        else:
            return None
    return None
