"""WebSocket over TLS between our examples and python websockets and curl.

argv[1] is the ws_echo_server example, argv[2] the ws_echo_client example,
argv[3] the test certificate script (tests/toolkit/make_tls_test_certs.sh).
The certificates are made into a temporary folder.

- python websockets (trusting the test CA) against our echo server with
  --tls, permessage-deflate off and on: text, UTF-8, binary, 1 MiB;
- curl --cacert fetches the built-in page over https from the same port;
- our echo client against a python websockets wss server: it verifies the
  server against the CA and echoes; it refuses a server of an unknown CA
  and one whose name is not the host; with --insecure it takes that one.
Exits 1 on any failure.
"""
import asyncio
import os
import ssl
import subprocess
import sys
import tempfile

import websockets

ECHO_SERVER, ECHO_CLIENT, CERTS = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name}" + (f": {detail}" if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(name)


async def python_client(port, ca, deflate):
    context = ssl.create_default_context(cafile=ca)
    compression = "deflate" if deflate else None
    async with websockets.connect(f"wss://localhost:{port}/", ssl=context, compression=compression,
                                  max_size=None, open_timeout=20) as ws:
        name = f"python client, deflate {'on' if deflate else 'off'}"
        if deflate:
            check(f"{name}: negotiated", any(e.name == "permessage-deflate" for e in ws.extensions))
        for message in ("hello", "ü€𝄞" * 1000, bytes(range(256)) * 300, "x" * (1 << 20)):
            await ws.send(message)
            echo = await asyncio.wait_for(ws.recv(), 20)
            check(f"{name}: {type(message).__name__} of {len(message)}", echo == message)


def curl_page(port, ca):
    out = subprocess.run(["curl", "-s", "--max-time", "20", "--cacert", ca, "-w", "\n%{http_code}",
                          f"https://localhost:{port}/nyxWebSockets.html"], capture_output=True, text=True)
    body, _, code = out.stdout.rpartition("\n")
    check("curl: built-in page over https", code == "200" and "<html" in body.lower(), f"{code} {out.stderr}")


async def our_client(folder, cert, key, args, expect_echo):
    """A python wss server; our echo client connects with args."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, cert), os.path.join(folder, key))
    echoed = []

    async def handler(ws):
        for message in ("over tls", bytes(range(200)), "y" * 100000):
            await ws.send(message)
            echoed.append(await asyncio.wait_for(ws.recv(), 20) == message)
        await ws.close()

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        proc = await asyncio.create_subprocess_exec(ECHO_CLIENT, f"wss://localhost:{port}/", *args,
                                                    stderr=asyncio.subprocess.PIPE)
        _, err = await asyncio.wait_for(proc.communicate(), 30)
    name = f"our client, {cert}, {' '.join(args) or 'system CAs'}"
    if expect_echo:
        check(name, proc.returncode == 0 and echoed == [True] * 3, f"rc {proc.returncode} {echoed} {err.decode()}")
    else:
        check(name + ": refused", proc.returncode == 1 and not echoed and b"certificate verify failed" in err,
              f"rc {proc.returncode} {err.decode()}")


def main():
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["bash", CERTS, folder], check=True)
        ca = os.path.join(folder, "ca.pem")
        for deflate in (False, True):
            args = [ECHO_SERVER, "--tls", os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")]
            server = subprocess.Popen(args + (["--deflate"] if deflate else []), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE)
            try:
                port = int(server.stdout.readline())
                asyncio.run(python_client(port, ca, deflate))
                if not deflate:
                    curl_page(port, ca)
            finally:
                server.stdin.close()
                check(f"echo server ends, deflate {deflate}", server.wait(timeout=30) == 0)
        cases = [
            ("server.pem", "server.key", ["--ca", ca], True),
            ("other-server.pem", "other-server.key", ["--ca", ca], False),
            ("far.pem", "far.key", ["--ca", ca], False),
            ("far.pem", "far.key", ["--insecure"], True),
        ]
        for cert, key, args, expect in cases:
            asyncio.run(our_client(folder, cert, key, args, expect))
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


sys.exit(main())
