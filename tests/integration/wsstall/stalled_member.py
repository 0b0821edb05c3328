"""A member that never reads, among 100 that do, of a broadcasting server.

    stalled_member.py WS_ECHO_SERVER WS_LOAD [SERVER ARGUMENTS...]

Starts the example echo server (argv[1]) with --broadcast on 127.0.0.1, port
picked by the system, with a write time-out of a minute (so a connection can
only be dropped here for its queue's bound, not for standing still), and opens one WebSocket connection that upgrades and
then never reads (a small receive buffer, so its bytes pile up on the
server's side); further arguments go to the server (--engine). Then ws_load (argv[2]) opens 100 members, one of which sends
10,000 binary messages of 2 KiB (20 MiB, more than a connection's write
queue may hold plus what the socket buffers take), and checks that every
member gets all of them in order. Meanwhile the server's VmRSS is sampled.

Checks: every reading member got every message in order; the stalled
member was dropped (its socket ends, after fewer bytes than were broadcast,
each whole message it got in order); the server's VmRSS stayed below its
size before the members came + 16 MiB for the stalled member's queue +
64 MiB (threads and buffers of the members); the server ends when its
standard input closes. Not a speed check: only unbounded growth fails it.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from interop_run import check, end_by_stdin, failures  # noqa: E402

SERVER, DRIVER, SERVER_ARGS = sys.argv[1], sys.argv[2], sys.argv[3:]
MEMBERS = 100
MESSAGES = 10000
SIZE = 2048
MIB = 1 << 20
WARMUP = 1 << 63  # ws_load's tag bit of its warm-up messages


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def open_stalled(port):
    """An upgraded connection whose receive buffer is as small as the system allows."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /stalled HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)  # byte by byte: nothing after the head is taken
        if not chunk:
            raise RuntimeError("stalled member: no upgrade response")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(f"stalled member: upgrade refused: {head[:80]!r}")
    return s


def drain(s, seconds):
    """Reads the socket until it ends: (bytes, ended, why)."""
    data = bytearray()
    s.settimeout(1)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            chunk = s.recv(1 << 16)
        except socket.timeout:
            continue
        except ConnectionError as e:
            return bytes(data), True, repr(e)
        if not chunk:
            return bytes(data), True, "end of stream"
        data += chunk
    return bytes(data), False, "still open"


def burst_tags(data):
    """The tags of the whole binary messages in data, warm-ups left out, and
    whether the frames were well formed."""
    tags, pos = [], 0
    while pos + 2 <= len(data):
        b0, b1 = data[pos], data[pos + 1]
        n, at = b1 & 0x7F, pos + 2
        if b1 & 0x80 or b0 != 0x82:
            return tags, False
        if n == 126:
            if at + 2 > len(data):
                break
            n, at = struct.unpack_from(">H", data, at)[0], at + 2
        elif n == 127:
            if at + 8 > len(data):
                break
            n, at = struct.unpack_from(">Q", data, at)[0], at + 8
        if at + n > len(data):
            break  # the message the drop cut off
        if n != SIZE:
            return tags, False
        tag = struct.unpack_from("<Q", data, at)[0]
        if not tag & WARMUP:
            tags.append(tag)
        pos = at + n
    return tags, True


def main():
    server = subprocess.Popen([SERVER, "--port", "0", "--broadcast", "--write-timeout", "60000"] + SERVER_ARGS,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        stalled = open_stalled(port)
        base = vm_rss_kib(server.pid)
        peak = [base]
        done = threading.Event()

        def sample():
            while not done.wait(0.02):
                try:
                    peak[0] = max(peak[0], vm_rss_kib(server.pid))
                except OSError:
                    return

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        started = time.monotonic()
        run = subprocess.run([DRIVER, "broadcast", "--port", str(port), "--clients", str(MEMBERS),
                              "--messages", str(MESSAGES), "--size", str(SIZE), "--timeout", "25"],
                             capture_output=True, text=True, timeout=50)
        done.set()
        sampler.join()
        result = next((json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")), {})
        check(f"{MEMBERS} reading members got all {MESSAGES} messages in order "
              f"({time.monotonic() - started:.1f} s; {run.stderr.strip() or 'no errors'})",
              run.returncode == 0 and result.get("errors") == 0)

        data, ended, why = drain(stalled, 20)
        stalled.close()
        tags, well_formed = burst_tags(data)
        full = MESSAGES * (SIZE + 4)
        check(f"the stalled member was dropped ({why} after {len(data) / MIB:.1f} MiB of {full / MIB:.1f} MiB)",
              ended and len(data) < full)
        check(f"what it got before is whole messages in order ({len(tags)} of {MESSAGES})",
              well_formed and tags == list(range(len(tags))) and len(tags) < MESSAGES)
        bound = base + 16 * 1024 + 64 * 1024
        check(f"server VmRSS stayed bounded (before {base / 1024:.0f} MiB, peak {peak[0] / 1024:.0f} MiB, "
              f"bound {bound / 1024:.0f} MiB)", 0 < peak[0] <= bound)
    except Exception as e:  # noqa: BLE001
        check(f"run: {e!r}", False)
    finally:
        check("the server ended when its input closed", end_by_stdin(server, 10))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
