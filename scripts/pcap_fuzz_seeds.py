#!/usr/bin/env python3
"""Turns the TCP connections of a classic PCAP file into seed scripts for
plugins/common/fuzz_tcp.h: one file per connection, each TCP payload one
call (direction byte, 2-byte little-endian length, bytes).

usage: pcap_fuzz_seeds.py CAPTURE.pcap OUT_DIR PREFIX
"""
import os
import struct
import sys


def packets(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    pos = 24
    while pos + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[pos:pos + 16])
        frame = data[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        if linktype == 1:  # Ethernet
            if frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
        elif linktype == 0:  # BSD loopback
            ip = frame[4:]
        else:
            ip = frame
        if not ip or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[ihl:total]
        sport, dport = struct.unpack(">HH", tcp[:4])
        flags = tcp[13]
        off = (tcp[12] >> 4) * 4
        yield (ip[12:16], sport, ip[16:20], dport, flags, tcp[off:])


def main():
    capture, out_dir, prefix = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    conns = {}
    order = []
    for src, sport, dst, dport, flags, payload in packets(capture):
        key = frozenset([(src, sport), (dst, dport)])
        if key not in conns:
            # The sender of the first SYN (or of the first packet) opened it.
            conns[key] = {"client": (src, sport), "script": b""}
            order.append(key)
        c = conns[key]
        if flags & 0x02 and not flags & 0x10:
            c["client"] = (src, sport)
        for at in range(0, len(payload), 65535):
            part = payload[at:at + 65535]
            direction = 1 if (src, sport) == c["client"] else 0
            c["script"] += bytes([direction]) + struct.pack("<H", len(part)) + part
    for n, key in enumerate(order):
        script = conns[key]["script"]
        if script:
            with open(os.path.join(out_dir, "%s_%d" % (prefix, n)), "wb") as f:
                f.write(script)


if __name__ == "__main__":
    main()
