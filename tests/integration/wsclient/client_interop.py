"""The client connection class against python websockets and our own server.

argv[1] is the client peer program, argv[2] the ws_echo_server example.
The peer connects, checks the handshake and echoes a text, a binary and a
long text, then closes; it is run against a python websockets echo server
(permessage-deflate offered and not, a sub-protocol chosen from a list) and
against ws_echo_server with and without --deflate. A raw server that answers
with a wrong accept key must make the handshake fail with nothing sent after
the request.
"""
import asyncio
import subprocess
import sys

import websockets

PEER, ECHO = sys.argv[1], sys.argv[2]
failures = []
paths = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f" ({detail})" if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(name)


async def run_peer(port, path, *args):
    proc = await asyncio.create_subprocess_exec(PEER, "127.0.0.1", str(port), path, *args,
                                                stdout=asyncio.subprocess.PIPE)
    out, _ = await asyncio.wait_for(proc.communicate(), 30)
    return proc.returncode, out.decode()


async def session(name, port, path, args, protocol, deflate):
    rc, out = await run_peer(port, path, *args)
    first = out.splitlines()[0] if out else ""
    check(f"{name}: exchange", rc == 0, out)
    check(f"{name}: sub-protocol", first.split(" ")[1:2] == [protocol], first)
    check(f"{name}: deflate", ("permessage-deflate" in first) == deflate, first)


async def echo(ws, path):
    paths.append(path)
    async for message in ws:
        await ws.send(message)


async def python_server():
    async with websockets.serve(echo, "127.0.0.1", 0, subprotocols=["chat"]) as server:
        port = server.sockets[0].getsockname()[1]
        await session("python plain", port, "/room/1?x=1", [], "", False)
        check("python: request path", paths[-1:] == ["/room/1?x=1"], repr(paths))
        await session("python deflate", port, "room", ["--deflate"], "", True)
        check("python: path gets its slash", paths[-1:] == ["/room"], repr(paths))
        await session("python sub-protocol", port, "/", ["--deflate", "--protocol", "superchat, chat"], "chat",
                      True)


async def own_server(deflate):
    args = [ECHO, "--port", "0"] + (["--deflate"] if deflate else [])
    server = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        name = "ws_echo_server" + (" --deflate" if deflate else "")
        await session(name, port, "/", ["--deflate"], "", deflate)
    finally:
        server.stdin.close()
        server.wait(10)


async def wrong_accept():
    received = bytearray()
    ended = asyncio.Event()

    async def answer(reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        await writer.drain()
        received.extend(await reader.read())
        check("wrong accept: request was an upgrade", head.startswith(b"GET / HTTP/1.1\r\n"), head)
        writer.close()
        ended.set()

    server = await asyncio.start_server(answer, "127.0.0.1", 0)
    async with server:
        port = server.sockets[0].getsockname()[1]
        rc, out = await run_peer(port, "/")
        # All the peer sent, to the end of its stream (the bound only fails).
        try:
            await asyncio.wait_for(ended.wait(), 30)
        except asyncio.TimeoutError:
            check("wrong accept: the peer's stream ended", False)
    check("wrong accept: refused", rc != 0 and "Handshake Error: Invalid Accept Key" in out, out)
    check("wrong accept: nothing sent after the request", bytes(received) == b"", bytes(received))


async def main():
    await python_server()
    await own_server(False)
    await own_server(True)
    await wrong_accept()


try:
    asyncio.run(asyncio.wait_for(main(), 120))
except Exception as e:  # noqa: BLE001
    check(f"run: {e!r}", False)
sys.exit(1 if failures else 0)
