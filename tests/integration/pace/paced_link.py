"""The examples on a link paced like a real network's: run inside
tests/support/netpace.sh, which gives the servers and clients a loopback
that sends at its rate (MTU 1500), so every peer reads as fast as it can and
the link holds it back.

fetch MODE      file_server (a thread per connection, or the event engine)
                serves a 20 MB file to curl over http and https, HTTP/1.1 and
                HTTP/2 (h2c by prior knowledge, h2 by ALPN), and
                ws_echo_server echoes a 20 MB message over ws:// and wss://:
                all whole, byte for byte (80mbit);
client          examples/ws_echo_client echoes a 20 MB message a python3
                websockets server sends it, over ws:// and wss:// (80mbit);
h2load MODE     h2load -n 1000 -c 10 -m 20 for a 100 KB file from
                file_server --http2: every request succeeds (10mbit).

usage: netpace.sh RATE paced_link.py FILE_SERVER WS_ECHO_SERVER WS_ECHO_CLIENT MAKE_CERTS
                  fetch|client|h2load [threads|engine] [--size BYTES]
"""
import argparse
import asyncio
import hashlib
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import paced_clients as pc  # noqa: E402

MODES = {"threads": [], "engine": ["--engine"]}

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f" -- {detail}" if detail else ""), flush=True)
    if not ok:
        failures.append(name)


def curl_fetch(url, out, *args):
    """(curl's exit code, http version, bytes stored)."""
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "300", "-o", out, "-w", "%{http_code} %{http_version}",
                        *args, url], capture_output=True, text=True)
    size = os.path.getsize(out) if os.path.exists(out) else 0
    return r.returncode, r.stdout.strip(), size, r.stderr.strip()


def fetch(opt, work, mode):
    big = os.path.join(work, "www", "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(opt.size))
    digest = pc.file_hash(big)
    ca = os.path.join(work, "ca.pem")
    tls = ["--tls", os.path.join(work, "server.pem"), os.path.join(work, "server.key")]
    servers = []
    try:
        plain = pc.Server([opt.file_server, "--port", "0", "--root", os.path.dirname(big), "--http2",
                           *MODES[mode]], "file_server")
        servers.append(plain)
        secure = pc.Server([opt.file_server, "--port", "0", "--root", os.path.dirname(big), "--http2",
                            *MODES[mode], *tls], "file_server tls")
        servers.append(secure)
        out = os.path.join(work, "fetched.bin")
        for label, url, args, version in (
                ("http HTTP/1.1", f"http://127.0.0.1:{plain.port}/big.bin", ["--http1.1"], "1.1"),
                ("https HTTP/1.1", f"https://localhost:{secure.port}/big.bin", ["--http1.1", "--cacert", ca], "1.1"),
                ("http HTTP/2 (h2c)", f"http://127.0.0.1:{plain.port}/big.bin", ["--http2-prior-knowledge"], "2"),
                ("https HTTP/2 (h2)", f"https://localhost:{secure.port}/big.bin", ["--http2", "--cacert", ca], "2")):
            start = time.monotonic()
            code, status, size, err = curl_fetch(url, out, *args)
            seconds = time.monotonic() - start
            whole = code == 0 and status == f"200 {version}" and size == opt.size and pc.file_hash(out) == digest
            check(f"{mode}: {label} fetch of {pc.mb(opt.size)} arrives whole", whole,
                  f"{pc.mb(size)} in {seconds:.1f} s" if whole else
                  f"cut at {pc.mb(size)} (curl exit {code}, {status}: {err})")
            os.remove(out) if os.path.exists(out) else None
        payload = os.urandom(opt.size)
        echo = (len(payload), hashlib.sha256(payload).hexdigest())
        for label, args, cert in (("ws://", [], None), ("wss://", tls, ca)):
            server = pc.Server([opt.ws_echo_server, "--port", "0", *MODES[mode], *args], "ws_echo_server " + label)
            servers.append(server)
            r = pc.ws_echo(pc.Result(label, *echo), server.port, payload, None, cert)
            check(f"{mode}: {label} echo of {pc.mb(opt.size)} arrives whole", r.whole, r.describe())
    finally:
        for server in servers:
            check(f"{mode}: {server.label} ends when its input closes", server.stop(), server.stderr_tail()[-300:])


def client(opt, work, _mode):
    import websockets
    payload = os.urandom(opt.size)
    ca = os.path.join(work, "ca.pem")
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(work, "server.pem"), os.path.join(work, "server.key"))
    for label, context in (("ws://", None), ("wss://", ctx)):
        echoed, ended = [], []

        async def handler(ws, _path=None):
            try:
                await ws.send(payload)
                echoed.append(await asyncio.wait_for(ws.recv(), 300))
                await ws.close()
            except (websockets.ConnectionClosed, asyncio.TimeoutError) as e:
                ended.append(f"{type(e).__name__}: {e}")

        async def run():
            async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                        ping_interval=None) as server:
                port = server.sockets[0].getsockname()[1]
                url = f"{label}localhost:{port}/" if context else f"{label}127.0.0.1:{port}/"
                proc = await asyncio.create_subprocess_exec(
                    opt.ws_echo_client, url, *(["--ca", ca] if context else []),
                    stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE)
                try:
                    _, err = await asyncio.wait_for(proc.communicate(), 300)
                except asyncio.TimeoutError:
                    proc.kill()
                    _, err = await proc.communicate()
                return proc.returncode, err.decode(errors="replace").strip()

        start = time.monotonic()
        code, err = asyncio.run(run())
        seconds = time.monotonic() - start
        got = echoed[0] if echoed else b""
        check(f"ws_echo_client: {label} echo of {pc.mb(opt.size)} arrives whole", got == payload and code == 0,
              f"{pc.mb(len(got))} in {seconds:.1f} s" if got == payload else
              f"{pc.mb(len(got))} echoed ({'; '.join(ended)}), client exit {code}: {err[-300:]}")


def h2load(opt, work, mode):
    path = os.path.join(work, "www", "100k.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(100_000))
    server = pc.Server([opt.file_server, "--port", "0", "--root", os.path.dirname(path), "--http2", *MODES[mode]],
                       "file_server")
    try:
        start = time.monotonic()
        try:
            r = subprocess.run(["h2load", "-n", "1000", "-c", "10", "-m", "20",
                                f"http://127.0.0.1:{server.port}/100k.bin"],
                               capture_output=True, text=True, timeout=400)
            out = r.stdout
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode(errors="replace") + "\n(h2load timed out)"
        m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                      r"(\d+) errored, (\d+) timeout", out)
        ok = m is not None and int(m.group(4)) == 1000
        check(f"{mode}: h2load -n 1000 -c 10 -m 20 of a 100 KB file succeeds for every request", ok,
              (m.group(0) if m else out[-500:]) + f" in {time.monotonic() - start:.0f} s")
    finally:
        check(f"{mode}: file_server ends when its input closes", server.stop(), server.stderr_tail()[-300:])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("file_server")
    ap.add_argument("ws_echo_server")
    ap.add_argument("ws_echo_client")
    ap.add_argument("make_certs")
    ap.add_argument("part", choices=("fetch", "client", "h2load"))
    ap.add_argument("mode", nargs="?", choices=tuple(MODES), default="threads")
    ap.add_argument("--size", type=int, default=20_000_000, help="bytes of the large body (20e6)")
    opt = ap.parse_args()
    for tool in ("curl", "h2load"):
        if not shutil.which(tool):
            print(f"missing {tool}: run scripts/setup.sh")
            return 1
    start = time.monotonic()
    work = tempfile.mkdtemp(prefix="nyx-paced-link-")
    try:
        subprocess.run(["bash", opt.make_certs, work], check=True, capture_output=True)
        os.makedirs(os.path.join(work, "www"))
        globals()[opt.part](opt, work, opt.mode)
    except Exception as e:  # noqa: BLE001
        check(f"run: {e!r}", False)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{opt.part}{'' if opt.part == 'client' else ' ' + opt.mode}: {time.monotonic() - start:.1f} s, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
