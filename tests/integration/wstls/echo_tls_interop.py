"""The echo example over TLS against python websockets: many clients at once.

argv[1] is the ws_echo_server example, argv[2] the test certificate script
(tests/toolkit/make_tls_test_certs.sh), argv[3] the number of clients
(200 by default). The certificates are made into a temporary folder; every
client verifies the server against the test CA under the name localhost,
sends a text, a binary and a long text over wss:// and checks each echo.
"""
import asyncio
import os
import ssl
import subprocess
import sys
import tempfile

import websockets

ECHO, CERTS = sys.argv[1], sys.argv[2]
CLIENTS = int(sys.argv[3]) if len(sys.argv) > 3 else 200


async def client(port, context, i):
    async with websockets.connect(f"wss://localhost:{port}/", ssl=context, open_timeout=60,
                                  max_size=None) as ws:
        for message in (f"hello {i}", bytes([i % 256]) * 300, "x" * 70000 + str(i)):
            await ws.send(message)
            if await asyncio.wait_for(ws.recv(), 60) != message:
                return False
    return True


async def main(port, ca):
    context = ssl.create_default_context(cafile=ca)
    results = await asyncio.gather(*(client(port, context, i) for i in range(CLIENTS)), return_exceptions=True)
    good = sum(1 for r in results if r is True)
    errors = [repr(r) for r in results if r is not True][:3]
    print(f"{good} of {CLIENTS} clients echoed over TLS", errors if errors else "", flush=True)
    return good == CLIENTS


with tempfile.TemporaryDirectory() as folder:
    subprocess.run(["bash", CERTS, folder], check=True)
    server = subprocess.Popen([ECHO, "--cert", os.path.join(folder, "server.pem"),
                               "--key", os.path.join(folder, "server.key")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(server.stdout.readline())
        ok = asyncio.run(main(port, os.path.join(folder, "ca.pem")))
    finally:
        server.stdin.close()
        server.wait(timeout=60)
    sys.exit(0 if ok and server.returncode == 0 else 1)
