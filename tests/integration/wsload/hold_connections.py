"""5,000 concurrent WebSocket connections against the example echo server.

Starts the echo server (argv[1]) on a port the system picks on 127.0.0.1,
once plain and once with --deflate (or once with the arguments given after
the server's path). Each round opens 5,000 connections in batches with
python websockets (compressed when the server offers deflate), sends one
message on each while all are open and checks its echo, prints the server's
resident memory per idle connection, closes them all and checks that the
server ends when its standard input closes.

Exits 77 (skipped) when the open-file hard limit cannot cover both ends of
every connection.
"""
import asyncio
import os
import resource
import subprocess
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from interop_run import check, failures  # noqa: E402

CONNECTIONS = int(os.environ.get("HOLD_CONNECTIONS", "5000"))
# The server listens with a queue of 15: a larger burst of connects loses
# SYNs, and their clients wait a second for the retry.
BATCH = 12
TIME_LIMIT = 120  # seconds a round
SERVER = sys.argv[1]
ROUNDS = [sys.argv[2:]] if len(sys.argv) > 2 else [[], ["--deflate"]]


def status(pid, field):
    """A field of /proc/<pid>/status as a number (kB for sizes)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


async def read_port(server):
    line = await asyncio.get_running_loop().run_in_executor(None, server.stdout.readline)
    return int(line)


async def open_one(port, i, compression):
    return await websockets.connect(f"ws://127.0.0.1:{port}/hold/{i}", compression=compression,
                                    open_timeout=60, close_timeout=30, ping_interval=None,
                                    max_size=1 << 20)


async def echo(ws, i):
    text = f"connection {i} \u00fc\u20ac"
    await ws.send(text)
    return await ws.recv() == text


async def batched(make, count):
    """Runs make(i) for every i, BATCH at a time, and returns the results in order."""
    results = []
    for start in range(0, count, BATCH):
        results += await asyncio.gather(*(make(i) for i in range(start, min(start + BATCH, count))),
                                        return_exceptions=True)
    return results


async def run(server, compression):
    port = await asyncio.wait_for(read_port(server), 30)
    pid = server.pid
    rss_before = status(pid, "VmRSS")

    started = time.monotonic()
    opened = await batched(lambda i: open_one(port, i, compression), CONNECTIONS)
    conns = [c for c in opened if not isinstance(c, BaseException)]
    errors = [c for c in opened if isinstance(c, BaseException)]
    check(f"{CONNECTIONS} connections open at once ({len(conns)} opened in "
          f"{time.monotonic() - started:.1f} s{', first error ' + repr(errors[0]) if errors else ''})",
          len(conns) == CONNECTIONS)
    if compression:
        agreed = sum(1 for c in conns if "permessage-deflate" in
                     (c.response_headers.get("Sec-WebSocket-Extensions") or ""))
        check("permessage-deflate agreed on every connection", agreed == len(conns))

    echoed = await batched(lambda i: echo(conns[i], i), len(conns))
    good = sum(1 for e in echoed if e is True)
    check(f"every connection echoed while all are open ({good} of {len(conns)})", good == len(conns))
    check("every connection still open after its echo", all(c.open for c in conns))

    rss_held = status(pid, "VmRSS")
    if conns:
        print(f"server VmRSS {rss_before} kB -> {rss_held} kB with {len(conns)} idle connections"
              f"{' (permessage-deflate)' if compression else ''}: "
              f"{(rss_held - rss_before) / len(conns):.1f} KiB per idle connection; "
              f"{status(pid, 'Threads')} threads, VmSize {status(pid, 'VmSize') // 1024} MiB", flush=True)

    closed = await batched(lambda i: conns[i].close(), len(conns))
    bad = [c for c in closed if isinstance(c, BaseException)]
    check(f"all connections closed{' (first error ' + repr(bad[0]) + ')' if bad else ''}", not bad)
    check("every close answered", all(c.close_rcvd is not None for c in conns))


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * CONNECTIONS + 500
    if hard != resource.RLIM_INFINITY and hard < needed:
        print(f"skipped: the open-file hard limit {hard} is below {needed}")
        return 77
    # The server inherits the raised limit.
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    for args in ROUNDS:
        print(f"-- {' '.join(['ws_echo_server', '--port', '0', *args])}", flush=True)
        compression = "deflate" if "--deflate" in args else None
        server = subprocess.Popen([SERVER, "--port", "0", *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            asyncio.run(asyncio.wait_for(run(server, compression), TIME_LIMIT))
        except Exception as e:  # noqa: BLE001
            check(f"run: {e!r}", False)
        finally:
            server.stdin.close()
            try:
                check("server ends when its input closes", server.wait(30) == 0)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
                check("server ends when its input closes", False)
    return 1 if failures else 0


sys.exit(main())
