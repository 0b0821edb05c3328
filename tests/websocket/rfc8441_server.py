"""A scripted RFC 8441 server (python3-h2) over TLS with ALPN h2, for the
WebSocket client's HTTP/2 tests.

  rfc8441_server.py CERT KEY SCENARIO

Listens on 127.0.0.1 (port picked, printed as "port N"), serves one
connection as SCENARIO says, prints what it saw (one event a line) and exits
when the client leaves or after 20 s.

  echo        allows the extended CONNECT with a small initial window; answers
              200 (the first offered sub-protocol), sends the request's fields
              as the first text message, pings at the HTTP/2 level and says
              "h2 ping acked" when the ACK comes; echoes text and binary,
              answers WebSocket pings, answers a close with a close and
              END_STREAM.
  no_connect  SETTINGS without ENABLE_CONNECT_PROTOCOL.
  status403   answers the request with 403.
  goaway      answers the request with GOAWAY ENHANCE_YOUR_CALM "maintenance".
  reset       answers 200, sends "bye", then RST_STREAM CANCEL.
  once        answers 200, sends "once" and closes (code 1000) when a text
              comes back.
  wrong_protocol  answers 200 with the sub-protocol "other".
"""
import select
import socket
import ssl
import struct
import sys
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings

INITIAL_WINDOW = 16384


def ws_frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


class WSReader:
    """RFC 6455 frames from the client: every one must be masked."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        frames = []
        while True:
            b = self.buf
            if len(b) < 2:
                return frames
            fin_op, second = b[0], b[1]
            if not second & 0x80:
                raise ValueError("unmasked frame from the client")
            n = second & 0x7F
            at = 2
            if n == 126:
                if len(b) < 4:
                    return frames
                n = struct.unpack("!H", b[2:4])[0]
                at = 4
            elif n == 127:
                if len(b) < 10:
                    return frames
                n = struct.unpack("!Q", b[2:10])[0]
                at = 10
            if len(b) < at + 4 + n:
                return frames
            key = b[at:at + 4]
            body = bytes(c ^ key[i % 4] for i, c in enumerate(b[at + 4:at + 4 + n]))
            self.buf = b[at + 4 + n:]
            frames.append((fin_op & 0x0F, bool(fin_op & 0x80), body))


def main():
    cert, key, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["h2"])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port", listener.getsockname()[1], flush=True)
    listener.settimeout(20)
    raw, _ = listener.accept()
    sock = ctx.wrap_socket(raw, server_side=True)
    print("alpn", sock.selected_alpn_protocol(), flush=True)

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    settings = {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: INITIAL_WINDOW}
    if scenario != "no_connect":
        settings[h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL] = 1
    conn.local_settings = h2.settings.Settings(client=False, initial_values=settings)
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())

    reader = WSReader()
    stream = None
    outgoing = b""  # DATA for the client, sent as its windows allow
    end_after = False
    closing = False
    deadline = time.time() + 20

    def flush_outgoing():
        nonlocal outgoing, end_after
        while stream is not None and outgoing:
            room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size)
            if room <= 0:
                break
            piece, outgoing = outgoing[:room], outgoing[room:]
            conn.send_data(stream, piece, end_stream=end_after and not outgoing)
        if stream is not None and end_after and not outgoing:
            end_after = False

    def on_ws(opcode, body):
        nonlocal outgoing, end_after, closing
        if opcode == 1:
            print("text", len(body), body[:40].decode("utf-8", "replace"), flush=True)
            if scenario == "once":
                outgoing += ws_frame(8, struct.pack("!H", 1000))
                closing = True
            else:
                outgoing += ws_frame(1, body)
        elif opcode == 2:
            print("binary", len(body), flush=True)
            outgoing += ws_frame(2, body)
        elif opcode == 9:
            print("ws ping", body.decode("utf-8", "replace"), flush=True)
            outgoing += ws_frame(10, body)
        elif opcode == 8:
            code = struct.unpack("!H", body[:2])[0] if len(body) >= 2 else 0
            print("ws close", code, flush=True)
            if not closing:
                outgoing += ws_frame(8, struct.pack("!H", 1000))
            end_after = True

    while time.time() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.5)
        if not ready and not sock.pending():
            continue
        try:
            data = sock.recv(65536)
        except (ssl.SSLError, OSError) as e:
            print("socket", type(e).__name__, flush=True)
            break
        if not data:
            print("eof", flush=True)
            break
        try:
            events = conn.receive_data(data)
        except Exception as e:  # a client fault that python3-h2 refused
            print("refused", type(e).__name__, e, flush=True)
            sock.sendall(conn.data_to_send())
            break
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                stream = ev.stream_id
                fields = dict(ev.headers)
                print("request", stream, " ".join(f"{k}={v}" for k, v in ev.headers), flush=True)
                if scenario == "status403":
                    conn.send_headers(stream, [(":status", "403")], end_stream=True)
                elif scenario == "goaway":
                    conn.close_connection(error_code=h2.errors.ErrorCodes.ENHANCE_YOUR_CALM,
                                          additional_data=b"maintenance", last_stream_id=0)
                else:
                    answer = [(":status", "200")]
                    offered = fields.get("sec-websocket-protocol", "")
                    if scenario == "wrong_protocol":
                        answer.append(("sec-websocket-protocol", "other"))
                    elif offered:
                        answer.append(("sec-websocket-protocol", offered.split(",")[0].strip()))
                    conn.send_headers(stream, answer)
                    if scenario == "once":
                        outgoing += ws_frame(1, b"once")
                    elif scenario == "reset":
                        conn.send_data(stream, ws_frame(1, b"bye"))
                        sock.sendall(conn.data_to_send())
                        conn.reset_stream(stream, error_code=h2.errors.ErrorCodes.CANCEL)
                    else:
                        text = "\n".join(f"{k}={v}" for k, v in ev.headers).encode()
                        outgoing += ws_frame(1, text)
                        conn.ping(b"nyxping1")
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                try:
                    for opcode, fin, body in reader.feed(ev.data):
                        on_ws(opcode, body)
                except ValueError as e:
                    print("bad frame", e, flush=True)
                    conn.reset_stream(ev.stream_id, error_code=h2.errors.ErrorCodes.PROTOCOL_ERROR)
            elif isinstance(ev, h2.events.PingAckReceived):
                print("h2 ping acked", ev.ping_data.decode(), flush=True)
                outgoing += ws_frame(1, b"h2 ping acked")
            elif isinstance(ev, h2.events.StreamEnded):
                print("stream ended", ev.stream_id, flush=True)
            elif isinstance(ev, h2.events.StreamReset):
                print("stream reset", ev.stream_id, ev.error_code, flush=True)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                print("goaway", int(ev.error_code), flush=True)
        flush_outgoing()
        out = conn.data_to_send()
        if out:
            try:
                sock.sendall(out)
            except OSError:
                break
    sock.close()
    print("done", flush=True)


if __name__ == "__main__":
    main()
