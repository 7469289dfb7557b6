#!/usr/bin/env python3
"""Development backend for Quorvel.

Stands in for the product's local backend while developing and testing: it serves the
readiness state and placeholder pages on 127.0.0.1. Standard library only. No realtime voice
service is reachable from here, so a voice session request is answered as a gateway in front
of an unreachable service answers it.

Environment: QV_TOKEN (required on every /api request as X-QV-Token), QV_REMOTE_TOKEN,
QV_PORT (default 4174), QV_DATA_DIR.
"""

import hmac
import json
import os
import signal
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

TOKEN = os.environ.get("QV_TOKEN", "")
PORT = int(os.environ.get("QV_PORT", "4174"))
DATA_DIR = os.environ.get("QV_DATA_DIR", "")

PAGES = {
    "/": ("Quorvel", "bar"),
    "/workspace.html": ("Quorvel workspace", "workspace"),
    "/onboarding-shell.html": ("Quorvel onboarding", "onboarding"),
    "/tovik.html": ("Tovik", "companion"),
}

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>{title}</title></head>
<body data-page="{kind}"><main><h1>{title}</h1><p>Development page.</p></main>
<script>
function post(message) {{
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel) {{
    window.webkit.messageHandlers.quorvel.postMessage(message);
  }}
}}
</script></body></html>
"""


class Handler(BaseHTTPRequestHandler):
    server_version = "QuorvelDev/1"

    def log_message(self, fmt, *args):  # keep the child quiet; the app discards output anyway
        pass

    def _send(self, status, body, content_type):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def _json(self, status, obj):
        self._send(status, json.dumps(obj), "application/json")

    def _authorized(self):
        given = self.headers.get("X-QV-Token", "")
        return bool(TOKEN) and hmac.compare_digest(given.encode(), TOKEN.encode())

    def do_GET(self):
        path = urlsplit(self.path).path
        if path.startswith("/api/"):
            if not self._authorized():
                self._json(401, {"error": "unauthorized"})
            elif path == "/api/state":
                self._json(200, {"ok": True, "data_dir": DATA_DIR})
            else:
                self._json(404, {"error": "not found"})
            return
        page = PAGES.get(path)
        if page is None:
            self._send(404, "not found", "text/plain; charset=utf-8")
            return
        self._send(200, PAGE.format(title=page[0], kind=page[1]), "text/html; charset=utf-8")

    def do_POST(self):
        path = urlsplit(self.path).path
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(min(length, 1 << 20))
        if not self._authorized():
            self._json(401, {"error": "unauthorized"})
            return
        if path == "/api/voice/session":
            self._send(502, "Bad Gateway", "text/plain; charset=utf-8")
            return
        self._json(404, {"error": "not found"})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    except SystemExit:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
