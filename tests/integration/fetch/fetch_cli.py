#!/usr/bin/python3
"""http_fetch against python's http.server on 127.0.0.1 (a port it picks):
GET, -i, -o, -d POST, -F multipart with a file, -L redirect, -u with -H, a
401 and a 404."""
import email.parser
import email.policy
import http.server
import os
import subprocess
import sys
import tempfile
import threading

FETCH = sys.argv[1]
SEEN = {}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/hello":
            self.reply(200, b"hello body", [("X-Test", "yes")])
        elif self.path == "/private":
            if self.headers["Authorization"] == "Basic dTpw" and self.headers["X-Extra"] == "one two":
                self.reply(200, b"welcome")
            else:
                self.reply(401, b"who?", [("WWW-Authenticate", 'Basic realm="r"')])
        elif self.path == "/moved":
            self.reply(302, b"", [("Location", "/hello")])
        else:
            self.reply(404, b"no such page")

    def do_PUT(self):
        self.do_POST()

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        SEEN["method"] = self.command
        SEEN["type"] = self.headers["Content-Type"]
        SEEN["types"] = self.headers.get_all("Content-Type")
        SEEN["body"] = body
        if self.path == "/form":
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + body)
            parts = {p.get_param("name", header="content-disposition"): p for p in msg.iter_parts()}
            SEEN["fields"] = {n: (p.get_filename(), p.get_payload(decode=True)) for n, p in parts.items()}
        self.reply(200, b"posted " + str(len(body)).encode())


def fetch(*args):
    return subprocess.run([FETCH, *args], capture_output=True, timeout=30)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    failed = []
    passed = []

    def check(name, ok, detail=""):
        print(("ok    " if ok else "FAIL  ") + name + ("" if ok else ": " + str(detail)))
        (passed if ok else failed).append(name)

    try:
        r = fetch(base + "/hello")
        check("GET", r.returncode == 0 and r.stdout == b"hello body", r)
        r = fetch("-i", base + "/hello")
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        check("-i head", r.returncode == 0 and head.startswith(b"HTTP/1.") and b" 200" in head.split(b"\r\n")[0]
              and b"X-Test: yes" in head and body == b"hello body", r)
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out.txt")
            r = fetch("-o", out, base + "/hello")
            check("-o file", r.returncode == 0 and r.stdout == b"" and open(out, "rb").read() == b"hello body", r)
            r = fetch("-d", "a=1&b=two", base + "/post")
            check("-d POST", r.returncode == 0 and SEEN.get("body") == b"a=1&b=two" and r.stdout == b"posted 9"
                  and SEEN.get("type") == "application/x-www-form-urlencoded", r)
            r = fetch("-X", "PUT", "-d", '{"k": 1}', "-H", "Content-Type: application/json", base + "/put")
            check("-X PUT with a typed body", r.returncode == 0 and SEEN.get("method") == "PUT"
                  and SEEN.get("types") == ["application/json"] and SEEN.get("body") == b'{"k": 1}', r)
            upload = os.path.join(tmp, "up.bin")
            data = bytes(range(256)) * 40 + b"\r\n--end"
            with open(upload, "wb") as f:
                f.write(data)
            SEEN.clear()
            r = fetch("-F", "title=a title", "-F", "file=@" + upload, base + "/form")
            fields = SEEN.get("fields", {})
            check("-F multipart", r.returncode == 0 and SEEN.get("type", "").startswith("multipart/form-data")
                  and fields.get("title") == (None, b"a title") and fields.get("file") == ("up.bin", data),
                  (r, SEEN.get("type"), {k: (v[0], len(v[1] or b"")) for k, v in fields.items()}))
        r = fetch("-L", base + "/moved")
        check("-L redirect", r.returncode == 0 and r.stdout == b"hello body", r)
        r = fetch(base + "/moved")
        check("302 without -L is no error", r.returncode == 0, r)
        r = fetch("-u", "u:p", "-H", "X-Extra: one two", base + "/private")
        check("-u basic with -H", r.returncode == 0 and r.stdout == b"welcome", r)
        r = fetch(base + "/private")
        check("401 fails", r.returncode != 0 and b"401" in r.stderr and r.stdout == b"who?", r)
        r = fetch(base + "/missing")
        check("404 fails", r.returncode != 0 and b"404" in r.stderr, r)
        for args in (["-X"], ["-X", "GE T", base + "/"], ["-X", "", base + "/"], ["--auth", "foo", base + "/"]):
            r = fetch(*args)
            check(f"bad command line {args[:2]}", r.returncode == 2 and b"usage" in r.stderr, r)
    finally:
        server.shutdown()
    print("%d passed, %d failed" % (len(passed), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
