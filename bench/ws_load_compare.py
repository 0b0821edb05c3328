#!/usr/bin/python3
"""WebSocket load comparison: our echo server against node ws and Boost.Beast.

    bench/ws_load_compare.py BUILD_DIR [--seconds 2] [--servers ours,engine,node,beast] ...
    bench/ws_load_compare.py BUILD_DIR --before OLD_BUILD_DIR --runs 5


"engine" is our echo server on the event engine (ws_echo_server --engine N,
one thread per server CPU, as Beast runs).

Builds nothing: BUILD_DIR must hold bench/ws_load, bench/ws_echo_beast and
examples/ws_echo_server (a server that is missing is left out). Each server
is started in turn (--port 0, killed by closing its stdin) and driven by
ws_load for every figure; then one table prints each figure per server and
the ratios ours/peer. --before adds OLD_BUILD_DIR's echo server as "before"
(with the same --ours-args; the driver is BUILD_DIR's), and the servers are
then ours and before unless --servers names others. --runs repeats the
whole round (servers alternating) and prints medians, then each figure's
lowest and highest value. Every figure with a rate also gets the server's
CPU time per message, delivery or handshake (from /proc/<pid>/stat over the
run). The whole comparison runs once per --pinning placement: by default
with the server on one core (the driver on the second half of the CPUs),
then unpinned. A counted run per server (--no-costs leaves it out) adds
system calls and allocations per echoed 512 B message: perf stat on the
kernel's syscall tracepoints and bench's LD_PRELOAD counter
(libnyx_count_preload.so), as ws_costs.py counts them.
Exit status 1 when a run failed its checks.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_support import (HERE, Server, add_output_arguments, add_placement_arguments, drive_into,  # noqa: E402
                             fmt, new_parser, placements, placing, raise_file_limit, ratio, report_end, run_rounds,
                             median_results, table)


def server_commands(build, before):
    commands = {
        'ours': [os.path.join(build, 'examples', 'ws_echo_server')],
        'engine': [os.path.join(build, 'examples', 'ws_echo_server'), '--engine'],
        'node': ['node', os.path.join(HERE, 'peers', 'ws_echo_node.mjs')],
        'beast': [os.path.join(build, 'bench', 'ws_echo_beast')],
    }
    if before:
        commands['before'] = [os.path.join(before, 'examples', 'ws_echo_server')]
    return commands


# (figure, run key, JSON field, lower is better)
FIGURES = [
    ('echo 512 B, msg/s', 'echo512', 'msgs_per_s', False),
    ('echo 512 B, server CPU us per message', 'echo512', 'server_us', True),
    ('echo 512 B, MB/s', 'echo512', 'mb_per_s', False),
    ('echo 16 KiB, msg/s', 'echo16k', 'msgs_per_s', False),
    ('echo 16 KiB, server CPU us per message', 'echo16k', 'server_us', True),
    ('echo 16 KiB, MB/s', 'echo16k', 'mb_per_s', False),
    ('broadcast, deliveries/s', 'broadcast', 'deliveries_per_s', False),
    ('broadcast, server CPU us per delivery', 'broadcast', 'server_us', True),
    ('broadcast, last receiver done, ms', 'broadcast', 'last_done_ms', True),
    ('handshakes/s (open, upgrade, close)', 'handshake', 'handshakes_per_s', False),
    ('handshake, server CPU us each', 'handshake', 'server_us', True),
    ('idle VmRSS per connection, KiB', 'idle', 'rss_per_conn_kib', True),
    ('idle RssAnon per connection, KiB', 'idle', 'anon_per_conn_kib', True),
    ('idle Pss per connection, KiB', 'idle', 'pss_per_conn_kib', True),
    ('idle, server threads with the connections open', 'idle', 'threads_after', True),
]
# From the counted run (--no-costs leaves it out).
COST_FIGURES = [
    ('echo 512 B, system calls per message', 'costs', 'syscalls', True),
    ('echo 512 B, allocations per message', 'costs', 'allocs', True),
    ('echo 512 B, bytes allocated per message', 'costs', 'alloc_bytes', True),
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


def count_costs(commands, names, opt, server_cpus, driver_cpus):
    """A counted echo run per server: {name: {'costs': figures}}, [errors]."""
    import ws_costs
    counted = argparse.Namespace(plain=False, preload=os.path.abspath(os.path.join(opt.build, 'bench',
                                                                                    'libnyx_count_preload.so')),
                                 driver=os.path.join(opt.build, 'bench', 'ws_load'), timeout=opt.timeout)
    if not os.path.exists(counted.preload):
        return {}, [f'costs: {counted.preload} is not built (target nyx_count_preload)']
    if subprocess.run(['perf', 'stat', '-e', 'raw_syscalls:sys_enter', '--', 'true'],
                      capture_output=True).returncode != 0:
        return {}, ['costs: perf cannot count system calls here (perf_event_paranoid?); use --no-costs']
    echo = ('echo', 'echo', ['--messages', str(opt.cost_messages), '--conns', str(opt.conns), '--size', '512'],
            lambda r: r['messages'])
    results, errors = {}, []
    for name in names:
        cmd = commands[name]
        fig, err = ws_costs.measure(counted, (name, cmd[0], cmd[1:]), echo, (server_cpus, driver_cpus))
        if err:
            errors.append(f'{name} costs: {err}')
        else:
            results[name] = {'costs': fig}
        if not opt.quiet:
            print(f'  {name:5} costs     {fig if fig else err}', file=sys.stderr)
    return results, errors


def compare(opt, driver, server_cpus, driver_cpus, title, count):
    """Every round of every server in one placement, with the counted run
    when count, and its tables; returns ([servers not found], [errors])."""
    if title:
        print(f'## {title}\n')
    commands = server_commands(opt.build, opt.before)
    if opt.before:
        commands['before'] += opt.ours_args.split()
    rounds, errors, missing, commands = run_rounds(commands, opt, run_server, driver, server_cpus, driver_cpus)
    results, ranges = median_results(rounds)
    figures = FIGURES
    if count:
        costs, errs = count_costs(commands, [n for n in opt.servers.split(',') if n in results], opt,
                                  server_cpus, driver_cpus)
        errors += errs
        for name, r in costs.items():
            results.setdefault(name, {}).update(r)
        figures = FIGURES + COST_FIGURES

    def value(name, key, field):
        v = results.get(name, {}).get(key, {}).get(field)
        return None if v is None or (isinstance(v, (int, float)) and v < 0) else v

    titles = {'ours': 'ours', 'engine': 'ours engine', 'before': 'before', 'node': 'node ws', 'beast': 'beast'}
    names = [n for n in ('ours', 'engine', 'before', 'node', 'beast') if n in results or n == 'ours']
    headers = ['figure'] + [titles[n] for n in names] + [f'ours/{n}' for n in names[1:]]
    rows = []
    for figure, key, field, lower in figures:
        vals = [value(s, key, field) for s in names]
        rows.append([figure + (' (lower is better)' if lower else '')] + [fmt(v) for v in vals] +
                    [ratio(vals[0], v) for v in vals[1:]])
    print(table(rows, headers))

    if opt.runs > 1:
        spread = []
        for figure, key, field, _ in FIGURES:
            cells = []
            for s in names:
                lo_hi = ranges.get(s, {}).get(key, {}).get(field)
                cells.append(f'{fmt(lo_hi[0])} - {fmt(lo_hi[1])}' if lo_hi else '-')
            spread.append([figure] + cells)
        print()
        print(table(spread, [f'lowest - highest of {opt.runs} runs'] + [titles[n] for n in names]))

    cpu_rows = []
    for figure, key in [('echo 512 B', 'echo512'), ('echo 16 KiB', 'echo16k'), ('broadcast', 'broadcast'),
                       ('handshakes', 'handshake')]:
        cells = []
        for s in names:
            r = results.get(s, {}).get(key)
            cells.append(f'{r["server_cores"]:.2f} / {r["driver_cores"]:.2f}' if r and 'server_cores' in r else '-')
        cpu_rows.append([figure] + cells)
    print()
    print(table(cpu_rows, ['CPU cores used (server / driver)'] + [titles[n] for n in names]))
    print(f'\n{placing(server_cpus, driver_cpus)}; driver threads {opt.threads}; {opt.seconds:g} s per timed figure; '
          f'{opt.conns} echo connections; broadcast {opt.messages} x {opt.clients} clients; '
          f'{opt.workers} handshake workers; {opt.idle_conns} idle connections'
          + (f'; median of {opt.runs} rounds' if opt.runs > 1 else ''))
    report_end(commands, missing, errors, results if opt.runs <= 1 else {'medians': results, 'rounds': rounds},
               opt.json and (opt.json if not title else f'{opt.json}.{title.replace(" ", "-")}'))
    print()
    return missing, errors


def main():
    ap = new_parser(__doc__, 'ours,engine,node,beast')
    ap.add_argument('--seconds', type=float, default=2.0, help='duration of each timed figure (2)')
    ap.add_argument('--conns', type=int, default=100, help='echo connections (100)')
    ap.add_argument('--clients', type=int, default=100, help='broadcast clients (100)')
    ap.add_argument('--messages', type=int, default=2000, help='broadcast messages sent (2000)')
    ap.add_argument('--workers', type=int, default=32, help='parallel handshake workers (32)')
    ap.add_argument('--idle-conns', type=int, default=2000, help='idle connections for memory (2000)')
    ap.add_argument('--threads', type=int, default=4, help='driver threads (4)')
    ap.add_argument('--before', help='a build directory of an earlier state, run as the server "before"')
    ap.add_argument('--runs', type=int, default=1, help='rounds of every figure; medians are printed (1)')
    ap.add_argument('--timeout', type=float, default=20, help='per-run timeout of the driver, s (20)')
    add_placement_arguments(ap, pinning=True)
    ap.add_argument('--no-costs', action='store_true', help='no counted run (system calls, allocations)')
    ap.add_argument('--cost-messages', type=int, default=20000, help='echoes of the counted run (20000)')
    ap.add_argument('--long', action='store_true', help='10 s figures, 20000 broadcasts, 10000 idle connections')
    ap.add_argument('--smoke', action='store_true', help='a ~2 s check of the driver against node only')
    add_output_arguments(ap)
    opt = ap.parse_args()
    opt.text_check = opt.smoke
    opt.settle_ms = 200 if opt.smoke else 1000
    if opt.long:
        opt.seconds, opt.messages, opt.idle_conns = 10.0, 20000, 10000
    if opt.smoke:
        opt.servers, opt.seconds, opt.messages, opt.idle_conns, opt.workers = 'node', 0.3, 200, 200, 8
        opt.no_pin, opt.quiet, opt.no_costs = True, True, True

    driver = os.path.join(opt.build, 'bench', 'ws_load')
    if not os.access(driver, os.X_OK):
        sys.exit(f'no driver at {driver}: build the ws_load target first')
    raise_file_limit()

    if opt.before and opt.servers == 'ours,engine,node,beast':
        opt.servers = 'ours,before'
    all_errors = []
    # Counted once, in the first placement: counting changes the rates.
    for i, (title, server_cpus, driver_cpus) in enumerate(placements(opt)):
        if title and not opt.quiet:
            print(f'== {title}', file=sys.stderr)
        missing, errors = compare(opt, driver, server_cpus, driver_cpus, title, i == 0 and not opt.no_costs)
        all_errors += errors
    if opt.smoke and 'node' in missing:
        sys.exit('node is missing')
    sys.exit(1 if all_errors else 0)


if __name__ == '__main__':
    main()
