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

The desktop session's media, on loopback only (aiortc under Debian's Python, loaded on first
use): {"op": "screen_answer", "sdp", "ice_servers"} answers the Mac's offer and prints
{"answer": sdp}; {"op": "screen_state"} prints the data channels opened, the number of video
frames decoded, where the last sampled one shows its bright marker ({"w", "h", "x", "y"}, x
-1 when none) and the "meta" messages; {"op": "screen_send", "text"} sends a text on the
"input" channel; {"op": "screen_close"} closes the peer connection.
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


class Screen:
    """The video and data channels of one desktop session, on an event loop of their own."""

    def __init__(self):
        import asyncio
        import threading

        import aioice.ice
        # Only the loopback interface: no other address is ever used.
        aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
        self.asyncio = asyncio
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        self.lock = threading.Lock()
        self.pc = None
        self.channels, self.meta, self.frames, self.marker = {}, [], 0, None

    def run(self, coroutine):
        return self.asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout=30)

    @staticmethod
    def find_marker(frame):
        gray = frame.to_ndarray(format="yuv420p")[: frame.height]
        h, w = gray.shape
        ys, xs = (gray > 200).nonzero()
        if len(xs) < 50:
            return {"w": w, "h": h, "x": -1, "y": -1}
        return {"w": w, "h": h, "x": int(xs.mean()), "y": int(ys.mean())}

    async def answer(self, sdp, ice_servers):
        from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
        # The STUN servers of the offer; the relay's TURN refuses to relay, so it is not asked.
        stun = [RTCIceServer(urls=[u for u in (e["urls"] if isinstance(e["urls"], list) else [e["urls"]])
                                   if u.startswith("stun:")]) for e in ice_servers]
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[e for e in stun if e.urls]))
        # A new session: nothing of an earlier one's channels or frames counts.
        with self.lock:
            self.channels, self.meta, self.frames, self.marker = {}, [], 0, None

        @self.pc.on("datachannel")
        def on_channel(channel):
            with self.lock:
                self.channels[channel.label] = channel
            if channel.label == "meta":
                channel.on("message", lambda m: self.meta.append(m))

        @self.pc.on("track")
        def on_track(track):
            async def pump():
                while True:
                    try:
                        frame = await track.recv()
                    except Exception:
                        return
                    with self.lock:
                        self.frames += 1
                        sample = self.frames % 5 == 0
                    if sample:
                        found = self.find_marker(frame)
                        with self.lock:
                            self.marker = found
            self.asyncio.ensure_future(pump())

        lines = [line for line in sdp.split("\r\n")
                 if not line.startswith("a=candidate:") or " 127.0.0.1 " in line]
        await self.pc.setRemoteDescription(RTCSessionDescription("\r\n".join(lines), "offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        return self.pc.localDescription.sdp

    def state(self):
        with self.lock:
            return {"channels": sorted(self.channels), "frames": self.frames, "marker": self.marker,
                    "meta": list(self.meta)}

    async def send(self, text):
        self.channels["input"].send(text)

    async def close(self):
        if self.pc:
            await self.pc.close()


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
            # The relay's reasons ride in its error bodies.
            body = e.read()
            try:
                return e.code, json.loads(body) if body else None
            except ValueError:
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
    screen = None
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
        elif req["op"] == "screen_answer":
            screen = screen or Screen()
            print(json.dumps({"answer": screen.run(screen.answer(req["sdp"], req.get("ice_servers", [])))}),
                  flush=True)
        elif req["op"] == "screen_state":
            print(json.dumps(screen.state() if screen else {}), flush=True)
        elif req["op"] == "screen_send":
            screen.run(screen.send(req["text"]))
            print(json.dumps({"sent": True}), flush=True)
        elif req["op"] == "screen_close":
            if screen:
                screen.run(screen.close())
            print(json.dumps({"closed": True}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
