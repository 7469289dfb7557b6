#!/usr/bin/python3
"""The phone's side of a desktop session, on loopback only: answers the computer's WebRTC
offer, decodes the video it receives and reports where the bright marker is, and sends
pointer and key input on the "input" data channel when told to.

Lines of JSON on stdin: {"offer": sdp}, {"send": text}, {"quit": true}.
Lines of JSON on stdout: {"answer": sdp}, {"channel": label}, {"meta": text},
{"frame": {"w", "h", "x", "y"}} (the marker's centre, or -1 when there is none).
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription

# Only the loopback interface: no other address is ever used.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def out(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def loopback_only(sdp):
    lines = [l for l in sdp.split("\r\n")
             if not l.startswith("a=candidate:") or " 127.0.0.1 " in l]
    return "\r\n".join(lines)


def marker(frame):
    gray = frame.to_ndarray(format="yuv420p")[: frame.height]
    h, w = gray.shape
    bright = gray > 200
    ys, xs = bright.nonzero()
    if len(xs) < 50:
        return {"w": w, "h": h, "x": -1, "y": -1}
    return {"w": w, "h": h, "x": int(xs.mean()), "y": int(ys.mean())}


async def main():
    pc = RTCPeerConnection()
    channels = {}

    @pc.on("datachannel")
    def on_channel(channel):
        channels[channel.label] = channel
        out({"channel": channel.label})
        if channel.label == "meta":
            channel.on("message", lambda m: out({"meta": m}))

    @pc.on("track")
    def on_track(track):
        async def pump():
            n = 0
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                n += 1
                if n % 5 == 0:
                    out({"frame": marker(frame)})
        asyncio.ensure_future(pump())

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        msg = json.loads(line)
        if "offer" in msg:
            await pc.setRemoteDescription(RTCSessionDescription(loopback_only(msg["offer"]), "offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            out({"answer": pc.localDescription.sdp})
        elif "send" in msg:
            channels["input"].send(msg["send"])
        elif "meta_send" in msg:
            channels["meta"].send(msg["meta_send"])
        elif msg.get("quit"):
            break
    await pc.close()


asyncio.run(main())
