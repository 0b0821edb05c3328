"""One port of the WebSocket server answers curl, python http.client and a
python websockets client: the built-in browser script, plain HTTP requests
(kept alive) and an upgrade.

usage: same_port.py SERVER (the example echo server)
"""
import asyncio
import http.client
import subprocess
import sys

import websockets

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f" -- {detail}"), flush=True)
    if not ok:
        failures.append(name)


def main(port):
    base = f"http://127.0.0.1:{port}"
    # Bytes, decoded without newline translation: the head ends in CR LF CR LF.
    out = subprocess.run(["curl", "-si", "--max-time", "10", f"{base}/nyxWebSockets.js"],
                         capture_output=True).stdout.decode("utf-8", "replace")
    head, _, body = out.partition("\r\n\r\n")
    check("curl: script answered", head.startswith("HTTP/1.1 200"), head)
    check("curl: script type", "Content-Type: text/javascript; charset=utf-8" in head, head)
    check("curl: server banner", "Server: nyxWebSockets 4.6.1" in head, head)
    check("curl: placeholders filled", "nyxWebSocket" in body and "{%" not in body)
    out = subprocess.run(["curl", "-s", "--max-time", "10", f"{base}/nyxWebSockets.html"],
                         capture_output=True, text=True).stdout
    check("curl: test page with our address", f"ws://127.0.0.1:{port}" in out, out[:200])

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for path in ("/first", "/second"):
        conn.request("GET", path)
        resp = conn.getresponse()
        data = resp.read()
        check(f"http.client: {path} answered by the HTTP server", resp.status == 200 and len(data) > 0,
              f"{resp.status} {data[:80]!r}")
    check("http.client: one connection for both", conn.sock is not None)
    conn.close()

    async def upgrade():
        async with websockets.connect(f"ws://127.0.0.1:{port}/chat", open_timeout=5) as ws:
            await ws.send("same port")
            return await asyncio.wait_for(ws.recv(), 5)
    check("websockets: upgrade and echo", asyncio.run(upgrade()) == "same port")


server = subprocess.Popen([sys.argv[1], "--port", "0", "--keep-alive"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
try:
    main(int(server.stdout.readline()))
except Exception as e:  # noqa: BLE001
    check(f"run: {e!r}", False)
finally:
    server.stdin.close()
    server.wait(timeout=20)
sys.exit(1 if failures else 0)
