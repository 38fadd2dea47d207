#!/usr/bin/env python3
"""A single-node Kafka broker for making test captures.

Written from the protocol documentation: ApiVersions, Metadata, Produce and
Fetch, enough for librdkafka clients such as kcat. Record batches are kept
as sent (their base offset rewritten) and served back by Fetch. Topics are
fixed: "orders" and "events" with one partition each; any other topic is
UNKNOWN_TOPIC_OR_PARTITION. Usage: kafka_broker.py HOST PORT
"""
import socketserver
import struct
import sys
import threading

TOPICS = {"orders": [], "events": []}  # name -> list of (base_offset, batch bytes)
NEXT = {"orders": 0, "events": 0}
LOCK = threading.Lock()
HOST, PORT = sys.argv[1], int(sys.argv[2])

# api key -> (min, max, first flexible version)
# FindCoordinator v0 is offered too: librdkafka takes it as the sign of a
# broker that accepts LZ4 batches.
APIS = {18: (0, 3, 3), 3: (0, 12, 9), 0: (0, 9, 9), 1: (0, 12, 12), 10: (0, 0, 3)}


class R:
    def __init__(self, b, flex=False):
        self.b, self.p, self.flex = b, 0, flex

    def take(self, n):
        v = self.b[self.p:self.p + n]
        self.p += n
        return v

    def i8(self): return struct.unpack(">b", self.take(1))[0]
    def i16(self): return struct.unpack(">h", self.take(2))[0]
    def i32(self): return struct.unpack(">i", self.take(4))[0]
    def i64(self): return struct.unpack(">q", self.take(8))[0]

    def uvar(self):
        v, s = 0, 0
        while True:
            c = self.take(1)[0]
            v |= (c & 0x7F) << s
            s += 7
            if not c & 0x80:
                return v

    def string(self):
        n = self.uvar() - 1 if self.flex else self.i16()
        return None if n < 0 else self.take(n).decode()

    def bytes_(self):
        n = self.uvar() - 1 if self.flex else self.i32()
        return None if n < 0 else self.take(n)

    def array(self, f):
        n = self.uvar() - 1 if self.flex else self.i32()
        return [] if n < 0 else [f() for _ in range(n)]

    def tags(self):
        if self.flex:
            for _ in range(self.uvar()):
                self.uvar()
                self.take(self.uvar())


class W:
    def __init__(self, flex=False):
        self.out, self.flex = bytearray(), flex

    def i8(self, v): self.out += struct.pack(">b", v); return self
    def i16(self, v): self.out += struct.pack(">h", v); return self
    def i32(self, v): self.out += struct.pack(">i", v); return self
    def i64(self, v): self.out += struct.pack(">q", v); return self

    def uvar(self, v):
        while v >= 0x80:
            self.out.append(v & 0x7F | 0x80)
            v >>= 7
        self.out.append(v)
        return self

    def string(self, s):
        if s is None:
            return self.uvar(0) if self.flex else self.i16(-1)
        b = s.encode()
        (self.uvar(len(b) + 1) if self.flex else self.i16(len(b)))
        self.out += b
        return self

    def bytes_(self, b):
        if b is None:
            return self.uvar(0) if self.flex else self.i32(-1)
        (self.uvar(len(b) + 1) if self.flex else self.i32(len(b)))
        self.out += b
        return self

    def array(self, items, f):
        (self.uvar(len(items) + 1) if self.flex else self.i32(len(items)))
        for it in items:
            f(it)
        return self

    def tags(self):
        if self.flex:
            self.uvar(0)
        return self


def find_coordinator(r, v, w):
    w.i16(0).i32(1).string(HOST).i32(PORT)


def api_versions(r, v, w):
    w.i16(0)
    w.array(sorted(APIS.items()), lambda kv: (w.i16(kv[0]).i16(kv[1][0]).i16(kv[1][1]), w.tags()))
    if v >= 1:
        w.i32(0)
    w.tags()


def metadata(r, v, w):
    def topic():
        if v >= 10:
            r.take(16)
        name = r.string()
        r.tags()
        return name
    names = r.array(topic)  # null or empty: all topics
    if not names:
        names = sorted(TOPICS)
    if v >= 3:
        w.i32(0)
    def broker(_):
        w.i32(1).string(HOST).i32(PORT)
        if v >= 1:
            w.string(None)
        w.tags()
    w.array([0], broker)
    if v >= 2:
        w.string("vantorel-test")
    if v >= 1:
        w.i32(1)
    def topic_out(name):
        known = name in TOPICS
        w.i16(0 if known else 3).string(name)
        if v >= 10:
            w.out += bytes(16)
        if v >= 1:
            w.i8(0)
        def part(i):
            w.i16(0).i32(i).i32(1)
            if v >= 7:
                w.i32(0)
            w.array([1], w.i32).array([1], w.i32)
            if v >= 5:
                w.array([], w.i32)
            w.tags()
        w.array([0] if known else [], part)
        if v >= 8:
            w.i32(-2147483648)
        w.tags()
    w.array(names, topic_out)
    if 8 <= v <= 10:
        w.i32(-2147483648)
    w.tags()


def produce(r, v, w):
    if v >= 3:
        r.string()
    acks = r.i16()
    r.i32()
    def partition():
        idx = r.i32()
        recs = r.bytes_()
        r.tags()
        return idx, recs
    def topic():
        name = r.string()
        parts = r.array(partition)
        r.tags()
        return name, parts
    topics = r.array(topic)
    results = []
    with LOCK:
        for name, parts in topics:
            out = []
            for idx, recs in parts:
                if name not in TOPICS or idx != 0:
                    out.append((idx, 3, -1))
                    continue
                base = NEXT[name]
                out.append((idx, 0, base))
                data = bytearray(recs or b"")
                # Each batch gets its offsets; a v2 batch says how many it holds.
                p = 0
                while p + 12 <= len(data):
                    length = struct.unpack(">i", data[p + 8:p + 12])[0]
                    magic = data[p + 16] if p + 16 < len(data) else 2
                    struct.pack_into(">q", data, p, NEXT[name])
                    count = struct.unpack(">i", data[p + 23:p + 27])[0] + 1 if magic == 2 else 1
                    TOPICS[name].append((NEXT[name], bytes(data[p:p + 12 + length])))
                    NEXT[name] += count
                    p += 12 + length
            results.append((name, out))
    if acks == 0:
        return False
    def part_out(t):
        idx, err, base = t
        w.i32(idx).i16(err).i64(base)
        if v >= 2:
            w.i64(-1)
        if v >= 5:
            w.i64(0)
        if v >= 8:
            w.array([], lambda _: None).string(None)
        w.tags()
    w.array(results, lambda t: (w.string(t[0]), w.array(t[1], part_out), w.tags()))
    if v >= 1:
        w.i32(0)
    w.tags()
    return True


def fetch(r, v, w):
    if v < 15:
        r.i32()
    r.i32(); r.i32()
    if v >= 3:
        r.i32()
    if v >= 4:
        r.i8()
    if v >= 7:
        r.i32(); r.i32()
    def partition():
        idx = r.i32()
        if v >= 9:
            r.i32()
        off = r.i64()
        if v >= 12:
            r.i32()
        if v >= 5:
            r.i64()
        r.i32()
        r.tags()
        return idx, off
    def topic():
        name = r.take(16) if v >= 13 else r.string()
        parts = r.array(partition)
        r.tags()
        return name, parts
    topics = r.array(topic)
    if v >= 1:
        w.i32(0)
    if v >= 7:
        w.i16(0).i32(0)
    def part_out(name, idx, off):
        with LOCK:
            known = name in TOPICS and idx == 0
            hw = NEXT.get(name, 0)
            batches = [b for base, b in TOPICS.get(name, []) if base >= off] if known else []
        w.i32(idx).i16(0 if known else 3).i64(hw if known else -1)
        if v >= 4:
            w.i64(hw if known else -1)
        if v >= 5:
            w.i64(0)
        if v >= 4:
            w.array([], lambda _: None)
        if v >= 11:
            w.i32(-1)
        w.bytes_(b"".join(batches))
        w.tags()
    def topic_out(t):
        name, parts = t
        (w.out.extend(name) if v >= 13 else w.string(name))
        w.array(parts, lambda p: part_out(name, p[0], p[1]))
        w.tags()
    w.array(topics, topic_out)
    w.tags()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        buf = b""
        while True:
            while len(buf) < 4 or len(buf) < 4 + struct.unpack(">i", buf[:4])[0]:
                chunk = s.recv(65536)
                if not chunk:
                    return
                buf += chunk
            n = struct.unpack(">i", buf[:4])[0]
            frame, buf = buf[4:4 + n], buf[4 + n:]
            key, ver, corr = struct.unpack(">hhi", frame[:8])
            r = R(frame, False)
            r.p = 8
            r.string()  # client id, never compact
            lo, hi, flex_from = APIS.get(key, (0, -1, 0))
            flex = ver >= flex_from
            r.flex = flex
            r.tags()
            w = W(flex)
            if key not in APIS or ver > hi:
                # UNSUPPORTED_VERSION in an ApiVersions v0 reply, as brokers do.
                w = W(False)
                w.i16(35)
                w.array(sorted(APIS.items()), lambda kv: w.i16(kv[0]).i16(kv[1][0]).i16(kv[1][1]))
                head = struct.pack(">i", corr)
            else:
                # ApiVersions replies keep header v0 so old clients can read them.
                head = struct.pack(">i", corr) + (b"\x00" if flex and key != 18 else b"")
                reply = {18: api_versions, 3: metadata, 0: produce, 1: fetch, 10: find_coordinator}[key](r, ver, w)
                if reply is False:
                    continue
            body = head + bytes(w.out)
            s.sendall(struct.pack(">i", len(body)) + body)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server((HOST, PORT), Handler) as srv:
        print("listening", flush=True)
        srv.serve_forever()
