#!/usr/bin/python3
"""How long a new client waits while thousands of connections wind down.

    bench/ws_mass_close.py BUILD_DIR [--conns 10000] [--busy 0] [--trials 3]
                           [--modes threads,engine] [--reset] [--server-args '...']
                           [--json FILE]

Starts BUILD_DIR/examples/ws_echo_server (best a RelWithDebInfo build), opens
--conns upgraded WebSocket connections to it (raw sockets, at most 500
handshakes in flight), then closes them all at once (FIN, or RST with
--reset) and at once opens a fresh connection and times its handshake answer.
Further fresh clients follow every 100 ms until the server's thread count and
open files are back where they were (or 30 s), so the figure covers the whole
wind-down. --modes runs the trials once per server mode: "threads" (a thread
per connection, the default) and "engine" (--engine); the summary gives each
mode's worst wait of a fresh client during the drain.

--busy N runs N busy loops per CPU (separate processes) from just before the
close until the probes end, for a loaded machine.

Prints one line per trial: the first probe's wait (and how much of it the
TCP connect took: a dropped SYN is retried after a second), the longest wait, the
number of probes, the probes that needed more than one connect attempt, and
how long the server took to get rid of the closed connections' threads; the
baseline is a fresh client's handshake on the idle server before the
connections are opened. Needs a file limit above twice --conns for this
process and the server.
"""
import argparse
import base64
import json
import multiprocessing
import os
import selectors
import socket
import subprocess
import sys
import time

REQUEST = ('GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
           'Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n')


def request(port):
    return REQUEST.format(port=port, key=base64.b64encode(os.urandom(16)).decode()).encode()


def open_files(pid):
    return len(os.listdir(f'/proc/{pid}/fd'))


def threads(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('Threads:'):
                return int(line.split()[1])
    return 0


def open_many(port, count):
    """count upgraded connections, at most 500 handshakes in flight."""
    sel = selectors.DefaultSelector()
    done, pending, started = [], 0, 0
    while len(done) < count:
        while pending < 500 and started < count:
            s = socket.create_connection(('127.0.0.1', port), timeout=30)
            s.sendall(request(port))
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, [b''])
            pending += 1
            started += 1
        for key, _ in sel.select(30):
            s, buf = key.fileobj, key.data
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError('server closed a connection during its handshake')
            buf[0] += chunk
            if b'\r\n\r\n' in buf[0]:
                if not buf[0].startswith(b'HTTP/1.1 101'):
                    raise RuntimeError('handshake refused: ' + buf[0].split(b'\r\n')[0].decode())
                sel.unregister(s)
                done.append(s)
                pending -= 1
    sel.close()
    return done


def probe(port, limit=60.0):
    """Seconds from connect to the handshake answer, of them in connect, and the connect attempts."""
    t0 = time.monotonic()
    attempts = 0
    while True:
        attempts += 1
        try:
            s = socket.create_connection(('127.0.0.1', port), timeout=limit)
            break
        except OSError:
            if time.monotonic() - t0 > limit:
                raise
    connected = time.monotonic() - t0
    try:
        s.settimeout(limit)
        s.sendall(request(port))
        buf = b''
        while b'\r\n\r\n' not in buf:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError('server closed the probe')
            buf += chunk
        if not buf.startswith(b'HTTP/1.1 101'):
            raise RuntimeError('probe refused: ' + buf.split(b'\r\n')[0].decode())
        return time.monotonic() - t0, connected, attempts
    finally:
        s.close()


def spin():
    while True:
        pass


def trial(args, binary, mode):
    extra = ['--engine'] if mode == 'engine' else []
    server = subprocess.Popen([binary, '--port', '0'] + extra + args.server_args.split(),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(server.stdout.readline())
        baseline, _, _ = probe(port)
        time.sleep(0.2)
        idle_threads = threads(server.pid)
        idle_files = open_files(server.pid)
        socks = open_many(port, args.conns)
        time.sleep(0.5)
        busy = [multiprocessing.Process(target=spin, daemon=True)
                for _ in range(args.busy * os.cpu_count())]
        for p in busy:
            p.start()
        if busy:
            time.sleep(0.5)
        load = os.getloadavg()[0]
        for s in socks:
            if args.reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
            s.close()
        closed = time.monotonic()
        waits, connects, retried = [], [], 0
        settled = None
        while True:
            w, c, attempts = probe(port)
            waits.append(w)
            connects.append(c)
            retried += attempts > 1
            if settled is None and threads(server.pid) <= idle_threads + 1 and open_files(server.pid) <= idle_files + 1:
                settled = time.monotonic() - closed
            if settled is not None or time.monotonic() - closed > 30:
                break
            time.sleep(0.1)
        for p in busy:
            p.kill()
        for p in busy:
            p.join()
        return {'baseline_ms': round(baseline * 1000, 2), 'first_ms': round(waits[0] * 1000, 2),
                'first_connect_ms': round(connects[0] * 1000, 2),
                'max_ms': round(max(waits) * 1000, 2), 'probes': len(waits), 'retried': retried,
                'threads_gone_s': None if settled is None else round(settled, 2), 'load': round(load, 1)}
    finally:
        server.stdin.close()
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('build')
    ap.add_argument('--conns', type=int, default=10000)
    ap.add_argument('--busy', type=int, default=0, help='busy loops per CPU during the close')
    ap.add_argument('--trials', type=int, default=3)
    ap.add_argument('--modes', default='threads,engine', help='server modes to compare: threads, engine')
    ap.add_argument('--reset', action='store_true', help='close with RST instead of FIN')
    ap.add_argument('--server-args', default='', help='extra ws_echo_server options')
    ap.add_argument('--json', help='also write the results to this file')
    args = ap.parse_args()
    binary = os.path.join(args.build, 'examples', 'ws_echo_server')
    if not os.access(binary, os.X_OK):
        sys.exit(f'{binary} is not built')
    results = []
    modes = [m for m in args.modes.split(',') if m]
    for mode in modes:
        if mode not in ('threads', 'engine'):
            sys.exit(f'unknown mode {mode}')
    for mode in modes:
        for i in range(args.trials):
            r = trial(args, binary, mode)
            r['mode'] = mode
            results.append(r)
            print(f'{mode} trial {i + 1}: conns {args.conns} busy/cpu {args.busy} load {r["load"]}: '
                  f'baseline {r["baseline_ms"]} ms, first probe {r["first_ms"]} ms '
                  f'(connect {r["first_connect_ms"]} ms), longest {r["max_ms"]} ms over {r["probes"]} probes '
                  f'({r["retried"]} retried), drained after {r["threads_gone_s"]} s', flush=True)
    for mode in modes:
        worst = max(r['max_ms'] for r in results if r['mode'] == mode)
        print(f'{mode}: worst wait of a fresh client during the drain {worst} ms', flush=True)
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(results, f, indent=1)


if __name__ == '__main__':
    main()
