#!/usr/bin/python3
"""An independent phone for the Mac's phone link, written from the protocol description
with python3-cryptography only. It recomputes the Mac's known-answer document, pairs with
the Mac through a driver process, sends it commands and opens what the Mac seals.

usage: phone_peer.py KNOWN_ANSWERS_PROGRAM DRIVER_PROGRAM
Exit status 0 when every check passed; each failed check is printed.
"""

import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import uuid

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

PAIR_BASE = "https://quorvel.app/pair/"
ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
DEFAULT_SCOPES = ["view", "chat", "approve"]
PAIRING_SCOPES = ["view", "chat", "approve", "routines", "voice"]
MAX_SAFE = 9007199254740991

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


# ---- encodings ----

def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64url(text, length=None):
    raw = text.encode()
    n = len(raw)
    if n == 0 or n % 4 == 1:
        return None
    if any(c not in b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_" for c in raw):
        return None
    try:
        data = base64.urlsafe_b64decode(text + "=" * ((4 - n % 4) % 4))
    except ValueError:
        return None
    if b64url(data) != text or (length is not None and len(data) != length):
        return None
    return data


def quote(text):
    out = ['"']
    for ch in text:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\n\r\t\b\f":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t", "\b": "\\b", "\f": "\\f"}[ch])
        elif o < 0x20:
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canonical(value):
    if value is None:
        return "null"
    if isinstance(value, str):
        return quote(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        f = float(value)
        if f != f or f in (float("inf"), float("-inf")) or f != int(f) or abs(f) > MAX_SAFE:
            raise ValueError("no canonical form")
        return str(int(value))
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(quote(k) + ":" + canonical(value[k]) for k in keys) + "}"
    raise ValueError("not JSON")


def canonical_bytes(value):
    return canonical(value).encode()


def crockford40(data):
    n = int.from_bytes(data, "big")
    return "".join(ALPHABET[(n >> (35 - 5 * i)) & 31] for i in range(8))


def normalize_code(text):
    out = []
    for ch in text.upper():
        if ch in " -":
            continue
        ch = {"I": "1", "L": "1", "O": "0"}.get(ch, ch)
        if ch not in ALPHABET:
            return None
        out.append(ch)
    return "".join(out) or None


def uncrockford40(text):
    norm = normalize_code(text)
    if norm is None or len(norm) != 8:
        return None
    n = 0
    for ch in norm:
        n = n * 32 + ALPHABET.index(ch)
    return n.to_bytes(5, "big")


def typed_code(handle, t):
    h = normalize_code(handle)
    return h + crockford40(t) if h and len(h) == 4 and len(t) == 5 else None


def email_hint(email):
    e = email.strip(" \t").lower()
    parts = e.split("@")
    if len(parts) != 2 or not parts[0] or "." not in parts[1]:
        return None
    labels = parts[1].split(".")
    if not labels[0] or not labels[-1]:
        return None
    return parts[0][0] + "\u2022" * 3 + "@" + parts[1][0] + "\u2022" * 3 + "." + labels[-1]


# ---- cryptography ----

def hkdf(ikm, salt, info, length=32):
    return HKDF(hashes.SHA256(), length, salt or None, info.encode()).derive(ikm)


def sha256(data):
    return hashlib.sha256(data).digest()


def signin_secret(s):
    return hkdf(s, b"", "qv-remote/v1/signin")


def transcript(pairing_id, mac_id, device_id, ms, mx, ds, dx, du):
    return canonical_bytes({"v": 1, "pairing_id": pairing_id, "mac_id": mac_id, "device_id": device_id,
                            "ms": ms, "mx": mx, "ds": ds, "dx": dx, "du": du})


def proof(secret, th):
    return hmac.new(secret, th, hashlib.sha256).digest()


def comparison_code(th):
    return "%06d" % (int.from_bytes(hkdf(th, b"", "qv-remote/v1/code", 4), "big") % 1000000)


def direction_key(shared, th, direction):
    return hkdf(shared, th, "qv-remote/v1/" + direction)


def private_key(raw):
    return ec.derive_private_key(int.from_bytes(raw, "big"), ec.SECP256R1())


def pub_text(key):
    return b64url(key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint))


def public_key(text):
    raw = unb64url(text, 65) if len(text.encode()) == 87 else None
    if raw is None or raw[0] != 4:
        return None
    try:
        return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), raw)
    except ValueError:
        return None


def sign(key, data):
    r, s = decode_dss_signature(key.sign(data, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def verify(signature, data, key):
    if signature is None or len(signature) != 64 or key is None:
        return False
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    try:
        key.verify(der, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def ecdh(private, public):
    return private.exchange(ec.ECDH(), public)


def plaintext(type_, body):
    return json.dumps({"type": type_, "body": body}, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=False).encode()


# ---- envelopes ----

HEADER = ["v", "mac", "dev", "dir", "id", "seq", "ts", "exp", "cls"]


def header_of(wire):
    return {k: wire[k] for k in HEADER}


def make_envelope(mac, dev, direction, cls, id_, seq, ts, exp, plain, key, signer, uv_signer=None, iv=None):
    iv = iv if iv is not None else os.urandom(12)
    header = {"v": 1, "mac": mac, "dev": dev, "dir": direction, "id": id_, "seq": seq, "ts": ts, "exp": exp,
              "cls": cls}
    hb = canonical_bytes(header)
    sealed = AESGCM(key).encrypt(iv, plain, hb)
    m = hb + b"\x00" + iv + sealed
    wire = dict(header, iv=b64url(iv), ct=b64url(sealed), sig=b64url(sign(signer, m)))
    if uv_signer is not None:
        wire["sig_uv"] = b64url(sign(uv_signer, m))
    return wire, m


def open_envelope(wire, key, signer_pub):
    """The phone's reading of an envelope: signature first, then the seal. (verdict, plaintext)"""
    hb = canonical_bytes(header_of(wire))
    iv, sealed = unb64url(wire["iv"], 12), unb64url(wire["ct"])
    if iv is None or sealed is None:
        return "invalid", None
    if not verify(unb64url(wire["sig"], 64), hb + b"\x00" + iv + sealed, signer_pub):
        return "bad_signature", None
    try:
        return "ok", AESGCM(key).decrypt(iv, sealed, hb)
    except InvalidTag:
        return "decrypt_failed", None


class Window:
    def __init__(self, highest=0, bitmap=0):
        self.highest, self.bitmap = highest, bitmap

    def accepts(self, seq):
        if seq <= 0:
            return False
        if seq > self.highest:
            return True
        d = self.highest - seq
        return d < 64 and not (self.bitmap >> d) & 1

    def commit(self, seq):
        if seq <= 0:
            return
        if seq > self.highest:
            k = seq - self.highest
            self.bitmap = ((self.bitmap << k) & (2**64 - 1)) if k < 64 else 0
            self.bitmap |= 1
            self.highest = seq
        elif self.highest - seq < 64:
            self.bitmap |= 1 << (self.highest - seq)


# ---- the known-answer document ----

RUNTIME_REPORT = {"awake": bool, "app_open": bool, "network_available": bool, "heartbeat_fresh": bool,
                  "cloud_session": str, "arrow_color": str, "paused": bool}


def check_runtime_report(body, label):
    """The Mac's runtime report as a phone reads it: exactly these members and types."""
    check(isinstance(body, dict) and set(body) == set(RUNTIME_REPORT), label + "runtime report members")
    if not isinstance(body, dict):
        return
    for name, kind in RUNTIME_REPORT.items():
        check(type(body.get(name)) is kind, label + "runtime report " + name)
    check(body.get("heartbeat_fresh") is False, label + "heartbeat_fresh is always false")
    check(body.get("cloud_session") == "ok", label + "cloud_session is always ok")


def check_known_answers(doc, driver):
    check(doc["version"] == 1, "version")
    keys = {}
    for name in ("ms", "mx", "ds", "dx", "du"):
        raw = unb64url(doc["keys"][name]["d"], 32)
        check(raw == sha256(b"qv-remote/test-key/" + name.encode()), "test key " + name)
        keys[name] = private_key(raw)
        check(pub_text(keys[name]) == doc["keys"][name]["pub"], "public key " + name)

    check(len(doc["canonical_json"]) == 4, "four canonical cases")
    for case in doc["canonical_json"]:
        check(canonical(case["input"]) == case["output"], "canonical " + case["output"][:30])

    cr = doc["crockford"][0]
    t = unb64url(cr["t"], 5)
    check(typed_code(cr["handle"], t) == cr["code"], "typed code")
    for text in cr["inputs_ok"]:
        check(normalize_code(text) == cr["code"], "normalise " + text)
    for text in cr["inputs_bad"]:
        check(normalize_code(text) is None, "refuse " + text)

    p = doc["pairing"][0]
    s, t = unb64url(p["s"], 16), unb64url(p["t"], 5)
    ms, mx = pub_text(keys["ms"]), pub_text(keys["mx"])
    ds, dx, du = pub_text(keys["ds"]), pub_text(keys["dx"]), pub_text(keys["du"])
    check(p["typed_code"] == typed_code(p["handle"], t) == cr["code"], "pairing typed code")
    check(unb64url(p["h"]) == signin_secret(s), "signin secret")
    check(p["signin_hash_hex"] == hashlib.sha256(signin_secret(s)).hexdigest(), "signin hash")
    qr = PAIR_BASE + p["pairing_id"] + "#v=1&m=" + p["mac_id"] + "&ms=" + ms + "&mx=" + mx + "&s=" + b64url(s)
    check(p["qr_payload"] == qr, "qr payload")
    tr = transcript(p["pairing_id"], p["mac_id"], p["device_id"], ms, mx, ds, dx, du)
    check(p["transcript"].encode() == tr, "transcript")
    th = sha256(tr)
    check(unb64url(p["th"]) == th, "th")
    check(unb64url(p["proof_qr"]) == proof(s, th), "proof_qr")
    check(unb64url(p["proof_typed"]) == proof(t, th), "proof_typed")
    check(p["code"] == comparison_code(th), "comparison code")
    z = ecdh(keys["dx"], keys["mx"].public_key())
    check(unb64url(p["z"]) == z and ecdh(keys["mx"], keys["dx"].public_key()) == z, "shared secret")
    k = {"k_d2m": direction_key(z, th, "d2m"), "k_m2d": direction_key(z, th, "m2d")}
    check(unb64url(p["k_d2m"]) == k["k_d2m"] and unb64url(p["k_m2d"]) == k["k_m2d"], "direction keys")
    grant = dict(p["grant"])
    sig = unb64url(grant.pop("sig"), 64)
    expect_grant = {"v": 1, "pairing_id": p["pairing_id"], "mac_id": p["mac_id"], "device_id": p["device_id"],
                    "ds": ds, "dx": dx, "du": du, "scopes": sorted(DEFAULT_SCOPES),
                    "paired_at": doc["envelopes"][0]["header"]["ts"]}
    check(grant == expect_grant, "grant members")
    check(canonical(grant) == p["grant_canonical"], "grant canonical")
    check(verify(sig, canonical_bytes(grant), keys["ms"].public_key()), "grant signature")

    ts = doc["envelopes"][0]["header"]["ts"]
    for i, e in enumerate(doc["envelopes"]):
        label = "envelope %d " % i
        plain = e["plaintext"].encode()
        parsed = json.loads(plain)
        check(plaintext(parsed["type"], parsed["body"]) == plain, label + "plaintext form")
        d2m = e["dir"] == "d2m"
        check(e["key"] == ("k_d2m" if d2m else "k_m2d"), label + "key name")
        h = e["header"]
        check(h["mac"] == p["mac_id"] and h["dev"] == p["device_id"] and h["ts"] == ts and h["exp"] == ts + 60,
              label + "header")
        check(canonical(h) == e["header_canonical"], label + "header canonical")
        iv = unb64url(e["iv"], 12)
        ct = AESGCM(k[e["key"]]).encrypt(iv, plain, canonical_bytes(h))
        check(b64url(ct) == e["ct"], label + "ciphertext")
        m = canonical_bytes(h) + b"\x00" + iv + ct
        check(unb64url(e["m"]) == m, label + "signed bytes")
        signer = keys["ds"] if d2m else keys["ms"]
        check(verify(unb64url(e["sig"], 64), m, signer.public_key()), label + "sig")
        if i == 0:
            check(verify(unb64url(e["sig_uv"], 64), m, keys["du"].public_key()), label + "sig_uv")
        else:
            check(e["sig_uv"] is None and "sig_uv" not in e["wire"], label + "no sig_uv")
        wire = dict(h, iv=e["iv"], ct=e["ct"], sig=e["sig"])
        if e["sig_uv"] is not None:
            wire["sig_uv"] = e["sig_uv"]
        check(wire == e["wire"], label + "wire")
        verdict, opened = open_envelope(e["wire"], k[e["key"]], signer.public_key())
        check(verdict == "ok" and opened == plain, label + "opens")
        if parsed["type"] == "evt.runtime":
            check_runtime_report(parsed["body"], label)

    # Refusals: the phone's own verdict, then our admission's.
    lifetimes = {"state.sync": 60, "approval.decide": 1800}
    check([n["name"] for n in doc["negative"]] == [
        "tampered_ct", "tampered_header", "wrong_key", "replayed_seq", "expired", "stale_lifetime",
        "grant_wrong_pairing", "base64_padding", "base64_length", "base64_alphabet", "base64_trailing_bits"],
        "negative case names")
    for n in doc["negative"]:
        name, expect = n["name"], n["expect"]
        if "value" in n:
            check(unb64url(n["value"]) is None and expect == "invalid", name)
            continue
        if "grant" in n:
            g = dict(n["grant"])
            gsig = unb64url(g.pop("sig"), 64)
            ok = verify(gsig, canonical_bytes(g), keys["ms"].public_key())
            check(not ok and expect == "bad_grant", name)
            continue
        wire = n["wire"]
        now = n.get("now", ts + 10)
        relay = n.get("relay_created_at", ts)
        verdict, opened = open_envelope(wire, k["k_d2m"], keys["ds"].public_key())
        if verdict == "ok":
            window = Window()
            if "replay_window" in n:
                window = Window(n["replay_window"]["max_seq"], int(n["replay_window"]["bitmap_hex"], 16))
            type_ = json.loads(opened)["type"]
            if not window.accepts(wire["seq"]):
                verdict = "replay"
            elif not wire["exp"] > now:
                verdict = "expired"
            elif abs(relay - wire["ts"]) > 300 or wire["exp"] - wire["ts"] > lifetimes[type_]:
                verdict = "stale"
        check(verdict == expect, "%s: phone says %s" % (name, verdict))
        window = None
        if "replay_window" in n:
            window = {"highest": n["replay_window"]["max_seq"], "bitmap": n["replay_window"]["bitmap_hex"]}
        answer = driver.ask({"op": "admit_vector", "wire": wire, "mac_id": p["mac_id"],
                             "device_id": p["device_id"], "th": p["th"], "window": window, "now": now,
                             "relay_created_at": relay})
        got = answer.get("reason") if answer.get("status") == "rejected" else answer.get("status")
        check(got == expect, "%s: Mac says %s" % (name, got))

    replay = doc["replay_window"]
    check(len(replay) == 10, "ten replay probes")
    H = replay[4]["seq"]
    w1, w2 = Window(), Window()
    middle = [b for b in range(1, 63) if (int(replay[0]["bitmap_hex"], 16) >> b) & 1]
    check(len(middle) == 1, "one number between in the first window")
    for seq in [H - 63, H - (middle[0] if middle else 1), H]:
        w1.commit(seq)
    w2.commit(H)
    for i, r in enumerate(replay):
        w = w1 if i < 6 else w2
        check(r["max_seq"] == w.highest and int(r["bitmap_hex"], 16) == w.bitmap and
              r["bitmap_hex"] == format(w.bitmap, "x") and r["accept"] == w.accepts(r["seq"]), "replay probe %d" % i)
    check([r["accept"] for r in replay] == [False, False, True, True, False, True, False, True, False, True],
          "replay decisions")

    for h in doc["email_hint"]:
        check(email_hint(h["email"]) == h["hint"], "email hint " + h["email"])


# ---- pairing and envelopes with the Mac ----

class Driver:
    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def read_offer(qr_payload, typed):
    check(qr_payload.startswith(PAIR_BASE), "qr base")
    pairing_id, fragment = qr_payload[len(PAIR_BASE):].split("#", 1)
    fields = dict(item.split("=", 1) for item in fragment.split("&"))
    check(fields.get("v") == "1", "qr version")
    code = normalize_code(typed)
    return {"pairing_id": pairing_id, "mac_id": fields["m"], "ms": fields["ms"], "mx": fields["mx"],
            "s": unb64url(fields["s"], 16), "handle": code[:4], "t": uncrockford40(code[4:])}


class Phone:
    def __init__(self, offer):
        self.offer = offer
        self.device_id = str(uuid.uuid4())
        self.ds, self.dx, self.du = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
        o = offer
        self.th = sha256(transcript(o["pairing_id"], o["mac_id"], self.device_id, o["ms"], o["mx"],
                                    pub_text(self.ds), pub_text(self.dx), pub_text(self.du)))
        z = ecdh(self.dx, public_key(o["mx"]))
        self.k_d2m, self.k_m2d = direction_key(z, self.th, "d2m"), direction_key(z, self.th, "m2d")
        self.seq = 0

    def row(self, mode, via, secret, **claim_changes):
        claim = {"device_id": self.device_id, "ds": pub_text(self.ds), "dx": pub_text(self.dx),
                 "du": pub_text(self.du), "platform": "android", "proof": b64url(proof(secret, self.th)),
                 "name": "  Test\u200b Phone  "}
        claim.update(claim_changes)
        return {"mode": mode, "claim_via": via, "status": "claimed", "claim": claim}

    def command(self, type_, body, now, uv=None, seq=None, id_=None, lifetime=60):
        if seq is None:
            self.seq += 1
            seq = self.seq
        wire, _ = make_envelope(self.offer["mac_id"], self.device_id, "d2m", "cmd", id_ or str(uuid.uuid4()), seq,
                                now, now + lifetime, plaintext(type_, body), self.k_d2m, self.ds, uv)
        return wire


def exchange_with_mac(driver):
    now = 1767225600
    offer = driver.ask({"op": "offer", "now": now})
    o = read_offer(offer["qr_payload"], " ".join(offer["typed_code"][i:i + 4].lower() for i in (0, 4, 8)))
    check(o["pairing_id"] == offer["pairing_id"], "offer pairing id")
    check(o["t"] is not None and o["s"] is not None, "offer secrets")

    # Refused claims, each from a phone of its own.
    cases = [
        ("pair", "qr", "t", {}, "bad_proof"),
        ("pair", "code", "s", {}, "bad_proof"),
        ("signin", "code", "t", {}, "malformed"),
        ("pair", "qr", "s", {"platform": "web"}, "malformed"),
        ("pair", "qr", "s", {"name": " \t\u200d "}, "malformed"),
        ("pair", "qr", "s", {"device_id": "UPPER"}, "malformed"),
        ("pair", "qr", "s", {"proof": "padded"}, "malformed"),
    ]
    for mode, via, which, changes, expect in cases:
        phone = Phone(o)
        if changes.get("device_id") == "UPPER":
            changes = {"device_id": phone.device_id.upper()}
        if changes.get("proof") == "padded":
            changes = {"proof": b64url(proof(o["s"], phone.th)) + "="}
        answer = driver.ask({"op": "claim", "row": phone.row(mode, via, o[which], **changes)})
        check(answer.get("result") == expect, "claim %s/%s %s: %s" % (mode, via, changes, answer))

    # The accepted claim: typed code, proof under t.
    phone = Phone(o)
    row = phone.row("pair", "code", o["t"])
    row["contested"] = True
    answer = driver.ask({"op": "claim", "row": row})
    check(answer.get("result") == "valid", "valid claim: %s" % answer)
    check(answer.get("code") == comparison_code(phone.th), "comparison code matches the phone's")
    check(answer.get("name") == "Test Phone" and answer.get("paired_via") == "code" and answer.get("contested"),
          "claim record")
    grant = dict(answer.get("grant", {}))
    sig = unb64url(grant.pop("sig", ""), 64)
    check(verify(sig, canonical_bytes(grant), public_key(o["ms"])), "grant signature")
    check(grant.get("pairing_id") == o["pairing_id"] and grant.get("mac_id") == o["mac_id"] and
          grant.get("device_id") == phone.device_id and grant.get("ds") == pub_text(phone.ds) and
          grant.get("dx") == pub_text(phone.dx) and grant.get("du") == pub_text(phone.du) and grant.get("v") == 1 and
          grant.get("paired_at") == now, "grant members")
    scopes = grant.get("scopes", [])
    check(scopes == sorted(scopes) and all(s in PAIRING_SCOPES for s in scopes) and scopes, "grant scopes")
    forged = dict(grant, scopes=["view"])
    check(not verify(sig, canonical_bytes(forged), public_key(o["ms"])), "grant forgery refused")
    again = driver.ask({"op": "claim", "row": phone.row("pair", "code", o["t"])})
    check(again.get("result") == "malformed", "claim from a trusted phone")

    # Phone to Mac.
    now += 5
    def send(wire, relay=None):
        return driver.ask({"op": "open", "wire": wire, "relay_created_at": relay or now, "now": now})

    first = phone.command("state.sync", {}, now)
    a = send(first)
    check(a.get("status") == "admitted" and a.get("type") == "state.sync" and a.get("step_up") is False,
          "plain command admitted: %s" % a)
    a = send(phone.command("approval.decide", {"approval_id": "x", "decision": "approve"}, now, uv=phone.du))
    check(a.get("status") == "admitted" and a.get("step_up") is True, "step-up command admitted: %s" % a)
    a = send(phone.command("approval.decide", {"approval_id": "x", "decision": "deny"}, now, uv=phone.ds))
    check(a.get("reason") == "step_up_required", "step-up by the wrong key: %s" % a)
    a = send(first)
    check(a.get("status") == "duplicate", "same envelope twice: %s" % a)
    a = send(phone.command("state.sync", {}, now, seq=1))
    check(a.get("reason") == "replay", "old sequence number: %s" % a)
    tampered = phone.command("state.sync", {}, now)
    tampered["seq"] += 1
    check(send(tampered).get("reason") == "bad_signature", "tampered header")
    check(send(phone.command("state.sync", {}, now, lifetime=3600)).get("reason") == "stale", "long lifetime")
    check(send(phone.command("state.sync", {}, now), relay=now + 301).get("reason") == "stale", "relay skew")

    # Mac to phone.
    body = {"awake": True, "app_open": False, "network_available": True, "heartbeat_fresh": False,
            "cloud_session": "ok", "arrow_color": "caf\u00e9 / blue", "paused": False}
    sealed = driver.ask({"op": "seal", "type": "evt.runtime", "body": body, "now": now})
    wire = sealed.get("wire", {})
    check(wire.get("dir") == "m2d" and wire.get("cls") == "evt" and wire.get("mac") == o["mac_id"] and
          wire.get("dev") == phone.device_id and "sig_uv" not in wire, "sealed header")
    verdict, opened = open_envelope(wire, phone.k_m2d, public_key(o["ms"]))
    check(verdict == "ok", "Mac envelope opens: %s" % verdict)
    if opened is not None:
        check(json.loads(opened) == {"type": "evt.runtime", "body": body}, "Mac plaintext")
        check_runtime_report(json.loads(opened)["body"], "sealed ")
    check(open_envelope(wire, phone.k_d2m, public_key(o["ms"]))[0] == "decrypt_failed", "wrong direction key")
    check(open_envelope(wire, phone.k_m2d, public_key(pub_text(phone.ds)))[0] == "bad_signature", "wrong signer")
    second = driver.ask({"op": "seal", "type": "evt.runtime", "body": body, "now": now}).get("wire", {})
    check(second.get("seq", 0) > wire.get("seq", 0), "outbound numbers grow")


def main():
    known, driver_program = sys.argv[1], sys.argv[2]
    doc = json.loads(subprocess.run([known], check=True, capture_output=True, text=True).stdout)
    driver = Driver(driver_program)
    try:
        check_known_answers(doc, driver)
        exchange_with_mac(driver)
    finally:
        driver.close()
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("phone peer: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
