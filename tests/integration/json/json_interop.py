#!/usr/bin/python3
"""The JSON model's texts against python's json module and node's JSON.parse.

Documents built through the API (json_peer built) and texts written by
python in several layouts, read and written again by the model (json_peer
parse), must be JSON that python (strict) and node read back to the same
values. Usage: json_interop.py <json_peer> [node]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

BUILT = {
    'strings': {
        'controls': ''.join(chr(c) for c in range(1, 32)) + '\x7f',
        'nul': '\x00',
        'quotes': '"\'\\/ ""',
        'non-ascii': '\u00e9\u20ac\U0001F600\uffff',
        'malformed': 'a\ufffdb\ufffd',
        'brace': '}{',
        '"name"\n': 'v',
    },
    'numbers': {
        'i32min': -2**31, 'i32max': 2**31 - 1, 'i64min': -2**63, 'i64max': 2**63 - 1,
        'half': 1.5, 'tenth': 0.1, 'sum': 0.1 + 0.2, 'big': 1e300, 'tiny': 5e-324,
        'dmax': 1.7976931348623157e308, 'negzero': -0.0, 'nan': None,
        'yes': True, 'no': False, 'nothing': None, 'raw': {'r': [True]},
    },
    'nested': {
        'o': {'a': [1, {'b': None}], '': {}}, 'l': [1, 'x', [[]], {}], '': [2],
        'raw': '{"r":true}', 'n': {'inner': 'in'},
    },
    'array': [1, None, [3]],
}

MIXED = {
    'id': 12345678901234567, 'neg': -2**63, 'max': 2**63 - 1, 'over': 2**64, 'f': [0.5, -1e-7, 6.02e23],
    'text': 'line\nbreak\ttab "quoted" back\\slash /slash \x00\x1f\x7f',
    'unicode': '\u00fc\u4e2d\U0001F600\u2028\u2029', 'empty': '', '': [],
    'list': [None, True, False, [], {}, [[['deep']]], {'': {'': ''}}],
    'ends in backslash': 'C:\\', 'brace text': '{not json}', 'bracket text': '[1]',
}

LITERAL = [
    '{"lone":"\\ud800","reversed":"\\udc00\\ud800","pair":"\\ud83d\\ude00"}',
    '{"big":9223372036854775807,"small":-9223372036854775808,"u":18446744073709551615}',
    '{"e":[1E5,1e-5,-0,0.0,1.0e+2,-0.0,1e400]}',
    '{"esc":"\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u001F\\u00E9"}',
    '[[[[[[]]]]],{"":[{"":""}]}]',
    '{\n  "p": "C:\\\\"\n}',
    '  \t\r\n{ "spaced" :\n[ 1 ,\n 2 ] }  ',
    '[]', '{}', '["x"]',
]


def texts():
    """The texts the model reads: every value in several layouts, and literals."""
    out = []
    for value in [MIXED, BUILT['strings'], BUILT['nested'], BUILT['array'], BUILT['numbers']]:
        out.append(json.dumps(value))
        out.append(json.dumps(value, ensure_ascii=False))
        out.append(json.dumps(value, indent=2))
        out.append(json.dumps(value, separators=(',', ':'), ensure_ascii=False))
    return out + LITERAL


def same(a, b):
    """Equal as JSON values: Booleans apart from numbers, numbers by value."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if a is None or b is None:
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, str) or isinstance(b, str):
        return type(a) is type(b) and a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return False


def main():
    peer = sys.argv[1]
    node = sys.argv[2] if len(sys.argv) > 2 and os.access(sys.argv[2], os.X_OK) else shutil.which('node')
    failures = []
    cases = []  # (name, our text, expected JSON text) for node

    built = subprocess.run([peer, 'built'], capture_output=True, check=True, timeout=60).stdout.decode()
    if len(built.splitlines()) != len(BUILT):
        failures.append(f'{len(built.splitlines())} built documents, expected {len(BUILT)}')
    for line in built.splitlines():
        name, hexed = line.split(' ')
        ours = bytes.fromhex(hexed).decode('utf-8')
        try:
            got = json.loads(ours)
        except ValueError as e:
            failures.append(f'built {name}: python cannot read {ours!r}: {e}')
            continue
        if not same(got, BUILT[name]):
            failures.append(f'built {name}: python reads {got!r}, expected {BUILT[name]!r}')
        cases.append((f'built {name}', ours, json.dumps(BUILT[name])))

    inputs = texts()
    feed = ''.join(t.encode('utf-8', 'surrogatepass').hex() + '\n' for t in inputs)
    parsed = subprocess.run([peer, 'parse'], input=feed.encode(), capture_output=True, check=True,
                            timeout=60).stdout.decode().splitlines()
    if len(parsed) != len(inputs):
        failures.append(f'{len(parsed)} parsed texts, expected {len(inputs)}')
    for i, (text, line) in enumerate(zip(inputs, parsed)):
        complete, hexed = line.split(' ')
        ours = bytes.fromhex(hexed).decode('utf-8', 'surrogatepass')
        label = f'parsed #{i} {text[:40]!r}'
        if complete != '1':
            failures.append(f'{label}: read incompletely')
        try:
            got = json.loads(ours)
        except ValueError as e:
            failures.append(f'{label}: python cannot read {ours!r}: {e}')
            continue
        if not same(got, json.loads(text)):
            failures.append(f'{label}: python reads {got!r} from {ours!r}')
        cases.append((label, ours, text))

    if node:
        with tempfile.NamedTemporaryFile('w', suffix='.json', delete=False) as f:
            json.dump([{'name': n, 'ours': o, 'expected': e} for n, o, e in cases], f)
        try:
            res = subprocess.run([node, os.path.join(HERE, 'json_check.mjs'), f.name], capture_output=True,
                                 text=True, timeout=60)
        finally:
            os.unlink(f.name)
        if res.returncode != 0:
            failures.append(f'node: {res.stdout}{res.stderr}')
        else:
            print(res.stdout.strip())
    else:
        print('node not found: python only')

    for f in failures:
        print('FAIL', f)
    print(f'{len(cases)} texts, {len(failures)} failures')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
