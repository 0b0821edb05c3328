"""Interop of the WebSocket connection classes with python websockets.

Starts the echo peer (argv[1], with any further arguments) on a port the system picks on 127.0.0.1 and
runs a python websockets client against it: text, binary, fragments, pings,
closes with codes, and permessage-deflate with each parameter.
"""
import asyncio
import os
import sys

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from interop_run import check, run_peer  # noqa: E402

PEER = sys.argv[1]


async def session(port, name, extensions):
    uri = f"ws://127.0.0.1:{port}/"
    async with websockets.connect(uri, extensions=extensions, compression=None if extensions is None else "deflate",
                                  max_size=2 ** 24, open_timeout=5, close_timeout=5) as ws:
        await ws.send("Hello")
        check(f"{name}: text", await ws.recv() == "Hello")
        await ws.send("ü€𝄞" * 1000)
        check(f"{name}: UTF-8 text", await ws.recv() == "ü€𝄞" * 1000)
        data = bytes(range(256)) * 300
        await ws.send(data)
        check(f"{name}: binary", await ws.recv() == data)
        await ws.send(["Hel", "lo ", "fragments"])
        check(f"{name}: fragments", await ws.recv() == "Hello fragments")
        await ws.send(b"")
        check(f"{name}: empty binary", await ws.recv() == b"")
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 5)
        check(f"{name}: ping", True)
        big = "x" * (1 << 20)
        await ws.send(big)
        check(f"{name}: 1 MiB", await ws.recv() == big)
        await ws.send("close:4001")
        try:
            await asyncio.wait_for(ws.recv(), 5)
            check(f"{name}: server close", False)
        except websockets.ConnectionClosed as e:
            check(f"{name}: server close 4001", e.rcvd is not None and e.rcvd.code == 4001)


async def client_close(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", compression=None, open_timeout=5) as ws:
        await ws.close(code=3003, reason="bye")
        check("client close answered", ws.close_rcvd is not None and ws.close_rcvd.code == 1000)


async def main(port):
    await session(port, "plain", None)
    deflate_offers = {
        "deflate default": dict(),
        "deflate client_no_context_takeover": dict(client_no_context_takeover=True),
        "deflate server_no_context_takeover": dict(server_no_context_takeover=True),
        "deflate client_max_window_bits=10": dict(client_max_window_bits=10),
        "deflate server_max_window_bits=10": dict(server_max_window_bits=10),
    }
    for name, params in deflate_offers.items():
        await session(port, name, [ClientPerMessageDeflateFactory(**params)])
    await client_close(port)


run_peer([PEER] + sys.argv[2:], main)
