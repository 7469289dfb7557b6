#!/usr/bin/python3
"""A loopback relay for the phone link's tests: the remote procedure calls under
/rest/v1/rpc/ with bearer-token checks and mailbox storage, the TURN function at
/functions/v1/qv-remote-turn, and the realtime websocket at /realtime/v1/websocket speaking
the Phoenix channel protocol 1.0.0, on one TLS port of 127.0.0.1. The same port number on
UDP answers STUN binding requests and checks TURN allocations against the credentials the
function handed out (it relays nothing: an allocation is refused once its credentials were
checked). Tests steer it through POST /_control (fail, delay or lose a call, lose a reply after
the call was applied, go down, drop the sockets, refuse a join, leave heartbeats unanswered, ping
the sockets, put rows in a mailbox, move its clock, forget the violations) and read its state
there; the state lists every call and join the relay refused by its own rules (malformed, or
not the caller's to make; an injected fault is not one), so a test sees a refusal it did not mean
to cause.

It is as strict as a hosted relay: a Mac's registration is bound to the account session it was
made with; each call's parameters are checked by name and type, and a wrong call gets the
relay's own error body (and is listed under "violations"); pulled rows are leased for a short
time and come back unless acknowledged; rows, revocations and devices come newest first; the ids
it makes are upper case; the socket sends system and presence frames after a join, pings, and
broadcasts split over several websocket frames; replies keep the connection alive and come
chunked; a grant not redeemed before its deadline is gone.

usage: remote_relay.py CERT_PEM KEY_PEM API_KEY [PORT]
Prints "PORT <n>" once it listens; runs until stdin closes.
"""

import asyncio
import base64
import datetime
import hashlib
import hmac
import json
import re
import secrets
import ssl
import struct
import sys
import time
import uuid

from websockets.frames import Opcode
from websockets.server import ServerConnection

MAX_BODY = 4 << 20


PINNED = None  # seconds since 1970 that the relay's clock stands at, when a test pins it


def now_seconds():
    return PINNED if PINNED is not None else time.time()


def now_text(offset=0.0):
    t = datetime.datetime.fromtimestamp(now_seconds(), datetime.timezone.utc) + datetime.timedelta(seconds=offset)
    return t.strftime("%Y-%m-%d %H:%M:%S.%f") + "+00"


def token_session(token):
    """The session id a compact token's payload carries, "-" when it carries none."""
    try:
        part = token.split(".")[1]
        claims = json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
        sid = claims.get("session_id") if isinstance(claims, dict) else None
        return sid.lower() if isinstance(sid, str) and sid else "-"
    except (IndexError, ValueError):
        return "-"


# Parameter checks: each function takes one of its forms, by name and type; a name ending in
# "?" may be left out.
UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
CODE_RE = re.compile(r"^[a-z_]{1,40}$")


def is_text(lo=1, hi=4096, pattern=None):
    return lambda v: isinstance(v, str) and lo <= len(v) <= hi and (pattern is None or re.fullmatch(pattern, v))


def is_int(lo, hi):
    return lambda v: isinstance(v, int) and not isinstance(v, bool) and lo <= v <= hi


def one_of(*values):
    return lambda v: isinstance(v, str) and v in values


def or_null(check):
    return lambda v: v is None or check(v)


def is_uuid(v):
    return isinstance(v, str) and UUID_RE.match(v) is not None


def is_object(v):
    return isinstance(v, dict)


def is_bool(v):
    return isinstance(v, bool)


def uuid_list(v):
    return isinstance(v, list) and 1 <= len(v) <= 100 and all(is_uuid(i) for i in v)


B64URL = "[A-Za-z0-9_-]"
VERSION = or_null(is_text(1, 64))
SIGNATURES = {
    "mac_register": [{"p_mac_id?": is_uuid, "p_name": is_text(1, 40), "p_sign_pub": is_text(87, 87, B64URL + "+"),
                      "p_kx_pub": is_text(87, 87, B64URL + "+"), "p_app_version": VERSION,
                      "p_mac_proof": is_text(43, 43, B64URL + "+")}],
    "heartbeat": [{"p_mac_id": is_uuid, "p_state": one_of("online", "asleep", "offline", "signed_out"),
                   "p_app_version": VERSION}],
    "revocations": [{"p_mac_id": is_uuid, "p_since": or_null(is_text(1, 64))}],
    "pull": [{"p_mac_id": is_uuid, "p_limit": is_int(1, 100)}, {"p_device_id": is_uuid, "p_limit": is_int(1, 100)}],
    "ack": [{"p_mailbox_ids": uuid_list, "p_status": one_of("received", "unknown_device")}],
    "send": [{"p_envelope": is_object}],
    "notify": [{"p_mac_id": is_uuid, "p_kind": one_of("approval", "run_finished", "run_failed", "needs_you")}],
    "revoke": [{"p_device_id": is_uuid}],
    "pair_begin": [{"p_mac_id": is_uuid, "p_signin_hash": is_text(64, 64, "[0-9a-f]+")}],
    "pair_cancel": [{"p_pairing_id": is_uuid, "p_reason": is_text(1, 40, "[a-z_]+")},
                    {"p_mac_id": is_uuid, "p_reason": one_of("signed_out", "user_switched")}],
    "pair_get": [{"p_pairing_id": is_uuid}],
    "pair_finish": [{"p_pairing_id": is_uuid, "p_grant": is_object, "p_allow_signin": is_bool}],
    "pair_reject": [{"p_pairing_id": is_uuid}],
    # The phone's side.
    "pair_lookup": [{"p_handle": is_text(4, 4)}],
    "pair_claim": [{"p_pairing_id": is_uuid, "p_mode": one_of("pair", "signin"),
                    "p_claim_via": one_of("qr", "code", "signin"), "p_claim": is_object}],
    "pair_redeem": [{"p_pairing_id": is_uuid, "p_device_id": is_uuid}],
}


def check_params(function, params):
    """None when the parameters fit one form of the function, else (status, code)."""
    forms = SIGNATURES.get(function)
    if forms is None:
        return 404, "no_such_function"
    named = False
    for form in forms:
        required = {k for k in form if not k.endswith("?")}
        allowed = {k.rstrip("?") for k in form}
        if not required <= set(params) or not set(params) <= allowed:
            continue
        named = True
        if all(form[k if k in form else k + "?"](v) for k, v in params.items()):
            return None
    # A call whose names fit no form finds no such function; one whose values are wrong is invalid.
    return (400, "invalid") if named else (404, "no_such_function")


class Relay:
    def __init__(self, api_key):
        self.api_key = api_key
        self.users = {}        # bearer token -> user id
        self.macs = {}         # mac id -> {"user", "session", "name", "sign_pub", "kx_pub", "state"}
        self.mail = []         # {"mailbox_id", "mac_id", "row", "acks": [statuses], "leased_until", "deliveries"}
        self.outbox = {}       # device id -> [envelopes]
        self.devices = {}      # user id -> [device rows]
        self.revoked = []      # {"device_id", "at"}
        self.mac_revoked = set()
        self.pairings = {}
        self.calls = []        # (name, params, status)
        self.violations = []   # {"name", "params", "code"}: calls refused for their parameters
        self.refused = []      # {"name", "status", "code"}: calls and joins refused by the relay's rules
        self.faults = []       # {"name", "status", "body", "delay", "count", "drop", "lose_reply"}
        self.refuse_joins = 0
        self.silent_heartbeats = False
        self.down = False      # every connection is closed unanswered
        self.lease = 30        # seconds (relay time) a pulled row stays with its puller
        self.real_lease = 10   # seconds (real time) after which a pulled row comes back regardless
        self.grant_life = 600  # seconds (relay time) an approved grant waits for its phone
        self.sockets = set()   # Socket objects
        self.pongs = 0
        self.pong_data = []    # what each pong carried
        self.heartbeats = []
        self.notices = []
        self.port = 0
        self.turn_secret = secrets.token_bytes(16)
        self.issued = {}       # TURN user name -> credential
        self.allocations = []  # {"username", "integrity"}: what TURN allocations arrived
        self.bindings = 0      # STUN binding requests answered

    # ---- control ----

    def control(self, req):
        op = req.get("op")
        if op == "user":
            self.users[req["token"]] = req["user_id"]
        elif op == "forget_token":
            self.users.pop(req["token"], None)
        elif op == "fault":
            self.faults.append({"name": req["name"], "status": req.get("status", 500), "body": req.get("body"),
                                "delay": req.get("delay", 0), "count": req.get("count", 1),
                                "drop": req.get("drop", False), "lose_reply": req.get("lose_reply", False)})
        elif op == "down":
            self.down = req.get("on", True)
        elif op == "refuse_join":
            self.refuse_joins += req.get("count", 1)
        elif op == "silence_heartbeats":
            self.silent_heartbeats = req.get("on", True)
        elif op == "ping":
            for s in list(self.sockets):
                s.conn.send_ping(req.get("data", "").encode())
                s.flush()
        elif op == "drop_sockets":
            for s in list(self.sockets):
                s.drop()
        elif op == "put_row":
            row = dict(req["row"])
            row.setdefault("mailbox_id", str(uuid.uuid4()).upper())
            self.store_row(req["mac_id"], row)
        elif op == "ring":
            self.broadcast(req["mac_id"], req.get("event", "mail"), req.get("payload", {}))
        elif op == "add_device":
            self.devices.setdefault(req["user_id"], []).append(req["row"])
        elif op == "remove_device":
            for rows in self.devices.values():
                rows[:] = [r for r in rows if r.get("device_id") != req["device_id"]]
        elif op == "revoke_device":
            self.revoke(req["device_id"])
        elif op == "revoke_mac":
            self.mac_revoked.add(req["mac_id"].lower())
        elif op == "clock":
            global PINNED
            PINNED = req.get("at")
        elif op == "forgive":
            self.violations = []
        elif op == "state":
            pass
        else:
            return 400, {"message": "unknown_op"}
        return 200, self.state()

    def store_row(self, mac, row):
        self.mail.append({"mailbox_id": row["mailbox_id"], "mac_id": mac.lower(), "row": row, "acks": [],
                          "leased_until": (0.0, 0.0), "deliveries": 0})

    def revoke(self, device):
        self.revoked.append({"device_id": device, "at": now_text()})
        for rows in self.devices.values():
            rows[:] = [r for r in rows if str(r.get("device_id")).lower() != device.lower()]

    def state(self):
        return {"macs": self.macs, "calls": [c[0] for c in self.calls], "violations": self.violations,
                "mail": [{"mailbox_id": m["mailbox_id"], "mac_id": m["mac_id"], "acks": m["acks"],
                          "deliveries": m["deliveries"]} for m in self.mail],
                "outbox": {k: len(v) for k, v in self.outbox.items()}, "heartbeats": self.heartbeats,
                "notices": self.notices, "allocations": self.allocations, "bindings": self.bindings,
                "sockets": len(self.sockets), "joined": sum(1 for s in self.sockets if s.topics),
                "pongs": self.pongs, "pong_data": self.pong_data, "refused": self.refused,
                "real_lease": self.real_lease}

    # ---- remote procedure calls ----

    async def rpc(self, name, headers, body):
        """(status, reply, lose): lose means the call was applied and its reply is never sent."""
        lose = False
        for f in self.faults:
            if f["name"] == name and f["count"] > 0:
                f["count"] -= 1
                if f["delay"]:
                    await asyncio.sleep(f["delay"])
                if f["drop"]:
                    # Lost on the way: never applied and never answered.
                    self.calls.append((name, None, 0))
                    return 0, None, True
                if f["lose_reply"]:
                    lose = True
                    break
                if f["status"]:
                    self.calls.append((name, None, f["status"]))
                    return f["status"], f["body"] if f["body"] is not None else {"message": "injected"}, False
                break
        status, reply = self.call(name, headers, body)
        return status, reply, lose

    def call(self, name, headers, body):
        status, reply = self.answer(name, headers, body)
        # Refused: a malformed call, or a caller without the right to make it. A 404 or 409 is
        # an answer about the state of things (no such row, not approved yet).
        if status in (400, 401, 403):
            self.refuse(name, status, reply)
        return status, reply

    def refuse(self, name, status, reply):
        code = reply.get("message") if isinstance(reply, dict) else None
        self.refused.append({"name": name, "status": status, "code": code})

    def answer(self, name, headers, body):
        if headers.get("apikey") != self.api_key:
            return 401, {"message": "bad_api_key"}
        auth = headers.get("authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        user = self.users.get(token)
        if user is None:
            self.calls.append((name, None, 401))
            return 401, {"message": "not_signed_in"}
        try:
            params = json.loads(body)
        except ValueError:
            params = None
        if not isinstance(params, dict):
            self.violations.append({"name": name, "params": None, "code": "bad_json"})
            return 400, {"message": "bad_json"}
        function = name[len("qv_remote_"):] if name.startswith("qv_remote_") else ""
        refused = check_params(function, params)
        if refused:
            self.violations.append({"name": name, "params": params, "code": refused[1]})
            self.calls.append((name, params, refused[0]))
            return refused[0], {"message": refused[1]}
        status, reply = getattr(self, "do_" + function)((user, token_session(token)), params)
        self.calls.append((name, params, status))
        return status, reply

    # ---- the TURN function ----

    def turn(self, headers):
        """Short-lived TURN credentials for the caller (user name "<expiry>:<user>", the
        credential an HMAC of it), beside a STUN entry, both at this relay's UDP port."""
        for f in self.faults:
            if f["name"] == "turn" and f["count"] > 0:
                f["count"] -= 1
                self.calls.append(("turn", None, f["status"]))
                return f["status"], f["body"] if f["body"] is not None else {"message": "injected"}
        if headers.get("apikey") != self.api_key:
            self.refuse("turn", 401, {"message": "bad_api_key"})
            return 401, {"message": "bad_api_key"}
        auth = headers.get("authorization", "")
        user = self.users.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        if user is None:
            self.calls.append(("turn", None, 401))
            self.refuse("turn", 401, {"message": "bad_token"})
            return 401, {"message": "bad_token"}
        name = "%d:%s" % (int(time.time()) + 3600, user)
        credential = base64.b64encode(hmac.new(self.turn_secret, name.encode(), hashlib.sha1).digest()).decode()
        self.issued[name] = credential
        self.calls.append(("turn", None, 200))
        host = "127.0.0.1:%d" % self.port
        return 200, {"ice_servers": [{"urls": ["stun:" + host]},
                                     {"urls": ["turn:" + host + "?transport=udp"], "username": name,
                                      "credential": credential}],
                     "ttl": 3600}

    def own_mac(self, caller, mac):
        """The caller's registered Mac: its account, and the session it registered with."""
        user, session = caller
        if mac in self.mac_revoked:
            return None, (403, {"message": "revoked"})
        if mac not in self.macs:
            return None, (404, {"message": "not_found"})
        if self.macs[mac]["user"] != user or self.macs[mac]["session"] != session:
            return None, (403, {"message": "not_mac_session"})
        return mac, None

    def do_mac_register(self, caller, p):
        user, session = caller
        mac = p.get("p_mac_id")
        if mac is not None:
            if mac in self.mac_revoked:
                return 403, {"message": "revoked"}
            if mac not in self.macs or self.macs[mac]["user"] != user:
                return 404, {"message": "not_found"}
        else:
            mac = str(uuid.uuid4())
        self.macs[mac] = {"user": user, "session": session, "name": p["p_name"], "sign_pub": p["p_sign_pub"],
                          "kx_pub": p["p_kx_pub"], "state": "registered"}
        return 200, {"mac_id": mac.upper(), "server_time": now_text()}

    def do_heartbeat(self, caller, p):
        mac, err = self.own_mac(caller, p["p_mac_id"])
        if err:
            return err
        self.heartbeats.append(p["p_state"])
        self.macs[mac]["state"] = p["p_state"]
        return 200, {"ok": True, "revoked": False}

    def do_revocations(self, caller, p):
        if p["p_mac_id"] in self.mac_revoked:
            return 200, {"server_time": now_text(), "mac_revoked_at": now_text(), "revoked": [], "devices": []}
        mac, err = self.own_mac(caller, p["p_mac_id"])
        if err:
            return err
        devices = [dict(r, device_id=str(r.get("device_id")).upper()) if isinstance(r, dict) else r
                   for r in self.devices.get(caller[0], [])]
        return 200, {"server_time": now_text(),
                     "revoked": [{"device_id": r["device_id"]} for r in reversed(self.revoked)],
                     "devices": list(reversed(devices))}

    def do_pull(self, caller, p):
        limit = p["p_limit"]
        if "p_device_id" in p:
            box = self.outbox.get(p["p_device_id"], [])
            taken, self.outbox[p["p_device_id"]] = box[:limit], box[limit:]
            return 200, {"mail": taken, "more": len(box) > limit}
        mac, err = self.own_mac(caller, p["p_mac_id"])
        if err:
            return err
        # Newest first; a pulled row is leased to its puller and comes back unacknowledged when
        # the lease runs out on the relay's clock (which a test may pin), or after real_lease at most.
        at, real = now_seconds(), time.monotonic()
        rows = [m for m in reversed(self.mail) if m["mac_id"] == mac and not m["acks"] and
                (m["leased_until"][0] <= at or m["leased_until"][1] <= real)]
        for m in rows[:limit]:
            m["leased_until"] = (at + self.lease, real + self.real_lease)
            m["deliveries"] += 1
        return 200, {"mail": [m["row"] for m in rows[:limit]], "more": len(rows) > limit}

    def do_ack(self, caller, p):
        ids = {i.lower() for i in p["p_mailbox_ids"]}
        for m in self.mail:
            mine = self.macs.get(m["mac_id"], {}).get("user") == caller[0]
            if isinstance(m["mailbox_id"], str) and m["mailbox_id"].lower() in ids and mine:
                m["acks"].append(p["p_status"])
        return 204, None

    def do_send(self, caller, p):
        env = p["p_envelope"]
        if env.get("dir") not in ("d2m", "m2d"):
            return 400, {"message": "invalid"}
        mac = str(env.get("mac")).lower()
        if env["dir"] == "d2m":
            if mac not in self.macs:
                return 404, {"message": "not_found"}
            row = {"mailbox_id": str(uuid.uuid4()).upper(), "envelope": env, "created_at": now_text()}
            self.store_row(mac, row)
            self.broadcast(mac, "mail", {"mailbox_id": row["mailbox_id"]})
        else:
            mac, err = self.own_mac(caller, mac)
            if err:
                return err
            self.outbox.setdefault(env.get("dev"), []).append(env)
        return 200, {"ok": True}

    def do_notify(self, caller, p):
        mac, err = self.own_mac(caller, p["p_mac_id"])
        if err:
            return err
        self.notices.append(p)
        return 200, {"ok": True}

    def do_revoke(self, caller, p):
        self.revoke(p["p_device_id"])
        return 200, {"ok": True}

    def do_pair_begin(self, caller, p):
        mac, err = self.own_mac(caller, p["p_mac_id"])
        if err:
            return err
        pid = str(uuid.uuid4())
        handle = "".join(secrets.choice("0123456789ABCDEFGHJKMNPQRSTVWXYZ") for _ in range(4))
        self.pairings[pid] = {"pairing_id": pid, "mac_id": mac, "status": "open", "handle": handle,
                              "signin_hash": p["p_signin_hash"], "mode": "pair"}
        return 200, {"pairing_id": pid.upper(), "handle": handle, "server_time": now_text()}

    def pairing(self, caller, p):
        row = self.pairings.get(p["p_pairing_id"])
        if row is None or self.macs.get(row["mac_id"], {}).get("user") != caller[0]:
            return None
        self.expire(row)
        return row

    def expire(self, row):
        """A grant not redeemed by its deadline is gone."""
        if row["status"] == "approved" and now_seconds() > row["grant_deadline"]:
            row["status"], row["grant"] = "expired", None

    def do_pair_get(self, caller, p):
        row = self.pairing(caller, p)
        if row is None:
            return 404, {"message": "not_found"}
        return 200, {k: v for k, v in row.items() if k not in ("grant_deadline", "handle", "signin_hash")}

    def do_pair_finish(self, caller, p):
        row = self.pairing(caller, p)
        if row is None:
            return 404, {"message": "not_found"}
        if row["status"] != "claimed":
            return 400, {"message": "not_claimed"}
        row.update(status="approved", grant=p["p_grant"], grant_deadline=now_seconds() + self.grant_life)
        return 200, {"ok": True, "status": "approved"}

    def do_pair_reject(self, caller, p):
        row = self.pairing(caller, p)
        if row is None:
            return 404, {"message": "not_found"}
        row["status"] = "rejected"
        return 200, {"ok": True}

    def do_pair_cancel(self, caller, p):
        if "p_pairing_id" in p:
            row = self.pairing(caller, p)
            if row and row["status"] in ("open", "claimed"):
                row["status"], row["cancel_reason"] = "cancelled", p["p_reason"]
        else:
            mac, err = self.own_mac(caller, p["p_mac_id"])
            if err:
                return err
            for row in self.pairings.values():
                if row["mac_id"] == mac:
                    row["status"] = "cancelled"
        return 200, {"ok": True}

    # The phone's side of pairing: find an offer by its typed handle, claim it, collect the grant.

    def do_pair_lookup(self, caller, p):
        for row in self.pairings.values():
            if row["handle"] == p["p_handle"] and row["status"] in ("open", "claimed"):
                mac = self.macs[row["mac_id"]]
                return 200, {"pairing_id": row["pairing_id"], "mac_id": row["mac_id"], "ms": mac["sign_pub"],
                             "mx": mac["kx_pub"]}
        return 404, {"message": "not_found"}

    def do_pair_claim(self, caller, p):
        row = self.pairings.get(p["p_pairing_id"])
        claim = p["p_claim"]
        if row is None:
            return 404, {"message": "not_found"}
        if row["status"] == "open":
            row.update(status="claimed", claim=claim, mode=p["p_mode"], claim_via=p["p_claim_via"])
        elif row["status"] == "claimed" and row["claim"].get("device_id") != claim.get("device_id"):
            row["contested"] = True
        else:
            return 409, {"message": "not_open"}
        self.broadcast(row["mac_id"], "pair_contested" if row.get("contested") else "pair_claimed",
                       {"pairing_id": row["pairing_id"].upper()})
        return 200, {"status": row["status"]}

    def do_pair_redeem(self, caller, p):
        row = self.pairings.get(p["p_pairing_id"])
        if row is None:
            return 404, {"message": "not_found"}
        self.expire(row)
        grant = row.get("grant") or {}
        if row["status"] != "approved":
            return 409, {"message": row["status"]}
        if grant.get("device_id") != p["p_device_id"]:
            return 403, {"message": "not_yours"}
        row["status"] = "redeemed"
        claim = row["claim"]
        self.devices.setdefault(caller[0], []).append({"device_id": claim["device_id"], "name": claim.get("name"),
                                                       "platform": claim.get("platform"), "paired_via": "scan"})
        return 200, {"grant": grant}

    # ---- realtime ----

    def broadcast(self, mac, event, payload):
        topic = "realtime:qv-remote:mac:" + mac.lower()
        for s in list(self.sockets):
            if topic in s.topics:
                s.send({"topic": topic, "event": "broadcast", "ref": None,
                        "payload": {"type": "broadcast", "event": event, "payload": payload}}, split=True)


class Socket:
    def __init__(self, relay, conn, writer):
        self.relay, self.conn, self.writer = relay, conn, writer
        self.topics = set()
        self.user = None

    def flush(self):
        for data in self.conn.data_to_send():
            if data:
                self.writer.write(data)

    def send(self, frame, split=False):
        data = json.dumps(frame).encode()
        if split:
            # A ping first, then the message over three websocket frames.
            self.conn.send_ping(b"qv")
            third = max(1, len(data) // 3)
            self.conn.send_text(data[:third], fin=False)
            self.conn.send_continuation(data[third:2 * third], fin=False)
            self.conn.send_continuation(data[2 * third:], fin=True)
        else:
            self.conn.send_text(data)
        self.flush()

    def drop(self):
        self.relay.sockets.discard(self)
        self.writer.close()

    def frame(self, text):
        try:
            f = json.loads(text)
        except ValueError:
            return
        if not isinstance(f, dict):
            return
        event, topic, ref = f.get("event"), f.get("topic"), f.get("ref")
        payload = f.get("payload") if isinstance(f.get("payload"), dict) else {}
        if event == "heartbeat" and topic == "phoenix":
            if not self.relay.silent_heartbeats:
                self.send({"topic": "phoenix", "event": "phx_reply", "ref": ref,
                           "payload": {"status": "ok", "response": {}}})
        elif event == "phx_join":
            user = self.relay.users.get(payload.get("access_token"))
            mac = topic[len("realtime:qv-remote:mac:"):] if isinstance(topic, str) else ""
            allowed = user is not None and self.relay.macs.get(mac, {}).get("user") == user
            if not allowed:
                self.relay.refuse("phx_join", 403, {"message": "not_signed_in" if user is None else "not_yours"})
            if self.relay.refuse_joins > 0:
                self.relay.refuse_joins -= 1
                allowed = False
            if allowed:
                self.topics.add(topic)
                self.user = user
            self.send({"topic": topic, "event": "phx_reply", "ref": ref, "join_ref": f.get("join_ref"),
                       "payload": {"status": "ok" if allowed else "error", "response": {"postgres_changes": []}}})
            if allowed:
                # What a hosted relay says after a join: the subscription's system notice and
                # the (empty) presence state.
                self.send({"topic": topic, "event": "system", "ref": None,
                           "payload": {"status": "ok", "message": "Subscribed to PostgreSQL",
                                       "extension": "postgres_changes", "channel": mac}})
                self.send({"topic": topic, "event": "presence_state", "ref": None, "payload": {}})
                self.conn.send_ping(b"join")
                self.flush()
        elif event == "access_token":
            if self.relay.users.get(payload.get("access_token")) is None:
                self.send({"topic": topic, "event": "system", "ref": None,
                           "payload": {"status": "error", "message": "bad token"}})


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return method, target, headers, head


def http_reply(writer, status, value, keep):
    """A reply kept alive unless the client asked otherwise; a body comes in two chunks."""
    reason = {200: "OK", 204: "No Content", 400: "Bad Request", 401: "Unauthorized"}.get(status, "Status")
    head = "HTTP/1.1 %d %s\r\nConnection: %s\r\n" % (status, reason, "keep-alive" if keep else "close")
    if value is None:
        writer.write((head + ("\r\n" if status == 204 else "Content-Length: 0\r\n\r\n")).encode())
        return
    body = json.dumps(value).encode()
    half = len(body) // 2
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in (body[:half], body[half:]) if c)
    writer.write((head + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode() +
                 chunks + b"0\r\n\r\n")


async def serve(relay, reader, writer):
    try:
        while True:
            method, target, headers, head = await read_request(reader)
            path, _, query = target.partition("?")
            if relay.down and path != "/_control":
                break
            if path == "/realtime/v1/websocket" and headers.get("upgrade", "").lower() == "websocket":
                await websocket(relay, reader, writer, query, head)
                return
            keep = headers.get("connection", "").lower() != "close"
            length = int(headers.get("content-length", "0"))
            if length > MAX_BODY:
                http_reply(writer, 413, {"message": "too_large"}, False)
                break
            body = await reader.readexactly(length) if length else b""
            if method == "POST" and path == "/_control":
                status, value = relay.control(json.loads(body))
            elif method == "POST" and path.startswith("/rest/v1/rpc/"):
                status, value, lose = await relay.rpc(path[len("/rest/v1/rpc/"):], headers, body)
                if lose:
                    break
            elif method == "POST" and path == "/functions/v1/qv-remote-turn":
                status, value = relay.turn(headers)
            else:
                status, value = 404, {"message": "not_found"}
            http_reply(writer, status, value, keep)
            await writer.drain()
            if not keep:
                break
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, ssl.SSLError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def websocket(relay, reader, writer, query, head):
    items = dict(q.split("=", 1) for q in query.split("&") if "=" in q)
    conn = ServerConnection(max_size=1 << 20)
    conn.receive_data(head)
    request = conn.events_received()[0]
    response = conn.accept(request)
    if items.get("apikey") != relay.api_key or items.get("vsn") != "1.0.0":
        response = conn.reject(403, "bad key\n")
    conn.send_response(response)
    sock = Socket(relay, conn, writer)
    sock.flush()
    if response.status_code != 101:
        writer.close()
        return
    relay.sockets.add(sock)
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                conn.receive_eof()
            else:
                conn.receive_data(data)
            for frame in conn.events_received():
                if frame.opcode == Opcode.TEXT:
                    sock.frame(frame.data.decode())
                elif frame.opcode == Opcode.PONG:
                    relay.pongs += 1
                    relay.pong_data.append(frame.data.decode(errors="replace"))
            sock.flush()
            await writer.drain()
            if not data or conn.close_expected():
                break
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        relay.sockets.discard(sock)
        writer.close()


COOKIE = 0x2112A442
REALM = b"qv-relay"


def stun_attributes(data):
    """(type, value, offset of the attribute) for each attribute of a STUN message."""
    out, at = [], 20
    while at + 4 <= len(data):
        kind, length = struct.unpack("!HH", data[at:at + 4])
        out.append((kind, data[at + 4:at + 4 + length], at))
        at += 4 + length + (-length % 4)
    return out


def stun_message(kind, txid, attributes):
    body = b""
    for a, value in attributes:
        body += struct.pack("!HH", a, len(value)) + value + b"\0" * (-len(value) % 4)
    return struct.pack("!HHI", kind, len(body), COOKIE) + txid + body


def stun_error(code, reason):
    return struct.pack("!HBB", 0, code // 100, code % 100) + reason


class Stun(asyncio.DatagramProtocol):
    """Binding requests get the sender's address; a TURN allocation is challenged, and its
    second attempt is checked against the issued credential and then refused."""

    def __init__(self, relay):
        self.relay = relay

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if len(data) < 20:
            return
        kind, _, cookie = struct.unpack("!HHI", data[:8])
        txid = data[8:20]
        if cookie != COOKIE:
            return
        if kind == 0x0001:
            self.relay.bindings += 1
            ip = struct.unpack("!I", bytes(int(p) for p in addr[0].split(".")))[0]
            mapped = struct.pack("!BBHI", 0, 1, addr[1] ^ (COOKIE >> 16), ip ^ COOKIE)
            self.transport.sendto(stun_message(0x0101, txid, [(0x0020, mapped)]), addr)
        elif kind == 0x0003:
            attrs = stun_attributes(data)
            found = {a: (v, at) for a, v, at in attrs}
            if 0x0008 not in found or 0x0006 not in found:
                nonce = secrets.token_hex(8).encode()
                self.transport.sendto(stun_message(0x0113, txid, [(0x0009, stun_error(401, b"Unauthorized")),
                                                                   (0x0014, REALM), (0x0015, nonce)]), addr)
                return
            name = found[0x0006][0].decode(errors="replace")
            integrity, at = found[0x0008]
            credential = self.relay.issued.get(name)
            ok = False
            if credential is not None:
                key = hashlib.md5(name.encode() + b":" + REALM + b":" + credential.encode()).digest()
                signed = bytearray(data[:at])
                struct.pack_into("!H", signed, 2, at + 24 - 20)
                ok = hmac.compare_digest(hmac.new(key, bytes(signed), hashlib.sha1).digest(), integrity)
            self.relay.allocations.append({"username": name, "integrity": ok})
            self.transport.sendto(stun_message(0x0113, txid, [(0x0009, stun_error(508, b"No relaying here"))]),
                                  addr)


async def main():
    cert, key, api_key = sys.argv[1], sys.argv[2], sys.argv[3]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    relay = Relay(api_key)
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    server = await asyncio.start_server(lambda r, w: serve(relay, r, w), "127.0.0.1", port, ssl=context)
    relay.port = server.sockets[0].getsockname()[1]
    loop = asyncio.get_running_loop()
    try:
        await loop.create_datagram_endpoint(lambda: Stun(relay), local_addr=("127.0.0.1", relay.port))
    except OSError:
        pass  # the UDP port is taken: the servers are still handed out, and nothing answers there
    print("PORT %d" % relay.port, flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
