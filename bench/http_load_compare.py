#!/usr/bin/python3
"""HTTP/1.1 load comparison: our hello server against node's http module, under wrk.

    bench/http_load_compare.py BUILD_DIR [--seconds 3] [--conns 1,100,1000] [--servers ours,engine,node,beast]

"engine" is our server on the event engine (http_hello_server --engine N,
one thread per server CPU, as Beast runs);
"beast" is bench/http_hello_beast (Boost.Beast, built when Boost is found).

Builds nothing: BUILD_DIR must hold examples/http_hello_server. Each server
(--port 0, stopped by closing its stdin) is first checked once by hand (a
"hello" answer on a kept connection), then wrk drives it with keep-alive
connections for every count in --conns. One table prints requests/s, the
ratio ours/node, the server's CPU time per request (from /proc/<pid>/stat
over the run) and wrk's latency percentiles; with --runs N, medians of N rounds that run
every server in turn (and each figure's lowest and highest). The whole comparison runs once
per --pinning placement, as in ws_load_compare.py: by default with the
server on one core, then unpinned. Exit status 1 when a run failed: no
answers, wrong answers, or socket errors other than time-outs.
"""
import http.client
import os
import re
import resource
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_support import (HERE, Server, add_placement_arguments, add_server_cpu_per_unit, fmt,  # noqa: E402
                             median_results, new_parser, placements, placing, raise_file_limit, ratio, report_end,
                             table)


def server_commands(build):
    return {
        'ours': [os.path.join(build, 'examples', 'http_hello_server')],
        'engine': [os.path.join(build, 'examples', 'http_hello_server'), '--engine'],
        'node': ['node', os.path.join(HERE, 'peers', 'http_hello_node.mjs')],
        'beast': [os.path.join(build, 'bench', 'http_hello_beast')],
    }


def available(cmd):
    if cmd[0] == 'node':
        return shutil.which('node') is not None
    return os.access(cmd[0], os.X_OK)


def check_contract(port):
    """Two GETs on one connection: each 200, text/plain, "hello"; None when so."""
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=5)
    try:
        for _ in range(2):
            conn.request('GET', '/')
            r = conn.getresponse()
            body = r.read()
            ctype = (r.getheader('Content-Type') or '').split(';')[0].strip()
            if r.status != 200 or body != b'hello' or ctype != 'text/plain':
                return f'answer {r.status} {ctype!r} {body[:40]!r}'
            if r.will_close:
                return 'the connection was not kept'
        return None
    except OSError as e:
        return f'contract check: {e}'
    finally:
        conn.close()


UNITS_MS = {'us': 0.001, 'ms': 1.0, 's': 1000.0, 'm': 60000.0}


def to_ms(text):
    m = re.fullmatch(r'([\d.]+)(us|ms|s|m)', text)
    return float(m.group(1)) * UNITS_MS[m.group(2)] if m else None


def parse_wrk(out):
    """Requests/s, total requests, latency percentiles (ms) and error counts of wrk's report."""
    res = {'errors': {}}
    m = re.search(r'Requests/sec:\s+([\d.]+)', out)
    res['rps'] = float(m.group(1)) if m else None
    m = re.search(r'(\d+) requests in', out)
    res['requests'] = int(m.group(1)) if m else 0
    for pct, value in re.findall(r'^\s+(50|75|90|99)%\s+(\S+)', out, re.M):
        res[f'p{pct}_ms'] = to_ms(value)
    m = re.search(r'Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)', out)
    if m:
        res['errors'] = dict(zip(('connect', 'read', 'write', 'timeout'), map(int, m.groups())))
    m = re.search(r'Non-2xx or 3xx responses: (\d+)', out)
    if m:
        res['errors']['non2xx'] = int(m.group(1))
    return res


def proc_cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def run_wrk(server, conns, threads, seconds, cpus):
    url = f'http://127.0.0.1:{server.port}/'
    args = ['wrk', '-t', str(threads), '-c', str(conns), '-d', f'{seconds}s', '--latency', url]
    pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    before_server = proc_cpu_seconds(server.proc.pid)
    before_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 30, preexec_fn=pre)
    except subprocess.TimeoutExpired:
        return None, 'wrk timed out'
    after_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    res = parse_wrk(r.stdout)
    res['server_cores'] = (proc_cpu_seconds(server.proc.pid) - before_server) / seconds
    res['driver_cores'] = (after_children.ru_utime + after_children.ru_stime - before_children.ru_utime -
                           before_children.ru_stime) / seconds
    add_server_cpu_per_unit(res)
    if r.returncode != 0 or res['rps'] is None:
        return res, f'wrk: {r.stderr.strip() or r.stdout.strip() or "exit " + str(r.returncode)}'
    if res['requests'] == 0:
        return res, 'no request answered'
    hard = {k: v for k, v in res['errors'].items() if k != 'timeout' and v}
    if hard:
        return res, f'errors {hard}'
    return res, None


def compare(opt, commands, names, counts, title, server_cpus, driver_cpus):
    """Every server in one placement, and its tables; returns [errors]."""
    threads = opt.threads or max(1, min(4, len(driver_cpus) if driver_cpus else len(os.sched_getaffinity(0)) // 2))
    if title:
        print(f'## {title}\n')
    rounds, errors = [], []
    for i in range(max(1, opt.runs)):
        if opt.runs > 1:
            print(f'round {i + 1} of {opt.runs}', file=sys.stderr)
        results = {}
        rounds.append(results)
        for name in names:
            print(f'{name}: {" ".join(commands[name])}', file=sys.stderr)
            try:
                server = Server(commands[name], False, server_cpus)
            except RuntimeError as e:
                errors.append(f'{name}: {e}')
                continue
            results[name] = {}
            try:
                err = check_contract(server.port)
                if err:
                    errors.append(f'{name}: {err}')
                    continue
                for n in counts:
                    res, err = run_wrk(server, n, min(threads, n), opt.seconds, driver_cpus)
                    if res is not None:
                        results[name][n] = res
                    print(f'  {name:4} {n:5} conns: {res}', file=sys.stderr)
                    if err:
                        errors.append(f'{name} {n} conns: {err}')
                        tail = server.stderr_tail().strip()
                        if tail:
                            errors.append(f'{name} server stderr: {tail[-500:]}')
            finally:
                server.stop()
    results, ranges = median_results(rounds)
    # Time-outs are summed over the rounds.
    for name, per in results.items():
        for n, res in per.items():
            res['errors'] = {'timeout': sum(r[name][n]['errors'].get('timeout', 0)
                                            for r in rounds if n in r.get(name, {}))}

    def value(name, n, field):
        return (results.get(name, {}).get(n) or {}).get(field)

    shown = [s for s in ('ours', 'engine', 'node', 'beast') if s in names]
    titles = {'ours': 'ours', 'engine': 'ours engine', 'node': 'node', 'beast': 'beast'}
    rows, cpu_rows = [], []
    for n in counts:
        d = value('node', n, 'rps')
        rows.append([f'{n:,}'] + [fmt(value(s, n, 'rps')) for s in shown] +
                    [ratio(value(s, n, 'rps'), d) for s in shown if s != 'node'] +
                    [fmt(value(s, n, 'server_us')) for s in shown] +
                    [fmt(value(s, n, p)) for p in ('p50_ms', 'p99_ms') for s in shown])
        cells = []
        for s in shown:
            r = results.get(s, {}).get(n)
            cells.append(f'{r["server_cores"]:.2f} / {r["driver_cores"]:.2f}' if r else '-')
        timeouts = [str(value(s, n, 'errors').get('timeout', 0)) if value(s, n, 'errors') is not None else '-'
                    for s in shown]
        cpu_rows.append([f'{n:,}'] + cells + timeouts)
    print(table(rows, ['connections'] + [f'{titles[s]} req/s' for s in shown] +
                [f'{titles[s]}/node' for s in shown if s != 'node'] +
                [f'{titles[s]} CPU us/req' for s in shown] +
                [f'{titles[s]} {p} ms' for p in ('p50', 'p99') for s in shown]))
    print()
    print(table(cpu_rows, ['connections'] + [f'CPU {titles[s]} (server / wrk)' for s in shown] +
                [f'{titles[s]} wrk time-outs' for s in shown]))
    if opt.runs > 1:
        print()
        spread = []
        for n in counts:
            for s in shown:
                r = (ranges.get(s, {}).get(n) or {})
                lo_hi = [r.get(f) for f in ('server_us', 'p99_ms')]
                spread.append([f'{n:,}', titles[s]] + [f'{v[0]:.2f} - {v[1]:.2f}' if v else '-' for v in lo_hi])
        print(table(spread, ['connections', 'server', 'CPU us/req, lowest - highest', 'p99 ms, lowest - highest']))
    print(f'\n{placing(server_cpus, driver_cpus, "wrk")}; wrk threads {threads} (at most one per connection); '
          f'{opt.seconds} s per figure' + (f'; medians of {opt.runs} interleaved rounds' if opt.runs > 1 else ''))
    print()
    return errors


def main():
    ap = new_parser(__doc__, 'ours,engine,node,beast', ours_args=False)
    ap.add_argument('--conns', default='1,100,1000', help='comma list of connection counts (1,100,1000)')
    ap.add_argument('--seconds', type=int, default=3, help='wrk duration per figure, whole seconds (3)')
    ap.add_argument('--threads', type=int, help='wrk threads (default: the driver CPUs, at most 4)')
    ap.add_argument('--runs', type=int, default=1,
                    help='rounds, each server in turn per round; the tables show medians (1)')
    add_placement_arguments(ap, 'wrk', pinning=True)
    ap.add_argument('--smoke', action='store_true', help='1 s per figure against our server only')
    opt = ap.parse_args()
    if opt.smoke:
        opt.servers, opt.seconds, opt.no_pin = 'ours', 1, True

    if not shutil.which('wrk'):
        sys.exit('wrk is missing (Debian package wrk)')
    # 1,000 connections need more descriptors than the usual soft limit, in
    # wrk and in the servers alike (both inherit it).
    raise_file_limit()

    counts = [int(c) for c in opt.conns.split(',') if c]
    commands = server_commands(opt.build)
    names = [n for n in opt.servers.split(',') if n]
    if set(names) - set(commands):
        sys.exit(f'unknown server in {opt.servers}')
    missing = [n for n in names if not available(commands[n])]
    errors = []
    for title, server_cpus, driver_cpus in placements(opt):
        errors += compare(opt, commands, [n for n in names if n not in missing], counts, title, server_cpus,
                          driver_cpus)
    report_end(commands, missing, errors)
    if 'ours' in names and 'ours' in missing:
        sys.exit('our server is not built')
    sys.exit(1 if errors else 0)


if __name__ == '__main__':
    main()
