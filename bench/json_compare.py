#!/usr/bin/python3
"""JSON parse and write rates of our model beside python's json and node's
JSON.parse / JSON.stringify, on one 1 MiB document of mixed content.

Rates are per second of the process's CPU time (Google Benchmark's default,
python's process_time, node's cpuUsage), so a busy machine skews them less.

Usage: bench/json_compare.py <build> [--size BYTES] [--seconds S]
Needs <build>/bench/json_bench (cmake --build <build> --target json_bench).
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

NODE_SCRIPT = r'''
const fs = require('fs');
const text = fs.readFileSync(process.argv[1], 'utf8');
const bytes = Buffer.byteLength(text);
const seconds = Number(process.argv[2]);
function rate(fn) {
  for (let i = 0; i < 5; i++) fn();
  let n = 0;
  const start = process.cpuUsage();
  let elapsed = 0;
  do {
    fn();
    n++;
    const used = process.cpuUsage(start);
    elapsed = (used.user + used.system) / 1e6;
  } while (elapsed < seconds);
  return bytes * n / elapsed;
}
const obj = JSON.parse(text);
console.log(JSON.stringify({ parse: rate(() => JSON.parse(text)), write: rate(() => JSON.stringify(obj)) }));
'''


def make_document(size):
    """Records of ids, names, floats, Booleans, nulls, plain, escaped and
    non-ASCII text, tags and nested arrays, compact, up to about size bytes."""
    rnd = random.Random(7)
    words = ['alpha', 'beta', 'gamma', 'delta', 'Gr\u00fc\u00dfe', '\u6771\u4eac', 'line\nbreak', 'say "hi"',
             'C:\\path', 'tab\there', 'plain words to read', '\U0001F600']
    records, total = [], 2
    while total < size:
        rec = {
            'id': rnd.randrange(10**12), 'name': f'user_{len(records)}', 'score': round(rnd.uniform(0, 1e4), 3),
            'active': rnd.random() < 0.5, 'parent': None,
            'text': ' '.join(rnd.choice(words) for _ in range(rnd.randrange(2, 12))),
            'tags': [rnd.choice(words) for _ in range(rnd.randrange(0, 4))],
            'pos': [rnd.randrange(-1000, 1000), rnd.randrange(-1000, 1000), rnd.random()],
            'meta': {'created': 1700000000 + rnd.randrange(10**6), 'flags': [True, False, None], 'ratio': -0.25},
        }
        records.append(rec)
        total += len(json.dumps(rec, separators=(',', ':'), ensure_ascii=False).encode()) + 1
    return json.dumps(records, separators=(',', ':'), ensure_ascii=False)


def python_rates(text, seconds):
    size = len(text.encode())

    def rate(fn):
        for _ in range(3):
            fn()
        n, start = 0, time.process_time()
        while True:
            fn()
            n += 1
            elapsed = time.process_time() - start
            if elapsed >= seconds:
                return size * n / elapsed

    obj = json.loads(text)
    return {'parse': rate(lambda: json.loads(text)),
            'write': rate(lambda: json.dumps(obj, separators=(',', ':'), ensure_ascii=False))}


def ours_rates(build, path, seconds):
    exe = os.path.join(build, 'bench', 'json_bench')
    out = subprocess.run([exe, '--benchmark_format=json', f'--benchmark_min_time={seconds}'],
                         env=dict(os.environ, NYX_JSON_DOC=path), capture_output=True, text=True, check=True)
    rates = {}
    for b in json.loads(out.stdout)['benchmarks']:
        if 'error_occurred' in b and b['error_occurred']:
            raise RuntimeError(b.get('error_message'))
        rates['parse' if b['name'] == 'BM_JSON_Read' else 'write'] = b['bytes_per_second']
    return rates


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('build')
    ap.add_argument('--size', type=int, default=1 << 20)
    ap.add_argument('--seconds', type=float, default=2.0)
    opt = ap.parse_args()

    text = make_document(opt.size)
    with tempfile.NamedTemporaryFile('w', suffix='.json', delete=False, encoding='utf-8') as f:
        f.write(text)
    try:
        ours = ours_rates(opt.build, f.name, opt.seconds)
        py = python_rates(text, opt.seconds)
        res = subprocess.run(['node', '-e', NODE_SCRIPT, f.name, str(opt.seconds)], capture_output=True, text=True)
        node = json.loads(res.stdout) if res.returncode == 0 else None
    finally:
        os.unlink(f.name)

    print(f'document: {len(text.encode())} bytes of mixed JSON')
    print(f'{"":8} {"ours MB/s":>10} {"python":>10} {"node":>10} {"ours/python":>12} {"ours/node":>10}')
    for op in ('parse', 'write'):
        n = node[op] if node else float('nan')
        print(f'{op:8} {ours[op] / 1e6:10.1f} {py[op] / 1e6:10.1f} {n / 1e6:10.1f} '
              f'{ours[op] / py[op]:12.2f} {ours[op] / n:10.2f}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
