#!/usr/bin/python3
"""The phone of the sharing benchmark: an aiortc viewer on loopback that answers the
sharing page's offer, decodes its video and sends input on the "input" channel, plus the
STUN and TURN port a relay would hand out (the loopback relay's, which answers bindings
and refuses to relay).

Talks JSON lines on stdin and stdout. It first prints {"port"}: the UDP port of the STUN
and TURN server. Then, per request:
  {"op": "answer", "sdp"}             -> {"answer"}
  {"op": "first", "timeout"}          -> {"at"}: when the first frame was decoded, or null
  {"op": "first_gap"}                 -> {"gap"}: the longest gap between frames decoded so far
                                          (the stall after the first), or null before two
  {"op": "measure", "seconds", "input_every"}
      -> {"frames", "gaps_ms", "w", "h", "sent"}: frames decoded in the window, the gaps
         between them, the last frame's size, and when each "move" was sent; the n-th move
         goes to x = 0.1 + n / 2000, y = 0.5
  {"op": "close"}                     -> {"closed": true}
Times are time.monotonic(), the clock the benchmark reads too.
"""

import asyncio
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import aioice.ice  # noqa: E402
import aiortc.rtcrtpreceiver  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from remote_relay import Stun  # noqa: E402

# Only the loopback interface: no other address is ever used.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

# aiortc's video jitter buffer holds 128 packets, fewer than one detailed key frame at
# 1920x1080 takes; a phone's own receiver holds whole frames, so this one holds more.
_jitter_init = aiortc.rtcrtpreceiver.JitterBuffer.__init__


def _roomy_jitter_init(self, capacity, prefetch=0, is_video=False):
    _jitter_init(self, 2048 if is_video else capacity, prefetch, is_video)


aiortc.rtcrtpreceiver.JitterBuffer.__init__ = _roomy_jitter_init


class Relay:
    """What the loopback relay's STUN and TURN port keeps: nothing is issued, so every
    allocation is refused."""
    bindings, issued, allocations = 0, {}, []


class Phone:
    def __init__(self, loop):
        self.loop = loop
        self.pc = None
        self.lock = threading.Lock()
        self.times, self.size, self.input = [], (0, 0), None

    async def answer(self, sdp):
        await self.close()
        with self.lock:
            self.times, self.size, self.input = [], (0, 0), None
        self.pc = RTCPeerConnection()

        @self.pc.on("datachannel")
        def on_channel(channel):
            if channel.label == "input":
                self.input = channel

        @self.pc.on("track")
        def on_track(track):
            async def pump():
                while True:
                    try:
                        frame = await track.recv()
                    except Exception:
                        return
                    with self.lock:
                        self.times.append(time.monotonic())
                        self.size = (frame.width, frame.height)
            asyncio.ensure_future(pump())

        lines = [line for line in sdp.split("\r\n") if not line.startswith("a=candidate:") or " 127.0.0.1 " in line]
        await self.pc.setRemoteDescription(RTCSessionDescription("\r\n".join(lines), "offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        return self.pc.localDescription.sdp

    async def measure(self, seconds, every):
        start = time.monotonic()
        sent = []
        while time.monotonic() - start < seconds:
            if every > 0 and self.input is not None and self.input.readyState == "open":
                n = len(sent)
                self.input.send(json.dumps({"t": "move", "x": 0.1 + n / 2000, "y": 0.5}))
                sent.append(time.monotonic())
            await asyncio.sleep(every if every > 0 else seconds)
        end = time.monotonic()
        with self.lock:
            window = [t for t in self.times if start <= t <= end]
            size = self.size
        gaps = [round((b - a) * 1000, 2) for a, b in zip(window, window[1:])]
        return {"frames": len(window), "seconds": end - start, "gaps_ms": gaps, "w": size[0], "h": size[1],
                "sent": sent}

    async def close(self):
        if self.pc:
            await self.pc.close()
            self.pc = None


def main():
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()

    def run(coroutine, timeout=120):
        return asyncio.run_coroutine_threadsafe(coroutine, loop).result(timeout=timeout)

    async def listen():
        transport, _ = await loop.create_datagram_endpoint(lambda: Stun(Relay()), local_addr=("127.0.0.1", 0))
        return transport.get_extra_info("sockname")[1]

    phone = Phone(loop)
    print(json.dumps({"port": run(listen())}), flush=True)
    for line in sys.stdin:
        req = json.loads(line)
        op = req["op"]
        if op == "answer":
            reply = {"answer": run(phone.answer(req["sdp"]))}
        elif op == "first":
            deadline = time.monotonic() + req.get("timeout", 15)
            at = None
            while at is None and time.monotonic() < deadline:
                with phone.lock:
                    at = phone.times[0] if phone.times else None
                time.sleep(0.005)
            reply = {"at": at}
        elif op == "first_gap":
            with phone.lock:
                times = list(phone.times)
            gaps = [b - a for a, b in zip(times, times[1:])]
            reply = {"gap": max(gaps) if gaps else None}
        elif op == "measure":
            reply = run(phone.measure(req["seconds"], req.get("input_every", 0)), req["seconds"] + 60)
        elif op == "close":
            run(phone.close())
            reply = {"closed": True}
        else:
            reply = {"error": "unknown op"}
        print(json.dumps(reply), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
