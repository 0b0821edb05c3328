#!/usr/bin/python3
"""What our WebSocket server spends per message: heap allocations, bytes
allocated, copies (memcpy/memmove calls and bytes) and system calls.

    bench/ws_costs.py BUILD [--before BUILD0] [--fan-out] [--runs 3] ...

Runs BUILD/examples/ws_echo_server (and BUILD0's, "before") under
`perf stat` (system calls, from the kernel's syscall tracepoints) with
BUILD/bench/libnyx_count_preload.so preloaded (allocations and copies), and
drives it with BUILD/bench/ws_load over fixed workloads:

  echo       --messages echoes of 512 B in all, over --conns connections,
             one message in flight on each (binary, or text with --text)
  broadcast  --broadcasts messages of 512 B sent by one client to --clients
             members (the sender too), each checking it gets every one in order

Both count only their measured part (ws_load enables perf and reads the
counters around it): from the first send to the last echo or delivery.
Figures are per echo, or per delivery (one message to one member). Each
variant and workload runs --runs times, alternating; the table shows the
median, and the spread of the rates. --fan-out adds the variant "no fan-out"
(BUILD's server with --no-fan-out: broadcasts written by the reading thread
alone). --plain measures rates only (no perf, nothing preloaded).
Builds nothing. Exit status 1 when a run failed its checks.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_support import (Server, add_placement_arguments, drive, fmt, placement, placing,  # noqa: E402
                             raise_file_limit, ratio, table)

# System calls counted one by one; the rest shows as "other".
SYSCALLS = ['sendto', 'recvfrom', 'sendmsg', 'recvmsg', 'write', 'read', 'poll', 'epoll_wait', 'epoll_ctl',
            'futex', 'mmap', 'munmap', 'madvise']
TRACEPOINTS = '/sys/kernel/tracing/events/syscalls'


def perf_events():
    names = [s for s in SYSCALLS if os.path.exists(os.path.join(TRACEPOINTS, f'sys_enter_{s}'))]
    return ['raw_syscalls:sys_enter'] + [f'syscalls:sys_enter_{s}' for s in names]


def read_perf(path):
    """{event: count} from `perf stat -x,` output."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.strip().split(',')
            if len(parts) > 2 and parts[0].isdigit():
                counts[parts[2]] = int(parts[0])
    return counts


class Run:
    """One server process of one variant, counted when opt.plain is not set."""

    def __init__(self, opt, server_bin, extra_args, broadcast, cpus):
        self.dir = tempfile.TemporaryDirectory(prefix='ws_costs.')
        self.counters = os.path.join(self.dir.name, 'counters')
        self.perf_out = os.path.join(self.dir.name, 'perf.csv')
        ctl, ack = os.path.join(self.dir.name, 'ctl'), os.path.join(self.dir.name, 'ack')
        cmd = [server_bin] + extra_args
        self.probe_args = []
        if not opt.plain:
            os.mkfifo(ctl)
            os.mkfifo(ack)
            # env sets the preload for the server only, not for perf.
            cmd = (['perf', 'stat', '-x,', '-o', self.perf_out, '--delay=-1', f'--control=fifo:{ctl},{ack}',
                    '-e', ','.join(perf_events()), '--', 'env', f'LD_PRELOAD={opt.preload}',
                    f'NYX_COUNT_FILE={self.counters}'] + cmd)
            self.probe_args = ['--counters', self.counters, '--perf-ctl', f'{ctl},{ack}']
        self.server = Server(cmd, broadcast, cpus)

    def finish(self):
        """Stops the server; returns perf's counts ({} when plain)."""
        self.server.stop()
        counts = read_perf(self.perf_out) if os.path.exists(self.perf_out) else {}
        self.dir.cleanup()
        return counts


def measure(opt, variant, workload, cpus):
    """One run: (figures, error)."""
    _, server_bin, args = variant
    name, mode, extra, units = workload
    try:
        run = Run(opt, server_bin, args, mode == 'broadcast', cpus[0])
    except (RuntimeError, OSError) as e:
        return None, str(e)
    try:
        res, err = drive(opt.driver, mode, run.server, extra + run.probe_args + ['--timeout', str(opt.timeout)],
                         cpus[1], opt.timeout * 3 + 30)
    finally:
        counts = run.finish()
    if err or not res:
        return None, err or 'no result'
    n = units(res)
    fig = {'rate': res['msgs_per_s'] if mode == 'echo' else res['deliveries_per_s']}
    if 'server_allocs' in res:
        fig.update(allocs=res['server_allocs'] / n, alloc_bytes=res['server_alloc_bytes'] / n,
                   copies=res['server_copies'] / n, copy_bytes=res['server_copy_bytes'] / n)
    if counts:
        total = counts.get('raw_syscalls:sys_enter', 0)
        fig['syscalls'] = total / n
        named = 0
        for s in SYSCALLS:
            c = counts.get(f'syscalls:sys_enter_{s}')
            if c:
                fig[s] = c / n
                named += c
        # Events enabled one after the other may differ by a call or two.
        fig['other'] = max(0, total - named) / n
    return fig, None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('build', help='the build directory ("after"; its driver and preload library serve both)')
    ap.add_argument('--before', help='a second build directory, run as "before"')
    ap.add_argument('--fan-out', action='store_true', help='add BUILD\'s server with --no-fan-out')
    ap.add_argument('--runs', type=int, default=3, help='runs of each figure (3)')
    ap.add_argument('--messages', type=int, default=20000, help='echoes in all (20000)')
    ap.add_argument('--conns', type=int, default=100, help='echo connections (100)')
    ap.add_argument('--broadcasts', type=int, default=2000, help='messages broadcast (2000)')
    ap.add_argument('--clients', default='100', help='broadcast members, a comma list (100)')
    ap.add_argument('--size', type=int, default=512, help='message size (512)')
    ap.add_argument('--no-echo', action='store_true', help='broadcasts only')
    ap.add_argument('--text', action='store_true', help='echo text messages instead of binary ones')
    ap.add_argument('--plain', action='store_true', help='rates only: no perf, nothing preloaded')
    ap.add_argument('--timeout', type=float, default=30, help='per-run timeout of the driver, s (30)')
    ap.add_argument('--ours-args', default='', help='extra arguments of every server')
    add_placement_arguments(ap)
    opt = ap.parse_args()

    opt.driver = os.path.join(opt.build, 'bench', 'ws_load')
    opt.preload = os.path.abspath(os.path.join(opt.build, 'bench', 'libnyx_count_preload.so'))
    needed = [opt.driver] + ([] if opt.plain else [opt.preload])
    for path in needed:
        if not os.path.exists(path):
            sys.exit(f'missing {path}: build the ws_load and nyx_count_preload targets')
    if not opt.plain and subprocess.run(['perf', 'stat', '-e', 'raw_syscalls:sys_enter', '--', 'true'],
                                        capture_output=True).returncode != 0:
        sys.exit('perf cannot count system calls here (perf_event_paranoid?); use --plain')
    raise_file_limit()
    cpus = placement(opt)

    base_args = opt.ours_args.split()
    variants = [('after', os.path.join(opt.build, 'examples', 'ws_echo_server'), base_args)]
    # Echoes never fan out: that variant runs broadcasts only.
    if opt.fan_out:
        variants.append(('after, no fan-out', variants[0][1], base_args + ['--no-fan-out']))
    if opt.before:
        variants.insert(0, ('before', os.path.join(opt.before, 'examples', 'ws_echo_server'), base_args))
    for v in variants:
        if not os.access(v[1], os.X_OK):
            sys.exit(f'missing {v[1]}: build the ws_echo_server target')

    size = ['--size', str(opt.size)]
    workloads = []
    if not opt.no_echo:
        kind = 'text' if opt.text else 'binary'
        workloads.append((f'echo {kind} {opt.size} B x {opt.messages}, {opt.conns} conns, per echo', 'echo',
                          ['--messages', str(opt.messages), '--conns', str(opt.conns)] + size
                          + (['--text'] if opt.text else []),
                          lambda r: r['messages']))
    for c in [int(x) for x in opt.clients.split(',') if x]:
        workloads.append((f'broadcast {opt.size} B x {opt.broadcasts} to {c}, per delivery', 'broadcast',
                          ['--messages', str(opt.broadcasts), '--clients', str(c)] + size,
                          lambda r: r['deliveries']))

    # results[workload][variant] = [figures of each run]
    results = {w[0]: {v[0]: [] for v in variants} for w in workloads}
    errors = []
    for i in range(opt.runs):
        for w in workloads:
            for v in variants:
                if w[1] == 'echo' and '--no-fan-out' in v[2]:
                    continue
                fig, err = measure(opt, v, w, cpus)
                if err:
                    errors.append(f'{v[0]} / {w[0]}: {err}')
                else:
                    results[w[0]][v[0]].append(fig)
                print(f'  run {i + 1} {v[0]:18} {w[1]:9} {fig if fig else err}', file=sys.stderr)

    rows_of = [('rate (msg/s or deliveries/s)', 'rate'), ('allocations', 'allocs'),
               ('bytes allocated', 'alloc_bytes'), ('copies (memcpy/memmove)', 'copies'),
               ('bytes copied', 'copy_bytes'), ('system calls', 'syscalls')]
    rows_of += [(f'  {s}', s) for s in SYSCALLS] + [('  other', 'other')]
    for w in workloads:
        names = [v[0] for v in variants if results[w[0]][v[0]]]
        if not names:
            continue
        rows = []
        for title, key in rows_of:
            meds = []
            for n in names:
                vals = [f[key] for f in results[w[0]][n] if key in f]
                meds.append(statistics.median(vals) if vals else None)
            if all(m is None for m in meds):
                continue
            if key != 'rate' and all(not m for m in meds):
                continue
            # Every variant against the first one.
            rows.append([title] + [fmt(m) for m in meds] + [ratio(m, meds[0]) for m in meds[1:]])
        spread = []
        for n in names:
            rates = [f['rate'] for f in results[w[0]][n]]
            spread.append(f'{fmt(min(rates))} - {fmt(max(rates))}' if rates else '-')
        rows.append(['rate, lowest - highest'] + spread + [''] * (len(names) - 1))
        print(table(rows, [w[0]] + names + [f'{n} / {names[0]}' for n in names[1:]]))
        print()
    print(f'median of {opt.runs} runs; {placing(*cpus)}'
          + ('' if opt.plain else '; counted: allocations and copies by the preload library, system calls by perf'))
    for e in errors:
        print(f'FAILED {e}', file=sys.stderr)
    sys.exit(1 if errors else 0)


if __name__ == '__main__':
    main()
