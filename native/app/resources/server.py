#!/usr/bin/env python3
"""Development backend for Quorvel.

Stands in for the product's local backend while developing and testing: it serves the
readiness state and placeholder pages on 127.0.0.1. Standard library only. No realtime voice
service is reachable from here, so a voice session request is answered as a gateway in front
of an unreachable service answers it.

Environment: QV_TOKEN (required on every /api request as X-QV-Token), QV_REMOTE_TOKEN,
QV_PORT (default 4174), QV_DATA_DIR, QV_RECEIVED_REFERRALS: when set, a file to which the
code of every pending invitation received is appended, one a line, and QV_RECEIVED_COMPLETIONS:
when set, a file to which every sign-in completion body received is appended as one line of
JSON with sorted keys; so a run can be checked for what reached the backend. QV_HOLD_REFERRALS:
when set, the seconds each pending invitation is held, once recorded, before it is answered,
as a backend slow to answer holds it.
"""

import hmac
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

TOKEN = os.environ.get("QV_TOKEN", "")
PORT = int(os.environ.get("QV_PORT", "4174"))
DATA_DIR = os.environ.get("QV_DATA_DIR", "")
RECEIVED_REFERRALS = os.environ.get("QV_RECEIVED_REFERRALS", "")
RECEIVED_COMPLETIONS = os.environ.get("QV_RECEIVED_COMPLETIONS", "")
HOLD_REFERRALS = float(os.environ.get("QV_HOLD_REFERRALS") or 0)

STARTED = time.time()
LOCK = threading.Lock()
STATE = {
    "selected_agent_id": "agent-research",
    "runtime": {},
    "integrations_revision": 1,
    "connected": [],
    "pending_referral": None,
}
AGENTS = [
    {"id": "agent-research", "name": "Research", "unread_count": 1},
    {"id": "agent-inbox", "name": "Inbox", "unread_count": 0},
]
REGISTRY = [
    {
        "integration_id": "notes",
        "display_name": "Notes",
        "use_cases": ["Turn meeting notes into tasks"],
        "hosts": ["notes.example.com"],
        "path_prefixes": [],
        "bundle_ids": ["com.example.notes"],
        "title_keywords": [],
    },
]


def notch_events():
    """One announcement, a moment after start, so a freshly launched app has a toast to show."""
    return [
        {
            "seq": 1,
            "kind": "integration-connected",
            "at": STARTED,
            "integration_id": "notes",
            "name": "Notes",
        }
    ]


def agents_reply():
    with LOCK:
        return {
            "agents": AGENTS,
            "selected_agent_id": STATE["selected_agent_id"],
            "integrations": {
                "revision": STATE["integrations_revision"],
                "signed_in": True,
                "configured": True,
                "connected": [{"id": i} for i in STATE["connected"]],
            },
            "notch_events": notch_events(),
            "cloud_session": "ok",
        }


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
{extra}
</script></body></html>
"""

# The bar page signs in a development user who has finished onboarding, so the workspace
# and its announcements are available in a development run.
BAR_SCRIPT = """
window.accountProfile = {
  full_name: "Development User",
  profile_details: {username: "dev", avatar: ""},
  onboarding_complete: true,
};
post({action: "workspaceProfileChanged"});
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
            elif path == "/api/agents":
                self._json(200, agents_reply())
            elif path == "/api/integrations":
                view = parse_qs(urlsplit(self.path).query).get("view", [""])[0]
                if view == "registry":
                    self._json(200, {"entries": REGISTRY})
                else:
                    self._json(404, {"error": "not found"})
            else:
                self._json(404, {"error": "not found"})
            return
        page = PAGES.get(path)
        if page is None:
            self._send(404, "not found", "text/plain; charset=utf-8")
            return
        extra = BAR_SCRIPT if page[1] == "bar" else ""
        self._send(200, PAGE.format(title=page[0], kind=page[1], extra=extra), "text/html; charset=utf-8")

    def do_POST(self):
        path = urlsplit(self.path).path
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(min(length, 1 << 20)) if length else b""
        if not self._authorized():
            self._json(401, {"error": "unauthorized"})
            return
        if path == "/api/voice/session":
            self._send(502, "Bad Gateway", "text/plain; charset=utf-8")
            return
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = None
        if not isinstance(body, dict):
            self._json(400, {"error": "The request body is not a JSON object."})
            return
        action = body.get("action")
        if path == "/api/agents" and action == "select":
            agent = body.get("agent_id")
            if not any(a["id"] == agent for a in AGENTS):
                self._json(404, {"error": "That agent does not exist."})
                return
            with LOCK:
                STATE["selected_agent_id"] = agent
            self._json(200, {"ok": True})
        elif path == "/api/agent-runtime":
            if action not in ("wake", "sleep", "heartbeat"):
                self._json(400, {"error": "Unknown runtime action."})
                return
            with LOCK:
                STATE["runtime"] = {k: body.get(k) for k in ("action", "awake", "app_open", "network_available")}
            self._json(200, {"ok": True})
        elif path == "/api/integrations" and action == "connect":
            integration = body.get("integration_id")
            if not any(e["integration_id"] == integration for e in REGISTRY):
                self._json(404, {"error": "That app isn't available to connect."})
                return
            self._json(200, {"redirect_url": "https://auth.example.com/connect/" + integration})
        elif path == "/api/integrations" and action == "complete":
            # The attempt id must name an attempt this backend started; a development
            # backend starts none, so only the shape is checked here.
            attempt = body.get("attempt_id")
            if attempt is None and body.get("session_uri") is None:
                self._json(400, {"error": "The sign-in could not be matched.", "error_code": "bad_attempt"})
                return
            with LOCK:
                STATE["integrations_revision"] += 1
                if RECEIVED_COMPLETIONS:
                    with open(RECEIVED_COMPLETIONS, "a", encoding="utf-8") as received:
                        received.write(json.dumps(body, sort_keys=True, separators=(",", ":")) + "\n")
            self._json(200, {"ok": True})
        elif path == "/api/referral" and action == "pending":
            with LOCK:
                STATE["pending_referral"] = {"code": body.get("code"), "source": body.get("source")}
                if RECEIVED_REFERRALS:
                    with open(RECEIVED_REFERRALS, "a", encoding="utf-8") as received:
                        received.write(f"{body.get('code')}\n")
            time.sleep(HOLD_REFERRALS)
            self._json(200, {"ok": True})
        else:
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
