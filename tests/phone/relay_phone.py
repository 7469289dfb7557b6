#!/usr/bin/python3
"""The independent phone on the loopback relay: it leaves sealed commands in the Mac's
mailbox and reads the Mac's sealed replies from its own, with the phone side of
phone_peer.py (python3-cryptography only).

usage: relay_phone.py RELAY_URL CA_PEM API_KEY TOKEN MAC_ID MS MX
Talks JSON lines: it first prints its identity (device id, public keys, transcript hash,
pairing id); then for each request line {"op": "send", "type", "body", "now"} it puts one
command in the Mac's mailbox ("uv": true also signs it with the step-up key, "again": true
puts the previous envelope in once more), and for {"op": "receive", "timeout"} it waits for
the Mac's next envelope and prints the verdict and the opened plaintext.
"""

import json
import os
import ssl
import sys
import time
import urllib.error
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from phone_peer import (Window, direction_key, ecdh, make_envelope, open_envelope, plaintext,  # noqa: E402
                        pub_text, public_key, sha256, transcript)
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402


class Relay:
    def __init__(self, url, ca, api_key, token):
        self.url, self.api_key, self.token = url, api_key, token
        self.context = ssl.create_default_context(cafile=ca)

    def rpc(self, name, params):
        request = urllib.request.Request(self.url + "/rest/v1/rpc/" + name, data=json.dumps(params).encode(),
                                         method="POST", headers={"Content-Type": "application/json",
                                                                 "apikey": self.api_key,
                                                                 "Authorization": "Bearer " + self.token})
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=10) as reply:
                body = reply.read()
                return reply.status, json.loads(body) if body else None
        except urllib.error.HTTPError as e:
            return e.code, None


def main():
    url, ca, api_key, token, mac_id, ms, mx = sys.argv[1:8]
    relay = Relay(url, ca, api_key, token)
    device_id, pairing_id = str(uuid.uuid4()), str(uuid.uuid4())
    ds, dx, du = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
    th = sha256(transcript(pairing_id, mac_id, device_id, ms, mx, pub_text(ds), pub_text(dx), pub_text(du)))
    z = ecdh(dx, public_key(mx))
    k_d2m, k_m2d = direction_key(z, th, "d2m"), direction_key(z, th, "m2d")
    inbound = Window()
    seq = 0
    wire = None
    print(json.dumps({"device_id": device_id, "pairing_id": pairing_id, "ds": pub_text(ds), "dx": pub_text(dx),
                      "du": pub_text(du), "th": th.hex()}), flush=True)
    for line in sys.stdin:
        req = json.loads(line)
        if req["op"] == "send":
            if not (req.get("again") and wire):
                seq += 1
                now = req["now"]
                wire, _ = make_envelope(mac_id, device_id, "d2m", "cmd", str(uuid.uuid4()), seq, now,
                                        now + req.get("lifetime", 60), plaintext(req["type"], req["body"]), k_d2m,
                                        ds, du if req.get("uv") else None)
            status, _ = relay.rpc("qv_remote_send", {"p_envelope": wire})
            print(json.dumps({"status": status, "id": wire["id"]}), flush=True)
        elif req["op"] == "receive":
            deadline = time.monotonic() + req.get("timeout", 10)
            answer = {"verdict": "none"}
            while time.monotonic() < deadline:
                status, reply = relay.rpc("qv_remote_pull", {"p_device_id": device_id, "p_limit": 1})
                mail = (reply or {}).get("mail", []) if status == 200 else []
                if mail:
                    got = mail[0]
                    verdict, opened = open_envelope(got, k_m2d, public_key(ms))
                    ok = verdict == "ok" and got.get("mac") == mac_id and got.get("dev") == device_id and \
                        got.get("dir") == "m2d" and inbound.accepts(got.get("seq", 0))
                    if ok:
                        inbound.commit(got["seq"])
                    answer = {"verdict": verdict if ok or verdict != "ok" else "bad_header", "cls": got.get("cls"),
                              "plaintext": json.loads(opened) if opened else None}
                    break
                time.sleep(0.05)
            print(json.dumps(answer), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
