"""curl uploads to the example file server over HTTP/1.1: one file, several
files with form fields, a non-ASCII file name, a hostile name that must stay
inside the upload folder, and a 200 MiB file whose upload must not grow the
server's memory anywhere near the file's size (it is written as it arrives);
with a thread per connection and on the event engine.

usage: file_server_upload.py FILE_SERVER
"""
import hashlib
import http.client
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

failures = []
MiB = 1 << 20


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f" -- {detail}"), flush=True)
    if not ok:
        failures.append(name)


def curl(url, *form, extra=()):
    args = ["curl", "-s", "--max-time", "120", "-w", "\n%{http_code}", *extra]
    for f in form:
        args += ["-F", f]
    out = subprocess.run(args + [url], capture_output=True).stdout.decode("utf-8", "replace")
    body, _, code = out.rpartition("\n")
    return int(code or 0), body


def read(path):
    with open(path, "rb") as f:
        return f.read()


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def main(work, port, pid):
    url = f"http://127.0.0.1:{port}/upload"
    up = os.path.join(work, "site", "up")
    src = os.path.join(work, "src")
    os.makedirs(src)

    def source(name, data):
        path = os.path.join(src, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # Name sent, content, where it must land (None: refused, nothing stored).
    cases = [
        ("plain.txt", b"one file\r\n--not a delimiter\r\n", "plain.txt"),
        ("\u00e9t\u00e9 \u65e5\u672c.txt", "non-ASCII name".encode(), "\u00e9t\u00e9 \u65e5\u672c.txt"),
        ("../../x", b"hostile", "x"),
    ]
    for sent, data, stored in cases:
        path = source("in.bin", data)
        code, body = curl(url, f"f=@{path};filename={sent}")
        check(f"{sent!r}: answered", code == 200 and f"stored {stored}" in body, f"{code} {body!r}")
        target = os.path.join(up, stored)
        check(f"{sent!r}: stored inside the upload folder", os.path.isfile(target) and read(target) == data)
    outside = [p for p in ("x", "site/x") if os.path.exists(os.path.join(work, p))]
    check("nothing written outside the upload folder", not outside, outside)

    files = {"a.bin": os.urandom(70000), "b.txt": b"second\r\n", "c.empty": b""}
    form = ["name=value one", "n2=\u00fc"] + [f"f{i}=@{source(n, d)}" for i, (n, d) in enumerate(files.items())]
    code, body = curl(url, *form)
    lines = body.splitlines()
    check("several files and fields: answered", code == 200, f"{code} {body!r}")
    check("several files and fields: fields", "field name=value one" in lines and "field n2=\u00fc" in lines, lines)
    for n, d in files.items():
        check(f"several files and fields: {n}", f"stored {n}" in lines and read(os.path.join(up, n)) == d)

    # The upload folder is under the document root: a file still being
    # uploaded (its temporary name) is never served, a stored one is.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    head = b"--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"slow.bin\"\r\n\r\n"
    rest = b"\r\n--xyz--\r\n"
    data = b"s" * 100000
    conn.putrequest("POST", "/upload")
    conn.putheader("Content-Type", "multipart/form-data; boundary=xyz")
    conn.putheader("Content-Length", str(len(head) + 2 * len(data) + len(rest)))
    conn.endheaders()
    conn.send(head + data)
    deadline = time.monotonic() + 20
    partial = []
    while not partial and time.monotonic() < deadline:
        partial = [n for n in os.listdir(up) if n.endswith(".nyx_ps")]
        time.sleep(0.01)  # paces the poll: the file gives no sign
    check("partial upload: written under a temporary name", len(partial) == 1, os.listdir(up))
    if partial:
        tmp = urllib.parse.quote(partial[0])
        for path, status in [(f"/up/{tmp}", 404), (f"/up/{tmp}/", 404), (f"/up/./{tmp}", 404),
                             (f"/x/../up/{tmp}", 404), ("/up/plain.txt", 200)]:
            got, _ = curl(f"http://127.0.0.1:{port}{path}", extra=("--path-as-is",))
            check(f"partial upload: GET {path} is {status}", got == status, got)
    conn.send(data + rest)
    resp = conn.getresponse()
    answer = resp.read().decode()
    conn.close()
    check("partial upload: stored when whole", resp.status == 200 and "stored slow.bin" in answer and
          read(os.path.join(up, "slow.bin")) == data * 2, f"{resp.status} {answer!r}")

    # Chunked transfer coding reaches the decoder the same way.
    path = source("chunked.bin", os.urandom(300000))
    code, body = curl(url, f"f=@{path}", extra=("-H", "Transfer-Encoding: chunked"))
    check("chunked body: stored", code == 200 and read(os.path.join(up, "chunked.bin")) == read(path),
          f"{code} {body!r}")

    # A body cut before its closing delimiter is refused and leaves nothing.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    cut = (b"--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"cut.bin\"\r\n\r\n" +
           b"partial data" * 1000)
    conn.request("POST", "/upload", body=cut, headers={"Content-Type": "multipart/form-data; boundary=xyz"})
    resp = conn.getresponse()
    resp.read()
    conn.close()
    check("cut body: refused with 400", resp.status == 400, resp.status)
    check("cut body: no file stored", not os.path.exists(os.path.join(up, "cut.bin")))

    # 200 MiB from a repeated random block; compared by digest.
    block = os.urandom(MiB)
    big = os.path.join(src, "big.bin")
    digest = hashlib.sha256()
    with open(big, "wb") as f:
        for _ in range(200):
            f.write(block)
            digest.update(block)
    before = peak_rss(pid)
    code, body = curl(url, f"f=@{big}")
    check("200 MiB: answered", code == 200 and "stored big.bin" in body, f"{code} {body!r}")
    got = hashlib.sha256()
    with open(os.path.join(up, "big.bin"), "rb") as f:
        for piece in iter(lambda: f.read(MiB), b""):
            got.update(piece)
    check("200 MiB: content intact", got.digest() == digest.digest())
    peak = peak_rss(pid)
    print(f"peak RSS before {before / MiB:.1f} MiB, after the 200 MiB upload {peak / MiB:.1f} MiB", flush=True)
    check("200 MiB: peak RSS far below the file size", peak < 64 * MiB, f"{peak / MiB:.1f} MiB")
    left = [n for n in os.listdir(up) if n.endswith(".nyx_ps")]
    check("no temporary files left", not left, left)


def memory_bounded(work, port, pid):
    # Without an upload folder the body goes to memory, bounded by --max-body.
    path = os.path.join(work, "two.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(2 * MiB))
    code, body = curl(f"http://127.0.0.1:{port}/upload", f"f=@{path}")
    check("memory stream: body over the limit refused", code == 413, f"{code} {body[:80]!r}")
    check("memory stream: not held", peak_rss(pid) < 64 * MiB)


def serve(run, *args):
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "site", "up"))
        server = subprocess.Popen([sys.argv[1], "--host", "127.0.0.1", "--port", "0",
                                   "--root", os.path.join(work, "site")] +
                                  [a.replace("{work}", work) for a in args],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            run(work, int(server.stdout.readline()), server.pid)
        except Exception as e:  # noqa: BLE001
            check(f"run: {e!r}", False)
        finally:
            server.stdin.close()
            try:
                server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
                check("server ends when its input closes", False)


serve(main, "--upload-dir", "{work}/site/up")
# On the event engine the parts of one body may be decoded by several engine
# threads; every "stored" line must still reach its own request's answer.
serve(main, "--upload-dir", "{work}/site/up", "--engine", "4")
serve(memory_bounded, "--max-body", str(MiB))
sys.exit(1 if failures else 0)
