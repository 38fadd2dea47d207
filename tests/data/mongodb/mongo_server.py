#!/usr/bin/python3
"""A small MongoDB wire-protocol server for making test captures.

It speaks just enough of the protocol for a driver: the legacy OP_QUERY
isMaster handshake (OP_REPLY), OP_MSG commands (hello, find, insert, update,
delete, aggregate, getMore, saslStart, and an error for anything else), and
OP_COMPRESSED requests answered compressed with the same compressor (snappy,
zlib, zstd). Documents live in memory per collection. Usage:
mongo_server.py PORT (serves until killed).
"""
import socketserver
import struct
import sys
import zlib

import bson
import snappy
import zstandard

OP_REPLY, OP_QUERY, OP_MSG, OP_COMPRESSED = 1, 2004, 2013, 2012
COMPRESSORS = {"snappy": 1, "zlib": 2, "zstd": 3}

store = {}  # "db.coll" -> list of documents
cursors = {}  # cursor id -> (namespace, remaining documents)
next_cursor = [1000]
next_request = [1]


def hello_reply(cmd):
    reply = {
        "ismaster": True, "helloOk": True, "maxBsonObjectSize": 16777216,
        "maxMessageSizeBytes": 48000000, "maxWriteBatchSize": 100000,
        "localTime": bson.datetime.datetime(2026, 12, 15, 10, 0, 0),
        "logicalSessionTimeoutMinutes": 30, "connectionId": 1,
        "minWireVersion": 0, "maxWireVersion": 9, "readOnly": False, "ok": 1.0,
    }
    offered = cmd.get("compression", [])
    agreed = [c for c in offered if c in COMPRESSORS]
    if agreed:
        reply["compression"] = agreed[:1]
    return reply


def batch(ns, docs, size, first):
    key = "firstBatch" if first else "nextBatch"
    now, rest = docs[:size], docs[size:]
    cid = 0
    if rest:
        cid = next_cursor[0]
        next_cursor[0] += 1
        cursors[cid] = (ns, rest)
    return {"cursor": {key: now, "id": bson.Int64(cid), "ns": ns}, "ok": 1.0}


def matches(doc, flt):
    return all(doc.get(k) == v for k, v in flt.items())


def command(cmd):
    name = next(iter(cmd))
    db = cmd.get("$db", "admin")
    if name.lower() in ("hello", "ismaster"):
        return hello_reply(cmd)
    if name in ("ping", "endSessions"):
        return {"ok": 1.0}
    if name == "saslStart":
        return {"ok": 0.0, "errmsg": "Authentication failed.", "code": 18,
                "codeName": "AuthenticationFailed"}
    if name == "insert":
        docs = store.setdefault(db + "." + cmd["insert"], [])
        docs.extend(cmd.get("documents", []))
        return {"n": len(cmd.get("documents", [])), "ok": 1.0}
    if name == "find":
        ns = db + "." + cmd["find"]
        docs = [d for d in store.get(ns, []) if matches(d, cmd.get("filter", {}))]
        return batch(ns, docs, cmd.get("batchSize", 101), True)
    if name == "getMore":
        ns, docs = cursors.pop(int(cmd["getMore"]), ("", []))
        return batch(ns, docs, cmd.get("batchSize", 101), False)
    if name == "update":
        docs = store.get(db + "." + cmd["update"], [])
        n = 0
        for u in cmd.get("updates", []):
            for d in docs:
                if matches(d, u["q"]):
                    d.update(u["u"].get("$set", {}))
                    n += 1
                    if not u.get("multi"):
                        break
        return {"n": n, "nModified": n, "ok": 1.0}
    if name == "delete":
        ns = db + "." + cmd["delete"]
        docs = store.get(ns, [])
        n = 0
        for spec in cmd.get("deletes", []):
            keep = [d for d in docs if not matches(d, spec["q"])]
            n += len(docs) - len(keep)
            docs = keep
        store[ns] = docs
        return {"n": n, "ok": 1.0}
    if name == "aggregate":
        ns = db + "." + cmd["aggregate"]
        docs = list(store.get(ns, []))
        for stage in cmd.get("pipeline", []):
            if "$match" in stage:
                docs = [d for d in docs if matches(d, stage["$match"])]
            if "$count" in stage:
                docs = [{stage["$count"]: len(docs)}]
        return batch(ns, docs, cmd.get("cursor", {}).get("batchSize", 101), True)
    return {"ok": 0.0, "errmsg": "no such command: '%s'" % name, "code": 59,
            "codeName": "CommandNotFound"}


def compress(cid, data):
    if cid == 1:
        return snappy.compress(data)
    if cid == 2:
        return zlib.compress(data)
    if cid == 3:
        return zstandard.ZstdCompressor().compress(data)
    return data


def decompress(cid, data):
    if cid == 1:
        return snappy.uncompress(data)
    if cid == 2:
        return zlib.decompress(data)
    if cid == 3:
        return zstandard.ZstdDecompressor().decompress(data)
    return data


def frame(op, response_to, body, cid=None):
    rid = next_request[0]
    next_request[0] += 1
    if cid is not None:
        body = struct.pack("<iiB", op, len(body), cid) + compress(cid, body)
        op = OP_COMPRESSED
    return struct.pack("<iiii", 16 + len(body), rid, response_to, op) + body


class Handler(socketserver.BaseRequestHandler):
    def read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.request.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def handle(self):
        try:
            while True:
                length, rid, _, op = struct.unpack("<iiii", self.read(16))
                body = self.read(length - 16)
                cid = None
                if op == OP_COMPRESSED:
                    op, _, cid = struct.unpack("<iiB", body[:9])
                    body = decompress(cid, body[9:])
                if op == OP_QUERY:
                    end = body.index(b"\0", 4)
                    query = bson.decode(body[end + 9:][:struct.unpack("<i", body[end + 9:end + 13])[0]])
                    reply = bson.encode(command(query.get("$query", query)))
                    out = struct.pack("<iqii", 0, 0, 0, 1) + reply
                    self.request.sendall(frame(OP_REPLY, rid, out, cid))
                elif op == OP_MSG:
                    flags = struct.unpack("<I", body[:4])[0]
                    end = len(body) - (4 if flags & 1 else 0)
                    i, cmd = 4, None
                    while i < end:
                        kind = body[i]
                        size = struct.unpack("<i", body[i + 1:i + 5])[0]
                        if kind == 0:
                            cmd = bson.decode(body[i + 1:i + 1 + size])
                            i += 1 + size
                        else:
                            section = body[i + 5:i + 1 + size]
                            name, rest = section.split(b"\0", 1)
                            docs = []
                            while rest:
                                n = struct.unpack("<i", rest[:4])[0]
                                docs.append(bson.decode(rest[:n]))
                                rest = rest[n:]
                            cmd = cmd or {}
                            cmd[name.decode()] = docs
                            i += 1 + size
                    reply = command(cmd)
                    if flags & 2:
                        continue  # moreToCome: the client expects no reply
                    out = struct.pack("<IB", 0, 0) + bson.encode(reply)
                    self.request.sendall(frame(OP_MSG, rid, out, cid))
                else:
                    return  # legacy database operations: not served
        except EOFError:
            return


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as s:
        s.serve_forever()
