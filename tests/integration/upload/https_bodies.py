"""HTTPS request bodies to the example file server, with curl, on a thread
per connection and on the event engine: raw bodies of one TLS record and of
several (16,000, 17,000 and 3,000,000 bytes) are answered, multipart uploads
(10 KB, 3 MB) are answered and stored byte for byte. Each curl waits at most
60 s; the server's body time-out is 20 s, so a body that waits for it fails.

Run it under tests/support/netpace.sh to have the bytes come at a real
link's pace (many small TLS records, the body spread over many reads).

usage: https_bodies.py FILE_SERVER MAKE_CERTS
"""
import os
import subprocess
import sys
import tempfile

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f" -- {detail}"), flush=True)
    if not ok:
        failures.append(name)


def curl(url, ca, *args):
    """(status, body) of one curl run."""
    out = subprocess.run(["curl", "-s", "--max-time", "60", "--cacert", ca, "-w", "\n%{http_code}", *args, url],
                         capture_output=True).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code or 0), body.decode("utf-8", "replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(mode, args, work, certs):
    up = os.path.join(work, mode, "up")
    os.makedirs(up)
    server = subprocess.Popen([sys.argv[1], "--host", "127.0.0.1", "--port", "0", "--upload-dir", up,
                               "--tls", os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"), *args],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        url = f"https://localhost:{port}"
        ca = os.path.join(certs, "ca.pem")
        # Raw bodies: (size) answered 200 with nothing stored.
        for size in (16000, 17000, 3000000):
            path = os.path.join(work, f"raw-{size}")
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            code, body = curl(f"{url}/raw", ca, "-H", "Content-Type: application/octet-stream",
                              "--data-binary", f"@{path}")
            check(f"{mode}: raw body of {size} bytes answered", code == 200, f"{code} {body[:80]!r}")
        # Multipart uploads: (name, size) answered and stored whole.
        for name, size in (("ten.bin", 10 * 1000), ("three.bin", 3 * 1000 * 1000)):
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            code, body = curl(f"{url}/upload", ca, "-F", f"f=@{path}")
            check(f"{mode}: upload of {size} bytes answered", code == 200 and f"stored {name}" in body,
                  f"{code} {body[:80]!r}")
            stored = os.path.join(up, name)
            check(f"{mode}: upload of {size} bytes stored whole",
                  os.path.isfile(stored) and read(stored) == read(path))
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
            check(f"{mode}: server ends when its input closes", False)


def main():
    with tempfile.TemporaryDirectory() as work:
        certs = os.path.join(work, "certs")
        subprocess.run(["bash", sys.argv[2], certs], check=True)
        for mode, args in (("threads", []), ("engine", ["--engine", "4"])):
            run(mode, args, work, certs)
    return 1 if failures else 0


sys.exit(main())
