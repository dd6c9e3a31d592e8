#!/usr/bin/python3
"""A scripted link v2 phone on loopback: dissononce for the Noise handshake, websockets for
the socket. One JSON object on stdin describes the run; one JSON line per event goes to
stdout: the handshake reply, every frame received, and how the connection ended."""
import asyncio
import base64
import json
import sys

import websockets
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def out(obj):
    print(json.dumps(obj), flush=True)


async def run(plan):
    url = "ws://127.0.0.1:%d%s" % (plan["port"], plan.get("path", "/nuvra-link/v2"))
    dh = X25519DH()
    me = dh.generate_keypair(PrivateKey(bytes.fromhex(plan["phoneKey"])))
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    hs.initialize(IKHandshakePattern(), True, b"nuvra-link/2", s=me,
                  rs=PublicKey(b64d(plan["desktopKey"])))
    hello = {"protocol": plan.get("protocol", 2), "minProtocol": plan.get("minProtocol", 2),
             "app": {"version": "1.4.0", "build": "140"},
             "device": {"name": plan.get("name", "Test phone"), "platform": "ios"}}
    if plan.get("code") is not None:
        hello["pairingCode"] = plan["code"]
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        if plan.get("silent"):
            try:
                await asyncio.wait_for(ws.recv(), plan["silent"])
            except websockets.ConnectionClosed:
                out({"closed": "desktop"})
            except asyncio.TimeoutError:
                out({"closed": "still open"})
            return
        if plan.get("firstText"):
            await ws.send("hello")
            try:
                await asyncio.wait_for(ws.recv(), 5)
            except websockets.ConnectionClosed:
                out({"closed": "desktop"})
            return
        m1 = bytearray()
        hs.write_message(json.dumps(hello).encode(), m1)
        await ws.send(bytes(m1))
        m2 = await ws.recv()
        payload = bytearray()
        ciphers = hs.read_message(m2, payload)
        out({"reply": payload.decode()})
        if ciphers is None:
            return
        send, receive = ciphers
        if json.loads(payload)["result"] not in ("ok", "paired"):
            try:
                await asyncio.wait_for(ws.recv(), 5)
                out({"closed": "open"})
            except websockets.ConnectionClosed:
                out({"closed": "desktop"})
            return
        for raw in plan.get("raw", []):
            await ws.send(send.encrypt_with_ad(b"", raw.encode()))
        expected = plan.get("expect", len(plan.get("frames", [])))
        # Frames that may come in any order: the replies by id, the events by kind.
        awaited_ids = set(plan.get("expectIds", []))
        awaited_events = set(plan.get("expectEvents", []))
        awaiting = bool(awaited_ids or awaited_events)
        for frame in plan.get("frames", []):
            text = frame if isinstance(frame, str) else json.dumps(frame, separators=(",", ":"))
            await ws.send(send.encrypt_with_ad(b"", text.encode()))
        got = 0
        answers = plan.get("answers", {})
        loop = asyncio.get_running_loop()
        stay_until = None
        try:
            while True:
                if awaiting:
                    heard = not awaited_ids and not awaited_events
                else:
                    heard = got >= expected
                if heard and not plan.get("untilClosed"):
                    if not plan.get("stay"):
                        break
                    if stay_until is None:
                        stay_until = loop.time() + plan["stay"]
                    if loop.time() >= stay_until:
                        break
                timeout = plan.get("wait", 10) if stay_until is None else stay_until - loop.time()
                message = await asyncio.wait_for(ws.recv(), max(timeout, 0.01))
                text = receive.decrypt_with_ad(b"", message).decode()
                out({"frame": text})
                got += 1
                frame = json.loads(text)
                if frame.get("t") == "res":
                    awaited_ids.discard(frame.get("id"))
                elif frame.get("t") == "evt":
                    awaited_events.discard(frame.get("e"))
                if frame.get("t") == "req" and frame["m"] in answers:
                    answer = answers[frame["m"]]
                    await asyncio.sleep(answer.get("delay", 0))
                    res = {"t": "res", "id": frame["id"]}
                    for key in ("ok", "err"):
                        if key in answer:
                            res[key] = answer[key]
                    await ws.send(send.encrypt_with_ad(b"", json.dumps(res).encode()))
        except websockets.ConnectionClosed:
            out({"closed": "desktop"})
            return
        except asyncio.TimeoutError:
            if stay_until is None:
                out({"closed": "timeout"})
                return
        out({"closed": "phone"})


async def main(plan):
    try:
        await run(plan)
    except websockets.InvalidStatusCode as refused:
        out({"closed": "http %d" % refused.status_code})


asyncio.run(main(json.loads(sys.stdin.read())))
