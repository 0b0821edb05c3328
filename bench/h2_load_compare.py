#!/usr/bin/python3
"""HTTP/2 load comparison: our hello server and file server (h2c, prior
knowledge) against nghttpd, under h2load: 100 streams at a time over 10
connections, small responses.

    bench/h2_load_compare.py BUILD_DIR [--requests 200000]
        [--servers threads,engine,files,files-engine,nghttpd] [--runs 1]
        [--server-cpus 2] [--driver-cpus 4-7]

Builds nothing: BUILD_DIR must hold examples/http_hello_server and
examples/file_server. "threads" is our hello server with a thread per
connection, "engine" the same on the event engine; "files" and
"files-engine" are file_server serving the same 5-octet file as nghttpd
(Debian nghttp2-server) from a document root, in plain text.
Servers are pinned to the first half of the CPUs, h2load to the other
(--server-cpus and --driver-cpus choose others; nghttpd gets one worker
per server CPU). One
table prints requests/s, the ratio to nghttpd, and the server's CPU time
(user and system) per request, which a busy machine disturbs less than the
rate, and that CPU time over nghttpd's. With --runs N the servers take
turns N times and the table holds each figure's median (the ratios are the
medians of the runs' ratios). Exit
status 1 when a run failed (h2load reported failed or errored requests).
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_support import cpu_list  # noqa: E402


def cpu_halves(server_cpus, driver_cpus):
    cpus = sorted(os.sched_getaffinity(0))
    half = max(len(cpus) // 2, 1)
    return (sorted(cpu_list(server_cpus)) if server_cpus else cpus[:half],
            sorted(cpu_list(driver_cpus)) if driver_cpus else cpus[half:] or cpus[:half])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(name, build, root, cpus):
    pin = ["taskset", "-c", ",".join(map(str, cpus))]
    if name == "nghttpd":
        port = free_port()
        proc = subprocess.Popen(pin + ["nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", root, "-n", str(len(cpus)), str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        return proc, port, "/hello"
    if name.startswith("files"):
        cmd = [os.path.join(build, "examples", "file_server"), "--http2", "--root", root]
        path = "/hello"
    else:
        cmd = [os.path.join(build, "examples", "http_hello_server"), "--http2"]
        path = "/"
    if name.endswith("engine"):
        cmd.append("--engine")
    proc = subprocess.Popen(pin + cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline()), path


def stop(proc):
    if proc.stdin:
        proc.stdin.close()
    else:
        proc.terminate()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()


def cpu_seconds(pid):
    """User and system time of a process and its threads so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def h2load(port, path, requests, cpus):
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), "h2load", "-n", str(requests), "-c", "10", "-m", "10",
           "-t", str(min(len(cpus), 10)), "http://127.0.0.1:%d%s" % (port, path)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=300).stdout
    rate = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    status = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored", out)
    ok = status is not None and int(status.group(2)) == 0 and int(status.group(3)) == 0
    return (float(rate.group(1)) if rate else 0.0), ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--requests", type=int, default=200000)
    parser.add_argument("--servers", default="threads,engine,files,files-engine,nghttpd")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--server-cpus", help="CPUs of the servers, e.g. 2 (default: first half)")
    parser.add_argument("--driver-cpus", help="CPUs of h2load, e.g. 4-7 (default: second half)")
    args = parser.parse_args()
    for tool in ("h2load", "nghttpd"):
        if not shutil.which(tool):
            print("%s is missing (Debian nghttp2-client, nghttp2-server)" % tool)
            return 1
    servers_cpus, load_cpus = cpu_halves(args.server_cpus, args.driver_cpus)
    names = args.servers.split(",")
    runs, failed = [], False
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "hello"), "w") as f:
            f.write("hello")
        for _ in range(max(args.runs, 1)):
            results = {}
            for name in names:
                proc, port, path = start(name, args.build, root, servers_cpus)
                try:
                    h2load(port, path, 2000, load_cpus)  # warm-up
                    # taskset runs the server in its own process: the pid is the server's.
                    before = cpu_seconds(proc.pid)
                    rate, ok = h2load(port, path, args.requests, load_cpus)
                    results[name] = (rate, (cpu_seconds(proc.pid) - before) / args.requests * 1e6)
                    failed |= not ok
                finally:
                    stop(proc)
            runs.append(results)
    print("%-13s %12s %10s %12s %10s" % ("server", "req/s", "/nghttpd", "CPU us/req", "CPU/nghttpd"))
    for name in names:
        rate = statistics.median(r[name][0] for r in runs)
        cpu = statistics.median(r[name][1] for r in runs)
        ratios = [r[name][0] / r["nghttpd"][0] for r in runs if r.get("nghttpd", (0,))[0]]
        ratio = "%.2fx" % statistics.median(ratios) if ratios else "-"
        cpus = [r[name][1] / r["nghttpd"][1] for r in runs if r.get("nghttpd", (0, 0))[1]]
        cpu_ratio = "%.2fx" % statistics.median(cpus) if cpus else "-"
        print("%-13s %12.0f %10s %12.2f %10s" % (name, rate, ratio, cpu, cpu_ratio))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
