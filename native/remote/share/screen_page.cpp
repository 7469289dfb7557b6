#include "native/remote/share/screen_host.h"

namespace qv::share {

// The sharing page: paints the frames it fetches on a canvas, streams the canvas over
// WebRTC and relays the phone's data-channel messages to the host.
const std::string ScreenHost::page = R"QVPAGE(<!doctype html>
<meta charset="utf-8">
<title>qvscreen</title>
<script>
"use strict";
function post(m) { try { window.webkit.messageHandlers.qvscreen.postMessage(m); } catch (e) {} }
let pc = null, sender = null, canvas = null, g = null, track = null, meta = null, input = null;
let display = null, cfg = null, after = 0, busy = false, statsAt = 0, lastBytes = 0, lastAt = 0;
let decoding = false, waiting = null, writer = null;

function gathered(restart) {
  return new Promise((resolve) => {
    if (!restart && pc.iceGatheringState === "complete") return resolve();
    const ms = (cfg && cfg.gather_ms) ? cfg.gather_ms : 5000;
    const p = pc;
    const done = () => {
      if (pc && p.iceGatheringState === "complete") {
        clearTimeout(timer);
        p.removeEventListener("icegatheringstatechange", done);
        resolve();
      }
    };
    const timer = setTimeout(() => { p.removeEventListener("icegatheringstatechange", done); resolve(); }, ms);
    p.addEventListener("icegatheringstatechange", done);
  });
}

async function applyParams() {
  if (!sender) return;
  try {
    const p = sender.getParameters();
    if (!p.encodings || !p.encodings.length) p.encodings = [{}];
    p.degradationPreference = "maintain-resolution";
    p.encodings[0].maxBitrate = cfg.max_bitrate;
    p.encodings[0].maxFramerate = cfg.max_fps;
    await sender.setParameters(p);
  } catch (e) {}
}

// Decodes one frame and hands it to the track. While one decodes, the newest frame that
// arrives meanwhile waits its turn and older ones are dropped.
function paint(blob) {
  if (decoding) {
    waiting = blob;
    return;
  }
  decoding = true;
  (writer ? push(blob) : draw(blob)).catch(() => {}).finally(() => {
    decoding = false;
    const next = waiting;
    waiting = null;
    if (next && pc) paint(next);
  });
}

// The canvas path: the bitmap drawn scaled to the whole canvas, then one frame requested.
async function draw(blob) {
  const bitmap = await createImageBitmap(blob);
  if (pc) {
    g.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    track.requestFrame();
  }
  bitmap.close();
}

// The generator path: the decoded image goes to the encoder as it is, with no canvas to
// draw into and read back. An image of another size is drawn scaled on the canvas first.
async function push(blob) {
  const decoder = new ImageDecoder({data: blob.stream(), type: "image/jpeg"});
  let image = null, frame = null;
  try {
    image = (await decoder.decode()).image;
    if (!pc) return;
    const timestamp = Math.round(performance.now() * 1000);
    if (image.displayWidth === canvas.width && image.displayHeight === canvas.height) {
      frame = new VideoFrame(image, {timestamp});
    } else {
      g.drawImage(image, 0, 0, canvas.width, canvas.height);
      frame = new VideoFrame(canvas, {timestamp});
    }
    const f = frame;
    frame = null;
    await writer.write(f);
  } finally {
    if (image) image.close();
    if (frame) frame.close();
    decoder.close();
  }
}

function sendDisplay() {
  if (meta && meta.readyState === "open" && display)
    meta.send(JSON.stringify({t: "display", id: display.id, w: display.w, h: display.h, scale: display.scale}));
}

async function stats() {
  if (!pc || !sender) return;
  const now = performance.now();
  const report = await sender.getStats();
  let fps = 0, bytes = 0, width = 0, encoder = "";
  report.forEach((r) => {
    if (r.type === "outbound-rtp" && r.kind === "video") {
      fps = r.framesPerSecond || 0;
      bytes = r.bytesSent || 0;
      width = r.frameWidth || 0;
      encoder = r.encoderImplementation || "";
    }
  });
  const kbps = lastAt ? Math.round((bytes - lastBytes) * 8 / (now - lastAt)) : 0;
  lastBytes = bytes;
  lastAt = now;
  const rfps = Math.round(fps);
  if (meta && meta.readyState === "open") meta.send(JSON.stringify({t: "stats", fps: rfps, kbps: kbps}));
  post({k: "stats", fps: rfps, kbps: kbps, w: width, encoder: encoder});
}

// A phone's bandwidth estimate starts low and climbs slowly; with the resolution held the
// encoder meets it by dropping frames. The answer's video codecs carry the sender's own
// bounds: start high, never below a floor that keeps text legible in motion.
const startKbps = 4000, minKbps = 1500;
function withBitrates(sdp) {
  const max = Math.round(cfg.max_bitrate / 1000);
  const bounds = "x-google-min-bitrate=" + Math.min(minKbps, max) + ";x-google-start-bitrate=" +
      Math.min(startKbps, max) + ";x-google-max-bitrate=" + max;
  const out = [];
  let video = false, fmtp = new Set();
  const lines = sdp.split("\r\n");
  lines.forEach((line, i) => {
    if (line.startsWith("m=")) {
      video = line.startsWith("m=video");
      fmtp = new Set();
      for (let j = i + 1; j < lines.length && !lines[j].startsWith("m="); ++j) {
        const m = /^a=fmtp:(\d+) /.exec(lines[j]);
        if (m) fmtp.add(m[1]);
      }
    }
    const rtpmap = video && /^a=rtpmap:(\d+) ([^/]+)\//.exec(line);
    const media = rtpmap && !/^(rtx|red|ulpfec|flexfec-03)$/i.test(rtpmap[2]);
    const fmtpOf = video && /^a=fmtp:(\d+) /.exec(line);
    if (fmtpOf && !/apt=|x-google-/.test(line)) {
      out.push(line + ";" + bounds);
      return;
    }
    out.push(line);
    if (media && !fmtp.has(rtpmap[1])) out.push("a=fmtp:" + rtpmap[1] + " " + bounds);
  });
  return out.join("\r\n");
}

window.qv = {
  async start(c) {
    cfg = c;
    display = c.display;
    canvas = document.createElement("canvas");
    canvas.width = c.w;
    canvas.height = c.h;
    // Read back for every video frame: a canvas kept in memory, not on the (software) GPU.
    g = canvas.getContext("2d", {alpha: false, willReadFrequently: true});
    g.fillStyle = "#000";
    g.fillRect(0, 0, canvas.width, canvas.height);
    let stream;
    if (typeof MediaStreamTrackGenerator === "function" && typeof ImageDecoder === "function") {
      track = new MediaStreamTrackGenerator({kind: "video"});
      writer = track.writable.getWriter();
      stream = new MediaStream([track]);
    } else {
      stream = canvas.captureStream(0);
      track = stream.getVideoTracks()[0];
    }
    track.contentHint = "detail";
    pc = new RTCPeerConnection({iceServers: c.ice_servers, bundlePolicy: "max-bundle"});
    const tr = pc.addTransceiver(track, {direction: "sendonly", streams: [stream]});
    sender = tr.sender;
    try {
      const caps = RTCRtpSender.getCapabilities("video");
      if (caps && caps.codecs.some((k) => /h264/i.test(k.mimeType)) && tr.setCodecPreferences) {
        const h = caps.codecs.filter((k) => /h264/i.test(k.mimeType));
        const o = caps.codecs.filter((k) => !/h264/i.test(k.mimeType));
        tr.setCodecPreferences(h.concat(o));
      }
    } catch (e) {}
    meta = pc.createDataChannel("meta", {ordered: true});
    input = pc.createDataChannel("input", {ordered: true});
    meta.onopen = sendDisplay;
    meta.onmessage = (e) => post({k: "meta", m: String(e.data).slice(0, 1024)});
    input.onmessage = (e) => post({k: "input", m: String(e.data).slice(0, 4096)});
    pc.oniceconnectionstatechange = () => { if (pc) post({k: "ice", s: pc.iceConnectionState}); };
    await applyParams();
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(false);
    return pc.localDescription.sdp;
  },
  async answer(sdp) {
    await pc.setRemoteDescription({type: "answer", sdp: withBitrates(sdp)});
    await applyParams();
    return true;
  },
  async restart() {
    if (pc.restartIce) pc.restartIce();
    await pc.setLocalDescription(await pc.createOffer({iceRestart: true}));
    await gathered(true);
    return pc.localDescription.sdp;
  },
  resize(w, h, d) {
    canvas.width = w;
    canvas.height = h;
    display = d;
    after = 0;
    sendDisplay();
  },
  // One frame fetch at a time. A frame that arrives goes to decoding and the next fetch
  // starts at once (the store holds it until a newer frame), so fetching, decoding and
  // encoding overlap instead of taking turns with the tick.
  async tick() {
    if (!pc || busy) return;
    busy = true;
    let more = false;
    try {
      const r = await fetch("qvscreen://frame?after=" + after, {cache: "no-store"});
      if (r.status === 200 && pc) {
        const n = Number(r.headers.get("X-Frame"));
        if (n) after = n;
        paint(await r.blob());
        more = true;
      }
    } catch (e) {
    } finally {
      busy = false;
      const now = performance.now();
      if (now - statsAt >= 2000) {
        statsAt = now;
        stats().catch(() => {});
      }
      if (more && pc) qv.tick();
    }
  },
  stop() {
    try { if (pc) pc.close(); } catch (e) {}
    pc = null;
    sender = null;
  },
};
</script>
)QVPAGE";

}  // namespace qv::share
