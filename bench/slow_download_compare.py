#!/usr/bin/python3
"""What slow readers cost a file server: --clients paced downloads at once
(each reading --pace bytes/s through a 64 KiB receive buffer in timed steps,
as tests/integration/pace's clients do) of one --mb file over HTTP/1.1,
plain and TLS, from:
  ours         examples/file_server (a thread per connection),
  ours-engine  the same with --engine (event-engine threads),
  nginx        nginx-light on 127.0.0.1 from a temp folder (a worker per
               server CPU, sendfile on as Debian ships it, the same test
               certificate).
Prints per server and transport: downloads whole, wall seconds, the server's
peak RSS (VmHWM; nginx: its workers' summed) and its growth over the RSS
before the downloads, the server's CPU milliseconds (user and system) per MB
delivered (cut downloads count what came), and ours against nginx on the same
transport. The pace is an upper bound: a client that gets less CPU reads
slower. The servers run on the
first half of the CPUs, the clients on the second. Everything is written
under one temp folder, removed at the end.

  bench/slow_download_compare.py BUILD_DIR [--clients 10] [--pace 10e6] [--mb 20] [--transports plain,tls]
"""
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration", "pace"))
import compare_support as cs  # noqa: E402
import nginx_peer  # noqa: E402
import paced_clients as pc  # noqa: E402
from interop_run import free_port, wait_port  # noqa: E402

MAKE_CERTS = os.path.join(HERE, "..", "tests", "toolkit", "make_tls_test_certs.sh")


def cpu_seconds(pid):
    """CPU time of a process and of its children (nginx's workers) so far."""
    total = 0
    for p in [pid] + children(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def memory(pid, field):
    """field (VmRSS, VmHWM) of our server, or summed over nginx's workers."""
    return sum(pc.status_kib(p, field) for p in (children(pid) or [pid]))


def pre(cpus):
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def downloads(port, ca, size, opt):
    """The paced downloads at once: (seconds, whole, bytes delivered, first failure)."""
    calls = [pc.Result(f"download {i}", size, None) for i in range(opt.clients)]
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=opt.clients) as pool:
        results = list(pool.map(lambda r: pc.fetch_http1(r, port, "/big.bin", opt.pace, ca), calls))
    seconds = time.monotonic() - start
    bad = [r.describe() for r in results if not r.whole]
    return seconds, opt.clients - len(bad), sum(r.got for r in results), bad[0] if bad else ""


def measure(pid, port, ca, size, opt):
    warm = pc.fetch_http1(pc.Result("warm-up", 100, None), port, "/small.bin", None, ca)
    if not warm.whole:
        raise RuntimeError(f"warm-up fetch: {warm.describe()}")
    before, cpu = memory(pid, "VmRSS"), cpu_seconds(pid)
    seconds, whole, delivered, failure = downloads(port, ca, size, opt)
    cpu = cpu_seconds(pid) - cpu
    return {"seconds": seconds, "whole": whole, "failure": failure, "rss_before": before,
            "peak": memory(pid, "VmHWM"), "cpu_ms_per_mb": cpu * 1e3 / (delivered / 1e6) if delivered else None}


def run_ours(exe, extra, work, tls, size, opt, cpus):
    args = [exe, "--port", "0", "--root", os.path.join(work, "www"), *extra]
    if tls:
        args += ["--tls", os.path.join(work, "server.pem"), os.path.join(work, "server.key")]
    server = pc.Server(args, "file_server")
    try:
        if cpus:
            os.sched_setaffinity(server.pid, cpus)
        return measure(server.pid, server.port, os.path.join(work, "ca.pem") if tls else None, size, opt)
    finally:
        server.stop()


def run_nginx(work, tls, size, opt, cpus):
    prefix = os.path.join(work, "nginx")
    port = free_port()
    workers = len(cpus) if cpus else os.cpu_count()
    listen = f"listen 127.0.0.1:{port}" + (" ssl" if tls else "") + ";"
    certs = (f"ssl_certificate {work}/server.pem; ssl_certificate_key {work}/server.key;" if tls else "")
    conf = nginx_peer.conf(prefix, f"""
  sendfile on;
  server {{
    {listen}
    {certs}
    root {work}/www;
  }}""").replace("worker_processes 1;", f"worker_processes {workers};")
    path = os.path.join(prefix, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    nginx = subprocess.Popen(nginx_peer.argv(prefix, path), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, preexec_fn=pre(cpus))
    try:
        wait_port(port, nginx, "nginx")
        return measure(nginx.pid, port, os.path.join(work, "ca.pem") if tls else None, size, opt)
    finally:
        nginx.terminate()
        nginx.wait(20)


def main():
    ap = cs.new_parser(__doc__, "ours,ours-engine,nginx", ours_args=False)
    ap.add_argument("--clients", type=int, default=10, help="paced downloads at once (10)")
    ap.add_argument("--pace", type=float, default=10e6, help="bytes/s each client reads (10e6)")
    ap.add_argument("--mb", type=float, default=20, help="size of the file in 10^6 bytes (20)")
    ap.add_argument("--transports", default="plain,tls", help="plain, tls or both (plain,tls)")
    ap.add_argument("--smoke", action="store_true", help="2 clients of a 2 MB file, only to see it runs")
    cs.add_placement_arguments(ap, "the clients")
    opt = ap.parse_args()
    if opt.smoke:
        opt.clients, opt.mb = 2, 2
    size = int(opt.mb * 1e6)
    server_cpus, driver_cpus = cs.placement(opt)
    exe = os.path.join(opt.build, "examples", "file_server")
    results, errors = {}, []
    with tempfile.TemporaryDirectory(prefix="slow_download_compare.") as work:
        subprocess.run(["bash", MAKE_CERTS, work], check=True, capture_output=True)
        os.makedirs(os.path.join(work, "www"))
        for name, n in (("big.bin", size), ("small.bin", 100)):
            with open(os.path.join(work, "www", name), "wb") as f:
                f.write(os.urandom(n))
        if driver_cpus:
            os.sched_setaffinity(0, driver_cpus)
        for transport in [t for t in opt.transports.split(",") if t]:
            if transport not in ("plain", "tls"):
                sys.exit(f"unknown transport {transport}")
            for name in [n for n in opt.servers.split(",") if n]:
                if name == "nginx":
                    if not os.access("/usr/sbin/nginx", os.X_OK):
                        print("nginx: not found, left out")
                        continue
                    res = run_nginx(work, transport == "tls", size, opt, server_cpus)
                elif name in ("ours", "ours-engine"):
                    if not os.access(exe, os.X_OK):
                        print(f"{name}: {exe} not built, left out")
                        continue
                    extra = ["--engine"] if name == "ours-engine" else []
                    res = run_ours(exe, extra, work, transport == "tls", size, opt, server_cpus)
                else:
                    sys.exit(f"unknown server {name}")
                if res["failure"]:
                    errors.append(f"{name} {transport}: {opt.clients - res['whole']} of {opt.clients} downloads "
                                  f"not whole, first: {res['failure']}")
                results[(name, transport)] = res
    mib = 1 << 20
    rows = []
    for (name, transport), r in results.items():
        base = results.get(("nginx", transport)) if name != "nginx" else None
        rows.append([f"{name} {transport}", f"{r['whole']}/{opt.clients}", f"{r['seconds']:.1f}",
                     f"{r['peak'] / mib:.1f}", f"{(r['peak'] - r['rss_before']) / mib:.1f}",
                     cs.fmt(r["cpu_ms_per_mb"]),
                     cs.ratio(r["peak"], base["peak"]) if base else "-",
                     cs.ratio(r["cpu_ms_per_mb"], base["cpu_ms_per_mb"]) if base else "-"])
    print(f"{opt.clients} downloads at once of a {size / 1e6:g} MB file, each read at {opt.pace / 1e6:g} MB/s "
          f"through a 64 KiB receive buffer; {cs.placing(server_cpus, driver_cpus, 'clients')}")
    print(cs.table(rows, ["server", "whole", "seconds", "peak RSS MiB", "RSS growth MiB", "CPU ms/MB",
                          "RSS / nginx", "CPU / nginx"]))
    for e in errors:
        print(f"FAILED {e}", file=sys.stderr)
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
