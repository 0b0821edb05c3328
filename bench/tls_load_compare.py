#!/usr/bin/python3
"""TLS 1.3 load comparison: our TLS echo server against node's tls module.

    bench/tls_load_compare.py BUILD_DIR [--seconds 2] [--servers ours,node] ...

Builds nothing: BUILD_DIR must hold bench/tls_load and
examples/tls_echo_server. A throw-away CA and server certificate (ECDSA
P-256) are made first with tests/toolkit/make_tls_test_certs.sh into a
temporary folder. Each server is started in turn (--cert, --key, --port 0,
killed by closing its stdin) and driven by tls_load for every figure: full
handshakes per second over --hs-conns connections, and 16 KiB echo
throughput over each count in --echo-conns. One table prints each figure per
server and the ratio ours/node, also per core of server CPU used (node
runs on one core, ours on as many as it has connections); a second table
gives the CPU cores each server and the driver used. Servers and driver
are pinned to separate halves of the CPUs, as in ws_load_compare.py.
Exit status 1 when a run failed its checks.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ws_load_compare import HERE, Server, drive_into, fmt, placement, run_servers, table  # noqa: E402

CERT_SCRIPT = os.path.join(HERE, '..', 'tests', 'toolkit', 'make_tls_test_certs.sh')


def server_commands(build, cert, key):
    tls = ['--cert', cert, '--key', key]
    return {
        'ours': [os.path.join(build, 'examples', 'tls_echo_server')] + tls,
        'node': ['node', os.path.join(HERE, 'peers', 'tls_echo_node.mjs')] + tls,
    }


def figures(opt):
    """(title, run key, tls_load mode, its arguments, JSON field)"""
    out = [(f'handshakes/s, {opt.hs_conns} connections', 'hs', 'handshake',
            ['--conns', str(opt.hs_conns)], 'handshakes_per_s')]
    for n in opt.echo_conns:
        out.append((f'echo 16 KiB, {n} connection{"s" if n > 1 else ""}, MB/s', f'echo{n}', 'echo',
                    ['--conns', str(n), '--size', '16384'], 'mb_per_s'))
    return out


def run_server(name, cmd, opt, driver, server_cpus, driver_cpus):
    """Runs every figure against one server; returns ({run key: result}, [errors])."""
    results, errors = {}, []
    try:
        server = Server(cmd, False, server_cpus)
    except RuntimeError as e:
        return results, [f'{name}: {e}']
    try:
        for _, key, mode, extra, _ in figures(opt):
            args = extra + ['--seconds', str(opt.seconds), '--timeout', str(opt.timeout)]
            drive_into(results, errors, name, key, opt.quiet,
                       driver, mode, server, args, driver_cpus, opt.seconds + 2 * opt.timeout + 30)
    finally:
        server.stop()
    return results, errors


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('build', help='the build directory (nothing is built)')
    ap.add_argument('--servers', default='ours,node', help='comma list of ours, node')
    ap.add_argument('--ours-args', default='', help='extra arguments of our server, e.g. "--thread-pool 64"')
    ap.add_argument('--seconds', type=float, default=2.0, help='duration of each figure (2)')
    ap.add_argument('--hs-conns', type=int, default=32, help='parallel handshaking connections (32)')
    ap.add_argument('--echo-conns', default='1,50', help='connection counts of the echo figures (1,50)')
    ap.add_argument('--timeout', type=float, default=20, help='per-read timeout of the driver, s (20)')
    ap.add_argument('--server-cpus', help='CPUs of the servers, e.g. 0-3 (default: first half)')
    ap.add_argument('--driver-cpus', help='CPUs of the driver, e.g. 4-7 (default: second half)')
    ap.add_argument('--no-pin', action='store_true', help='let the scheduler place servers and driver')
    ap.add_argument('--smoke', action='store_true', help='a short check of every figure, unpinned')
    ap.add_argument('--json', help='also write every raw result to this file')
    ap.add_argument('--quiet', action='store_true', help='no per-run lines on stderr')
    opt = ap.parse_args()
    if opt.smoke:
        opt.seconds, opt.hs_conns, opt.echo_conns, opt.timeout = 0.3, 4, '1,4', 10
        opt.no_pin, opt.quiet = True, True
    opt.echo_conns = [int(n) for n in opt.echo_conns.split(',') if n]

    driver = os.path.join(opt.build, 'bench', 'tls_load')
    if not os.access(driver, os.X_OK):
        sys.exit(f'no driver at {driver}: build the tls_load target first')
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server_cpus, driver_cpus = placement(opt)

    with tempfile.TemporaryDirectory(prefix='tls-bench-') as certs:
        made = subprocess.run(['bash', CERT_SCRIPT, certs], capture_output=True, text=True)
        if made.returncode != 0:
            sys.exit(f'could not make the test certificates: {made.stderr}')
        commands = server_commands(opt.build, os.path.join(certs, 'server.pem'), os.path.join(certs, 'server.key'))
        results, errors, missing = run_servers(commands, opt, run_server, driver, server_cpus, driver_cpus)

    def value(name, key, field):
        v = results.get(name, {}).get(key, {}).get(field)
        return None if v is None or v < 0 else v

    def per_core(name, key, field):
        v, cores = value(name, key, field), value(name, key, 'server_cores')
        return v / cores if v is not None and cores else None

    rows, cpu_rows = [], []
    for title, key, _, _, field in figures(opt):
        for suffix, get in (('', value), (', per server core', per_core)):
            o, n = get('ours', key, field), get('node', key, field)
            rows.append([title + suffix, fmt(o), fmt(n), f'{o / n:.2f}' if o is not None and n else '-'])
        cells = []
        for s in ('ours', 'node'):
            r = results.get(s, {}).get(key)
            cells.append(f'{r["server_cores"]:.2f} / {r["driver_cores"]:.2f}' if r else '-')
        cpu_rows.append([title] + cells)
    print(table(rows, ['figure', 'ours', 'node tls', 'ours/node']))
    print()
    print(table(cpu_rows, ['CPU cores used (server / driver)', 'ours', 'node tls']))
    cipher = next((r['cipher'] for s in results.values() for r in s.values() if r.get('cipher')), '?')
    placing = (f'servers on CPUs {sorted(server_cpus)}, driver on {sorted(driver_cpus)}'
               if server_cpus else 'servers and driver unpinned')
    print(f'\n{placing}; {opt.seconds:g} s per figure; TLS 1.3, {cipher}, ECDSA P-256 server certificate')
    for name in missing:
        print(f'{name}: not found ({commands[name][0]}), left out')
    if opt.json:
        with open(opt.json, 'w') as f:
            json.dump(results, f, indent=1)
    for e in errors:
        print(f'FAILED {e}', file=sys.stderr)
    if opt.smoke and missing:
        sys.exit(f'missing: {", ".join(missing)}')
    sys.exit(1 if errors else 0)


if __name__ == '__main__':
    main()
