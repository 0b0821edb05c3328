#!/usr/bin/python3
"""http_fetch against servers that misbehave, and against tinyproxy:
- every error names the URL; ftp:// and ports outside 1-65535 are refused
  before any connection;
- --max-time ends a request whose server stalls mid-body, and one sent
  through an HTTP proxy that never answers;
- -o writes the body as it arrives: the server sends the second half only
  once the file holds the first;
- a plain http:// request goes through tinyproxy (CONNECT allowed to port 443
  only) in absolute form, as curl sends it.

usage: fetch_hostile.py HTTP_FETCH
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interop_run import free_port, wait_port  # noqa: E402

FETCH = sys.argv[1]
failures, passed = [], []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f" -- {detail}"), flush=True)
    (passed if ok else failures).append(name)


def fetch(*args, timeout=60):
    return subprocess.run([FETCH, *args], capture_output=True, timeout=timeout)


class Scripted:
    """A listener on 127.0.0.1 whose every connection runs aScript(conn)."""

    def __init__(self, script):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.script = script
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            conn.settimeout(30)
            self.script(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def read_head(conn):
    """The request's head (these requests have no body)."""
    lines = iter(conn.makefile("rb").readline, b"")
    return b"".join(iter(lambda: next(lines, b"\r\n"), b"\r\n")) + b"\r\n"


def until_closed(conn):
    while conn.recv(4096):
        pass


def main():
    # Errors name the URL.
    port = free_port()
    url = f"http://127.0.0.1:{port}/"
    r = fetch(url)
    check("a refused connection names the URL", r.returncode == 1 and r.stderr.startswith(f"http_fetch: {url}: ".encode()),
          r.stderr)
    listener = Scripted(lambda conn: conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"))
    try:
        for bad in (f"ftp://127.0.0.1:{listener.port}/file", "http://127.0.0.1:0/", "http://127.0.0.1:65536/",
                    "gopher://127.0.0.1/"):
            r = fetch(bad)
            check(f"{bad} is refused with its URL", r.returncode == 1 and bad.encode() in r.stderr, r.stderr)
        check("nothing was connected for them", listener.accepted == 0, listener.accepted)
    finally:
        listener.close()

    def not_found(conn):
        read_head(conn)
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")
    server = Scripted(not_found)
    url = f"http://127.0.0.1:{server.port}/missing"
    r = fetch(url)
    check("an error status names the URL", r.returncode == 1 and f"http_fetch: {url}: HTTP/1.1 404".encode() in r.stderr,
          r.stderr)
    server.close()

    # --max-time: a server that stalls mid-body, a proxy that never answers.
    def stall(conn):
        read_head(conn)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nhalf")
        until_closed(conn)
    for name, args in (("a server stalled mid-body", lambda s: [f"http://127.0.0.1:{s.port}/"]),
                       ("a proxy that never answers", lambda s: ["--proxy", f"http://127.0.0.1:{s.port}",
                                                                 "http://127.0.0.1:9/x"])):
        def mute(conn):
            read_head(conn)
            until_closed(conn)
        server = Scripted(stall if "mid-body" in name else mute)
        r = fetch("--max-time", "1", *args(server))
        check(f"--max-time ends {name}", r.returncode == 1 and b"http_fetch: http://127.0.0.1:" in r.stderr,
              (r.returncode, r.stderr))
        server.close()

    # -o writes as it reads.
    half = 1 << 20
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "body.bin")
        seen = {}

        def two_halves(conn):
            read_head(conn)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % (2 * half)
                         + b"a" * half)
            deadline = time.time() + 20
            while time.time() < deadline and not (os.path.exists(out) and os.path.getsize(out) >= half):
                time.sleep(0.05)  # paces the poll: the file gives no sign
            seen["first"] = os.path.exists(out) and os.path.getsize(out) >= half
            conn.sendall(b"b" * half)
            until_closed(conn)
        server = Scripted(two_halves)
        r = fetch("-o", out, f"http://127.0.0.1:{server.port}/big.html")
        body = open(out, "rb").read() if os.path.exists(out) else b""
        check("-o holds the first half before the second is sent", seen.get("first") is True, seen)
        check("-o gets the whole body", r.returncode == 0 and body == b"a" * half + b"b" * half,
              (r.returncode, len(body), r.stderr[-300:]))
        server.close()

    # tinyproxy, CONNECT allowed to port 443 only.
    if shutil.which("tinyproxy"):
        def hello(conn):
            head = read_head(conn)
            seen["line"] = head.split(b"\r\n")[0]
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nhello body")
        server = Scripted(hello)
        with tempfile.TemporaryDirectory() as work:
            os.chmod(work, 0o777)
            tp = free_port()
            conf = os.path.join(work, "tinyproxy.conf")
            with open(conf, "w") as f:
                f.write(f"Port {tp}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nConnectPort 443\n"
                        f"PidFile \"{work}/tinyproxy.pid\"\n" + ("User nobody\nGroup nogroup\n" if os.getuid() == 0 else ""))
            proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_port(tp, proc, "tinyproxy")
                url = f"http://127.0.0.1:{server.port}/hello"
                c = subprocess.run(["curl", "-s", "--max-time", "30", "-x", f"http://127.0.0.1:{tp}", url],
                                   capture_output=True)
                check("curl through tinyproxy", c.returncode == 0 and c.stdout == b"hello body", c)
                r = fetch("--max-time", "30", "--proxy", f"http://127.0.0.1:{tp}", url)
                check("http_fetch through tinyproxy (absolute form, no CONNECT)",
                      r.returncode == 0 and r.stdout == b"hello body", (r.returncode, r.stdout, r.stderr))
            finally:
                proc.terminate()
                proc.wait(15)
        server.close()
    else:
        print("skip tinyproxy: not installed")

    print(f"{len(passed)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
