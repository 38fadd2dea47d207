#!/usr/bin/env python3
"""Turns each TCP connection of a capture into a seed for a parser package's
fuzz target (the script format of plugins/<name>/fuzz_parser.cc): a zero
flags byte, then per segment a byte whose low bit is 1 for the client, a
2-byte little-endian length and the payload.

  make_fuzz_corpus.py CAPTURE SERVER_PORT OUT_DIR
Needs tshark; the seeds it wrote are committed, so tests need neither.
"""
import os
import subprocess
import sys


def main():
    capture, port, out = sys.argv[1], sys.argv[2], sys.argv[3]
    rows = subprocess.run(
        ["tshark", "-r", capture, "-T", "fields", "-e", "tcp.stream", "-e", "tcp.dstport",
         "-e", "tcp.payload", "-Y", "tcp.len > 0"],
        check=True, capture_output=True, text=True).stdout.splitlines()
    streams = {}
    for row in rows:
        stream, dst, payload = row.split("\t")
        data = bytes.fromhex(payload.replace(":", ""))
        client = 1 if dst == port else 0
        while data:
            part, data = data[:65535], data[65535:]
            streams.setdefault(stream, bytearray(b"\x00")).extend(
                bytes([client]) + len(part).to_bytes(2, "little") + part)
    os.makedirs(out, exist_ok=True)
    base = os.path.splitext(os.path.basename(capture))[0]
    for stream, script in streams.items():
        with open(os.path.join(out, f"{base}_{stream}"), "wb") as f:
            f.write(script)


if __name__ == "__main__":
    main()
