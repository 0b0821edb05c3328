"""http_fetch uploads over https to servers that read slower than it writes:
- a python ssl server with a small receive buffer that reads in timed steps
  takes a 12 MB upload (beyond the client's 8 MiB write queue) whole;
- the example file server over TLS, on threads and on the engine, stores a
  20 MB upload whole.
Run it under tests/support/netpace.sh to have the bytes go at a real link's
pace (the file server's case then waits for the link, as the python one
waits for its reader).

usage: fetch_tls_upload.py HTTP_FETCH FILE_SERVER MAKE_CERTS
"""
import hashlib
import os
import subprocess
import sys
import tempfile

failures = []
MB = 1000 * 1000

SLOW_SERVER = r"""
import hashlib, socket, ssl, sys, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
l.bind(("127.0.0.1", 0)); l.listen(1)
print(l.getsockname()[1], flush=True)
s = ctx.wrap_socket(l.accept()[0], server_side=True)
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(65536)
head, _, rest = data.partition(b"\r\n\r\n")
body = bytearray(rest)
length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
while len(body) < length:
    piece = s.recv(16384)
    if not piece:
        break
    body += piece
    time.sleep(0.002)
# The file's bytes: after the part's head, before the closing delimiter.
content = bytes(body).partition(b"\r\n\r\n")[2].rpartition(b"\r\n--")[0]
answer = f"{len(content)} {hashlib.sha256(content).hexdigest()}\n".encode()
s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(answer) + answer)
s.close()
"""


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f" -- {detail}"), flush=True)
    if not ok:
        failures.append(name)


def fetch(url, ca, path):
    run = subprocess.run([sys.argv[1], "--ca", ca, "--max-time", "120", "-F", f"f=@{path}", url],
                         capture_output=True, timeout=180)
    return run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")


def source(work, name, size):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return path


def slow_reader(work, certs):
    path = source(work, "twelve.bin", 12 * MB)
    script = os.path.join(work, "slow.py")
    with open(script, "w") as f:
        f.write(SLOW_SERVER)
    server = subprocess.Popen(["/usr/bin/python3", script, os.path.join(certs, "server.pem"),
                               os.path.join(certs, "server.key")], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        code, out, err = fetch(f"https://localhost:{port}/up", os.path.join(certs, "ca.pem"), path)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        check("slow reader: 12 MB upload answered", code == 0, err.strip())
        check("slow reader: 12 MB arrived whole", out.strip() == f"{12 * MB} {digest}", out.strip())
    finally:
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def file_server(work, certs, mode, args):
    path = source(work, "twenty.bin", 20 * MB)
    up = os.path.join(work, mode)
    os.makedirs(up)
    server = subprocess.Popen([sys.argv[2], "--host", "127.0.0.1", "--port", "0", "--upload-dir", up,
                               "--tls", os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"), *args],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        code, out, err = fetch(f"https://localhost:{port}/upload", os.path.join(certs, "ca.pem"), path)
        check(f"file_server {mode}: 20 MB upload answered", code == 0 and "stored twenty.bin" in out,
              f"{code} {out.strip()!r} {err.strip()!r}")
        stored = os.path.join(up, "twenty.bin")
        with open(path, "rb") as a:
            sent = a.read()
        same = os.path.isfile(stored) and open(stored, "rb").read() == sent
        check(f"file_server {mode}: 20 MB stored whole", same)
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    with tempfile.TemporaryDirectory() as work:
        certs = os.path.join(work, "certs")
        subprocess.run(["bash", sys.argv[3], certs], check=True)
        slow_reader(work, certs)
        file_server(work, certs, "threads", [])
        file_server(work, certs, "engine", ["--engine", "4"])
    return 1 if failures else 0


sys.exit(main())
