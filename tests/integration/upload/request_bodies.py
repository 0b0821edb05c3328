"""Request bodies of every size answered by the example file server, with a
thread per connection and on the event engine, over HTTP/1.1 plain and TLS
and h2 over TLS: curl POSTs raw bodies of 16,000 bytes (one TLS record),
17,000 (two) and 3,000,000, each answered 200, and multipart uploads of
10 KB and 3 MB, each stored whole under its name. A body the server has
read but not yet taken from the TLS layer would leave curl waiting: curl
gives up after 30 s.

usage: request_bodies.py FILE_SERVER MAKE_CERTS
"""
import concurrent.futures
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pace"))
import paced_clients as pc  # noqa: E402

MODES = {"threads": [], "engine": ["--engine"]}
RAW_SIZES = (16_000, 17_000, 3_000_000)
UPLOAD_SIZES = (10_000, 3_000_000)

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f" -- {detail}" if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(name)


def curl(*args):
    """(curl's exit code, status, body, error)."""
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "-w", "\n%{http_code}", *args], capture_output=True)
    body, _, code = r.stdout.rpartition(b"\n")
    return r.returncode, code.decode(), body, r.stderr.decode(errors="replace").strip()


def main(exe, make_certs):
    work = tempfile.mkdtemp(prefix="nyx-bodies-")
    servers = []
    try:
        subprocess.run(["bash", make_certs, work], check=True, capture_output=True)
        ca = os.path.join(work, "ca.pem")
        tls = ["--tls", os.path.join(work, "server.pem"), os.path.join(work, "server.key")]
        sources = {}
        for size in set(RAW_SIZES + UPLOAD_SIZES):
            sources[size] = os.path.join(work, f"body-{size}.bin")
            with open(sources[size], "wb") as f:
                f.write(os.urandom(size))
        cases = []
        for mode in MODES:
            for secure in (False, True):
                up = os.path.join(work, f"up-{mode}-{'tls' if secure else 'plain'}")
                os.makedirs(up)
                server = pc.Server([exe, "--port", "0", "--upload-dir", up + "/", "--http2", *MODES[mode],
                                    *(tls if secure else [])], f"file_server {mode}{' tls' if secure else ''}")
                servers.append(server)
                url = (f"https://localhost:{server.port}" if secure else f"http://127.0.0.1:{server.port}") + "/upload"
                transports = [("HTTP/1.1 over TLS", ["--http1.1", "--cacert", ca]),
                              ("h2 over TLS", ["--http2", "--cacert", ca])] if secure else [("HTTP/1.1", ["--http1.1"])]
                for transport, args in transports:
                    for size in RAW_SIZES:
                        cases.append((f"{mode} {transport}: a body of {size:,} bytes is answered", None, size,
                                      [*args, "-H", "Content-Type: application/octet-stream",
                                       "--data-binary", "@" + sources[size], url]))
                    for size in UPLOAD_SIZES:
                        name = f"{transport.split()[0].replace('/', '')}-{size}.bin"
                        cases.append((f"{mode} {transport}: a multipart upload of {size:,} bytes is stored",
                                      os.path.join(up, name), size,
                                      [*args, "-F", f"f=@{sources[size]};filename={name}", url]))

        def run(case):
            label, stored, size, args = case
            code, status, body, err = curl(*args)
            if stored is None:
                return label, code == 0 and status == "200", f"curl exit {code}, status {status}: {err}"
            whole = os.path.exists(stored) and filecmp.cmp(stored, sources[size], shallow=False)
            ok = code == 0 and status == "200" and body == f"stored {os.path.basename(stored)}\n".encode() and whole
            return label, ok, f"curl exit {code}, status {status}, {body[:60]!r}, stored whole: {whole}: {err}"

        with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
            for label, ok, detail in pool.map(run, cases):
                check(label, ok, detail)
    except Exception as e:  # noqa: BLE001
        check(f"run: {e!r}", False)
    finally:
        for server in servers:
            check(f"{server.label} ends when its input closes", server.stop(), server.stderr_tail()[-300:])
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
