#!/usr/bin/python3
"""The independent phone pairing itself over the loopback relay: it reads the Mac's offer from
the QR link or the typed code, claims it with its own keys and proof, collects the Mac's grant
and checks its signature, then sends sealed commands and opens the Mac's sealed replies, with
the phone side of phone_peer.py (python3-cryptography only).

usage: relay_pairing_phone.py RELAY_URL CA_PEM API_KEY TOKEN
JSON lines in and out:
  {"op": "claim", "qr": LINK} or {"op": "claim", "code": TYPED}, optional "wrong": true (a proof
      under a secret the Mac never made) -> {"status", "pairing_id", "device_id", "code"}
  {"op": "cancel"} -> {"status"}
  {"op": "redeem", "timeout"} -> {"verdict": "ok" | "bad_grant" | <relay message>, "scopes"}
  {"op": "send", "type", "body", "now", "lifetime"} -> {"status", "id"}
  {"op": "receive", "timeout"} -> {"verdict", "cls", "plaintext"}
"""

import json
import os
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from phone_peer import (PAIR_BASE, PAIRING_SCOPES, Window, b64url, canonical_bytes, comparison_code,  # noqa: E402
                        direction_key, ecdh, make_envelope, normalize_code, open_envelope, plaintext, proof,
                        pub_text, public_key, sha256, transcript, uncrockford40, unb64url, verify)
from relay_phone import Relay  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402


def parse_qr(link):
    if not link.startswith(PAIR_BASE) or "#" not in link:
        return None
    pairing_id, fragment = link[len(PAIR_BASE):].split("#", 1)
    fields = dict(item.split("=", 1) for item in fragment.split("&") if "=" in item)
    if fields.get("v") != "1":
        return None
    return {"pairing_id": pairing_id, "mac_id": fields["m"], "ms": fields["ms"], "mx": fields["mx"],
            "secret": unb64url(fields["s"], 16), "via": "qr"}


class PairingPhone:
    def __init__(self, relay):
        self.relay = relay
        self.device_id = str(uuid.uuid4())
        self.ds, self.dx, self.du = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
        self.offer = None
        self.keys = None
        self.inbound = Window()
        self.seq = 0

    def claim(self, req):
        if "qr" in req:
            offer = parse_qr(req["qr"])
            if offer is None:
                return {"status": 0, "error": "bad_qr"}
        else:
            code = normalize_code(req["code"])
            if code is None or len(code) != 12:
                return {"status": 0, "error": "bad_code"}
            status, found = self.relay.rpc("qv_remote_pair_lookup", {"p_handle": code[:4]})
            if status != 200:
                return {"status": status}
            offer = dict(found, secret=uncrockford40(code[4:]), via="code")
        self.offer = offer
        th = sha256(transcript(offer["pairing_id"], offer["mac_id"], self.device_id, offer["ms"], offer["mx"],
                               pub_text(self.ds), pub_text(self.dx), pub_text(self.du)))
        secret = os.urandom(len(offer["secret"])) if req.get("wrong") else offer["secret"]
        z = ecdh(self.dx, public_key(offer["mx"]))
        self.keys = (direction_key(z, th, "d2m"), direction_key(z, th, "m2d"))
        claim = {"device_id": self.device_id, "name": req.get("name", "Test Phone"), "platform": "android",
                 "ds": pub_text(self.ds), "dx": pub_text(self.dx), "du": pub_text(self.du),
                 "proof": b64url(proof(secret, th))}
        status, _ = self.relay.rpc("qv_remote_pair_claim", {"p_pairing_id": offer["pairing_id"], "p_mode": "pair",
                                                            "p_claim_via": offer["via"], "p_claim": claim})
        return {"status": status, "pairing_id": offer["pairing_id"], "device_id": self.device_id,
                "code": comparison_code(th)}

    def redeem(self, req):
        deadline = time.monotonic() + req.get("timeout", 10)
        message = "none"
        while time.monotonic() < deadline:
            status, reply = self.relay.rpc("qv_remote_pair_redeem", {"p_pairing_id": self.offer["pairing_id"],
                                                                     "p_device_id": self.device_id})
            if status == 200:
                grant = dict(reply["grant"])
                sig = unb64url(grant.pop("sig", ""), 64)
                o = self.offer
                expect = {"v": 1, "pairing_id": o["pairing_id"], "mac_id": o["mac_id"], "device_id": self.device_id,
                          "ds": pub_text(self.ds), "dx": pub_text(self.dx), "du": pub_text(self.du)}
                scopes = grant.get("scopes", [])
                ok = sig is not None and verify(sig, canonical_bytes(grant), public_key(o["ms"])) and \
                    all(grant.get(k) == v for k, v in expect.items()) and scopes == sorted(scopes) and \
                    all(s in PAIRING_SCOPES for s in scopes) and isinstance(grant.get("paired_at"), int)
                return {"verdict": "ok" if ok else "bad_grant", "scopes": scopes}
            message = (reply or {}).get("message", str(status)) if isinstance(reply, dict) else str(status)
            if status != 409 or message not in ("open", "claimed"):
                break
            time.sleep(0.05)
        return {"verdict": message}

    def send(self, req):
        self.seq += 1
        now = req["now"]
        wire, _ = make_envelope(self.offer["mac_id"], self.device_id, "d2m", "cmd", str(uuid.uuid4()), self.seq, now,
                                now + req.get("lifetime", 60), plaintext(req["type"], req["body"]), self.keys[0],
                                self.ds)
        status, _ = self.relay.rpc("qv_remote_send", {"p_envelope": wire})
        return {"status": status, "id": wire["id"]}

    def receive(self, req):
        deadline = time.monotonic() + req.get("timeout", 10)
        while time.monotonic() < deadline:
            status, reply = self.relay.rpc("qv_remote_pull", {"p_device_id": self.device_id, "p_limit": 1})
            mail = (reply or {}).get("mail", []) if status == 200 else []
            if mail:
                wire = mail[0]
                verdict, opened = open_envelope(wire, self.keys[1], public_key(self.offer["ms"]))
                ok = verdict == "ok" and wire.get("mac") == self.offer["mac_id"] and \
                    wire.get("dev") == self.device_id and wire.get("dir") == "m2d" and \
                    self.inbound.accepts(wire.get("seq", 0))
                if ok:
                    self.inbound.commit(wire["seq"])
                return {"verdict": verdict if ok or verdict != "ok" else "bad_header", "cls": wire.get("cls"),
                        "plaintext": json.loads(opened) if opened else None}
            time.sleep(0.05)
        return {"verdict": "none"}

    def cancel(self, req):
        status, _ = self.relay.rpc("qv_remote_pair_cancel", {"p_pairing_id": self.offer["pairing_id"],
                                                             "p_reason": "phone_cancelled"})
        return {"status": status}


def main():
    url, ca, api_key, token = sys.argv[1:5]
    phone = PairingPhone(Relay(url, ca, api_key, token))
    for line in sys.stdin:
        req = json.loads(line)
        print(json.dumps(getattr(phone, req["op"])(req)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
