#!/usr/bin/python3
"""GETs per second of the HTTP client engine (bench/http_client_load on
TIdHTTP) beside node's built-in fetch (peers/http_fetch_node.mjs, undici),
both fetching one small static file from nginx, started here as the current
user on a port picked here: REQUESTS GETs over one kept connection, then the
same over CONNECTIONS connections in parallel (a thread and a client each
for ours, as many concurrent loops on the global keep-alive agent for node).
The ratio is ours / node; each figure is the best of --rounds runs.

nginx runs on the first two of our CPUs, the clients on the others.

usage: http_client_compare.py BUILD_DIR [--requests N] [--connections C] [--rounds R] [--smoke]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from compare_support import table, fmt, ratio

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_PEER = os.path.join(HERE, "peers", "http_fetch_node.mjs")
SMALL = b"0123456789abcdef" * 32  # 512 bytes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work, port, cpus):
    os.makedirs(os.path.join(work, "www"))
    os.makedirs(os.path.join(work, "logs"))
    with open(os.path.join(work, "www", "small.txt"), "wb") as f:
        f.write(SMALL)
    user = "user root;" if os.getuid() == 0 else ""
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""{user}
daemon off;
worker_processes {len(cpus) if cpus else 2};
pid {work}/nginx.pid;
error_log {work}/logs/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  keepalive_timeout 60;
  keepalive_requests 1000000;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {work}/www;
  }}
}}
""")
    pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    proc = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-e", work + "/logs/error.log", "-c", conf],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=pre, start_new_session=True)
    deadline = time.time() + 15
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return proc
        except OSError:
            if proc.poll() is not None or time.time() > deadline:
                proc.kill()
                sys.exit(f"nginx did not start: {open(work + '/logs/error.log').read()[-1000:]}")
            time.sleep(0.05)


def run(argv, cpus):
    pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    r = subprocess.run(argv, capture_output=True, text=True, timeout=600, preexec_fn=pre)
    if r.returncode != 0:
        sys.exit(f"{os.path.basename(argv[0])} failed: {r.stderr.strip()}")
    return json.loads(r.stdout.strip().splitlines()[-1])["rps"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--requests", type=int, default=10000)
    ap.add_argument("--connections", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--smoke", action="store_true", help="500 requests, one round, only to see it runs")
    a = ap.parse_args()
    if a.smoke:
        a.requests, a.rounds = 500, 1
    ours = os.path.join(a.build, "bench", "http_client_load")
    for tool in (ours, "/usr/sbin/nginx", shutil.which("node")):
        if not tool or not os.access(tool, os.X_OK):
            sys.exit(f"missing {tool or 'node'}")
    cpus = sorted(os.sched_getaffinity(0))
    server_cpus, client_cpus = (set(cpus[:2]), set(cpus[2:])) if len(cpus) >= 4 else (None, None)
    work = tempfile.mkdtemp(prefix="nyx-httpclient-bench-")
    port = free_port()
    nginx = start_nginx(work, port, server_cpus)
    url = f"http://127.0.0.1:{port}/small.txt"
    rows = []
    try:
        for title, conns in (("1 connection", 1), (f"{a.connections} connections", a.connections)):
            args = [url, str(a.requests), str(conns), str(len(SMALL))]
            best = {"ours": 0, "node": 0}
            for _ in range(a.rounds):
                best["ours"] = max(best["ours"], run([ours] + args, client_cpus))
                best["node"] = max(best["node"], run(["node", NODE_PEER] + args, client_cpus))
            rows.append((title, fmt(best["ours"]), fmt(best["node"]), ratio(best["ours"], best["node"])))
    finally:
        nginx.terminate()
        nginx.wait(10)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{a.requests} GETs of a {len(SMALL)} B file from nginx, best of {a.rounds}; "
          + (f"nginx on CPUs {sorted(server_cpus)}, clients on {sorted(client_cpus)}" if server_cpus
             else "unpinned"))
    print(table(rows, ("figure", "ours req/s", "node req/s", "ours/node")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
