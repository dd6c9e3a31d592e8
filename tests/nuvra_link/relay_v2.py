#!/usr/bin/python3
"""A loopback stand-in of the cloud's link relay. The desktop holds its control socket on
"/v2/desktop"; a phone that connects on "/v2/phone" is announced there (after a few messages
the desktop must ignore) and piped to the desktop's "/v2/accept/<conn>" socket. What happens is
written to the file named by the first argument, one JSON object a line; the first line gives
the port. The relay stops by itself after the seconds of the second argument."""
import asyncio
import json
import sys

import websockets

events_path = sys.argv[1]
lifetime = float(sys.argv[2]) if len(sys.argv) > 2 else 60
control = None
waiting = {}
counter = 0


def log(obj):
    with open(events_path, "a") as f:
        f.write(json.dumps(obj) + "\n")


async def handler(ws, path):
    global control, counter
    auth = ws.request_headers.get("authorization", "")
    if path == "/v2/desktop":
        log({"control": path, "authorization": auth})
        control = ws
        try:
            async for message in ws:
                log({"controlMessage": message if isinstance(message, str) else "binary"})
        except websockets.ConnectionClosed:
            pass
        log({"controlClosed": ws.close_code})
        control = None
    elif path == "/v2/phone":
        counter += 1
        conn = "%016x" % (0xABC000 + counter)
        desktop = asyncio.get_running_loop().create_future()
        waiting[conn] = desktop
        for ignored in ['{"t":"incoming","conn":"%s"}' % conn.upper(),
                        '{"t":"incoming","conn":"%s"}' % conn[1:],
                        '{"t":"other","conn":"%s"}' % conn, "not json"]:
            await control.send(ignored)
        await control.send(b"\x00binary")
        await control.send(json.dumps({"t": "incoming", "conn": conn, "extra": 1}))
        peer = await asyncio.wait_for(desktop, 15)

        async def pipe(a, b):
            try:
                async for message in a:
                    await b.send(message)
            except websockets.ConnectionClosed:
                pass
            await b.close()

        await asyncio.gather(pipe(ws, peer), pipe(peer, ws))
    elif path.startswith("/v2/accept/"):
        conn = path[len("/v2/accept/"):]
        log({"accept": conn, "authorization": auth})
        future = waiting.pop(conn, None)
        if future is None:
            await ws.close()
            return
        future.set_result(ws)
        await ws.wait_closed()
    else:
        await ws.close()


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None,
                                ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        log({"port": port})
        await asyncio.sleep(lifetime)


asyncio.run(main())
