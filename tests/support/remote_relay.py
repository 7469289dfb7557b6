#!/usr/bin/python3
"""A loopback relay for the phone link's tests: the remote procedure calls under
/rest/v1/rpc/ with bearer-token checks and mailbox storage, the TURN function at
/functions/v1/qv-remote-turn, and the realtime websocket at /realtime/v1/websocket speaking
the Phoenix channel protocol 1.0.0, on one TLS port of 127.0.0.1. The same port number on
UDP answers STUN binding requests and checks TURN allocations against the credentials the
function handed out (it relays nothing: an allocation is refused once its credentials were
checked). Tests steer it through POST /_control (fail, delay or lose a call, drop the sockets,
refuse a join, leave heartbeats unanswered, put rows in a mailbox) and read its state there.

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


def now_text(offset=0.0):
    if PINNED is not None:
        t = datetime.datetime.fromtimestamp(PINNED, datetime.timezone.utc) + datetime.timedelta(seconds=offset)
    else:
        t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset)
    return t.strftime("%Y-%m-%d %H:%M:%S.%f") + "+00"


class Relay:
    def __init__(self, api_key):
        self.api_key = api_key
        self.users = {}        # bearer token -> user id
        self.macs = {}         # mac id -> {"user", "name", "sign_pub", "kx_pub", "state"}
        self.mail = []         # {"mailbox_id", "mac_id", "envelope", "created_at", "acks": [statuses]}
        self.outbox = {}       # device id -> [envelopes]
        self.devices = {}      # user id -> [device rows]
        self.revoked = []      # {"device_id", "at"}
        self.mac_revoked = set()
        self.pairings = {}
        self.calls = []        # (name, params, status)
        self.faults = []       # {"name", "status", "body", "delay", "count"}
        self.refuse_joins = 0
        self.silent_heartbeats = False
        self.sockets = set()   # Socket objects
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
                                "drop": req.get("drop", False)})
        elif op == "refuse_join":
            self.refuse_joins += req.get("count", 1)
        elif op == "silence_heartbeats":
            self.silent_heartbeats = req.get("on", True)
        elif op == "drop_sockets":
            for s in list(self.sockets):
                s.drop()
        elif op == "put_row":
            row = dict(req["row"])
            row.setdefault("mailbox_id", str(uuid.uuid4()))
            self.mail.append({"mailbox_id": row["mailbox_id"], "mac_id": req["mac_id"], "row": row, "acks": []})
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
            self.mac_revoked.add(req["mac_id"])
        elif op == "clock":
            global PINNED
            PINNED = req.get("at")
        elif op == "state":
            pass
        else:
            return 400, {"message": "unknown_op"}
        return 200, self.state()

    def revoke(self, device):
        self.revoked.append({"device_id": device, "at": now_text()})
        for rows in self.devices.values():
            rows[:] = [r for r in rows if r.get("device_id") != device]

    def state(self):
        return {"macs": self.macs, "calls": [c[0] for c in self.calls],
                "mail": [{"mailbox_id": m["mailbox_id"], "mac_id": m["mac_id"], "acks": m["acks"]} for m in self.mail],
                "outbox": {k: len(v) for k, v in self.outbox.items()}, "heartbeats": self.heartbeats,
                "notices": self.notices, "allocations": self.allocations, "bindings": self.bindings,
                "sockets": len(self.sockets), "joined": sum(1 for s in self.sockets if s.topics)}

    # ---- remote procedure calls ----

    async def rpc(self, name, headers, body):
        for f in self.faults:
            if f["name"] == name and f["count"] > 0:
                f["count"] -= 1
                if f["delay"]:
                    await asyncio.sleep(f["delay"])
                if f["drop"]:
                    # Lost on the way: never applied and never answered.
                    self.calls.append((name, None, 0))
                    return 0, None
                if f["status"]:
                    self.calls.append((name, None, f["status"]))
                    return f["status"], f["body"] if f["body"] is not None else {"message": "injected"}
                break
        if headers.get("apikey") != self.api_key:
            return 401, {"message": "bad_api_key"}
        auth = headers.get("authorization", "")
        user = self.users.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        if user is None:
            self.calls.append((name, None, 401))
            return 401, None
        try:
            params = json.loads(body)
        except ValueError:
            return 400, {"message": "bad_json"}
        if not isinstance(params, dict):
            return 400, {"message": "bad_json"}
        handler = getattr(self, "do_" + name[len("qv_remote_"):], None) if name.startswith("qv_remote_") else None
        if handler is None:
            return 404, {"message": "no_such_function"}
        status, reply = handler(user, params)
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
            return 401, {"message": "bad_api_key"}
        auth = headers.get("authorization", "")
        user = self.users.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        if user is None:
            self.calls.append(("turn", None, 401))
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

    def own_mac(self, user, params):
        mac = params.get("p_mac_id")
        if mac in self.mac_revoked:
            return None, (403, {"message": "revoked"})
        if mac not in self.macs:
            return None, (404, {"message": "not_found"})
        if self.macs[mac]["user"] != user:
            return None, (403, {"message": "not_mac_session"})
        return mac, None

    def do_mac_register(self, user, p):
        for k in ("p_name", "p_sign_pub", "p_kx_pub", "p_mac_proof"):
            if not isinstance(p.get(k), str) or not p[k]:
                return 400, {"message": "invalid"}
        mac = p.get("p_mac_id")
        if mac is not None:
            if mac in self.mac_revoked:
                return 403, {"message": "revoked"}
            if mac not in self.macs or self.macs[mac]["user"] != user:
                return 404, {"message": "not_found"}
        else:
            mac = str(uuid.uuid4())
        self.macs[mac] = {"user": user, "name": p["p_name"], "sign_pub": p["p_sign_pub"], "kx_pub": p["p_kx_pub"],
                          "state": "registered"}
        return 200, {"mac_id": mac, "server_time": now_text()}

    def do_heartbeat(self, user, p):
        mac, err = self.own_mac(user, p)
        if err:
            return err
        self.heartbeats.append(p.get("p_state"))
        self.macs[mac]["state"] = p.get("p_state")
        return 200, {"ok": True, "revoked": False}

    def do_revocations(self, user, p):
        if p.get("p_mac_id") in self.mac_revoked:
            return 200, {"server_time": now_text(), "mac_revoked_at": now_text(), "revoked": [], "devices": []}
        mac, err = self.own_mac(user, p)
        if err:
            return err
        return 200, {"server_time": now_text(), "revoked": [{"device_id": r["device_id"]} for r in self.revoked],
                     "devices": self.devices.get(user, [])}

    def do_pull(self, user, p):
        limit = p.get("p_limit", 50)
        if not isinstance(limit, int) or limit < 1:
            return 400, {"message": "invalid"}
        if "p_device_id" in p:
            box = self.outbox.get(p["p_device_id"], [])
            taken, self.outbox[p["p_device_id"]] = box[:limit], box[limit:]
            return 200, {"mail": taken, "more": len(box) > limit}
        mac, err = self.own_mac(user, p)
        if err:
            return err
        rows = [m for m in self.mail if m["mac_id"] == mac and not m["acks"]]
        return 200, {"mail": [m["row"] for m in rows[:limit]], "more": len(rows) > limit}

    def do_ack(self, user, p):
        ids, status = p.get("p_mailbox_ids"), p.get("p_status")
        if not isinstance(ids, list) or not 1 <= len(ids) <= 100 or status not in ("received", "unknown_device"):
            return 400, {"message": "invalid"}
        for m in self.mail:
            if m["mailbox_id"] in ids and self.macs.get(m["mac_id"], {}).get("user") == user:
                m["acks"].append(status)
        return 204, None

    def do_send(self, user, p):
        env = p.get("p_envelope")
        if not isinstance(env, dict) or env.get("dir") not in ("d2m", "m2d"):
            return 400, {"message": "invalid"}
        if env["dir"] == "d2m":
            mac = env.get("mac")
            if mac not in self.macs:
                return 404, {"message": "not_found"}
            row = {"mailbox_id": str(uuid.uuid4()), "envelope": env, "created_at": now_text()}
            self.mail.append({"mailbox_id": row["mailbox_id"], "mac_id": mac, "row": row, "acks": []})
            self.broadcast(mac, "mail", {"mailbox_id": row["mailbox_id"]})
        else:
            mac, err = self.own_mac(user, {"p_mac_id": env.get("mac")})
            if err:
                return err
            self.outbox.setdefault(env.get("dev"), []).append(env)
        return 200, {"ok": True}

    def do_notify(self, user, p):
        self.notices.append(p)
        return 200, {"ok": True}

    def do_revoke(self, user, p):
        device = p.get("p_device_id")
        if not isinstance(device, str):
            return 400, {"message": "invalid"}
        self.revoke(device)
        return 200, {"ok": True}

    def do_pair_begin(self, user, p):
        mac, err = self.own_mac(user, p)
        if err:
            return err
        pid = str(uuid.uuid4())
        handle = "".join(secrets.choice("0123456789ABCDEFGHJKMNPQRSTVWXYZ") for _ in range(4))
        self.pairings[pid] = {"pairing_id": pid, "mac_id": mac, "status": "open", "handle": handle,
                              "signin_hash": p.get("p_signin_hash"), "mode": "pair"}
        return 200, {"pairing_id": pid, "handle": handle, "server_time": now_text()}

    def pairing(self, user, p):
        row = self.pairings.get(p.get("p_pairing_id"))
        if row is None or self.macs.get(row["mac_id"], {}).get("user") != user:
            return None
        return row

    def do_pair_get(self, user, p):
        row = self.pairing(user, p)
        return (200, row) if row else (404, {"message": "not_found"})

    def do_pair_finish(self, user, p):
        row = self.pairing(user, p)
        if row is None:
            return 404, {"message": "not_found"}
        if row["status"] != "claimed":
            return 400, {"message": "not_claimed"}
        row["status"], row["grant"] = "approved", p.get("p_grant")
        return 200, {"ok": True, "status": "approved"}

    def do_pair_reject(self, user, p):
        row = self.pairing(user, p)
        if row is None:
            return 404, {"message": "not_found"}
        row["status"] = "rejected"
        return 200, {"ok": True}

    def do_pair_cancel(self, user, p):
        if "p_pairing_id" in p:
            row = self.pairing(user, p)
            if row and row["status"] in ("open", "claimed"):
                row["status"], row["cancel_reason"] = "cancelled", p.get("p_reason")
        else:
            for row in self.pairings.values():
                if row["mac_id"] == p.get("p_mac_id"):
                    row["status"] = "cancelled"
        return 200, {"ok": True}

    # The phone's side of pairing: find an offer by its typed handle, claim it, collect the grant.

    def do_pair_lookup(self, user, p):
        for row in self.pairings.values():
            if row["handle"] == p.get("p_handle") and row["status"] in ("open", "claimed"):
                mac = self.macs[row["mac_id"]]
                return 200, {"pairing_id": row["pairing_id"], "mac_id": row["mac_id"], "ms": mac["sign_pub"],
                             "mx": mac["kx_pub"]}
        return 404, {"message": "not_found"}

    def do_pair_claim(self, user, p):
        row = self.pairings.get(p.get("p_pairing_id"))
        claim = p.get("p_claim")
        if row is None:
            return 404, {"message": "not_found"}
        if not isinstance(claim, dict):
            return 400, {"message": "invalid"}
        if row["status"] == "open":
            row.update(status="claimed", claim=claim, mode=p.get("p_mode"), claim_via=p.get("p_claim_via"))
        elif row["status"] == "claimed" and row["claim"].get("device_id") != claim.get("device_id"):
            row["contested"] = True
        else:
            return 409, {"message": "not_open"}
        self.broadcast(row["mac_id"], "pair_contested" if row.get("contested") else "pair_claimed",
                       {"pairing_id": row["pairing_id"]})
        return 200, {"status": row["status"]}

    def do_pair_redeem(self, user, p):
        row = self.pairings.get(p.get("p_pairing_id"))
        if row is None:
            return 404, {"message": "not_found"}
        grant = row.get("grant") or {}
        if row["status"] != "approved":
            return 409, {"message": row["status"]}
        if grant.get("device_id") != p.get("p_device_id"):
            return 403, {"message": "not_yours"}
        row["status"] = "redeemed"
        claim = row["claim"]
        self.devices.setdefault(user, []).append({"device_id": claim["device_id"], "name": claim.get("name"),
                                                  "platform": claim.get("platform"), "paired_via": "scan"})
        return 200, {"grant": grant}

    # ---- realtime ----

    def broadcast(self, mac, event, payload):
        topic = "realtime:qv-remote:mac:" + mac
        for s in list(self.sockets):
            if topic in s.topics:
                s.send({"topic": topic, "event": "broadcast", "ref": None,
                        "payload": {"type": "broadcast", "event": event, "payload": payload}})


class Socket:
    def __init__(self, relay, conn, writer):
        self.relay, self.conn, self.writer = relay, conn, writer
        self.topics = set()
        self.user = None

    def flush(self):
        for data in self.conn.data_to_send():
            if data:
                self.writer.write(data)

    def send(self, frame):
        self.conn.send_text(json.dumps(frame).encode())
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
            if self.relay.refuse_joins > 0:
                self.relay.refuse_joins -= 1
                allowed = False
            if allowed:
                self.topics.add(topic)
                self.user = user
            self.send({"topic": topic, "event": "phx_reply", "ref": ref, "join_ref": f.get("join_ref"),
                       "payload": {"status": "ok" if allowed else "error", "response": {}}})
        elif event == "access_token":
            if self.relay.users.get(payload.get("access_token")) is None:
                self.send({"topic": topic, "event": "system", "ref": None,
                           "payload": {"status": "error", "message": "bad token"}})


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    raw = []
    for line in lines[1:]:
        if line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
            raw.append((k.strip(), v.strip()))
    return method, target, headers, raw, head


def http_reply(writer, status, value):
    body = b"" if value is None else json.dumps(value).encode()
    reason = {200: "OK", 204: "No Content", 400: "Bad Request", 401: "Unauthorized"}.get(status, "Status")
    writer.write(("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                  "Connection: close\r\n\r\n" % (status, reason, len(body))).encode() + body)


async def serve(relay, reader, writer):
    try:
        method, target, headers, raw, head = await read_request(reader)
        path, _, query = target.partition("?")
        if path == "/realtime/v1/websocket" and headers.get("upgrade", "").lower() == "websocket":
            await websocket(relay, reader, writer, query, head)
            return
        length = int(headers.get("content-length", "0"))
        if length > MAX_BODY:
            http_reply(writer, 413, {"message": "too_large"})
            return
        body = await reader.readexactly(length) if length else b""
        if method == "POST" and path == "/_control":
            status, value = relay.control(json.loads(body))
        elif method == "POST" and path.startswith("/rest/v1/rpc/"):
            status, value = await relay.rpc(path[len("/rest/v1/rpc/"):], headers, body)
            if status == 0:
                return
        elif method == "POST" and path == "/functions/v1/qv-remote-turn":
            status, value = relay.turn(headers)
        else:
            status, value = 404, {"message": "not_found"}
        http_reply(writer, status, value)
        await writer.drain()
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
