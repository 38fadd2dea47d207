#!/usr/bin/env python3
"""The demonstration shop's HTTP API: python3's http.server (HTTP/1.1, keep-alive)
with a fast catalogue, a slow search and a failing checkout."""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Shop(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith("/api/items"):
            self.reply(200, {"items": [{"id": i, "name": "widget-%d" % i} for i in range(3)]})
        elif self.path.startswith("/api/search"):
            time.sleep(1.5)  # the slow endpoint
            self.reply(200, {"results": []})
        else:
            self.reply(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        if self.path.startswith("/api/checkout"):
            self.reply(503, {"error": "payment backend unavailable"})
        else:
            self.reply(404, {"error": "not found"})

    def log_message(self, *args):
        pass


ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Shop).serve_forever()
