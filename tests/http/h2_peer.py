"""Scripted HTTP/2 client (python3-h2) for the frame-engine peer test.

  h2_peer.py client <scenario>  writes the client's octets (preface on) as hex.
  h2_peer.py check <scenario>   replays the same client, feeds it the server's
                                octets (hex on stdin) and prints its events.
The client is deterministic, so both runs make the same connection.
"""
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings
from hyperframe.frame import ContinuationFrame, DataFrame, HeadersFrame, WindowUpdateFrame

REQ = [(":method", "GET"), (":scheme", "http"), (":path", "/"), (":authority", "localhost")]


def client(scenario):
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    c.initiate_connection()
    if scenario == "small_window":
        c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1000})
    raw = b""
    if scenario == "get":
        c.send_headers(1, REQ, end_stream=True)
    elif scenario == "small_window":
        c.send_headers(1, [(":method", "GET"), (":scheme", "http"), (":path", "/big"), (":authority", "x")],
                       end_stream=True)
    elif scenario == "post_trailers":
        c.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":path", "/echo"), (":authority", "x"),
                           ("content-length", "6")])
        c.send_data(1, b"abc")
        c.send_data(1, b"def")
        c.send_headers(1, [("x-trailer", "1")], end_stream=True)
    elif scenario == "rapid_reset":
        for i in range(300):
            sid = 1 + 2 * i
            c.send_headers(sid, REQ, end_stream=False)
            c.reset_stream(sid)
    elif scenario == "ping_flood":
        for i in range(1100):
            c.ping(i.to_bytes(8, "big"))
    elif scenario == "settings_flood":
        for i in range(1100):
            c.update_settings({h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: 10000 + i})
    elif scenario == "continuation_flood":
        block = c.encoder.encode(REQ)
        h = HeadersFrame(1)
        h.data = block[:1]
        raw += h.serialize()
        for _ in range(200):
            raw += ContinuationFrame(1, data=b"").serialize()
    elif scenario == "even_stream":
        h = HeadersFrame(2, data=c.encoder.encode(REQ))
        h.flags.add("END_HEADERS")
        raw += h.serialize()
    elif scenario == "data_after_end":
        c.send_headers(1, REQ, end_stream=True)
        raw += DataFrame(1, data=b"late").serialize()
    elif scenario == "window_overflow":
        raw += WindowUpdateFrame(0, window_increment=0x7FFFFFFF).serialize()
    elif scenario == "too_many_streams":
        for sid in (1, 3, 5):
            c.send_headers(sid, REQ, end_stream=False)
    return c, c.data_to_send() + raw


def main():
    mode, scenario = sys.argv[1], sys.argv[2]
    c, out = client(scenario)
    if mode == "client":
        print(out.hex())
        return
    data = bytes.fromhex(sys.stdin.read().strip())
    try:
        events = c.receive_data(data)
    except Exception as e:  # the client refused what we sent
        print("refused", type(e).__name__, e)
        return
    for e in events:
        if isinstance(e, h2.events.ResponseReceived):
            print("response", e.stream_id, dict(e.headers).get(":status"))
        elif isinstance(e, h2.events.DataReceived):
            print("data", e.stream_id, len(e.data), e.data[:16].decode("latin-1"))
        elif isinstance(e, h2.events.StreamEnded):
            print("ended", e.stream_id)
        elif isinstance(e, h2.events.StreamReset):
            print("reset", e.stream_id, int(e.error_code))
        elif isinstance(e, h2.events.ConnectionTerminated):
            print("goaway", int(e.error_code), e.last_stream_id)
            sys.stderr.write("debug: %r\n" % e.additional_data)
        elif isinstance(e, h2.events.PingAckReceived):
            pass
        elif isinstance(e, h2.events.TrailersReceived):
            print("trailers", e.stream_id)


main()
