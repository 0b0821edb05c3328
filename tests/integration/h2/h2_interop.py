#!/usr/bin/python3
"""The server's HTTP/2 session against scripted peers (frames built by hand,
header blocks by python3-hpack), curl, nghttp and headless Chromium.

    h2_interop.py H2_SERVER_PEER MAKE_CERTS_SH threads|engine

Each scripted case is a row of a table: what the peer sends, and the frame
(or close) the server must answer with. Exits non-zero on the first failure.
"""
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import hpack

PEER, MAKE_CERTS, MODE = sys.argv[1], sys.argv[2], sys.argv[3]
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
NO_ERROR, PROTOCOL_ERROR, FLOW_CONTROL_ERROR, STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM = 0, 1, 3, 5, 6, 7
COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 9, 11
failures = []


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def varint(n):
    out = b""
    while n >= 128:
        out += bytes([n % 128 + 128])
        n //= 128
    return out + bytes([n])


def settings(**values):
    ids = {"header_table_size": 1, "enable_push": 2, "max_concurrent_streams": 3, "initial_window_size": 4,
           "max_frame_size": 5}
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", ids[k], v) for k, v in values.items()))


class Server:
    def __init__(self, *extra, tls=None):
        args = [PEER] + (["--engine"] if MODE == "engine" else []) + list(extra)
        if tls:
            args += ["--tls", tls[0], tls[1]]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()
        if self.proc.wait(timeout=30) != 0:
            failures.append("server exit code %d" % self.proc.returncode)


class Peer:
    def __init__(self, port, first=None, **values):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.sock.sendall(PREFACE + (first if first is not None else settings(**values)))

    def send(self, data):
        self.sock.sendall(data)

    def headers(self, stream, path, method="GET", end_stream=True, extra=()):
        block = self.encoder.encode([(":method", method), (":scheme", "http"), (":authority", "localhost"),
                                     (":path", path)] + list(extra))
        return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream, block)

    def read(self, timeout=10):
        """The next frame (type, flags, stream, payload), or None at the close."""
        deadline = time.time() + timeout
        while len(self.buf) < 9 or len(self.buf) < 9 + struct.unpack(">I", b"\0" + self.buf[:3])[0]:
            self.sock.settimeout(max(deadline - time.time(), 0.01))
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                return None
            if not chunk:
                return None
            self.buf += chunk
        length = struct.unpack(">I", b"\0" + self.buf[:3])[0]
        f = (self.buf[3], self.buf[4], struct.unpack(">I", self.buf[5:9])[0] & 0x7FFFFFFF, self.buf[9:9 + length])
        self.buf = self.buf[9 + length:]
        if f[0] in (HEADERS, PUSH_PROMISE):
            block = f[3][4:] if f[0] == PUSH_PROMISE else f[3]
            f = f + (dict(self.decoder.decode(block)),)
        return f

    def until(self, pred, timeout=10):
        frames = []
        while True:
            f = self.read(timeout)
            if f is None:
                return frames, None
            frames.append(f)
            if pred(f):
                return frames, f

    def goaway(self, timeout=10):
        """The GOAWAY error code, then whether the socket closed after it."""
        _, f = self.until(lambda f: f[0] == GOAWAY, timeout)
        if f is None:
            return None, True
        code = struct.unpack(">I", f[3][4:8])[0]
        return code, self.read(5) is None

    def close(self):
        self.sock.close()


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (" " + str(detail) if detail and not ok else ""))
    if not ok:
        failures.append(name)


def connection_errors(port):
    # (name, bytes after the preface and our SETTINGS, the GOAWAY code expected)
    def enc(fields):
        return hpack.Encoder().encode(fields)

    get = [(":method", "GET"), (":scheme", "http"), (":authority", "x"), (":path", "/")]
    rows = [
        ("first frame PING", b"", frame(PING, 0, 0, b"12345678"), PROTOCOL_ERROR),
        ("HEADERS on an even stream", settings(), frame(HEADERS, END_HEADERS | END_STREAM, 2, enc(get)),
         PROTOCOL_ERROR),
        ("DATA on an idle stream", settings(), frame(DATA, 0, 1, b"x"), PROTOCOL_ERROR),
        ("frame above MAX_FRAME_SIZE", settings(), frame(DATA, 0, 1, b"x" * 16385), FRAME_SIZE_ERROR),
        ("PING of 7 octets", settings(), frame(PING, 0, 0, b"1234567"), FRAME_SIZE_ERROR),
        ("bad HPACK index", settings(), frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\xff\xff\xff\x7f"),
         COMPRESSION_ERROR),
        ("CONTINUATION without HEADERS", settings(), frame(CONTINUATION, END_HEADERS, 1, enc(get)), PROTOCOL_ERROR),
        ("HEADERS interrupting a block", settings(),
         frame(HEADERS, 0, 1, enc(get)) + frame(HEADERS, END_HEADERS, 3, enc(get)), PROTOCOL_ERROR),
        ("SETTINGS ACK with a payload", settings(), frame(SETTINGS, ACK, 0, b"\0" * 6), FRAME_SIZE_ERROR),
        ("ENABLE_PUSH 2", settings(), frame(SETTINGS, 0, 0, struct.pack(">HI", 2, 2)), PROTOCOL_ERROR),
        ("connection window overflow", settings(), frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF)),
         FLOW_CONTROL_ERROR),
        ("stream id going down", settings(),
         frame(HEADERS, END_HEADERS | END_STREAM, 5, enc(get)) + frame(HEADERS, END_HEADERS | END_STREAM, 3,
                                                                        enc(get)), PROTOCOL_ERROR),
    ]
    for name, first, tail, code in rows:
        peer = Peer(port, first=first)
        peer.send(tail)
        got, closed = peer.goaway()
        check("connection error: " + name, got == code and closed, (got, closed))
        peer.close()


def stream_errors(port):
    # (name, frames after a stream opened on id 1, the RST_STREAM code expected on stream 1)
    rows = [
        ("zero WINDOW_UPDATE on a stream", lambda p: frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 0)), PROTOCOL_ERROR),
        ("stream window overflow", lambda p: frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 0x7FFFFFFF)) * 2,
         FLOW_CONTROL_ERROR),
        ("PRIORITY on itself", lambda p: frame(PRIORITY, 0, 1, struct.pack(">IB", 1, 16)), PROTOCOL_ERROR),
        ("PRIORITY of 4 octets", lambda p: frame(PRIORITY, 0, 1, b"\0\0\0\0"), FRAME_SIZE_ERROR),
    ]
    for name, tail, code in rows:
        # A large answer held by a zero window keeps stream 1 alive.
        peer = Peer(port, initial_window_size=0)
        peer.send(peer.headers(1, "/size/100000") + tail(peer) + peer.headers(3, "/size/3"))
        frames, rst = peer.until(lambda f: f[0] == RST_STREAM and f[2] == 1)
        got = struct.unpack(">I", rst[3])[0] if rst else None
        # The session goes on: stream 3 is answered after the reset.
        _, later = peer.until(lambda f: f[0] == HEADERS and f[2] == 3)
        check("stream error: " + name, got == code and later is not None, (got, later))
        peer.close()
    # DATA on a stream already closed by its END_STREAM.
    peer = Peer(port)
    peer.send(peer.headers(1, "/size/3"))
    peer.until(lambda f: f[0] == DATA and f[2] == 1 and f[1] & END_STREAM)
    peer.send(frame(DATA, 0, 1, b"late") + peer.headers(3, "/"))
    _, rst = peer.until(lambda f: f[0] in (RST_STREAM, GOAWAY) or (f[0] == HEADERS and f[2] == 3))
    check("stream error: DATA after END_STREAM", rst is not None and rst[0] in (RST_STREAM, GOAWAY), rst)
    peer.close()


def malformed_requests(port):
    """Malformed requests (RFC 9113 sections 8.1.1, 8.2, 8.3) reset their own
    stream with PROTOCOL_ERROR; the next stream on the connection is served."""
    get = [(":method", "GET"), (":scheme", "http"), (":authority", "x"), (":path", "/")]
    rows = [
        ("CONNECT with :path", [(":method", "CONNECT"), (":authority", "x:443"), (":path", "/")]),
        ("connection", get + [("connection", "close")]),
        ("transfer-encoding", get + [("transfer-encoding", "chunked")]),
        ("te: gzip", get + [("te", "gzip")]),
        ("upper-case field name", get + [("X-Up", "1")]),
        ("a line break in a value", get + [("x-a", "1\r\nx-b: 2")]),
        ("request without :path", get[:3]),
        ("request without :method", get[1:]),
        ("two :path", get + [(":path", "/again")]),
        ("a pseudo-header after a field", get[:3] + [("x-a", "1"), (":path", "/")]),
    ]
    for name, fields in rows:
        # One encoder for both blocks: the server's table must stay in step.
        encoder = hpack.Encoder()
        peer = Peer(port)
        peer.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, encoder.encode(fields)) +
                  frame(HEADERS, END_HEADERS | END_STREAM, 3, encoder.encode(get)))
        frames, answer = peer.until(lambda f: f[0] == GOAWAY or (f[0] == DATA and f[2] == 3 and f[1] & END_STREAM))
        resets = [struct.unpack(">I", f[3])[0] for f in frames if f[0] == RST_STREAM and f[2] == 1]
        check("malformed request: " + name, resets == [PROTOCOL_ERROR] and answer is not None and answer[0] == DATA,
              (resets, [f[:3] for f in frames]))
        peer.close()


def own_answers(port, tls_port, ca):
    """Handlers that write their answer themselves (WriteContent, WriteHeader
    then WriteContent, a content stream, a body in pieces) over HTTP/1.1, h2c
    and h2 over TLS."""
    expected = {"/own/text": b"own text", "/own/head": b"own head",
                "/own/stream": b"0123456789" * 30000, "/own/pieces": b"0123456789"}
    for path, body in expected.items():
        r = subprocess.run(["curl", "-s", "--http1.1", "http://127.0.0.1:%d%s" % (port, path)], capture_output=True,
                           timeout=30)
        check("own answer over HTTP/1.1: " + path, r.stdout == body, r.stdout[:80])
    # python3-h2: all on one connection at once, then one more stream.
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    paths = list(expected) + ["/"]
    for i, path in enumerate(paths):
        conn.send_headers(1 + 2 * i, [(":method", "GET"), (":scheme", "http"), (":authority", "localhost"),
                                      (":path", path)], end_stream=True)
    sock.sendall(conn.data_to_send())
    bodies, ended, terminated = {}, set(), None
    deadline = time.time() + 20
    while len(ended) < len(paths) and terminated is None and time.time() < deadline:
        try:
            chunk = sock.recv(65536)
            events = conn.receive_data(chunk) if chunk else None
        except (socket.timeout, ConnectionResetError, h2.exceptions.ProtocolError) as e:
            terminated = e
            break
        if not chunk:
            break
        for e in events:
            # Pushed streams (even, for "/") are not counted.
            if isinstance(e, h2.events.DataReceived):
                conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                if e.stream_id % 2:
                    bodies[e.stream_id] = bodies.get(e.stream_id, b"") + e.data
            elif isinstance(e, h2.events.StreamEnded) and e.stream_id % 2:
                ended.add(e.stream_id)
            elif isinstance(e, (h2.events.ConnectionTerminated, h2.events.StreamReset)):
                terminated = e
        sock.sendall(conn.data_to_send())
    sock.close()
    got = {paths[(k - 1) // 2]: v for k, v in bodies.items()}
    check("own answers over h2c (python3-h2, one connection)",
          terminated is None and len(ended) == len(paths) and all(got.get(p) == b for p, b in expected.items())
          and got.get("/") == b"hello", (terminated, sorted(ended), {p: v[:20] for p, v in got.items()}))
    if shutil.which("nghttp"):
        for scheme, p in (("http", port), ("https", tls_port)):
            for path, body in expected.items():
                r = subprocess.run(["nghttp", "%s://localhost:%d%s" % (scheme, p, path)], capture_output=True,
                                   timeout=30)
                check("own answer over %s (nghttp): %s" % ("h2c" if scheme == "http" else "h2 over TLS", path),
                      r.returncode == 0 and r.stdout == body, r.stdout[:80] + r.stderr[-200:])
            urls = ["%s://localhost:%d%s" % (scheme, p, path) for path in list(expected) + ["/"]]
            r = run(["nghttp", "-n", "-s"] + urls)
            check("own answers on one %s connection (nghttp)" % scheme,
                  r.returncode == 0 and r.stdout.count(" 200 ") >= len(urls) and "GOAWAY" not in r.stderr,
                  r.stdout[-600:] + r.stderr[-300:])


def floods(port):
    get = hpack.Encoder().encode([(":method", "POST"), (":scheme", "http"), (":authority", "x"), (":path", "/")])
    rows = [
        ("PING flood", settings() + frame(PING, 0, 0, b"12345678") * 5000, ENHANCE_YOUR_CALM),
        ("SETTINGS flood", settings() + frame(SETTINGS, 0, 0, b"") * 5000, ENHANCE_YOUR_CALM),
        ("CONTINUATION flood", settings() + frame(HEADERS, 0, 1, get) + frame(CONTINUATION, 0, 1, b"") * 200,
         ENHANCE_YOUR_CALM),
        # A field announced larger than the header list we accept.
        ("header list too large", settings() + frame(HEADERS, 0, 1, get + b"\x00\x01a\x7f" + varint(300000 - 127)) +
         frame(CONTINUATION, 0, 1, b"x" * 16384) * 20, COMPRESSION_ERROR),
        ("empty DATA flood", settings() + hpack_post(1) + frame(DATA, 0, 1, b"") * 200, ENHANCE_YOUR_CALM),
        ("rapid reset", settings() + b"".join(hpack_post(i) + frame(RST_STREAM, 0, i, struct.pack(">I", 8))
                                              for i in range(1, 500, 2)), ENHANCE_YOUR_CALM),
        # 100 streams open, then refused ones (REFUSED_STREAM) until the reset budget is spent.
        ("streams beyond the concurrent limit", settings() + b"".join(hpack_post(i) for i in range(1, 405, 2)),
         ENHANCE_YOUR_CALM),
    ]
    for name, data, code in rows:
        peer = Peer(port, first=b"")
        try:
            peer.send(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got, closed = peer.goaway()
        # The flood's rest is read away after the GOAWAY, so the close is no
        # reset that could drop it.
        check("flood: " + name, got == code and closed, (got, closed))
        peer.close()
    flood_with_h2(port)
    steady_ping_flood(port)


def steady_ping_flood(port):
    """PINGs in rounds, each round's ACKs read before the next: reading our
    answers does not restore the budget, only time does."""
    peer = Peer(port)
    code = None
    for _ in range(20):
        try:
            peer.send(frame(PING, 0, 0, b"steadyfl") * 500)
        except (BrokenPipeError, ConnectionResetError):
            break
        acks = 0
        while acks < 500:
            f = peer.read(5)
            if f is None or f[0] == GOAWAY:
                code = struct.unpack(">I", f[3][4:8])[0] if f else None
                break
            acks += f[0] == PING
        if acks < 500:
            break
    check("flood: PING rounds whose answers are read", code == ENHANCE_YOUR_CALM, code)
    peer.close()


def flood_with_h2(port):
    """A python3-h2 client that keeps sending PINGs while the server ends the
    session reads the GOAWAY ENHANCE_YOUR_CALM, then the end of the stream."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(conn.data_to_send())
    for i in range(8):
        for _ in range(1000):
            conn.ping(b"%08d" % i)
        try:
            sock.sendall(conn.data_to_send())
        except (BrokenPipeError, ConnectionResetError):
            break
    terminated, ended, reset = None, False, False
    deadline = time.time() + 10
    while time.time() < deadline and not ended:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            reset = True
            break
        except socket.timeout:
            break
        if not chunk:
            ended = True
            break
        try:
            events = conn.receive_data(chunk)
        except h2.exceptions.ProtocolError:
            break
        terminated = next((e for e in events if isinstance(e, h2.events.ConnectionTerminated)), terminated)
    sock.close()
    check("flood: python3-h2 client reads the GOAWAY, then the end",
          terminated is not None and terminated.error_code == ENHANCE_YOUR_CALM and ended and not reset,
          (terminated, ended, reset))


def refused_stream(port):
    """A stream beyond SETTINGS_MAX_CONCURRENT_STREAMS (100) is refused on its
    own; the open streams and the connection go on."""
    peer = Peer(port)
    peer.send(b"".join(hpack_post(i) for i in range(1, 203, 2)))
    _, rst = peer.until(lambda f: f[0] in (RST_STREAM, GOAWAY))
    got = (rst[0], rst[2], struct.unpack(">I", rst[3][:4])[0]) if rst else None
    peer.send(frame(DATA, END_STREAM, 1, b"x") + frame(DATA, END_STREAM, 201, b"y"))
    _, answer = peer.until(lambda f: f[0] in (HEADERS, GOAWAY))
    check("refused stream: RST_STREAM REFUSED_STREAM, then stream 1 answered",
          got == (RST_STREAM, 201, REFUSED_STREAM) and answer is not None and answer[0] == HEADERS
          and answer[2] == 1, (got, answer))
    peer.close()


def hpack_post(stream):
    # A fresh encoder each time: every block stands alone.
    return frame(HEADERS, END_HEADERS, stream, hpack.Encoder().encode(
        [(":method", "POST"), (":scheme", "http"), (":authority", "x"), (":path", "/echo")]))


def session_cases(port):
    # PING answered with ACK and the same octets.
    peer = Peer(port)
    peer.send(frame(PING, 0, 0, b"abcdefgh"))
    _, f = peer.until(lambda f: f[0] == PING)
    check("PING ACK with the same octets", f is not None and f[1] == ACK and f[3] == b"abcdefgh", f)
    peer.close()

    # INITIAL_WINDOW_SIZE 1000: a 5000-octet answer sends 1000, the rest after credit.
    peer = Peer(port, initial_window_size=1000)
    peer.send(peer.headers(1, "/size/5000"))
    frames, _ = peer.until(lambda f: False, timeout=1)
    first = sum(len(f[3]) for f in frames if f[0] == DATA)
    got = first
    while got < 5000:
        peer.send(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 1000)))
        frames, _ = peer.until(lambda f: f[0] == DATA, timeout=5)
        if not frames:
            break
        got += sum(len(f[3]) for f in frames if f[0] == DATA)
    check("window 1000: 1000 octets first, all 5000 after credit", first == 1000 and got == 5000, (first, got))
    peer.close()

    # Empty answer: one HEADERS with END_STREAM (HEAD has no body).
    peer = Peer(port)
    peer.send(peer.headers(1, "/", method="HEAD"))
    _, f = peer.until(lambda f: f[0] in (HEADERS, DATA))
    check("HEAD: one HEADERS with END_STREAM", f is not None and f[0] == HEADERS and f[1] & END_STREAM, f)
    peer.close()

    # Two push links: HEADERS, PUSH_PROMISE 2 and 4, DATA, then both pushed answers.
    peer = Peer(port)
    peer.send(peer.headers(1, "/"))
    frames, _ = peer.until(lambda f: f[0] == DATA and f[2] == 4 and f[1] & END_STREAM)
    kinds = [(f[0], f[2]) for f in frames if f[0] in (HEADERS, PUSH_PROMISE, DATA)]
    promised = [struct.unpack(">I", f[3][:4])[0] for f in frames if f[0] == PUSH_PROMISE]
    bodies = {f[2]: f[3] for f in frames if f[0] == DATA}
    check("push: promised 2 and 4 after the HEADERS, before the DATA",
          kinds[:4] == [(HEADERS, 1), (PUSH_PROMISE, 1), (PUSH_PROMISE, 1), (DATA, 1)] and promised == [2, 4],
          kinds)
    check("push: pushed answers", bodies.get(2) == b"body{}" and bodies.get(4) == b"var pushed=1;", bodies)
    peer.close()

    # No pushes for a client that turned them off.
    peer = Peer(port, enable_push=0)
    peer.send(peer.headers(1, "/"))
    frames, _ = peer.until(lambda f: f[0] == DATA and f[1] & END_STREAM)
    check("push: none with ENABLE_PUSH 0", not any(f[0] == PUSH_PROMISE for f in frames), frames)
    peer.close()

    # A failing handler: 500 on its stream, the session goes on.
    peer = Peer(port)
    peer.send(peer.headers(1, "/throw") + peer.headers(3, "/"))
    frames, _ = peer.until(lambda f: f[0] == DATA and f[2] == 3 and f[1] & END_STREAM)
    statuses = {f[2]: f[4].get(":status") for f in frames if f[0] == HEADERS}
    check("handler failure: 500, then the next stream", statuses == {1: "500", 3: "200"}, statuses)
    peer.close()

    # A request body, a query and a percent-coded path.
    peer = Peer(port)
    block = peer.encoder.encode([(":method", "POST"), (":scheme", "http"), (":authority", "x"),
                                 (":path", "/echo?x=1"), ("content-length", "4")])
    peer.send(frame(HEADERS, END_HEADERS, 1, block) + frame(DATA, END_STREAM, 1, b"body"))
    frames, _ = peer.until(lambda f: f[0] == DATA and f[1] & END_STREAM)
    body = b"".join(f[3] for f in frames if f[0] == DATA)
    check("POST body and query reach the handler", body == b"POST /echo x=1 body", body)
    peer.close()

    # A client that never opens its window: the session ends after the stall time.
    peer = Peer(port, initial_window_size=0)
    peer.send(peer.headers(1, "/size/100000"))
    got, closed = peer.goaway(timeout=15)
    check("zero-window stall: GOAWAY ENHANCE_YOUR_CALM", got == ENHANCE_YOUR_CALM and closed, (got, closed))
    peer.close()


def basic_auth(port):
    peer = Peer(port)
    peer.send(peer.headers(1, "/") + peer.headers(3, "/", extra=[("authorization", "Basic dTpw")]))
    frames, _ = peer.until(lambda f: f[0] == DATA and f[2] == 3 and f[1] & END_STREAM)
    statuses = {f[2]: f[4].get(":status") for f in frames if f[0] == HEADERS}
    check("Basic: 401 on the request's own stream, 200 with credentials", statuses == {1: "401", 3: "200"},
          statuses)
    peer.close()


def peak_memory_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def refused_bodies(port, pid):
    """Every request with a body is judged on its head: a refused one is
    answered at once, its DATA dropped, a body still coming stopped with
    RST_STREAM NO_ERROR, its trailers answered by nothing; the session goes
    on."""
    ok_auth = [("authorization", "Basic dTpw")]
    peer = Peer(port)
    peer.until(lambda f: f[0] == SETTINGS and f[1] & ACK)
    stream = 1
    for method in ("PUT", "PATCH", "DELETE", "POST", "OPTIONS"):
        peer.send(peer.headers(stream, "/up", method=method, end_stream=False,
                               extra=[("content-length", "1000000")]))
        frames, end = peer.until(lambda f: f[0] == DATA and f[2] == stream and f[1] & END_STREAM, timeout=5)
        statuses = [f[4].get(":status") for f in frames if f[0] == HEADERS and f[2] == stream]
        check("%s without credentials: 401 on its head, before any DATA" % method,
              end is not None and statuses == ["401"], statuses)
        # Dropped as it comes; past the session's allowance (1 MiB) the
        # rest is stopped.
        peer.send(frame(DATA, 0, stream, b"x" * 16384) * 65)
        frames, rst = peer.until(lambda f: f[0] == RST_STREAM and f[2] == stream, timeout=5)
        check("%s: the body still coming is stopped with RST_STREAM NO_ERROR" % method,
              rst is not None and struct.unpack(">I", rst[3])[0] == NO_ERROR, frames[-3:])
        # Sent before the client read the reset: dropped.
        peer.send(frame(DATA, END_STREAM, stream, b"y" * 1000))
        stream += 2
    # A small body sent whole ends its refused stream without a reset.
    peer.send(peer.headers(stream, "/up", method="PUT", end_stream=False) + frame(DATA, END_STREAM, stream, b"s"))
    peer.send(peer.headers(stream + 2, "/after", extra=ok_auth))
    frames, _ = peer.until(lambda f: f[0] == DATA and f[2] == stream + 2 and f[1] & END_STREAM)
    check("a small refused body ends its stream: 401, no reset",
          [(f[0], f[2]) for f in frames if f[0] in (HEADERS, RST_STREAM)] == [(HEADERS, stream), (HEADERS, stream + 2)],
          frames)
    stream += 4
    # A refused POST whose trailers come without DATA gets no second answer.
    peer.send(peer.headers(stream, "/up", method="POST", end_stream=False))
    peer.send(frame(HEADERS, END_STREAM | END_HEADERS, stream, peer.encoder.encode([("x-trailer", "1")])))
    peer.send(peer.headers(stream + 2, "/after", extra=ok_auth))
    frames, _ = peer.until(lambda f: f[0] == DATA and f[2] == stream + 2 and f[1] & END_STREAM)
    statuses = [(f[2], f[4].get(":status")) for f in frames if f[0] == HEADERS]
    check("a refused POST's trailers get no second answer, the next stream is served",
          statuses == [(stream, "401"), (stream + 2, "200")], statuses)
    check("no GOAWAY on the session", not any(f[0] == GOAWAY for f in frames), frames)
    stream += 4
    peer.close()

    # Four 16 MiB PUTs without credentials on one connection, their DATA
    # sent whatever the server answers: none of it is kept.
    before = peak_memory_kb(pid)
    peer = Peer(port)
    peer.until(lambda f: f[0] == SETTINGS and f[1] & ACK)
    streams = [1, 3, 5, 7]
    for sid in streams:
        peer.send(peer.headers(sid, "/big", method="PUT", end_stream=False,
                               extra=[("content-length", str(16 << 20))]))
    chunk = b"z" * 16384
    for i in range(1024):
        peer.send(b"".join(frame(DATA, END_STREAM if i == 1023 else 0, sid, chunk) for sid in streams))
    peer.send(peer.headers(9, "/after", extra=ok_auth))
    frames, _ = peer.until(lambda f: f[0] == DATA and f[2] == 9 and f[1] & END_STREAM, timeout=30)
    statuses = sorted((f[2], f[4].get(":status")) for f in frames if f[0] == HEADERS)
    check("four refused 16 MiB PUTs: 401 each, the session goes on",
          statuses == [(1, "401"), (3, "401"), (5, "401"), (7, "401"), (9, "200")], statuses)
    grown = peak_memory_kb(pid) - before
    check("four refused 16 MiB PUTs: their bodies are not kept (peak grew %d KiB)" % grown, grown < 16384, grown)
    peer.close()


def run(cmd, timeout=30):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def tools(port, tls_port, ca, root):
    r = run(["curl", "-s", "--http2-prior-knowledge", "http://127.0.0.1:%d/size/100" % port])
    check("curl --http2-prior-knowledge", r.stdout == "0123456789" * 10, r.stdout[:80])
    r = run(["curl", "-s", "-w", "%{http_version}", "--http2", "--cacert", ca, "https://localhost:%d/" % tls_port])
    check("curl --http2 over TLS (ALPN h2)", r.stdout == "hello2", r.stdout[:80])
    r = run(["curl", "-s", "--http2", "--cacert", ca, "https://localhost:%d/page.html" % tls_port])
    check("curl: document root over h2", r.stdout == "<p>root</p>", r.stdout[:80])
    r = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--http2-prior-knowledge",
             "http://127.0.0.1:%d/../etc/passwd" % port, "--path-as-is"])
    check("curl: a path leaving the root is refused", r.stdout == "404", r.stdout)
    if shutil.which("nghttp"):
        # Small windows (2^10) for a large body, with pushes shown.
        r = run(["nghttp", "-n", "-s", "-w", "10", "-W", "16", "http://127.0.0.1:%d/size/300000" % port])
        check("nghttp: 300000 octets through a 1 KiB window", r.returncode == 0 and "200 292K /size/300000" in r.stdout,
              r.stdout[-300:] + r.stderr[-300:])
        r = run(["nghttp", "-n", "-s", "--cert", ca, "https://localhost:%d/" % tls_port])
        ok = r.returncode == 0 and "/pushed.css" in r.stdout and "/pushed.js" in r.stdout
        check("nghttp over TLS: pushed resources", ok, r.stdout[-400:] + r.stderr[-300:])
    chromium = "/usr/bin/chromium"
    if os.path.exists(chromium):
        with tempfile.TemporaryDirectory() as profile:
            r = run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
                     "--ignore-certificate-errors", "--dump-dom", "https://localhost:%d/page.html" % tls_port],
                    timeout=60)
            check("Chromium over https (h2)", "<p>root</p>" in r.stdout, r.stdout[-200:] + r.stderr[-300:])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["bash", MAKE_CERTS, tmp], check=True, capture_output=True)
        root = os.path.join(tmp, "root")
        os.mkdir(root)
        with open(os.path.join(root, "page.html"), "w") as f:
            f.write("<p>root</p>")
        plain = Server("--stall", "1500", "--root", root)
        tls = Server("--root", root, tls=(os.path.join(tmp, "server.pem"), os.path.join(tmp, "server.key")))
        auth = Server("--basic", "u:p")
        try:
            connection_errors(plain.port)
            stream_errors(plain.port)
            malformed_requests(plain.port)
            own_answers(plain.port, tls.port, os.path.join(tmp, "ca.pem"))
            refused_stream(plain.port)
            floods(plain.port)
            session_cases(plain.port)
            basic_auth(auth.port)
            refused_bodies(auth.port, auth.proc.pid)
            tools(plain.port, tls.port, os.path.join(tmp, "ca.pem"), root)
        finally:
            for s in (plain, tls, auth):
                s.stop()
    if failures:
        print("FAILED:", failures)
        sys.exit(1)
    print("all HTTP/2 peer cases passed (%s)" % MODE)


if __name__ == "__main__":
    main()
