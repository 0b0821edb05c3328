"""The echo client example with --rfc8441 against the scripted RFC 8441
server (python3-h2, tests/websocket/rfc8441_server.py): the client opens the
WebSocket as an extended CONNECT over h2, echoes the server's text and
answers its close; and the command line refuses --rfc8441 without wss://.

argv[1] is the ws_echo_client example, argv[2] the test certificate script
(tests/toolkit/make_tls_test_certs.sh), argv[3] the scripted server.
"""
import os
import subprocess
import sys
import tempfile

CLIENT, CERTS, SERVER = sys.argv[1], sys.argv[2], sys.argv[3]

with tempfile.TemporaryDirectory() as folder:
    subprocess.run(["bash", CERTS, folder], check=True, stdout=subprocess.DEVNULL)
    server = subprocess.Popen(["/usr/bin/python3", SERVER, os.path.join(folder, "server.pem"),
                               os.path.join(folder, "server.key"), "once"], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    client = subprocess.run([CLIENT, f"wss://localhost:{port}/echo", "--rfc8441", "--ca",
                             os.path.join(folder, "ca.pem")], capture_output=True, text=True, timeout=60)
    seen = server.communicate(timeout=60)[0]
    print(seen, client.stderr, sep="", end="")
    ok = (client.returncode == 0 and "alpn h2\n" in seen and ":protocol=websocket" in seen
          and "text 4 once\n" in seen and "ws close 1000\nstream ended 1\n" in seen)
    refused = subprocess.run([CLIENT, "ws://localhost:1/", "--rfc8441"], capture_output=True, text=True)
    ok = ok and refused.returncode == 2 and "--rfc8441 needs a wss:// URL" in refused.stderr
    print("1 passed, 0 failed" if ok else "0 passed, 1 failed")
    sys.exit(0 if ok else 1)
