"""Scripted HPACK peer (python3-hpack) for the HPACK interop test.

Reads commands from stdin:
  decode <table size>      then header blocks as hex, one a line, then "end";
                           writes each block's fields as one line of
                           hexname:hexvalue tokens ("!" in front = never indexed).
  encode <table size> <0|1 huffman>
                           then header sets as lines of such tokens, then "end";
                           writes each encoded block as one hex line.
"""
import sys

import hpack
from hpack import NeverIndexedHeaderTuple


def fields_of(line):
    out = []
    for tok in line.split():
        sensitive = tok.startswith("!")
        name, value = tok.lstrip("!").split(":")
        n, v = bytes.fromhex(name), bytes.fromhex(value)
        out.append(NeverIndexedHeaderTuple(n, v) if sensitive else (n, v))
    return out


def main():
    lines = iter(sys.stdin.read().splitlines())
    for cmd in lines:
        words = cmd.split()
        if not words:
            continue
        size = int(words[1])
        if words[0] == "decode":
            dec = hpack.Decoder()
            dec.max_allowed_table_size = max(size, 4096)
            dec.max_header_list_size = 1 << 24
            for block in lines:
                if block == "end":
                    break
                fields = dec.decode(bytes.fromhex(block), raw=True)
                toks = []
                for f in fields:
                    mark = "!" if isinstance(f, NeverIndexedHeaderTuple) else ""
                    toks.append(mark + f[0].hex() + ":" + f[1].hex())
                print(" ".join(toks))
        else:
            enc = hpack.Encoder()
            if size != 4096:
                enc.header_table_size = size
            huffman = words[2] == "1"
            for line in lines:
                if line == "end":
                    break
                print(enc.encode(fields_of(line), huffman=huffman).hex())
    sys.stdout.flush()


main()
