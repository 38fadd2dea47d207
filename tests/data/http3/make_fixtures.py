#!/usr/bin/env python3
"""Writes the HTTP/3 fixtures of tests/data/http3: framed stream files (a
4-byte big-endian length, then one encoded vantorel.v1.Frame) holding the
OPEN, QUIC_STREAM and CLOSE frames that the endpoint QUIC probe sends for one
connection each.

HTTP/3 frames (RFC 9114) and QPACK field sections (RFC 9204) are encoded here
from the RFCs, static table only and without Huffman coding, so that the
script needs nothing beyond Python. The same chunks are written to corpus/ as
seed scripts of the http3 fuzz target (plugins/http3/fuzz_parser.cc).
Run: python3 tests/data/http3/make_fixtures.py (rewrites the files).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
T0 = 1_765_000_000_000_000_000
MS = 1_000_000

# --- Protocol Buffers (only the field kinds of Frame) ---


def pb_varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def pb_field(num, wire, payload):
    return pb_varint(num << 3 | wire) + payload


def pb_uint(num, v):
    return pb_field(num, 0, pb_varint(v)) if v else b""


def pb_bytes(num, v):
    if isinstance(v, str):
        v = v.encode()
    return pb_field(num, 2, pb_varint(len(v)) + v) if v else b""


OPEN, CLOSE, QUIC_STREAM = 1, 4, 7


def frame(kind, conn, at_ms, **kw):
    body = pb_uint(1, 1) + pb_uint(2, kind) + pb_bytes(3, kw.get("sensor", ""))
    body += pb_bytes(4, conn) + pb_bytes(5, kw.get("protocol", ""))
    body += pb_uint(6, T0 + at_ms * MS) + pb_uint(7, 1 if kw.get("originator") else 0)
    body += pb_uint(8, kw.get("offset", 0)) + pb_bytes(9, kw.get("payload", b""))
    body += pb_bytes(10, kw.get("source_ip", "")) + pb_uint(11, kw.get("source_port", 0))
    body += pb_bytes(12, kw.get("destination_ip", ""))
    body += pb_uint(13, kw.get("destination_port", 0))
    body += pb_uint(18, 1 if kw.get("incomplete") else 0)
    body += pb_uint(27, kw.get("stream_id", 0)) + pb_uint(28, 1 if kw.get("fin") else 0)
    body += pb_uint(29, 1 if kw.get("reset") else 0)
    return struct.pack(">I", len(body)) + body


# --- HTTP/3 and QPACK ---


def qvarint(v):
    if v < 1 << 6:
        return bytes([v])
    if v < 1 << 14:
        return struct.pack(">H", v | 0x4000)
    if v < 1 << 30:
        return struct.pack(">I", v | 0x80000000)
    return struct.pack(">Q", v | 0xC000000000000000)


def h3frame(ftype, payload):
    return qvarint(ftype) + qvarint(len(payload)) + payload


def prefix_int(first, bits, v):
    limit = (1 << bits) - 1
    if v < limit:
        return bytes([first | v])
    out = bytearray([first | limit])
    v -= limit
    while v >= 128:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def qstring(s, first=0, bits=7):
    b = s.encode()
    return prefix_int(first, bits, len(b)) + b


# The entries of the QPACK static table (RFC 9204 Appendix A) these fixtures use.
STATIC = {
    (":authority", ""): 0,
    (":path", "/"): 1,
    ("content-length", "0"): 4,
    (":method", "CONNECT"): 15,
    (":method", "GET"): 17,
    (":method", "POST"): 20,
    (":scheme", "https"): 23,
    (":status", "103"): 24,
    (":status", "200"): 25,
    (":status", "404"): 27,
    (":status", "503"): 28,
}
STATIC_NAMES = {":authority": 0, ":path": 1, "content-length": 4, ":method": 15,
                ":scheme": 22, ":status": 24}


def qpack(fields):
    """A field section with Required Insert Count 0 and Base 0."""
    out = bytearray(b"\x00\x00")
    for name, value in fields:
        if (name, value) in STATIC:
            out += prefix_int(0xC0, 6, STATIC[(name, value)])  # indexed, static
        elif name in STATIC_NAMES:
            out += prefix_int(0x50, 4, STATIC_NAMES[name]) + qstring(value)
        else:
            out += qstring(name, 0x20, 3) + qstring(value)
    return bytes(out)


def headers(fields):
    return h3frame(0x1, qpack(fields))


def data(b):
    return h3frame(0x0, b if isinstance(b, bytes) else b.encode())


SETTINGS = h3frame(0x4, qvarint(0x1) + qvarint(0) + qvarint(0x7) + qvarint(0))


class Conn:
    """One QUIC connection: frames in time order, offsets kept per stream."""

    def __init__(self, cid):
        self.cid = cid
        self.out = [frame(OPEN, cid, 0, protocol="http3", sensor="probe-a",
                          source_ip="10.0.0.1", source_port=50000,
                          destination_ip="10.0.0.2", destination_port=443)]
        self.offsets = {}
        self.t = 0
        self.script = bytearray()  # the chunks as a seed of the http3 fuzz target

    def send(self, stream, client, payload, fin=False, reset=False, step=1):
        self.t += step
        key = (stream, client)
        off = self.offsets.get(key, 0)
        self.offsets[key] = off + len(payload)
        self.out.append(frame(QUIC_STREAM, self.cid, self.t, originator=client, offset=off,
                              payload=payload, stream_id=stream, fin=fin, reset=reset))
        # Seed op: direction, FIN, reset, stream id (its type and the low bit
        # of its number), then the length and the bytes.
        sel = (stream & 3) | ((stream >> 2) & 1) << 2
        op = (1 if client else 0) | (2 if fin else 0) | (4 if reset else 0) | sel << 3
        self.script += bytes([op]) + struct.pack("<H", len(payload)) + payload

    def write(self, name):
        self.t += 1
        self.out.append(frame(CLOSE, self.cid, self.t))
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(b"".join(self.out))
        os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
        with open(os.path.join(HERE, "corpus", name.replace(".frames", ".seed")), "wb") as f:
            f.write(self.script)


def requests():
    """Settings on both control streams, then five request streams, two of
    them multiplexed, with bodies, trailers, an interim reply and a reset."""
    c = Conn("quic/requests")
    c.send(2, True, qvarint(0x0) + SETTINGS)   # client control stream
    c.send(6, True, qvarint(0x2))              # client QPACK encoder stream
    c.send(10, True, qvarint(0x3))             # client QPACK decoder stream
    c.send(3, False, qvarint(0x0) + SETTINGS)  # server control stream

    # Stream 0: GET with a query; the response body in two chunks, the
    # second chunk cutting a DATA frame in two.
    c.send(0, True, headers([(":method", "GET"), (":scheme", "https"),
                             (":authority", "shop.example.test"), (":path", "/items?page=2"),
                             ("user-agent", "curl/8")]), fin=True)
    resp = headers([(":status", "200"), ("content-type", "text/plain")]) + data("hello, ")
    resp += data("world")
    c.send(0, False, resp[:-3])
    c.send(0, False, resp[-3:], fin=True, step=2)

    # Streams 4 and 8 multiplexed: a POST with a body and trailers, and a GET
    # answered 503.
    c.send(4, True, headers([(":method", "POST"), (":scheme", "https"),
                             (":authority", "shop.example.test"), (":path", "/orders"),
                             ("content-type", "application/json")]))
    c.send(8, True, headers([(":method", "GET"), (":scheme", "https"),
                             (":authority", "shop.example.test"), (":path", "/busy")]), fin=True)
    c.send(4, True, data('{"item":7}') + headers([("x-checksum", "abc")]), fin=True)
    c.send(8, False, headers([(":status", "503"), ("retry-after", "5")]), fin=True)
    c.send(4, False, headers([(":status", "201"), ("location", "/orders/9")]) + data("ok"))
    c.send(4, False, headers([("x-done", "yes")]), fin=True)

    # Stream 12: 103 Early Hints, then 404 with an empty body.
    c.send(12, True, headers([(":method", "GET"), (":scheme", "https"),
                              (":authority", "shop.example.test"), (":path", "/missing")]),
           fin=True)
    c.send(12, False, headers([(":status", "103"), ("link", "</a.css>; rel=preload")]))
    c.send(12, False, headers([(":status", "404"), ("content-length", "0")]), fin=True)

    # Stream 16: the client gives up (RESET_STREAM) before any reply.
    c.send(16, True, headers([(":method", "GET"), (":scheme", "https"),
                              (":authority", "shop.example.test"), (":path", "/stream")]))
    c.send(16, True, b"", reset=True)

    # Stream 20: no reply before the connection ends.
    c.send(20, True, headers([(":method", "GET"), (":scheme", "https"),
                              (":authority", "shop.example.test"), (":path", "/late")]), fin=True)
    c.write("requests.frames")


def unsupported():
    """Server push (PUSH_PROMISE and a push stream) and a field section that
    refers to the dynamic table."""
    c = Conn("quic/unsupported")
    c.send(3, False, qvarint(0x0) + SETTINGS)
    c.send(0, True, headers([(":method", "GET"), (":scheme", "https"),
                             (":authority", "shop.example.test"), (":path", "/")]), fin=True)
    push = h3frame(0x5, qvarint(0) + qpack([(":method", "GET"), (":path", "/style.css")]))
    c.send(0, False, push + headers([(":status", "200")]) + data("<html>"), fin=True)
    c.send(15, False, qvarint(0x1) + qvarint(0) + headers([(":status", "200")]), fin=True)
    # Required Insert Count 1: an entry of the dynamic table.
    c.send(4, True, h3frame(0x1, b"\x02\x00\x80"), fin=True)
    c.write("unsupported.frames")


if __name__ == "__main__":
    requests()
    unsupported()
