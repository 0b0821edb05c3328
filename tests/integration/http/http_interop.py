"""Python's http.client and plain sockets against the HTTP server (http_peer).

Runs the peer once per configuration (plain, keep-alive, keep-alive with
sessions); a peer that does not start fails the run.
"""
import http.client
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interop_run import check, failures  # noqa: E402


def run(peer, options, body):
    """Starts the peer with options, runs body(port, peer process), closes the peer; its last output."""
    proc = subprocess.Popen([peer, "0"] + options, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        check(f"peer {options} prints its port", line.strip().isdigit())
        if line.strip().isdigit():
            try:
                body(int(line), proc)
            except Exception as e:  # noqa: BLE001
                check(f"{options}: {e!r}", False)
    finally:
        proc.stdin.close()
        try:
            proc.wait(20)
            rest = proc.stdout.read()
        except subprocess.TimeoutExpired:
            proc.kill()
            rest = ""
        check(f"peer {options} ends cleanly", proc.returncode == 0)
    return rest


def kept_connection(port, _):
    # HEAD, POST, chunked POST and PUT on one kept connection.
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("HEAD", "/h")
    r = c.getresponse()
    check("HEAD 200 without body", (r.status, len(r.read())) == (200, 0))
    c.request("POST", "/p", body=b"hello body", headers={"Content-Type": "application/octet-stream"})
    r = c.getresponse()
    check("POST echoes its body", (r.status, r.read()) == (200, b"hello body"))
    c.request("POST", "/c", body=iter([b"chunk one ", b"chunk two"]), encode_chunked=True)
    r = c.getresponse()
    check("chunked POST is joined", (r.status, r.read()) == (200, b"chunk one chunk two"))
    c.request("PUT", "/u", body=b"x")
    r = c.getresponse()
    check("PUT echoes its body", (r.status, r.read()) == (200, b"x"))
    check("PUT reaches the handler as PUT", r.getheader("X-Command") == "PUT")
    check("one connection served every request", r.getheader("X-Connects") == "1")
    # Head and body are separate writes: with Nagle on, each answer on a
    # kept connection would wait for the client's delayed ACK.
    check("Nagle is off", r.getheader("X-Nagle") == "0")


def expect_continue(port, _):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
    check("interim 100 before the body", s.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n")
    s.sendall(b"hello")
    data = b""
    while True:
        d = s.recv(4096)
        if not d:
            break
        data += d
    check("the body is answered after the interim line", data.endswith(b"hello"))


def sessions(port, peer):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/")
    r = c.getresponse()
    first = r.read().decode()
    cookie = r.getheader("Set-Cookie") or ""
    check("session cookie " + cookie,
          re.fullmatch(r"IDHTTPSESSIONID=[A-Za-z1-9]{15}; Path=/; SameSite=Lax", cookie) is not None)
    check("first hit", first == "hits=1")
    pair = cookie.split(";")[0]
    c.request("GET", "/", headers={"Cookie": "other=1; " + pair})
    r = c.getresponse()
    check("second hit, no new cookie", (r.read().decode(), r.getheader("Set-Cookie")) == ("hits=2", None))
    c2 = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c2.request("GET", "/", headers={"Cookie": pair})
    r = c2.getresponse()
    check("third hit on another connection", r.read().decode() == "hits=3")
    check("one session started", r.getheader("X-Started") == "1")
    sid = pair.split("=", 1)[1]
    for expected in ("END true 1", "END false 1"):
        peer.stdin.write("end " + sid + "\n")
        peer.stdin.flush()
        check("EndSession: " + expected, peer.stdout.readline().strip() == expected)
    # The old cookie now makes a new session, which stopping the server ends.
    c3 = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c3.request("GET", "/", headers={"Cookie": pair, "Connection": "close"})
    r = c3.getresponse()
    check("a new session after the end", r.read().decode() == "hits=1")
    check("two sessions started", r.getheader("X-Started") == "2")


def main():
    peer = sys.argv[1]
    run(peer, ["keep-alive"], kept_connection)
    run(peer, [], expect_continue)
    out = run(peer, ["keep-alive", "sessions"], sessions)
    check("stopping the server ends its sessions", "ENDED 2" in out)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
