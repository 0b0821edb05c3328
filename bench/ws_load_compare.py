#!/usr/bin/python3
"""WebSocket load comparison: our echo server against node ws and Boost.Beast.

    bench/ws_load_compare.py BUILD_DIR [--seconds 2] [--servers ours,node,beast] ...

Builds nothing: BUILD_DIR must hold bench/ws_load, bench/ws_echo_beast and
examples/ws_echo_server (a server that is missing is left out). Each server
is started in turn (--port 0, killed by closing its stdin) and driven by
ws_load for every figure; then one table prints each figure per server and
the ratios ours/peer. By default the servers run on the first half of the
CPUs and the driver on the other half, so neither takes the other's cores.
Exit status 1 when a run failed its checks.
"""
import argparse
import json
import os
import resource
import select
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_list(text):
    cpus = set()
    for part in text.split(','):
        if '-' in part:
            a, b = part.split('-')
            cpus.update(range(int(a), int(b) + 1))
        elif part:
            cpus.add(int(part))
    return cpus


def placement(opt):
    """(server CPUs, driver CPUs) from --server-cpus, --driver-cpus and --no-pin;
    by default the first and second half of ours, (None, None) unpinned."""
    cpus = sorted(os.sched_getaffinity(0))
    if opt.no_pin or not (opt.server_cpus or opt.driver_cpus or len(cpus) >= 4):
        return None, None
    half = len(cpus) // 2
    return (cpu_list(opt.server_cpus) if opt.server_cpus else set(cpus[:half]),
            cpu_list(opt.driver_cpus) if opt.driver_cpus else set(cpus[half:]))


def server_commands(build):
    return {
        'ours': [os.path.join(build, 'examples', 'ws_echo_server')],
        'node': ['node', os.path.join(HERE, 'peers', 'ws_echo_node.mjs')],
        'beast': [os.path.join(build, 'bench', 'ws_echo_beast')],
    }


def available(cmd):
    if cmd[0] == 'node':
        return subprocess.run(['node', '--version'], capture_output=True).returncode == 0
    return os.access(cmd[0], os.X_OK)


class Server:
    """A server under test: started with --port 0, stopped by closing stdin."""

    def __init__(self, cmd, broadcast, cpus):
        self.log = tempfile.TemporaryFile()
        args = cmd + ['--port', '0'] + (['--broadcast'] if broadcast else [])
        pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, preexec_fn=pre)
        ready, _, _ = select.select([self.proc.stdout], [], [], 15)
        line = self.proc.stdout.readline() if ready else b''
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError(f'{args[0]} printed no port: {line!r} {self.stderr_tail()}')
        self.port = int(line)
        # Anything else it prints must not fill the pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def stderr_tail(self):
        self.log.seek(0)
        return self.log.read()[-2000:].decode(errors='replace')

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def drive(driver, mode, server, extra, cpus, timeout):
    args = [driver, mode, '--port', str(server.port), '--pid', str(server.proc.pid)] + extra
    pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, preexec_fn=pre)
    except subprocess.TimeoutExpired:
        return None, f'{mode}: driver timed out'
    result = None
    for line in r.stdout.splitlines():
        if line.startswith('{'):
            result = json.loads(line)
    if r.returncode != 0 or result is None:
        return result, f'{mode}: {r.stderr.strip() or "exit " + str(r.returncode)}'
    return result, None


def drive_into(results, errors, name, key, quiet, *drive_args):
    """drive(*drive_args): its result goes to results[key], a failure (with
    the end of the server's stderr) to errors."""
    res, err = drive(*drive_args)
    if err:
        errors.append(f'{name} {err}')
        tail = drive_args[2].stderr_tail().strip()
        if tail:
            errors.append(f'{name} server stderr: {tail[-500:]}')
    elif res:
        results[key] = res
    if not quiet:
        print(f'  {name:5} {key:9} {json.dumps(res) if res else err}', file=sys.stderr)


# (figure, run key, JSON field, lower is better)
FIGURES = [
    ('echo 512 B, msg/s', 'echo512', 'msgs_per_s', False),
    ('echo 512 B, MB/s', 'echo512', 'mb_per_s', False),
    ('echo 16 KiB, msg/s', 'echo16k', 'msgs_per_s', False),
    ('echo 16 KiB, MB/s', 'echo16k', 'mb_per_s', False),
    ('broadcast, deliveries/s', 'broadcast', 'deliveries_per_s', False),
    ('broadcast, last receiver done, ms', 'broadcast', 'last_done_ms', True),
    ('handshakes/s (open, upgrade, close)', 'handshake', 'handshakes_per_s', False),
    ('idle VmRSS per connection, KiB', 'idle', 'rss_per_conn_kib', True),
    ('idle RssAnon per connection, KiB', 'idle', 'anon_per_conn_kib', True),
    ('idle Pss per connection, KiB', 'idle', 'pss_per_conn_kib', True),
    ('idle, server threads with the connections open', 'idle', 'threads_after', True),
]


def run_server(name, cmd, opt, driver, server_cpus, driver_cpus):
    """Runs every figure against one server; returns ({run key: result}, [errors])."""
    results, errors = {}, []
    dl = ['--threads', str(opt.threads), '--timeout', str(opt.timeout)]
    limit = opt.seconds + opt.timeout + 30
    runs = [
        (False, [('echo512', 'echo', ['--conns', str(opt.conns), '--size', '512', '--seconds', str(opt.seconds)]),
                 ('echo16k', 'echo', ['--conns', str(opt.conns), '--size', '16384', '--seconds', str(opt.seconds)]),
                 ('handshake', 'handshake', ['--workers', str(opt.workers), '--seconds', str(opt.seconds)])]),
        # A fresh process, so "before" is the server's own start-up size.
        (False, [('idle', 'idle', ['--conns', str(opt.idle_conns), '--settle-ms', str(opt.settle_ms)])]),
        (True, [('broadcast', 'broadcast', ['--clients', str(opt.clients), '--messages', str(opt.messages),
                                            '--size', '512'])]),
    ]
    if opt.text_check:
        runs[0][1].append(('echotext', 'echo', ['--conns', '10', '--size', '100', '--text', '--seconds',
                                                str(min(opt.seconds, 0.5))]))
    for broadcast, items in runs:
        try:
            server = Server(cmd, broadcast, server_cpus)
        except RuntimeError as e:
            errors.append(f'{name}: {e}')
            continue
        try:
            for key, mode, extra in items:
                drive_into(results, errors, name, key, opt.quiet,
                           driver, mode, server, extra + dl, driver_cpus, limit)
        finally:
            server.stop()
    return results, errors


def run_servers(commands, opt, run, *args):
    """run(name, command, opt, *args) for each of --servers in turn, ours
    with --ours-args; returns ({name: results}, [errors], [names not found])."""
    commands['ours'] += opt.ours_args.split()
    results, errors, missing = {}, [], []
    for name in [n for n in opt.servers.split(',') if n]:
        if name not in commands:
            sys.exit(f'unknown server {name}')
        if not available(commands[name]):
            missing.append(name)
            continue
        if not opt.quiet:
            print(f'{name}: {" ".join(commands[name])}', file=sys.stderr)
        results[name], errs = run(name, commands[name], opt, *args)
        errors += errs
    return results, errors, missing


def fmt(v):
    if v is None:
        return '-'
    if abs(v) >= 1000:
        return f'{v:,.0f}'
    return f'{v:.2f}'


def table(rows, headers):
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
    line = lambda r: '| ' + ' | '.join(str(c).rjust(w) if i else str(c).ljust(w)
                                       for i, (c, w) in enumerate(zip(r, widths))) + ' |'
    out = [line(headers), '|' + '|'.join('-' * (w + 2) for w in widths) + '|']
    out += [line(r) for r in rows]
    return '\n'.join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('build', help='the build directory (nothing is built)')
    ap.add_argument('--servers', default='ours,node,beast', help='comma list of ours, node, beast')
    ap.add_argument('--ours-args', default='', help='extra arguments of our server, e.g. "--thread-pool 64"')
    ap.add_argument('--seconds', type=float, default=2.0, help='duration of each timed figure (2)')
    ap.add_argument('--conns', type=int, default=100, help='echo connections (100)')
    ap.add_argument('--clients', type=int, default=100, help='broadcast clients (100)')
    ap.add_argument('--messages', type=int, default=2000, help='broadcast messages sent (2000)')
    ap.add_argument('--workers', type=int, default=32, help='parallel handshake workers (32)')
    ap.add_argument('--idle-conns', type=int, default=2000, help='idle connections for memory (2000)')
    ap.add_argument('--threads', type=int, default=4, help='driver threads (4)')
    ap.add_argument('--timeout', type=float, default=20, help='per-run timeout of the driver, s (20)')
    ap.add_argument('--server-cpus', help='CPUs of the servers, e.g. 0-3 (default: first half)')
    ap.add_argument('--driver-cpus', help='CPUs of the driver, e.g. 4-7 (default: second half)')
    ap.add_argument('--no-pin', action='store_true', help='let the scheduler place servers and driver')
    ap.add_argument('--long', action='store_true', help='10 s figures, 20000 broadcasts, 10000 idle connections')
    ap.add_argument('--smoke', action='store_true', help='a ~2 s check of the driver against node only')
    ap.add_argument('--json', help='also write every raw result to this file')
    ap.add_argument('--quiet', action='store_true', help='no per-run lines on stderr')
    opt = ap.parse_args()
    opt.text_check = opt.smoke
    opt.settle_ms = 200 if opt.smoke else 1000
    if opt.long:
        opt.seconds, opt.messages, opt.idle_conns = 10.0, 20000, 10000
    if opt.smoke:
        opt.servers, opt.seconds, opt.messages, opt.idle_conns, opt.workers = 'node', 0.3, 200, 200, 8
        opt.no_pin, opt.quiet = True, True

    driver = os.path.join(opt.build, 'bench', 'ws_load')
    if not os.access(driver, os.X_OK):
        sys.exit(f'no driver at {driver}: build the ws_load target first')
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    server_cpus, driver_cpus = placement(opt)

    commands = server_commands(opt.build)
    results, errors, missing = run_servers(commands, opt, run_server, driver, server_cpus, driver_cpus)

    def value(name, key, field):
        v = results.get(name, {}).get(key, {}).get(field)
        return None if v is None or (isinstance(v, (int, float)) and v < 0) else v

    def ratio(a, b):
        return f'{a / b:.2f}' if a is not None and b else '-'

    headers = ['figure', 'ours', 'node ws', 'beast', 'ours/node', 'ours/beast']
    rows = []
    for title, key, field, lower in FIGURES:
        o, n, b = (value(s, key, field) for s in ('ours', 'node', 'beast'))
        rows.append([title + (' (lower is better)' if lower else ''), fmt(o), fmt(n), fmt(b), ratio(o, n), ratio(o, b)])
    print(table(rows, headers))

    cpu_rows = []
    for title, key in [('echo 512 B', 'echo512'), ('echo 16 KiB', 'echo16k'), ('broadcast', 'broadcast'),
                       ('handshakes', 'handshake')]:
        cells = []
        for s in ('ours', 'node', 'beast'):
            r = results.get(s, {}).get(key)
            cells.append(f'{r["server_cores"]:.2f} / {r["driver_cores"]:.2f}' if r and 'server_cores' in r else '-')
        cpu_rows.append([title] + cells)
    print()
    print(table(cpu_rows, ['CPU cores used (server / driver)', 'ours', 'node ws', 'beast']))
    placing = (f'servers on CPUs {sorted(server_cpus)}, driver on {sorted(driver_cpus)}'
               if server_cpus else 'servers and driver unpinned')
    print(f'\n{placing}; driver threads {opt.threads}; {opt.seconds:g} s per timed figure; '
          f'{opt.conns} echo connections; broadcast {opt.messages} x {opt.clients} clients; '
          f'{opt.workers} handshake workers; {opt.idle_conns} idle connections')
    for name in missing:
        print(f'{name}: not found ({commands[name][0]}), left out')
    if opt.json:
        with open(opt.json, 'w') as f:
            json.dump(results, f, indent=1)
    for e in errors:
        print(f'FAILED {e}', file=sys.stderr)
    if opt.smoke and 'node' in missing:
        sys.exit('node is missing')
    sys.exit(1 if errors else 0)


if __name__ == '__main__':
    main()
