#!/usr/bin/env python3
"""Writes the demo's observations: ten minutes of a small shop's traffic as the
analyzer would report it (HTTP with a slow and a failing host, DNS lookups,
database statements). Deterministic, so the demo's output is stable."""
import json
import random

rng = random.Random(20261215)
START_NS = 1_765_000_000 * 1_000_000_000  # a fixed wall-clock start
SENSOR = "demo"

HOSTS = {
    "shop.example": (40, 0.01),       # mean ms, error rate
    "api.example": (25, 0.02),
    "search.example": (900, 0.03),    # slow from minute 3
    "payments.example": (60, 0.35),   # failing from minute 5
}
PATHS = ["/", "/cart", "/api/v1/items/{}", "/api/v1/users/{}/orders", "/search?q=shoes", "/checkout"]
METHODS = ["GET"] * 8 + ["POST", "PUT"]
QUERIES = ["shop.example", "api.example", "payments.example", "cdn.example", "nonexistent.example"]
STATEMENTS = [
    "SELECT * FROM items WHERE id = {}",
    "SELECT id, total FROM orders WHERE user_id = {} ORDER BY created_at DESC LIMIT 20",
    "UPDATE carts SET updated_at = NOW() WHERE id = {}",
    "INSERT INTO events (kind, payload) VALUES ('view', '{}')",
]


def base(kind, t_ns, conn, protocol, service, src_port, dst_port):
    return {
        "type": kind,
        "timestamp_ns": t_ns,
        "sensor_id": SENSOR,
        "connection_id": conn,
        "protocol": protocol,
        "service": service,
        "incomplete": False,
        "truncated": False,
        "fields": {
            "source.ip": "10.0.0.%d" % rng.randint(2, 60),
            "source.port": src_port,
            "destination.ip": "10.0.1.%d" % rng.randint(2, 9),
            "destination.port": dst_port,
        },
    }


def http(t_ns, i):
    host = rng.choice(list(HOSTS))
    minute = (t_ns - START_NS) // 60_000_000_000
    mean, err = HOSTS[host]
    if host == "search.example" and minute < 3:
        mean = 80
    if host == "payments.example" and minute < 5:
        err = 0.01
    duration = max(0.2, rng.expovariate(1 / mean))
    failed = rng.random() < err
    status = rng.choice(["500", "502", "503"]) if failed else rng.choice(["200"] * 9 + ["404"])
    path = rng.choice(PATHS).format(rng.randint(1, 99999))
    o = base("http.transaction", t_ns, "c%06d" % i, "http", "shop", rng.randint(30000, 60000), 8080)
    o["fields"].update({
        "http.method": rng.choice(METHODS),
        "http.host": host,
        "http.path": path.split("?")[0],
        "http.status": status,
        "http.version": "1.1",
        "duration_ms": round(duration, 3),
        "bytes_sent": rng.randint(200, 900),
        "bytes_received": rng.randint(300, 40000),
        "error": status.startswith("5"),
    })
    # A few exchanges of the busiest host were not seen whole.
    if host == "shop.example" and rng.random() < 0.02:
        o["incomplete"] = True
    return o


def dns(t_ns, i):
    q = rng.choice(QUERIES)
    o = base("dns.transaction", t_ns, "d%06d" % i, "dns", "resolver", rng.randint(30000, 60000), 53)
    nx = q == "nonexistent.example"
    o["fields"].update({
        "dns.query": q,
        "dns.query_type": 1,
        "dns.query_class": 1,
        "dns.rcode": "NXDOMAIN" if nx else "NOERROR",
        "dns.answer_count": 0 if nx else rng.randint(1, 4),
        "duration_ms": round(rng.uniform(0.3, 12), 3),
        "error": nx,
    })
    return o


def db(t_ns, i):
    stmt = rng.choice(STATEMENTS).format(rng.randint(1, 5000))
    o = base("db.transaction", t_ns, "m%06d" % i, "mysql", "shop-db", rng.randint(30000, 60000), 3306)
    failed = rng.random() < 0.02
    o["fields"].update({
        "db.system": "mysql",
        "db.operation": stmt.split()[0],
        "db.statement": stmt,
        "duration_ms": round(rng.expovariate(1 / 4), 3),
        "error": failed,
    })
    if failed:
        o["fields"]["db.error_code"] = "1213"
    return o


def main():
    out = []
    t = START_NS
    for i in range(4000):
        t += rng.randint(50_000_000, 250_000_000)  # 4 to 20 observations a second
        r = rng.random()
        out.append(http(t, i) if r < 0.7 else dns(t, i) if r < 0.85 else db(t, i))
    with open("observations.ndjson", "w") as f:
        for o in out:
            f.write(json.dumps(o, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
