#!/usr/bin/python3
"""TLS 1.3 load comparison: our TLS echo server, on a thread per connection
and on the event engine, against node's tls module.

    bench/tls_load_compare.py BUILD_DIR [--seconds 2] [--servers ours,engine,node] [--runs 3] ...

Builds nothing: BUILD_DIR must hold bench/tls_load and
examples/tls_echo_server. A throw-away CA and server certificate (ECDSA
P-256) are made first with tests/toolkit/make_tls_test_certs.sh into a
temporary folder. Each server is started in turn (--cert, --key, --port 0,
killed by closing its stdin) and driven by tls_load for every figure: full
handshakes per second over --hs-conns connections, and 16 KiB echo
throughput (blocks of each of --echo-sizes, 16 KiB by default) over each
count in --echo-conns. One table prints each figure per
server and the ratio of ours to node, also per core of server CPU used (node
runs on one core, ours on as many as it has connections), and the server's
CPU microseconds per handshake and per echoed block (its CPU time from /proc
over the operations); a second table gives the CPU cores each server and the
driver used. With --runs N the servers take turns N times and the medians
are printed. Servers and driver
are pinned to separate halves of the CPUs, as in ws_load_compare.py.
Exit status 1 when a run failed its checks.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_support import (HERE, Server, add_output_arguments, add_placement_arguments, drive_into,  # noqa: E402
                             fmt, median_results, new_parser, placement, placing, raise_file_limit, ratio, report_end,
                             run_rounds, table)

CERT_SCRIPT = os.path.join(HERE, '..', 'tests', 'toolkit', 'make_tls_test_certs.sh')


def server_commands(build, cert, key):
    tls = ['--cert', cert, '--key', key]
    return {
        'ours': [os.path.join(build, 'examples', 'tls_echo_server')] + tls,
        'engine': [os.path.join(build, 'examples', 'tls_echo_server')] + tls + ['--engine'],
        'node': ['node', os.path.join(HERE, 'peers', 'tls_echo_node.mjs')] + tls,
    }


def figures(opt):
    """(title, run key, tls_load mode, its arguments, JSON field, title of its CPU figure)"""
    out = [(f'handshakes/s, {opt.hs_conns} connections', 'hs', 'handshake',
            ['--conns', str(opt.hs_conns)], 'handshakes_per_s', 'server CPU us per handshake')]
    for size in opt.echo_sizes:
        block = f'{size // 1024} KiB' if size % 1024 == 0 else f'{size} B'
        for n in opt.echo_conns:
            conns = f'{n} connection{"s" if n > 1 else ""}'
            out.append((f'echo {block}, {conns}, MB/s', f'echo{n}' + ('' if size == 16384 else f'x{size}'), 'echo',
                        ['--conns', str(n), '--size', str(size)], 'mb_per_s',
                        f'server CPU us per {block} echo, {conns}'))
    return out


def add_cpu_per_operation(res):
    """res['server_us']: server CPU microseconds per handshake or echoed block."""
    rate = res.get('handshakes_per_s') or res.get('blocks_per_s')
    if rate and res.get('server_cores') is not None and res['server_cores'] >= 0:
        res['server_us'] = res['server_cores'] * 1e6 / rate


def run_server(name, cmd, opt, driver, server_cpus, driver_cpus):
    """Runs every figure against one server; returns ({run key: result}, [errors])."""
    results, errors = {}, []
    try:
        server = Server(cmd, False, server_cpus)
    except RuntimeError as e:
        return results, [f'{name}: {e}']
    try:
        for _, key, mode, extra, _, _ in figures(opt):
            args = extra + ['--seconds', str(opt.seconds), '--timeout', str(opt.timeout)]
            drive_into(results, errors, name, key, opt.quiet,
                       driver, mode, server, args, driver_cpus, opt.seconds + 2 * opt.timeout + 30)
            if key in results:
                add_cpu_per_operation(results[key])
    finally:
        server.stop()
    return results, errors


def main():
    ap = new_parser(__doc__, 'ours,engine,node')
    ap.add_argument('--seconds', type=float, default=2.0, help='duration of each figure (2)')
    ap.add_argument('--hs-conns', type=int, default=32, help='parallel handshaking connections (32)')
    ap.add_argument('--echo-conns', default='1,50', help='connection counts of the echo figures (1,50)')
    ap.add_argument('--echo-sizes', default='16384', help='block sizes of the echo figures, bytes (16384)')
    ap.add_argument('--timeout', type=float, default=20, help='per-read timeout of the driver, s (20)')
    ap.add_argument('--runs', type=int, default=1, help='rounds of every server in turn; medians are printed (1)')
    add_placement_arguments(ap)
    ap.add_argument('--smoke', action='store_true', help='a short check of every figure, unpinned')
    add_output_arguments(ap)
    opt = ap.parse_args()
    if opt.smoke:
        opt.seconds, opt.hs_conns, opt.echo_conns, opt.timeout = 0.3, 4, '1,4', 10
        opt.no_pin, opt.quiet = True, True
    opt.echo_conns = [int(n) for n in opt.echo_conns.split(',') if n]
    opt.echo_sizes = [int(n) for n in opt.echo_sizes.split(',') if n]

    driver = os.path.join(opt.build, 'bench', 'tls_load')
    if not os.access(driver, os.X_OK):
        sys.exit(f'no driver at {driver}: build the tls_load target first')
    raise_file_limit()
    server_cpus, driver_cpus = placement(opt)

    with tempfile.TemporaryDirectory(prefix='tls-bench-') as certs:
        made = subprocess.run(['bash', CERT_SCRIPT, certs], capture_output=True, text=True)
        if made.returncode != 0:
            sys.exit(f'could not make the test certificates: {made.stderr}')
        commands = server_commands(opt.build, os.path.join(certs, 'server.pem'), os.path.join(certs, 'server.key'))
        rounds, errors, missing, commands = run_rounds(commands, opt, run_server, driver, server_cpus, driver_cpus)
        results, _ = median_results(rounds)

    def value(name, key, field):
        v = results.get(name, {}).get(key, {}).get(field)
        return None if v is None or v < 0 else v

    def per_core(name, key, field):
        v, cores = value(name, key, field), value(name, key, 'server_cores')
        return v / cores if v is not None and cores else None

    names = [n for n in ('ours', 'engine', 'node') if n in results or n == 'ours']
    titles = {'ours': 'ours', 'engine': 'ours engine', 'node': 'node tls'}
    rows, cpu_rows = [], []
    for title, key, _, _, field, cpu_title in figures(opt):
        for t, get, f in ((title, value, field), (title + ', per server core', per_core, field),
                          (cpu_title + ' (lower is better)', value, 'server_us')):
            vals = [get(n, key, f) for n in names]
            rows.append([t] + [fmt(v) for v in vals] +
                        [ratio(v, get('node', key, f)) for n, v in zip(names, vals) if n != 'node'])
        cells = []
        for s in names:
            r = results.get(s, {}).get(key)
            cells.append(f'{r["server_cores"]:.2f} / {r["driver_cores"]:.2f}' if r else '-')
        cpu_rows.append([title] + cells)
    print(table(rows, ['figure'] + [titles[n] for n in names] + [f'{titles[n]}/node' for n in names if n != 'node']))
    print()
    print(table(cpu_rows, ['CPU cores used (server / driver)'] + [titles[n] for n in names]))
    cipher = next((r['cipher'] for rnd in rounds for s in rnd.values() for r in s.values() if r.get('cipher')), '?')
    print(f'\n{placing(server_cpus, driver_cpus)}; {opt.seconds:g} s per figure; TLS 1.3, {cipher}, ECDSA P-256 server certificate'
          + (f'; median of {opt.runs} rounds' if opt.runs > 1 else ''))
    report_end(commands, missing, errors, results, opt.json)
    if opt.smoke and missing:
        sys.exit(f'missing: {", ".join(missing)}')
    sys.exit(1 if errors else 0)


if __name__ == '__main__':
    main()
