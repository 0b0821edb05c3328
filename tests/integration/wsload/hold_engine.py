"""10,000 idle WebSocket connections on the example echo server's event engine.

    hold_engine.py <ws_echo_server> [CONNECTIONS]

Starts the server (argv[1]) with --engine 4 --work-op-threads 2 on a port
the system picks, and twice in a row opens the connections with plain
non-blocking sockets (upgrade, one echo each while all are open), reads the
server's /proc/<pid>/task, fd and status, closes them all with a close
handshake and reads them again once the server has let go. Checks:
- with every connection held the server runs exactly its engine and
  work-operation threads plus the threads it had before the first client;
- closing them all brings its descriptors back to the count before;
- its resident memory falls back most of the way, and the second round
  ends no higher than the first (nothing kept per connection).

Exits 77 (skipped) when the open-file hard limit is too low for one side's
connections.
"""
import base64
import hashlib
import os
import resource
import selectors
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from interop_run import check, end_by_stdin, failures  # noqa: E402

SERVER = sys.argv[1]
CONNECTIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
ENGINE_THREADS, WORK_OP_THREADS = 4, 2
# Connects at a time: well inside the server's listen queue, so no SYN is
# dropped and retried a second later.
WAVE = 250
STEP_TIMEOUT = 60
KEY = base64.b64encode(b"hold-engine-key!").decode()
ACCEPT = base64.b64encode(hashlib.sha1((KEY + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
MASK = b"\x01\x02\x03\x04"


def masked_frame(opcode, payload):
    assert len(payload) < 126
    body = bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + MASK + body


def collect(socks, complete, what):
    """Reads every socket until complete(bytes) holds for it; returns the bytes
    of each. An end of stream or the step's time-out fails."""
    got = [b""] * len(socks)
    sel = selectors.DefaultSelector()
    for i, s in enumerate(socks):
        sel.register(s, selectors.EVENT_READ, i)
    left, end = len(socks), time.monotonic() + STEP_TIMEOUT
    try:
        while left:
            if time.monotonic() > end:
                raise RuntimeError(f"{what}: {left} of {len(socks)} sockets still waiting")
            for key, _ in sel.select(1):
                i = key.data
                data = key.fileobj.recv(4096)
                if not data:
                    raise RuntimeError(f"{what}: connection {i} ended early after {got[i][:60]!r}")
                got[i] += data
                if complete(got[i]):
                    sel.unregister(key.fileobj)
                    left -= 1
    finally:
        sel.close()
    return got


def open_upgraded(port, count):
    socks = []
    for start in range(0, count, WAVE):
        wave = []
        for i in range(start, min(start + WAVE, count)):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(f"GET /hold/{i} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {KEY}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
            s.setblocking(False)
            wave.append(s)
        answers = collect(wave, lambda b: b"\r\n\r\n" in b, "upgrade")
        bad = [a for a in answers if not a.startswith(b"HTTP/1.1 101 ") or ACCEPT not in a or
               not a.endswith(b"\r\n\r\n")]
        if bad:
            raise RuntimeError(f"{len(bad)} upgrades refused, first {bad[0][:200]!r}")
        socks += wave
    return socks


def echo_all(socks):
    texts = [f"held {i}".encode() for i in range(len(socks))]
    for s, t in zip(socks, texts):
        s.send(masked_frame(0x1, t))
    frames = collect(socks, lambda b: len(b) >= 2 and len(b) >= 2 + (b[1] & 0x7F), "echo")
    return sum(1 for f, t in zip(frames, texts) if f == bytes([0x81, len(t)]) + t)


def close_all(socks):
    """Close handshakes on all; returns how many got the server's close and then its end of stream."""
    for s in socks:
        s.send(masked_frame(0x8, (1000).to_bytes(2, "big")))
    frames = collect(socks, lambda b: len(b) >= 4, "close")
    answered = sum(1 for f in frames if f[:4] == b"\x88\x02\x03\xe8")
    for s in socks:
        s.close()
    return answered


class Server:
    def __init__(self, pid):
        self.pid = pid

    def threads(self):
        """{name without its number: count} of the server's threads."""
        names = {}
        for t in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{t}/comm") as f:
                    name = f.read().strip().rstrip("0123456789").rstrip()
            except FileNotFoundError:
                continue
            names[name] = names.get(name, 0) + 1
        return names

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def settle(self, fds):
        """Waits until the server holds fds descriptors; returns what it holds."""
        return until(self.descriptors, lambda n: n == fds)


def until(read, done, seconds=30):
    """Reads until done(value) holds or seconds pass (that bound only fails a
    check); returns the last value read."""
    end = time.monotonic() + seconds
    value = read()
    while not done(value) and time.monotonic() < end:
        time.sleep(0.05)  # paces the poll
        value = read()
    return value


def hold_round(server, port, fixed, fds_before, rss_before, n):
    started = time.monotonic()
    socks = open_upgraded(port, CONNECTIONS)
    check(f"round {n}: {CONNECTIONS} connections upgraded ({time.monotonic() - started:.1f} s)",
          len(socks) == CONNECTIONS)
    check(f"round {n}: every connection echoes while all are open", echo_all(socks) == len(socks))
    expected = dict(fixed, **{"Thread_IO": ENGINE_THREADS, "Thread WorkOp": WORK_OP_THREADS})
    # Threads a pass started for a while (none expected) would have ended by then.
    held = until(server.threads, lambda t: t == expected)
    check(f"round {n}: threads with {CONNECTIONS} held are the engine's, the work-operation ones and the "
          f"fixed ones: {held}", held == expected)
    fds_held, rss_held = server.descriptors(), server.rss_kib()
    check(f"round {n}: a descriptor per connection ({fds_held - fds_before})",
          fds_held - fds_before == CONNECTIONS)
    print(f"round {n}: VmRSS {rss_before} kB -> {rss_held} kB held: "
          f"{(rss_held - rss_before) * 1024 / CONNECTIONS:.0f} B per idle connection", flush=True)

    check(f"round {n}: every close answered", close_all(socks) == CONNECTIONS)
    fds_after = server.settle(fds_before)
    check(f"round {n}: descriptors back to {fds_before} ({fds_after})", fds_after == fds_before)
    check(f"round {n}: threads unchanged after the closes", until(server.threads, lambda t: t == expected) == expected)
    # Closed connections are freed by the next tick of the deferred release
    # (a second here, or at once when the closed ones reach its bound).
    rss_after = until(server.rss_kib, lambda kib: kib - rss_before <= (rss_held - rss_before) // 4)
    print(f"round {n}: VmRSS {rss_after} kB after the closes", flush=True)
    return rss_held, rss_after


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = CONNECTIONS + 200
    if hard != resource.RLIM_INFINITY and hard < needed:
        print(f"skipped: the open-file hard limit {hard} is below {needed}")
        return 77
    # The server inherits the raised limit.
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    proc = subprocess.Popen([SERVER, "--port", "0", "--engine", str(ENGINE_THREADS), "--work-op-threads",
                             str(WORK_OP_THREADS), "--release-interval", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        server = Server(proc.pid)
        # A few connections first, so what the first ones make once (the
        # work-operation threads, their heaps) is in the base line, and the
        # threads the start made have named themselves by then.
        fds_start = server.descriptors()
        warm = open_upgraded(port, WAVE)
        echo_all(warm)
        close_all(warm)
        fds_before = server.settle(fds_start)
        fixed = {k: v for k, v in server.threads().items() if k not in ("Thread_IO", "Thread WorkOp")}
        rss_before = server.rss_kib()
        held1, after1 = hold_round(server, port, fixed, fds_before, rss_before, 1)
        check(f"round 1: memory falls back most of the way ({after1 - rss_before} of {held1 - rss_before} kB kept)",
              after1 - rss_before <= (held1 - rss_before) // 4)
        held2, after2 = hold_round(server, port, fixed, fds_before, rss_before, 2)
        check(f"round 2 holds no more than round 1 ({held2} against {held1} kB, 5% slack)",
              held2 - rss_before <= (held1 - rss_before) * 105 // 100)
        # What stays after the closes wanders from round to round, either
        # way (7.8 to 25 MB seen: where the allocator's free pages fall), so
        # each round is held to the same bound: most of what the held
        # connections took comes back. A leaked connection object or buffer
        # (10 kB a connection held) stays whole and fails it.
        check(f"round 2: memory falls back most of the way ({after2 - rss_before} of {held2 - rss_before} kB kept)",
              after2 - rss_before <= (held2 - rss_before) // 4)
    except Exception as e:  # noqa: BLE001
        check(f"run: {e!r}", False)
    finally:
        check("server ends when its input closes", end_by_stdin(proc, 30) and proc.returncode == 0)
    return 1 if failures else 0


sys.exit(main())
