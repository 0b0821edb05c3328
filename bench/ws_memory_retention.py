#!/usr/bin/python3
"""What a WebSocket server keeps after its connections close.

    bench/ws_memory_retention.py BUILD_DIR [--size-mib 16] [--rounds 5] [--parallel 4]
                                 [--abrupt 1000] [--settle 1.5] [--idle 0] [--engine]
                                 [--only NAME,...]

Runs BUILD_DIR/examples/ws_echo_server (a RelWithDebInfo build). Each
scenario starts a fresh server (with --deflate where it says so), reads its
VmRSS from /proc, drives it, waits --settle seconds after the last close and
reads VmRSS again:

  sequential   --rounds connections one after the other, each echoes one
               message of --size-mib MiB and closes (RSS after every round:
               it must not grow with the count)
  parallel     --parallel connections at once, each echoing one such message
  deflate      sequential echoes with permessage-deflate
  bomb         with deflate, a message of 64 MiB of zeros (about 64 KiB on the
               wire) sent --rounds times on new connections
  abrupt       --abrupt connections, each sending 1 MiB of a 16 MiB frame and
               then resetting the connection mid-message

--engine serves the connections from the event engine's threads (where the
allocator's per-thread arenas kept freed large buffers); --idle S reads RSS
once more after S further seconds without traffic (what a quiet server
keeps). For the engine's check: --engine --size-mib 63 --rounds 20 --idle 70
--only sequential; the growth should stay within 20 MiB.

Prints one line per scenario: RSS before, after each step (and after the
idle wait) and the growth.
Needs Debian's python3-websockets (run with /usr/bin/python3).
"""
import argparse
import asyncio
import base64
import os
import socket
import struct
import subprocess
import sys
import time

import websockets

def rss_kib(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, binary, deflate, extra):
        args = [binary, '--port', '0'] + (['--deflate'] if deflate else []) + extra
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def rss(self):
        return rss_kib(self.proc.pid)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


async def echo_once(port, payload, deflate):
    async with websockets.connect(f'ws://127.0.0.1:{port}/', max_size=None, open_timeout=30, close_timeout=30,
                                  compression='deflate' if deflate else None, ping_interval=None) as ws:
        await ws.send(payload)
        back = await asyncio.wait_for(ws.recv(), 120)
        if len(back) != len(payload):
            raise RuntimeError(f'echo of {len(payload)} bytes came back with {len(back)}')


def abrupt_one(port, frame_len, sent):
    s = socket.create_connection(('127.0.0.1', port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f'GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
               f'Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n').encode())
    answer = b''
    while b'\r\n\r\n' not in answer:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError('no handshake answer')
        answer += chunk
    # A masked binary frame announcing frame_len bytes, of which only `sent`
    # arrive (the zero mask keeps the payload as it is).
    s.sendall(struct.pack('!BBQ', 0x82, 0x80 | 127, frame_len) + b'\0\0\0\0' + b'x' * sent)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close()


def run(binary, name, deflate, steps, settle, extra=(), idle=0.0):
    server = Server(binary, deflate, list(extra))
    try:
        time.sleep(0.3)
        figures = [server.rss()]
        failed = 0
        for step in steps:
            try:
                step(server.port)
            except (OSError, RuntimeError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
                # Counted and shown: the figures after it still tell what stays.
                failed += 1
                print(f'{name}: step {len(figures)} failed: {type(e).__name__}: {e}', flush=True)
            time.sleep(settle)
            figures.append(server.rss())
        if idle > 0:
            time.sleep(idle)
            figures.append(server.rss())
    finally:
        server.stop()
    mib = [f'{f / 1024:.1f}' for f in figures]
    print(f'{name:<11} VmRSS MiB: {" -> ".join(mib)}   growth {(figures[-1] - figures[0]) / 1024:+.1f} MiB'
          f'{f"   ({failed} steps failed)" if failed else ""}', flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('build')
    ap.add_argument('--size-mib', type=int, default=16)
    ap.add_argument('--rounds', type=int, default=5)
    ap.add_argument('--parallel', type=int, default=4)
    ap.add_argument('--abrupt', type=int, default=1000)
    ap.add_argument('--settle', type=float, default=1.5)
    ap.add_argument('--idle', type=float, default=0.0)
    ap.add_argument('--engine', action='store_true')
    ap.add_argument('--server-args', default='')
    ap.add_argument('--only', default='sequential,parallel,deflate,bomb,abrupt')
    opt = ap.parse_args()
    extra = (['--engine'] if opt.engine else []) + opt.server_args.split()
    opt.server = os.path.join(opt.build, 'examples', 'ws_echo_server')
    only = set(opt.only.split(','))
    payload = os.urandom(opt.size_mib << 20)

    def echo(deflate, data=payload):
        return lambda port: asyncio.run(echo_once(port, data, deflate))

    def parallel(port):
        async def all_at_once():
            await asyncio.gather(*(echo_once(port, payload, False) for _ in range(opt.parallel)))
        asyncio.run(all_at_once())

    def abrupt(port):
        for _ in range(opt.abrupt):
            abrupt_one(port, 16 << 20, 1 << 20)

    print(f'{opt.size_mib} MiB messages; settle {opt.settle} s after each step'
          f'{f", then {opt.idle} s idle" if opt.idle > 0 else ""}{"; engine" if opt.engine else ""}', flush=True)
    if 'sequential' in only:
        run(opt.server, 'sequential', False, [echo(False)] * opt.rounds, opt.settle, extra, opt.idle)
    if 'parallel' in only:
        run(opt.server, 'parallel', False, [parallel] * 2, opt.settle, extra, opt.idle)
    if 'deflate' in only:
        run(opt.server, 'deflate', True, [echo(True)] * opt.rounds, opt.settle, extra, opt.idle)
    if 'bomb' in only:
        run(opt.server, 'bomb', True, [echo(True, bytes(64 << 20))] * opt.rounds, opt.settle, extra, opt.idle)
    if 'abrupt' in only:
        run(opt.server, 'abrupt', False, [abrupt] * 2, opt.settle, extra, opt.idle)
    return 0


if __name__ == '__main__':
    sys.exit(main())
