#!/usr/bin/python3
"""Peak memory of http_fetch and curl fetching one large body to a file:
300 MiB by Content-Length and as one declared chunk, from a loopback server
this script runs. The body is written as it arrives, so the peak stays
near the program's own size whatever the body's.

usage: http_fetch_memory.py HTTP_FETCH [MiB]
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading

BLOCK = b"x" * (1 << 20)


def serve(sock, mib):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        with conn:
            reader = conn.makefile("rb")
            request_line = reader.readline()
            # The rest of the head, so the close after the body is no reset.
            while reader.readline() not in (b"\r\n", b"\n", b""):
                pass
            size = mib << 20
            chunked = b" /chunked " in request_line
            if chunked:
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n%x\r\n" % size)
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
            try:
                for _ in range(mib):
                    conn.sendall(BLOCK)
                if chunked:
                    conn.sendall(b"\r\n0\r\n\r\n")
            except OSError:
                pass


def peak_kib(argv):
    """The peak resident size of one run (ru_maxrss of a fresh child)."""
    code = ("import resource,subprocess,sys;"
            "r=subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,stderr=subprocess.PIPE);"
            "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", code, *argv], capture_output=True, text=True).stdout.split()
    return int(out[0]), int(out[1])


def main(fetch, mib):
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(4)
    port = sock.getsockname()[1]
    threading.Thread(target=serve, args=(sock, mib), daemon=True).start()
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "body")
        print(f"{mib} MiB body to a file, peak resident size")
        for path in ("/length", "/chunked"):
            url = f"http://127.0.0.1:{port}{path}"
            for name, argv in (("http_fetch", [fetch, "-o", out, url]), ("curl", ["curl", "-s", "-o", out, url])):
                code, kib = peak_kib(argv)
                size = os.path.getsize(out) if os.path.exists(out) else 0
                print(f"  {path:9} {name:10} exit {code}  {kib / 1024:8.1f} MB  (file {size >> 20} MiB)")
    sock.close()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 300)
