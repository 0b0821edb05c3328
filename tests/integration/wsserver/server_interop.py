"""python websockets against the server connection class.

Starts the server peer (argv[1]) on a port the system picks on 127.0.0.1;
a python websockets client connects with and without permessage-deflate and
with the sub-protocol "echo", exchanges text and binary, and closes; a raw
request without a valid key is refused without an answer.
"""
import asyncio
import os
import sys

import websockets

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from interop_run import check, run_peer  # noqa: E402

PEER = sys.argv[1]


async def session(port, name, compression, subprotocols):
    async with websockets.connect(f"ws://127.0.0.1:{port}/room/1", compression=compression,
                                  subprotocols=subprotocols, open_timeout=5, close_timeout=5) as ws:
        check(f"{name}: server banner", ws.response_headers.get("Server") == "nyxWebSockets 4.6.1")
        check(f"{name}: sub-protocol", ws.subprotocol == (subprotocols[0] if subprotocols else None))
        deflate = "permessage-deflate" in (ws.response_headers.get("Sec-WebSocket-Extensions") or "")
        check(f"{name}: deflate agreed", deflate == (compression == "deflate"))
        await ws.send("Hello ü€𝄞")
        check(f"{name}: text", await ws.recv() == "Hello ü€𝄞")
        data = bytes(range(256)) * 100
        await ws.send(data)
        check(f"{name}: binary", await ws.recv() == data)
        await ws.send("x" * 100000)
        check(f"{name}: long text", await ws.recv() == "x" * 100000)
        await ws.close(code=1000)
        check(f"{name}: close answered", ws.close_rcvd is not None and ws.close_rcvd.code == 1000)


async def refused(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n\r\n")
    await writer.drain()
    answer = await asyncio.wait_for(reader.read(), 5)
    check("bad key refused without an answer", answer == b"")
    writer.close()


async def main(port):
    await session(port, "plain", None, None)
    await session(port, "deflate", "deflate", None)
    await session(port, "deflate with sub-protocol", "deflate", ["echo"])
    await refused(port)


run_peer([PEER], main)
