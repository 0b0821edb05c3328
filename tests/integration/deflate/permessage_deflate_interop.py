"""permessage-deflate between our extension and python websockets.

Runs the peer program (ws_deflate_peer) as server or client, negotiates with
the python side's extension factories through real header values, then sends
messages both ways: python compresses what we inflate and inflates what we
compress, with several window and context-takeover settings.

Usage: /usr/bin/python3 permessage_deflate_interop.py <path to ws_deflate_peer>
"""
import random
import subprocess
import sys

from websockets.extensions.permessage_deflate import (
    ClientPerMessageDeflateFactory,
    ServerPerMessageDeflateFactory,
)
from websockets.frames import Frame, Opcode
from websockets.headers import build_extension, parse_extension


class Peer:
    def __init__(self, exe, mode, config):
        self.proc = subprocess.Popen(
            [exe, mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        for name, value in config.items():
            self.ok("CFG", f"{name} {int(value)}")

    def call(self, command, arg=""):
        self.proc.stdin.write(f"{command} {arg}\n" if arg else f"{command}\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def ok(self, command, arg=""):
        line = self.call(command, arg)
        if not line.startswith("OK"):
            raise AssertionError(f"{command} {arg[:80]}: {line}")
        return line[3:]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def messages(rng):
    yield b"Hello"
    yield b"Hello"
    yield b""
    words = [b"alpha ", b"beta ", b"gamma ", b'{"id":42,', b"\n", b"frame "]
    for size in (100, 5000, 70000):
        yield b"".join(rng.choice(words) for _ in range(size // 5))[:size]
    yield bytes(rng.getrandbits(8) for _ in range(20000))
    block = bytes(rng.getrandbits(8) for _ in range(3000))
    yield block * 4  # repeats beyond small windows
    yield b"Hello" * 1000


def exchange(peer, ours_encode, py_ext, rng, label):
    for n, message in enumerate(messages(rng)):
        # python -> us
        frame = py_ext.encode(Frame(Opcode.BINARY, message))
        assert frame.rsv1, label
        got = bytes.fromhex(peer.ok("I", frame.data.hex()))
        assert got == message, f"{label}: message {n} python->ours differs"
        # us -> python
        payload = bytes.fromhex(peer.ok("D", message.hex()))
        frame = py_ext.decode(Frame(Opcode.BINARY, payload, rsv1=True), max_size=None)
        assert frame.data == message, f"{label}: message {n} ours->python differs"


def python_client_our_server(exe, py_config, our_config, expect_accepted=True):
    label = f"python client {py_config} / our server {our_config}"
    factory = ClientPerMessageDeflateFactory(**py_config)
    offer = build_extension([(factory.name, factory.get_request_params())])
    peer = Peer(exe, "server", our_config)
    try:
        answer = peer.call("NEG", offer)
        if not expect_accepted:
            assert answer == "NO", f"{label}: offer {offer!r} answered {answer!r}"
            return label
        assert answer.startswith("OK "), f"{label}: offer {offer!r} answered {answer!r}"
        [(name, params)] = parse_extension(answer[3:])
        py_ext = factory.process_response_params(params, [])
        exchange(peer, "server", py_ext, random.Random(label), label)
    finally:
        peer.close()
    return label


def our_client_python_server(exe, our_config, py_config, expect_accepted=True):
    label = f"our client {our_config} / python server {py_config}"
    peer = Peer(exe, "client", our_config)
    try:
        offer = peer.ok("OFFER")
        [(name, params)] = parse_extension(offer)
        factory = ServerPerMessageDeflateFactory(**py_config)
        answer_params, py_ext = factory.process_request_params(params, [])
        answer = build_extension([(factory.name, answer_params)])
        result = peer.call("NEG", answer)
        if not expect_accepted:
            assert result.startswith("ERR Extension answer not supported"), f"{label}: {answer!r} gave {result!r}"
            return label
        assert result == "OK", f"{label}: answer {answer!r} gave {result!r}"
        exchange(peer, "client", py_ext, random.Random(label), label)
    finally:
        peer.close()
    return label


def main():
    exe = sys.argv[1]
    done = []
    # Our server, a python client.
    done.append(python_client_our_server(exe, {}, {}))
    done.append(python_client_our_server(exe, {"client_max_window_bits": None}, {}))
    done.append(python_client_our_server(
        exe, {"server_no_context_takeover": True, "client_no_context_takeover": True}, {}))
    done.append(python_client_our_server(exe, {"server_max_window_bits": 10, "client_max_window_bits": 9}, {}))
    done.append(python_client_our_server(exe, {"server_max_window_bits": 9}, {"server_max_window_bits": 8}))
    done.append(python_client_our_server(
        exe, {}, {"client_max_window_bits": 10, "server_no_context_takeover": 1, "server_max_window_bits": 11}))
    # Held to an 8-bit window that zlib cannot deflate with: declined.
    done.append(python_client_our_server(exe, {"server_max_window_bits": 8}, {}, expect_accepted=False))
    # Our client, a python server.
    done.append(our_client_python_server(exe, {}, {}))
    done.append(our_client_python_server(exe, {}, {"server_max_window_bits": 12, "client_max_window_bits": 12}))
    done.append(our_client_python_server(exe, {"client_no_context_takeover": 1, "server_max_window_bits": 10}, {}))
    done.append(our_client_python_server(exe, {"client_max_window_bits": 8}, {}))
    done.append(our_client_python_server(
        exe, {}, {"server_no_context_takeover": True, "client_no_context_takeover": True}))
    # A server that holds our deflater to 8 bits: the answer is refused.
    done.append(our_client_python_server(exe, {}, {"client_max_window_bits": 8}, expect_accepted=False))
    for label in done:
        print("ok:", label)


if __name__ == "__main__":
    main()
