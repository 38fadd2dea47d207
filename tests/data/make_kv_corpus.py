#!/usr/bin/env python3
"""Writes fuzz seed scripts for the redis and memcached parsers from the
captures in tests/data/pcaps/<proto>/: one script per TCP connection, in the
format the fuzz targets read (a mode byte, then per call a direction byte and
a 2-byte little-endian length with the bytes). Needs tshark."""
import pathlib
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parent


def streams(pcap, port):
    out = subprocess.run(
        ["tshark", "-r", str(pcap), "-Y", "tcp.len > 0", "-T", "fields", "-e", "tcp.stream",
         "-e", "tcp.dstport", "-e", "tcp.payload"],
        check=True, capture_output=True, text=True).stdout
    conns = {}
    for line in out.splitlines():
        stream, dport, payload = line.split("\t")
        conns.setdefault(int(stream), []).append((dport == str(port), bytes.fromhex(payload)))
    return conns


def script(calls):
    out = bytearray([1])  # stream mode
    for client, data in calls:
        for at in range(0, len(data), 0xFFFF):
            chunk = data[at:at + 0xFFFF]
            out += bytes([1 if client else 0]) + len(chunk).to_bytes(2, "little") + chunk
    return bytes(out)


for proto, port in (("redis", 6379), ("memcached", 11211)):
    corpus = root / proto / "corpus"
    corpus.mkdir(parents=True, exist_ok=True)
    for pcap in sorted((root / "pcaps" / proto).glob("*.pcap")):
        for n, calls in streams(pcap, port).items():
            data = script(calls)
            if len(data) > 20000:  # keep the seeds small
                continue
            (corpus / f"{pcap.stem}_{n}").write_bytes(data)
# Hand-written exchanges the captures lack: RESP3 types, pushes, hostile
# lengths and nesting, replication; memcached quiet and stat binary
# commands and meta commands.
extra = {
    "redis": {
        "resp3_types": [(True, b"*1\r\n$1\r\nX\r\n" * 4),
                        (False, b"|1\r\n+a\r\n:1\r\n~2\r\n(12345678901234567890\r\n#t\r\n"
                                b"=8\r\ntxt:abcd\r\n$?\r\n;2\r\nab\r\n;0\r\n"
                                b"*?\r\n%1\r\n_\r\n,1.5\r\n.\r\n")],
        "pushes": [(True, b"SUBSCRIBE a\r\n"),
                   (False, b">3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n"
                           b">3\r\n$7\r\nmessage\r\n$1\r\na\r\n$1\r\nb\r\n")],
        "hostile": [(True, b"GET a\r\n"),
                    (False, b"*2147483647\r\n" + b":1\r\n" * 50 + b"$4294967296\r\nxx" +
                     b"*1\r\n" * 70)],
        "psync": [(True, b"PSYNC ? -1\r\n"), (False, b"+FULLRESYNC x 0\r\n$3\r\nRDB")],
        "monitor": [(True, b"MONITOR\r\n"), (False, b"+OK\r\n+1.2 [0 a:1] \"GET\"\r\n")],
    },
    "memcached": {
        "binary_quiet_stat": [
            (True, bytes.fromhex("8009000100000000000000010000000600000000000000006b") +
             bytes.fromhex("801000000000000000000000000000070000000000000000")),
            (False, bytes.fromhex("811000030000000000000004000000070000000000000000") + b"pid7" +
             bytes.fromhex("811000000000000000000000000000070000000000000000"))],
        "meta": [(True, b"mg a v\r\n"), (False, b"EN\r\n")],
    },
}
for proto, seeds in extra.items():
    for name, calls in seeds.items():
        (root / proto / "corpus" / name).write_bytes(script(calls))
sys.exit(0)
