"""What the load comparison scripts (ws_load_compare.py, tls_load_compare.py,
http_load_compare.py) share: where servers and driver run, a server under
test, a driver run, the option groups and the report's tables and ends.
"""
import argparse
import json
import os
import resource
import select
import statistics
import subprocess
import sys
import tempfile
import threading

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


def placements(opt):
    """[(title, server CPUs, driver CPUs)] to run in turn: one placement from
    --server-cpus, --driver-cpus or --no-pin when given (as placement()),
    else one per item of --pinning: "one" (the server on our first CPU, the
    driver on the second half), "split" (first half / second half) or
    "none" (unpinned)."""
    if opt.no_pin or opt.server_cpus or opt.driver_cpus:
        return [('', *placement(opt))]
    cpus = sorted(os.sched_getaffinity(0))
    half = len(cpus) // 2
    out = []
    for item in [p for p in opt.pinning.split(',') if p]:
        if item not in ('one', 'split', 'none'):
            sys.exit(f'unknown --pinning {item}')
        if item == 'none' or len(cpus) < 4:
            out.append(('unpinned', None, None))
        elif item == 'one':
            out.append(('server on one core', {cpus[0]}, set(cpus[half:])))
        else:
            out.append(('halves', set(cpus[:half]), set(cpus[half:])))
    return out


RATE_FIELDS = ('msgs_per_s', 'deliveries_per_s', 'handshakes_per_s', 'rps')


def add_server_cpu_per_unit(res):
    """res['server_us']: the server's CPU microseconds per message, delivery,
    handshake or request, from its cores used and the rate."""
    if not res or res.get('server_cores') is None or res['server_cores'] < 0:
        return
    for field in RATE_FIELDS:
        if res.get(field):
            res['server_us'] = res['server_cores'] * 1e6 / res[field]
            return


def available(cmd):
    if cmd[0] == 'node':
        return subprocess.run(['node', '--version'], capture_output=True).returncode == 0
    return os.access(cmd[0], os.X_OK)


def engine_threads(cmd, cpus):
    """cmd with a bare --engine given one thread per server CPU, as Beast
    runs (the library's default is twice that, room for handlers that block;
    on one core the second thread only time-slices with the first)."""
    if '--engine' not in cmd:
        return list(cmd)
    i = cmd.index('--engine')
    if i + 1 < len(cmd) and cmd[i + 1].isdigit():
        return list(cmd)
    n = len(cpus) if cpus else len(os.sched_getaffinity(0))
    return cmd[:i + 1] + [str(n)] + cmd[i + 1:]


class Server:
    """A server under test: started with --port 0, stopped by closing stdin."""

    def __init__(self, cmd, broadcast, cpus):
        self.log = tempfile.TemporaryFile()
        args = engine_threads(cmd, cpus) + ['--port', '0'] + (['--broadcast'] if broadcast else [])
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
        add_server_cpu_per_unit(res)
        results[key] = res
    if not quiet:
        print(f'  {name:5} {key:9} {json.dumps(res) if res else err}', file=sys.stderr)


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


def run_rounds(commands, opt, run, *args):
    """run_servers --runs times in turn (at least once); returns ([{name:
    results} a round], [errors], [names not found], the commands as run)."""
    rounds, errors, missing, cmds = [], [], [], commands
    for i in range(max(1, opt.runs)):
        if opt.runs > 1 and not opt.quiet:
            print(f'round {i + 1} of {opt.runs}', file=sys.stderr)
        # run_servers adds --ours-args to ours each time.
        cmds = {k: list(v) for k, v in commands.items()}
        r, errs, missing = run_servers(cmds, opt, run, *args)
        rounds.append(r)
        errors += errs
    return rounds, errors, missing, cmds


def median_results(rounds):
    """[{name: {key: result}}] of several rounds -> ({name: {key: medians}},
    {name: {key: {field: (lowest, highest)}}})."""
    medians, ranges = {}, {}
    for name in {n for r in rounds for n in r}:
        for key in {k for r in rounds for k in r.get(name, {})}:
            runs = [r[name][key] for r in rounds if key in r.get(name, {})]
            fields = {f for run in runs for f, v in run.items() if isinstance(v, (int, float))}
            for f in fields:
                vals = [run[f] for run in runs if isinstance(run.get(f), (int, float))]
                medians.setdefault(name, {}).setdefault(key, {})[f] = statistics.median(vals)
                ranges.setdefault(name, {}).setdefault(key, {})[f] = (min(vals), max(vals))
    return medians, ranges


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


def ratio(a, b):
    return f'{a / b:.2f}' if a is not None and b else '-'


def new_parser(doc, servers, ours_args=True):
    """The parser with the build directory, --servers (default servers) and
    --ours-args."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('build', help='the build directory (nothing is built)')
    ap.add_argument('--servers', default=servers, help='comma list of ' + servers.replace(',', ', '))
    if ours_args:
        ap.add_argument('--ours-args', default='', help='extra arguments of our server, e.g. "--thread-pool 64"')
    return ap


def add_placement_arguments(ap, driver='the driver', pinning=False):
    """--server-cpus, --driver-cpus and --no-pin, as placement() reads them;
    with pinning also --pinning, as placements() reads it."""
    ap.add_argument('--server-cpus', help='CPUs of the servers, e.g. 0-3 (default: first half)')
    ap.add_argument('--driver-cpus', help=f'CPUs of {driver}, e.g. 4-7 (default: second half)')
    ap.add_argument('--no-pin', action='store_true',
                    help=f'let the scheduler place servers and {driver.removeprefix("the ")}')
    if pinning:
        ap.add_argument('--pinning', default='one,none',
                        help='placements run in turn: one (the server on one core), split (halves), '
                             'none (one,none)')


def add_output_arguments(ap):
    ap.add_argument('--json', help='also write every raw result to this file')
    ap.add_argument('--quiet', action='store_true', help='no per-run lines on stderr')


def raise_file_limit():
    """The soft limit of open files up to the hard one; servers and driver
    inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def placing(server_cpus, driver_cpus, driver='driver'):
    return (f'servers on CPUs {sorted(server_cpus)}, {driver} on {sorted(driver_cpus)} (sched_setaffinity, as taskset)'
            if server_cpus else f'servers and {driver} unpinned')


def report_end(commands, missing, errors, results=None, json_path=None):
    """The servers left out, the raw results into json_path when given, and
    the failures on stderr."""
    for name in missing:
        print(f'{name}: not found ({commands[name][0]}), left out')
    if json_path:
        with open(json_path, 'w') as f:
            json.dump(results, f, indent=1)
    for e in errors:
        print(f'FAILED {e}', file=sys.stderr)
