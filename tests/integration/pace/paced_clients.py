"""Clients that read at a fixed pace, for the paced-reader tests and the
slow-download bench: a small receive buffer set before connect, reads in
timed steps no faster than RATE bytes a second. Each fetch hashes what it
gets and says where it ended: a cut body is reported with the bytes that
came and what ended it, never raised.

HTTP/1.1 and HTTP/2 (python3 h2, windows opened wide as curl does, so only
the reading pace holds the server back) over plain TCP or TLS, and a raw
WebSocket client (handshake and frames written here, so the pace applies to
the socket itself).
"""
import asyncio
import base64
import hashlib
import os
import socket
import ssl
import struct
import subprocess
import tempfile
import time

RECV_BUFFER = 64 << 10   # SO_RCVBUF before connect: the kernel holds little for us
STEP = 0.005             # s per timed step: a step's bytes fit the receive buffer
TIMEOUT = 60             # s a single receive or send may wait


def mb(n):
    return f"{n / 1e6:.1f} MB"


class Pacer:
    """A token bucket of one step: allowance(want) sleeps until a byte may
    be read and says how many (at most one step's worth), took(n) counts
    what the read got. A rate of None reads as fast as the peer sends."""

    def __init__(self, rate):
        self.rate = rate
        self.tokens = 0.0
        self.last = time.monotonic()

    def allowance(self, want):
        if not self.rate:
            return want
        cap = self.rate * STEP
        while True:
            now = time.monotonic()
            self.tokens = min(cap, self.tokens + (now - self.last) * self.rate)
            self.last = now
            if self.tokens >= 1:
                return max(1, min(want, int(self.tokens)))
            time.sleep(STEP)

    def took(self, n):
        if self.rate:
            self.tokens -= n


class Result:
    """What one fetch got: its bytes counted (and hashed), its status, what ended it."""

    def __init__(self, label, expected_size, expected_hash=None):
        self.label, self.size, self.hash = label, expected_size, expected_hash
        self.got = 0
        self.digest = hashlib.sha256()
        self.status = None
        self.error = ""
        self.seconds = 0.0

    def take(self, data):
        self.got += len(data)
        if self.hash:
            self.digest.update(data)

    @property
    def whole(self):
        """Every byte came (and matches the hash, when one is given)."""
        return not self.error and self.got == self.size and (not self.hash or self.digest.hexdigest() == self.hash)

    def describe(self):
        if self.whole:
            return f"{mb(self.got)} whole in {self.seconds:.1f} s"
        if self.error:
            return f"cut at {mb(self.got)} of {mb(self.size)}: {self.error}"
        if self.got != self.size:
            return f"{mb(self.got)} of {mb(self.size)}"
        return "all bytes came but they differ"


def file_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def tls_context(ca, alpn):
    ctx = ssl.create_default_context(cafile=ca)
    if alpn:
        ctx.set_alpn_protocols([alpn])
    return ctx


def connect(port, ca=None, alpn=None, rcvbuf=RECV_BUFFER):
    """A blocking socket to 127.0.0.1:port, TLS (checked against ca as
    localhost) when ca is given."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(TIMEOUT)
    try:
        s.connect(("127.0.0.1", port))
        if ca:
            s = tls_context(ca, alpn).wrap_socket(s, server_hostname="localhost")
    except BaseException:
        s.close()
        raise
    return s


class Reader:
    """Buffered paced reads of one socket."""

    def __init__(self, sock, rate):
        self.sock, self.pacer, self.buf = sock, Pacer(rate), b""

    def recv(self, limit=1 << 16):
        """Up to limit bytes (the buffer's first); b"" at the end."""
        if self.buf:
            data, self.buf = self.buf[:limit], self.buf[limit:]
            return data
        data = self.sock.recv(self.pacer.allowance(limit))
        self.pacer.took(len(data))
        return data

    def exactly(self, n):
        parts = []
        while n:
            data = self.recv(n)
            if not data:
                raise EOFError("the connection ended")
            parts.append(data)
            n -= len(data)
        return b"".join(parts)

    def until(self, mark, most=1 << 16):
        while mark not in self.buf:
            if len(self.buf) > most:
                raise ValueError("no end of head")
            data = self.sock.recv(self.pacer.allowance(1 << 16))
            if not data:
                raise EOFError("the connection ended in a head")
            self.pacer.took(len(data))
            self.buf += data
        head, _, self.buf = self.buf.partition(mark)
        return head


def error_text(e):
    if isinstance(e, socket.timeout):
        return f"no byte for {TIMEOUT} s"
    if isinstance(e, EOFError):
        return str(e)
    return f"{type(e).__name__}: {e}"


def read_http1_response(reader, result):
    """One response (status, headers, Content-Length or chunked body) into result."""
    head = reader.until(b"\r\n\r\n").decode("latin-1").split("\r\n")
    result.status = int(head[0].split(" ")[1])
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int(reader.until(b"\r\n").split(b";")[0], 16)
            if size == 0:
                while reader.until(b"\r\n"):  # trailer lines, then the empty one
                    pass
                return
            while size:
                data = reader.recv(size)
                if not data:
                    raise EOFError("the connection ended in a chunk")
                result.take(data)
                size -= len(data)
            reader.exactly(2)
    length = headers.get("content-length")
    left = int(length) if length is not None else None
    while left is None or left > 0:
        data = reader.recv(min(left, 1 << 16) if left is not None else 1 << 16)
        if not data:
            if left is None:
                return
            raise EOFError("the connection ended in the body")
        result.take(data)
        if left is not None:
            left -= len(data)


def timed(fetch):
    """fetch(result, ...) with its time and its errors kept in the result."""
    def run(result, *args, **kwargs):
        start = time.monotonic()
        try:
            fetch(result, *args, **kwargs)
        except (OSError, EOFError, ValueError) as e:
            result.error = error_text(e)
        except Exception as e:  # noqa: BLE001 (h2's protocol errors, say)
            result.error = f"{type(e).__name__}: {e}"
        result.seconds = time.monotonic() - start
        if result.status not in (None, 200, 101) and not result.error:
            result.error = f"status {result.status}"
        return result
    return run


@timed
def fetch_http1(result, port, path, rate, ca=None):
    """GET path over HTTP/1.1, the body read at rate bytes/s."""
    with connect(port, ca, "http/1.1") as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())
        read_http1_response(Reader(s, rate), result)


H2_WINDOW = 32 << 20  # as curl opens it: the window never holds the server back


@timed
def fetch_h2(result, port, path, rate, ca=None):
    """GET path over HTTP/2 (h2c by prior knowledge, h2 by ALPN over TLS),
    the body read at rate bytes/s."""
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings
    with connect(port, ca, "h2") as s:
        if ca and s.selected_alpn_protocol() != "h2":
            raise ValueError(f"ALPN chose {s.selected_alpn_protocol()!r}, not h2")
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: H2_WINDOW})
        conn.increment_flow_control_window(H2_WINDOW)
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, [(":method", "GET"), (":scheme", "https" if ca else "http"),
                                   (":authority", f"localhost:{port}"), (":path", path)], end_stream=True)
        s.sendall(conn.data_to_send())
        reader = Reader(s, rate)
        while True:
            data = reader.recv()
            if not data:
                raise EOFError("the connection ended")
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    result.status = int(dict(event.headers)[":status"])
                elif isinstance(event, h2.events.DataReceived):
                    result.take(event.data)
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    return
                elif isinstance(event, h2.events.StreamReset):
                    raise EOFError(f"stream reset ({event.error_code!r})")
                elif isinstance(event, h2.events.ConnectionTerminated):
                    raise EOFError(f"GOAWAY ({event.error_code!r})")
            out = conn.data_to_send()
            if out:
                s.sendall(out)


def ws_mask(payload, key):
    n = len(payload)
    if not n:
        return payload
    pad = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "little") ^ int.from_bytes(pad, "little")).to_bytes(n, "little")


def ws_frame(payload, opcode=2):
    """A client frame (masked, FIN set)."""
    n = len(payload)
    key = os.urandom(4)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return head + key + ws_mask(payload, key)


def ws_upgrade_request(port):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET / HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def ws_parse_head(b0, b1):
    return b0 & 0x80, b0 & 0x0F, b1 & 0x80, b1 & 0x7F


def ws_read_message(reader, take):
    """The frames of one data message, its payload given to take as it comes;
    pings answered, a close raised as the end."""
    while True:
        fin, opcode, masked, n = ws_parse_head(*reader.exactly(2))
        if n == 126:
            n = struct.unpack("!H", reader.exactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", reader.exactly(8))[0]
        if masked:
            raise ValueError("a masked frame from the server")
        if opcode >= 8:
            body = reader.exactly(n)
            if opcode == 8:
                code = struct.unpack("!H", body[:2])[0] if len(body) >= 2 else None
                raise EOFError(f"the server closed ({code} {body[2:].decode(errors='replace')})")
            if opcode == 9:
                reader.sock.sendall(ws_frame(body, 10))
            continue
        while n:
            data = reader.recv(min(n, 1 << 16))
            if not data:
                raise EOFError("the connection ended in a message")
            take(data)
            n -= len(data)
        if fin:
            return


@timed
def ws_echo(result, port, payload, rate, ca=None):
    """Sends payload as one binary message and reads its echo at rate bytes/s."""
    with connect(port, ca, "http/1.1") as s:
        s.sendall(ws_upgrade_request(port))
        reader = Reader(s, rate)
        head = reader.until(b"\r\n\r\n").decode("latin-1")
        result.status = int(head.split(" ")[1])
        if result.status != 101:
            raise ValueError(f"upgrade answered {head.splitlines()[0]}")
        s.sendall(ws_frame(payload))
        ws_read_message(reader, result.take)
        s.sendall(ws_frame(struct.pack("!H", 1000), 8))


def pipelined_gets(port, path, count, size, digest, delay, ca=None):
    """count GETs of path sent at once, read delay s later: (answers whole,
    what ended the rest)."""
    answered = 0
    try:
        with connect(port, ca, "http/1.1", rcvbuf=None) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode() * count)
            time.sleep(delay)  # the client is busy: the answers wait
            reader = Reader(s, None)
            for _ in range(count):
                r = Result("", size, digest)
                read_http1_response(reader, r)
                if r.status != 200 or not r.whole:
                    return answered, f"answer {answered + 1}: status {r.status}, {r.describe()}"
                answered += 1
    except (OSError, EOFError, ValueError) as e:
        return answered, error_text(e)
    return answered, ""


async def ws_send_ahead(port, count, size, delay, ca=None):
    """count binary messages of size bytes written one after another while
    the echoes are read only from delay s on: (echoes whole, what ended the
    rest)."""
    messages = [struct.pack("!I", i) + os.urandom(size - 4) for i in range(count)]
    ctx = tls_context(ca, "http/1.1") if ca else None
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx,
                                                   server_hostname="localhost" if ca else None)
    echoed = 0

    async def exactly(n):
        return await asyncio.wait_for(reader.readexactly(n), TIMEOUT)

    async def send():
        for m in messages:
            writer.write(ws_frame(m))
            await asyncio.wait_for(writer.drain(), TIMEOUT)

    async def receive():
        nonlocal echoed
        await asyncio.sleep(delay)
        for m in messages:
            parts = []
            while True:
                fin, opcode, _, n = ws_parse_head(*await exactly(2))
                if n == 126:
                    n = struct.unpack("!H", await exactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await exactly(8))[0]
                body = await exactly(n)
                if opcode == 8:
                    raise EOFError(f"the server closed ({body[:2].hex()} {body[2:].decode(errors='replace')})")
                if opcode < 8:
                    parts.append(body)
                    if fin:
                        break
            if b"".join(parts) != m:
                raise ValueError(f"echo {echoed + 1} differs")
            echoed += 1

    try:
        writer.write(ws_upgrade_request(port))
        head = (await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)).decode("latin-1")
        if head.split(" ")[1] != "101":
            return 0, "upgrade answered " + head.splitlines()[0]
        sender = asyncio.ensure_future(send())
        try:
            await receive()
        finally:
            sender.cancel()
        writer.write(ws_frame(struct.pack("!H", 1000), 8))
        return echoed, ""
    except (OSError, EOFError, ValueError, asyncio.IncompleteReadError, asyncio.TimeoutError) as e:
        return echoed, error_text(e) if not isinstance(e, asyncio.IncompleteReadError) else \
            f"the connection ended ({len(e.partial)} of {e.expected} bytes of a read)"
    finally:
        writer.close()


def status_kib(pid, field):
    """A /proc/PID/status figure (VmRSS, VmHWM) in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


class Server:
    """An example server: prints its port first, ends when its stdin closes."""

    def __init__(self, argv, label):
        self.label = label
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError(f"{label}: printed no port ({line!r}): {self.stderr_tail()}")
        self.port = int(line)

    @property
    def pid(self):
        return self.proc.pid

    def stderr_tail(self):
        self.log.seek(0)
        return self.log.read()[-1000:].decode(errors="replace")

    def stop(self):
        """True when it ended by itself once its stdin closed."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(30)
            return True
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return False
