"""Runs the wsconf conformance runner's server mode against the example
echo server: starts the server on a free loopback port, runs every case and
passes wsconf's exit status on.

usage: server_conformance.py SERVER WSCONF [--deflate] [--engine]

With --engine the server runs its connections on the event engine.
"""
import subprocess
import sys


def main():
    server, wsconf = sys.argv[1], sys.argv[2]
    deflate = "--deflate" in sys.argv[3:]
    engine = "--engine" in sys.argv[3:]
    args = [server, "--port", "0"] + (["--deflate"] if deflate else []) + (["--engine"] if engine else [])
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        # The server answers without checking Sec-WebSocket-Version (0.2.2)
        # and closes, unanswered, a handshake that offers only sub-protocols
        # it lacks (0.1.4): the behaviour it follows on purpose
        # (docs/ARCHITECTURE.md, Departures).
        cmd = ["/usr/bin/python3", wsconf, "server", f"ws://127.0.0.1:{port}/", "--exclude", "0.1.4,0.2.2"]
        if deflate:
            cmd.append("--require-deflate")
        return subprocess.run(cmd, timeout=600).returncode
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    sys.exit(main())
