#!/usr/bin/python3
"""file_server --forward --auth relays only for clients that show its
credentials as a proxy's: curl --proxy without them gets 407 with
Proxy-Authenticate and the internal service (a python http.server on
loopback only, started here) sees nothing, whatever the method; with
--proxy-user the request goes through as before, the client's own
Authorization reaches the service as it came and Proxy-Authorization does
not. --help says what --forward does with and without --auth.

usage: forward_auth.py FILE_SERVER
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


class Internal(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with Internal.lock:
            Internal.seen.append((self.command, self.path, self.headers.get("Authorization"),
                                  self.headers.get("Proxy-Authorization"), body))
        reply = b"secret file\n" if self.path == "/secret.txt" else b"%s %s\n" % (self.command.encode(), body)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply)

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.answer
        raise AttributeError(name)


def curl(*args):
    r = subprocess.run(["curl", "-s", "-i", "--max-time", "30", *args], capture_output=True)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    code = int(lines[0].split(" ")[1]) if lines and lines[0].startswith("HTTP/") else 0
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return code, fields, body


def taken():
    with Internal.lock:
        seen = list(Internal.seen)
        Internal.seen.clear()
    return seen


def main(exe):
    r = subprocess.run([exe, "--help"], capture_output=True, text=True)
    help_text = " ".join((r.stdout + r.stderr).split())
    check("--help: --forward with --auth needs the credentials as a proxy's",
          "with --auth only those with its credentials" in help_text and "Proxy-Authorization" in help_text,
          help_text[-600:])
    check("--help: --forward without --auth relays for anyone", "without --auth those of anyone" in help_text,
          help_text[-600:])

    internal = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Internal)
    threading.Thread(target=internal.serve_forever, daemon=True).start()
    secret = f"http://127.0.0.1:{internal.server_address[1]}/secret.txt"
    proc = subprocess.Popen([exe, "--forward", "--auth", "alice:s3cret"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        port = int(proc.stdout.readline())
        wait_port(port, proc, "file_server")
        proxy = ["--proxy", f"http://127.0.0.1:{port}"]
        refused = [
            ("GET", []),
            ("DELETE", []),
            ("PUT", ["--data-binary", "x" * 100000]),
            ("PATCH", ["-H", "Content-Type: application/json", "--data-binary", '{"a": 1}']),
            ("POST", ["--data-binary", "form=1"]),
        ]
        for creds, label in ((), "no credentials"), (("--proxy-user", "alice:wrong"), "wrong credentials"), \
                (("-u", "alice:s3cret"), "the credentials as the target's"):
            for method, extra in refused:
                code, fields, body = curl(*proxy, *creds, "-X", method, *extra, secret)
                challenge = fields.get("proxy-authenticate", [])
                check(f"{method} with {label}: 407 with a Basic proxy challenge",
                      code == 407 and len(challenge) == 1 and challenge[0].startswith("Basic realm="),
                      (code, fields, body[:100]))
                check(f"{method} with {label}: nothing reaches the internal service", taken() == [])

        code, _, body = curl(*proxy, "--proxy-user", "alice:s3cret", secret)
        check("GET with --proxy-user: the internal file", code == 200 and body == b"secret file\n", (code, body))
        seen = taken()
        check("GET with --proxy-user: Proxy-Authorization is not passed on",
              len(seen) == 1 and seen[0][3] is None, seen)
        code, _, body = curl(*proxy, "--proxy-user", "alice:s3cret", "-u", "bob:target-secret", "-X", "PATCH",
                             "--data-binary", "patched", secret.replace("secret.txt", "p"))
        check("PATCH with --proxy-user: relayed whole", code == 200 and body == b"PATCH patched\n", (code, body))
        seen = taken()
        check("PATCH with --proxy-user: the client's Authorization reaches the target as it came",
              len(seen) == 1 and seen[0][2] == "Basic Ym9iOnRhcmdldC1zZWNyZXQ=" and seen[0][3] is None, seen)
        code, _, _ = curl(*proxy, "--proxy-user", "alice:s3cret", "-X", "DELETE", secret)
        check("DELETE with --proxy-user: relayed", code == 200 and [s[0] for s in taken()] == ["DELETE"], code)
        # The server's own pages still want Authorization.
        code, _, _ = curl(f"http://127.0.0.1:{port}/")
        check("an own request without credentials: 401", code == 401, code)
    finally:
        end_by_stdin(proc, 15)
        internal.shutdown()
    print(f"{passed[0]} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
