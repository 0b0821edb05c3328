#!/usr/bin/python3
"""Fast requests behind a slow handler: how long they wait once the server's threads are free.

    bench/http_slow_handler.py BUILD_DIR [--trials 3] [--modes engine2,engine4,threads]

Runs examples/http_hello_server --sleep (a GET of /sleepN waits N ms before
it answers) on the event engine with 2 and 4 threads and with a thread per
connection. Each trial opens 21 idle connections, then occupies every engine
thread (one /sleep400 per thread on connections of their own; four for the
thread mode), and while they sleep sends one /sleep2000 and twenty /sleep0 on
the 21 connections, slow one first or fast ones first. The threads are free
once the /sleep400 handlers return (400 ms after they were sent); printed
per order: when the last /sleep400 answer came, the fast answers' worst
time after the threads were free (the sound figure is a few ms: any free
thread takes them; negative: answered before, as with a thread each) and
the slow answer's. Exit status 1 when an answer
is missing or wrong. --smoke: one trial of the engine with 2 threads and
shorter sleeps.
"""
import argparse
import os
import selectors
import socket
import statistics
import subprocess
import sys
import time


class Server:
    def __init__(self, binary, args):
        self.proc = subprocess.Popen([binary, '--port', '0', '--sleep'] + args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def connect(port):
    s = socket.create_connection(('127.0.0.1', port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def request(sock, path):
    sock.sendall(f'GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'.encode())


def complete(data):
    """The answer is whole (head and its Content-Length of body)."""
    end = data.find(b'\r\n\r\n')
    if end < 0:
        return False
    length = 0
    for line in data[:end].split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value)
    return len(data) >= end + 4 + length


def collect(socks, deadline):
    """{socket: arrival time} of each whole answer, or None for one missing or not 200 hello."""
    sel = selectors.DefaultSelector()
    got = {s: b'' for s in socks}
    done = {}
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    while len(done) < len(socks) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=max(0.0, deadline - time.monotonic())):
            s = key.fileobj
            chunk = s.recv(65536)
            if not chunk:
                sel.unregister(s)
                done[s] = None
                continue
            got[s] += chunk
            if complete(got[s]):
                now = time.monotonic()
                sel.unregister(s)
                ok = got[s].startswith(b'HTTP/1.1 200') and got[s].endswith(b'hello')
                done[s] = now if ok else None
    sel.close()
    return {s: done.get(s) for s in socks}


def trial(port, busy, slow_first, busy_ms, slow_ms):
    """(worst fast answer after the threads came free, slow answer after it), s; None when one failed."""
    extra = [connect(port) for _ in range(21)]
    busy_socks = [connect(port) for _ in range(busy)]
    time.sleep(0.1)  # every connection accepted and idle
    start = time.monotonic()
    for s in busy_socks:
        request(s, f'/sleep{busy_ms}')
    time.sleep(min(0.1, busy_ms / 4000))  # the busy requests are running
    slow, fast = extra[0], extra[1:]
    order = [(slow, f'/sleep{slow_ms}')] + [(s, '/sleep0') for s in fast]
    if not slow_first:
        order = order[1:] + order[:1]
    for s, path in order:
        request(s, path)
    times = collect(busy_socks + extra, start + (busy_ms + slow_ms) / 1000 + 20)
    for s in busy_socks + extra:
        s.close()
    if any(t is None for t in times.values()):
        return None
    # The busy handlers return then; their answers may be held themselves.
    free = start + busy_ms / 1000
    return max(times[s] for s in fast) - free, times[slow] - free, max(times[s] for s in busy_socks) - start


MODES = {
    'engine2': (['--engine', '2'], 2),
    'engine4': (['--engine', '4'], 4),
    'engine1': (['--engine', '1'], 1),
    'threads': ([], 4),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('build')
    ap.add_argument('--trials', type=int, default=3, help='trials per mode and order (3)')
    ap.add_argument('--modes', default='engine2,engine4,threads', help='engine1, engine2, engine4, threads')
    ap.add_argument('--busy-ms', type=int, default=400, help='what occupies the threads (400)')
    ap.add_argument('--slow-ms', type=int, default=2000, help='the slow request (2000)')
    ap.add_argument('--smoke', action='store_true', help='one trial of engine2, 100 / 300 ms')
    opt = ap.parse_args()
    if opt.smoke:
        opt.trials, opt.modes, opt.busy_ms, opt.slow_ms = 1, 'engine2', 100, 300
    binary = os.path.join(opt.build, 'examples', 'http_hello_server')
    failed = False
    print(f'{"mode":<9} {"order":<11} {"busy done":>9} {"worst fast after free":>22} {"slow after free":>16}')
    for mode in opt.modes.split(','):
        args, busy = MODES[mode]
        server = Server(binary, args)
        try:
            for slow_first in (True, False):
                results = []
                for _ in range(opt.trials):
                    r = trial(server.port, busy, slow_first, opt.busy_ms, opt.slow_ms)
                    if r is None:
                        failed = True
                        print(f'{mode:<9} a request failed', file=sys.stderr)
                        continue
                    results.append(r)
                if not results:
                    continue
                worst = max(r[0] for r in results)
                print(f'{mode:<9} {"slow first" if slow_first else "fast first":<11} '
                      f'{statistics.median(r[2] for r in results):8.3f}s '
                      f'{worst * 1000:17.1f} ms (' + ', '.join(f'{r[0] * 1000:.1f}' for r in results) + ') '
                      f'{statistics.median(r[1] for r in results):15.3f}s')
        finally:
            server.stop()
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
