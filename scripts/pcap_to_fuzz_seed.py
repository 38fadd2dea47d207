# Turns the first TCP connection of a capture into a seed script of the
# protocols fuzz target (plugins/protocols/fuzz_parser.cc): per TCP payload a
# direction byte (1 client, 0 server), a 2-byte little-endian length and the
# bytes. Usage: pcap_to_fuzz_seed.py CAPTURE.pcap SEED
import struct, sys
def packets(path):
    d = open(path, 'rb').read()
    magic = struct.unpack('<I', d[:4])[0]
    le = magic in (0xa1b2c3d4, 0xa1b23c4d)
    e = '<' if le else '>'
    link = struct.unpack(e + 'I', d[20:24])[0]
    i = 24
    while i + 16 <= len(d):
        _, _, incl, _ = struct.unpack(e + 'IIII', d[i:i+16])
        yield link, d[i+16:i+16+incl]
        i += 16 + incl
def tcp(link, pkt):
    if link == 1: off = 14
    elif link == 113: off = 16
    elif link == 0: off = 4
    elif link == 276: off = 20
    else: raise SystemExit('link %d' % link)
    ip = pkt[off:]
    if ip[0] >> 4 != 4 or ip[9] != 6: return None
    ihl = (ip[0] & 15) * 4
    total = struct.unpack('>H', ip[2:4])[0]
    t = ip[ihl:total]
    sp, dp = struct.unpack('>HH', t[:4])
    flags = t[13]
    doff = (t[12] >> 4) * 4
    return sp, dp, flags, t[doff:]
out = bytearray()
client = None
for link, p in packets(sys.argv[1]):
    r = tcp(link, p)
    if not r: continue
    sp, dp, flags, payload = r
    if client is None:
        if flags & 0x02 and not flags & 0x10: client = (sp, dp)
        continue
    if {sp, dp} != set(client): continue
    if not payload: continue
    d = 1 if sp == client[0] else 0
    for k in range(0, len(payload), 65535):
        chunk = payload[k:k+65535]
        out += bytes([d]) + struct.pack('<H', len(chunk)) + chunk
open(sys.argv[2], 'wb').write(out)
print(sys.argv[2], len(out))
