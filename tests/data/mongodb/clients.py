#!/usr/bin/python3
"""The client side of each MongoDB test capture (see make_fixtures.sh).

Usage: clients.py SCENARIO PORT. Most scenarios drive pymongo; "raw" sends
hand-made messages pymongo never sends: an OP_MSG with a CRC-32C checksum and
a legacy OP_INSERT.
"""
import socket
import struct
import sys

import bson
import pymongo


def crud(port):
    c = pymongo.MongoClient("127.0.0.1", port, directConnection=True, retryWrites=False)
    shop = c.shop
    shop.items.insert_one({"_id": 1, "name": "lamp", "price": 12.5})
    shop.items.insert_many([{"_id": i, "name": "item%d" % i, "price": i} for i in range(2, 6)])
    list(shop.items.find({}, batch_size=2))
    shop.items.update_one({"_id": 1}, {"$set": {"price": 15}})
    shop.items.delete_many({"price": 3})
    list(shop.items.aggregate([{"$match": {"name": "lamp"}}, {"$count": "n"}]))
    try:
        shop.command("frobnicate", 1)
    except pymongo.errors.OperationFailure:
        pass
    shop.get_collection("log", write_concern=pymongo.WriteConcern(w=0)).insert_one({"event": "x"})
    shop.command("ping")
    c.close()


def compressed(port, compressor):
    c = pymongo.MongoClient("127.0.0.1", port, directConnection=True, retryWrites=False,
                            compressors=compressor)
    c.shop.items.insert_one({"_id": 1, "name": "lamp", "note": "compressible " * 20})
    list(c.shop.items.find({"_id": 1}))
    c.close()


def auth(port):
    c = pymongo.MongoClient("127.0.0.1", port, directConnection=True, username="alice",
                            password="s3cret-Pa55", authSource="admin",
                            authMechanism="SCRAM-SHA-256")
    try:
        c.shop.items.find_one()
    except pymongo.errors.OperationFailure:
        pass
    c.close()


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def raw(port):
    s = socket.create_connection(("127.0.0.1", port))

    def read():
        head = b""
        while len(head) < 4:
            head += s.recv(4 - len(head))
        n = struct.unpack("<i", head)[0]
        rest = b""
        while len(rest) < n - 4:
            rest += s.recv(n - 4 - len(rest))
        return head + rest

    body = struct.pack("<IB", 1, 0) + bson.encode({"ping": 1, "$db": "admin"})
    msg = struct.pack("<iiii", 16 + len(body) + 4, 7, 0, 2013) + body
    s.sendall(msg + struct.pack("<I", crc32c(msg)))
    read()
    doc = bson.encode({"_id": 9, "legacy": True})
    body = struct.pack("<i", 0) + b"shop.items\0" + doc
    s.sendall(struct.pack("<iiii", 16 + len(body), 8, 0, 2002) + body)
    s.close()


if __name__ == "__main__":
    scenario, port = sys.argv[1], int(sys.argv[2])
    if scenario == "crud":
        crud(port)
    elif scenario == "auth":
        auth(port)
    elif scenario == "raw":
        raw(port)
    else:
        compressed(port, scenario)
