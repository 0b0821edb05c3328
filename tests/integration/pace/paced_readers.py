"""The example servers against clients slower than they are, with a thread
per connection and on the event engine:

table     a 20 MB body to a client reading at a fixed pace (a small receive
          buffer read in timed steps: --http-pace for downloads, --ws-pace
          for the WebSocket echo) over HTTP/1.1 plain and TLS, h2c, h2 by
          ALPN, ws:// and wss://: each arrives whole, byte for byte;
ahead     50 pipelined GETs of a 1 MB file sent at once and read 1 s later,
          and 300 WebSocket messages of 100 KB written while the echoes are
          read only from 1 s on: every answer and echo comes, plain and TLS;
parallel  ten paced TLS downloads of the 20 MB file at once: all whole, and
          the server's memory (VmHWM against its VmRSS before) grows by less
          than 128 MiB.

The servers hold no more than their queue's bound plus one piece for a slow
reader: they have no figure to report it, so the memory check of "parallel"
stands for it.

usage: paced_readers.py FILE_SERVER WS_ECHO_SERVER MAKE_CERTS table|ahead|parallel
                        [--http-pace BYTES/S] [--ws-pace BYTES/S] [--size BYTES] [--jobs N]
"""
import argparse
import hashlib
import asyncio
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import paced_clients as pc  # noqa: E402

MODES = {"threads": [], "engine": ["--engine"]}
RSS_GROWTH_LIMIT = 128 << 20

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f" -- {detail}" if detail else ""), flush=True)
    if not ok:
        failures.append(name)


class Setup:
    """Certificates, the served files and the payloads in one temp folder."""

    def __init__(self, opt):
        self.opt = opt
        self.work = tempfile.mkdtemp(prefix="nyx-paced-")
        subprocess.run(["bash", opt.make_certs, self.work], check=True, capture_output=True)
        self.ca = os.path.join(self.work, "ca.pem")
        self.tls = ["--tls", os.path.join(self.work, "server.pem"), os.path.join(self.work, "server.key")]
        self.root = os.path.join(self.work, "www")
        os.makedirs(self.root)
        self.files = {}
        for name, size in (("big.bin", opt.size), ("mid.bin", 1_000_000), ("small.txt", 100)):
            path = os.path.join(self.root, name)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            self.files["/" + name] = (size, pc.file_hash(path))
        self.servers = []

    def file_server(self, mode, tls):
        label = f"file_server {mode}{' tls' if tls else ''}"
        server = pc.Server([self.opt.file_server, "--port", "0", "--root", self.root, "--http2",
                            *MODES[mode], *(self.tls if tls else [])], label)
        self.servers.append(server)
        return server

    def echo_server(self, mode, tls):
        label = f"ws_echo_server {mode}{' tls' if tls else ''}"
        server = pc.Server([self.opt.ws_echo_server, "--port", "0", *MODES[mode], *(self.tls if tls else [])], label)
        self.servers.append(server)
        return server

    def result(self, label, path):
        return pc.Result(label, *self.files[path])

    def close(self):
        for server in self.servers:
            check(f"{server.label} ends when its input closes", server.stop(), server.stderr_tail()[-300:])
        shutil.rmtree(self.work, ignore_errors=True)


def run_all(jobs, calls):
    """[(label, function, args)] run on jobs threads; [(label, value)] in order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [(label, pool.submit(fn, *args)) for label, fn, args in calls]
        return [(label, f.result()) for label, f in futures]


def table(s):
    """The transports in both modes, each serving 20 MB to a paced reader."""
    http, ws = s.opt.http_pace, s.opt.ws_pace
    payload = os.urandom(s.opt.size)
    echo = (len(payload), hashlib.sha256(payload).hexdigest())
    calls = []
    for mode in MODES:
        plain, tls = s.file_server(mode, False), s.file_server(mode, True)
        wsplain, wstls = s.echo_server(mode, False), s.echo_server(mode, True)
        for transport, fetch, server, ca in (("HTTP/1.1 plain", pc.fetch_http1, plain, None),
                                             ("HTTP/1.1 over TLS", pc.fetch_http1, tls, s.ca),
                                             ("h2c", pc.fetch_h2, plain, None),
                                             ("h2 over TLS (ALPN)", pc.fetch_h2, tls, s.ca)):
            calls.append(((transport, mode), fetch, (s.result(transport, "/big.bin"), server.port, "/big.bin", http, ca)))
        for transport, server, ca in (("ws://", wsplain, None), ("wss://", wstls, s.ca)):
            calls.append(((transport, mode), pc.ws_echo, (pc.Result(transport, *echo), server.port, payload, ws, ca)))
    start = time.monotonic()
    results = dict(run_all(s.opt.jobs, calls))
    print(f"{len(calls)} paced reads in {time.monotonic() - start:.1f} s "
          f"(downloads at {pc.mb(http)}/s, echoes at {pc.mb(ws)}/s)")
    width = max(len(t) for t, _ in results)
    print(f"{'transport':{width}} | " + " | ".join(MODES))
    for transport in dict.fromkeys(t for t, _ in results):
        print(f"{transport:{width}} | " + " | ".join(results[(transport, m)].describe() for m in MODES))
    for (transport, mode), r in results.items():
        check(f"{transport} {mode}: {pc.mb(r.size)} to a paced reader arrives whole", r.whole, r.describe())


def ahead(s):
    """Requests and messages sent ahead of reading the answers."""
    size, digest = s.files["/mid.bin"]
    calls = []
    for mode in MODES:
        for tls in (False, True):
            name = "TLS" if tls else "plain"
            server = s.file_server(mode, tls)
            calls.append((f"50 pipelined GETs of 1 MB, read 1 s later, {name} {mode}", pc.pipelined_gets,
                          (server.port, "/mid.bin", 50, size, digest, 1.0, s.ca if tls else None)))
            echo = s.echo_server(mode, tls)
            calls.append((f"300 WebSocket messages of 100 KB sent ahead, {'wss' if tls else 'ws'} {mode}",
                          lambda port, ca: asyncio.run(pc.ws_send_ahead(port, 300, 100_000, 1.0, ca)),
                          (echo.port, s.ca if tls else None)))
    for label, (done, error) in run_all(s.opt.jobs, calls):
        count = int(label.split(" ")[0])
        check(f"{label}: all answered", done == count and not error, f"{done} of {count}" + (f", then {error}" if error else ""))


def cuts(results):
    """"; cut at 3.9 - 6.4 MB: what ended them" for the cut downloads, by what ended them."""
    ends = {}
    for r in results:
        ends.setdefault(r.error or r.describe(), []).append(r.got)
    return "".join(f"; {len(got)} cut at {pc.mb(min(got))} - {pc.mb(max(got))}: {end}" for end, got in ends.items())


def parallel(s):
    """Ten paced TLS downloads at once, and the server's memory meanwhile."""
    for mode in MODES:
        server = s.file_server(mode, True)
        warm = pc.fetch_http1(s.result("warm-up", "/small.txt"), server.port, "/small.txt", None, s.ca)
        check(f"{mode}: a first small TLS fetch", warm.whole, warm.describe())
        before = pc.status_kib(server.pid, "VmRSS")
        calls = [(i, pc.fetch_http1, (s.result(f"download {i}", "/big.bin"), server.port, "/big.bin",
                                      s.opt.http_pace, s.ca)) for i in range(10)]
        results = [r for _, r in run_all(10, calls)]
        peak = pc.status_kib(server.pid, "VmHWM")
        whole = [r for r in results if r.whole]
        check(f"{mode}: ten paced TLS downloads of {pc.mb(s.opt.size)} at once arrive whole", len(whole) == 10,
              f"{len(whole)} of 10 whole" + cuts(r for r in results if not r.whole))
        check(f"{mode}: the server's RSS grows by less than {RSS_GROWTH_LIMIT >> 20} MiB meanwhile",
              peak - before < RSS_GROWTH_LIMIT,
              f"VmRSS {before / (1 << 20):.1f} MiB before, VmHWM {peak / (1 << 20):.1f} MiB")
        print(f"{mode}: VmRSS {before / (1 << 20):.1f} MiB before, VmHWM {peak / (1 << 20):.1f} MiB after")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("file_server")
    ap.add_argument("ws_echo_server")
    ap.add_argument("make_certs")
    ap.add_argument("part", choices=("table", "ahead", "parallel"))
    ap.add_argument("--http-pace", type=float, default=10e6, help="bytes/s of the download readers (10e6)")
    ap.add_argument("--ws-pace", type=float, default=5e6, help="bytes/s of the WebSocket echo readers (5e6)")
    ap.add_argument("--size", type=int, default=20_000_000, help="bytes of the large body (20e6)")
    ap.add_argument("--jobs", type=int, default=6, help="cases run at once (6)")
    opt = ap.parse_args()
    start = time.monotonic()
    s = Setup(opt)
    try:
        globals()[opt.part](s)
    except Exception as e:  # noqa: BLE001
        check(f"run: {e!r}", False)
    finally:
        s.close()
    print(f"{opt.part}: {time.monotonic() - start:.1f} s, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
