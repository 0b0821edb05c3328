#!/usr/bin/python3
"""file_server --forward replays bodies and methods as they came: curl sends
form posts, plain-text posts, PATCH and other method tokens to the
forwarding server over HTTP/1.1 (as a proxy) and over h2c (prior knowledge,
the target in the request target); a python http.server target echoes the
method, the Content-Type and the body it got.

usage: forward_bodies.py FILE_SERVER
"""
import http.server
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interop_run import end_by_stdin, wait_port  # noqa: E402

failures = []
passed = [0]


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f" -- {detail}"), flush=True)
    if not ok:
        failures.append(name)
    else:
        passed[0] += 1


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def echo(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        reply = b"%s %s|%s|" % (self.command.encode(), (self.headers.get("Content-Type") or "").encode(), body)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply)

    def __getattr__(self, name):
        # Any method token the test sends.
        if name.startswith("do_"):
            return self.echo
        raise AttributeError(name)


def curl(*args):
    r = subprocess.run(["curl", "-s", "--max-time", "30", "-w", "\n%{http_code}", *args], capture_output=True)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body


def main(exe):
    target = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=target.serve_forever, daemon=True).start()
    echo_url = f"http://127.0.0.1:{target.server_address[1]}/echo"
    proc = subprocess.Popen([exe, "--forward", "--http2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        port = int(proc.stdout.readline())
        wait_port(port, proc, "file_server")
        proxy = f"http://127.0.0.1:{port}"
        cases = [
            ("POST", "application/x-www-form-urlencoded", b"a=1&b=two+words&c=%26"),
            ("POST", "text/plain", b"plain text body"),
            ("PUT", "application/x-www-form-urlencoded", b"x=y"),
            ("PATCH", "application/json", b'{"op": "patch"}'),
            ("PURGE", "text/plain", b"any token"),
            ("DELETE", "", b""),
        ]
        ways = {
            "HTTP/1.1": lambda extra: curl("-x", proxy, *extra, echo_url),
            "h2c": lambda extra: curl("--http2-prior-knowledge", "--request-target", echo_url, *extra, proxy + "/"),
        }
        for way, run in ways.items():
            for method, ctype, body in cases:
                if way == "h2c" and method == "PURGE":
                    continue  # the HTTP/2 session takes the registered methods only
                extra = ["-X", method]
                if ctype:
                    extra += ["-H", "Content-Type: " + ctype]
                if body:
                    extra += ["--data-binary", body.decode()]
                code, got = run(extra)
                want = b"%s %s|%s|" % (method.encode(), ctype.encode(), body)
                check(f"{way} {method} {ctype or '(no body)'} arrives whole", code == 200 and got == want,
                      (code, got[:200]))
            code, got = run(["-X", "GET"])
            check(f"{way} GET", code == 200 and got == b"GET ||", (code, got))
    finally:
        end_by_stdin(proc, 15)
        target.shutdown()
    print(f"{passed[0]} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
