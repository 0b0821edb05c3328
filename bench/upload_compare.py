#!/usr/bin/python3
"""Upload throughput of the example file server beside nginx, in one go.

curl uploads --files files of --mib MiB over HTTP/1.1, one multipart POST per
file, from --parallel curl processes at once (each sends its share one after
another on one kept-alive connection), to:
  ours         examples/file_server --upload-dir (a thread per connection),
  ours-engine  the same with --engine (event-engine threads),
  nginx        nginx-light on 127.0.0.1 from a temp folder (a worker per
               server CPU), a location with client_body_in_file_only on
               that reads the whole body to a file (the echo module's
               echo_read_request_body) and answers 200.
Ours decodes the multipart body and writes each file; nginx writes the raw
body. Prints MB/s (10^6 bytes of file content per second of wall time) for
each, the ratio ours/nginx, the server's CPU seconds per GiB uploaded (user
and system, nginx's workers included) and the peak RSS (VmHWM) of our server
over the run. Every stored file is checked for its size, the first and the
last for their bytes. Everything is written under one temp folder, removed
at the end.

  bench/upload_compare.py BUILD_DIR [--files 100] [--mib 10] [--parallel 4]
"""
import filecmp
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import compare_support as cs  # noqa: E402
import nginx_peer  # noqa: E402

ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return None


def cpu_seconds(pid):
    """CPU time of a process and of its children (nginx's workers) so far."""
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def pre(cpus):
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def upload_all(port, src, opt, cpus):
    """Runs the curl processes; returns (seconds, [failures])."""
    names = [f"f{i:03}.bin" for i in range(opt.files)]
    shares = [names[i::opt.parallel] for i in range(opt.parallel)]
    url = f"http://127.0.0.1:{port}/upload"
    procs = []
    start = time.monotonic()
    for share in [s for s in shares if s]:
        argv = ["curl", "-s", "--max-time", "600"]
        for i, name in enumerate(share):
            argv += (["--next"] if i else []) + ["-o", "/dev/null", "-w", "%{http_code}\\n",
                                                 "-F", f"f=@{src};filename={name}", url]
        procs.append(subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, preexec_fn=pre(cpus)))
    outs = [p.communicate()[0] for p in procs]
    seconds = time.monotonic() - start
    codes = [c for out in outs for c in out.split()]
    bad = [c for c in codes if c != "200"]
    errors = [f"{len(bad)} uploads not answered 200: {sorted(set(bad))}"] if bad or len(codes) != opt.files else []
    return seconds, errors


def check_stored(folder, src, opt, ours):
    """Failures: ours must hold every file by name with the source's bytes;
    nginx one body file per upload, each a little larger than the file."""
    size = opt.mib << 20
    stored = sorted(os.listdir(folder))
    if ours:
        expect = [f"f{i:03}.bin" for i in range(opt.files)]
        if stored != expect:
            return [f"stored {len(stored)} files, not the {opt.files} uploaded"]
        wrong = [n for n in stored if os.path.getsize(os.path.join(folder, n)) != size]
        wrong += [n for n in (stored[0], stored[-1]) if not filecmp.cmp(os.path.join(folder, n), src, shallow=False)]
        return [f"files differ from the source: {sorted(set(wrong))[:5]}"] if wrong else []
    bodies = [n for n in stored if size < os.path.getsize(os.path.join(folder, n)) < size + 4096]
    return [] if len(bodies) == opt.files else [f"nginx kept {len(bodies)} request bodies, not {opt.files}"]


def run_ours(exe, extra, work, src, opt, server_cpus, driver_cpus):
    up = os.path.join(work, "up")
    os.makedirs(up)
    server = subprocess.Popen([exe, "--host", "127.0.0.1", "--port", "0", "--upload-dir", up,
                               "--max-body", str(2 * (opt.mib << 20)), *extra],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=pre(server_cpus))
    try:
        port = int(server.stdout.readline())
        cpu = cpu_seconds(server.pid)
        seconds, errors = upload_all(port, src, opt, driver_cpus)
        cpu = cpu_seconds(server.pid) - cpu
        rss = peak_rss(server.pid)
    finally:
        server.stdin.close()
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    errors += check_stored(up, src, opt, True)
    shutil.rmtree(up)
    return seconds, cpu, rss, errors


def run_nginx(work, src, opt, server_cpus, driver_cpus):
    prefix = os.path.join(work, "nginx")
    port = free_port()
    # As many workers as the servers have CPUs: ours may use all of them too.
    workers = len(server_cpus) if server_cpus else os.cpu_count()
    conf = f"load_module {ECHO_MODULE};\n" + nginx_peer.conf(prefix, f"""
  server {{
    listen 127.0.0.1:{port};
    location /upload {{
      client_body_in_file_only on;
      client_max_body_size {2 * opt.mib}m;
      echo_read_request_body;
      echo "stored";
    }}
  }}""").replace("worker_processes 1;", f"worker_processes {workers};")
    path = os.path.join(prefix, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    nginx = subprocess.Popen(nginx_peer.argv(prefix, path), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, preexec_fn=pre(server_cpus))
    try:
        wait_listening(port, nginx)
        cpu = cpu_seconds(nginx.pid)
        seconds, errors = upload_all(port, src, opt, driver_cpus)
        cpu = cpu_seconds(nginx.pid) - cpu
    finally:
        nginx.terminate()
        nginx.wait(20)
    errors += check_stored(os.path.join(prefix, "body"), src, opt, False)
    shutil.rmtree(prefix)
    return seconds, cpu, None, errors


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc):
    for _ in range(200):
        if proc.poll() is not None:
            raise RuntimeError(f"nginx ended: {proc.stderr.read().decode(errors='replace')[-500:]}")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx does not listen")


def main():
    ap = cs.new_parser(__doc__, "ours,ours-engine,nginx", ours_args=False)
    ap.add_argument("--files", type=int, default=100)
    ap.add_argument("--mib", type=int, default=10, help="size of each file in MiB")
    ap.add_argument("--parallel", type=int, default=4, help="curl processes at once (1: one after another)")
    cs.add_placement_arguments(ap, "curl")
    opt = ap.parse_args()
    server_cpus, driver_cpus = cs.placement(opt)
    exe = os.path.join(opt.build, "examples", "file_server")
    results, errors = {}, []
    with tempfile.TemporaryDirectory(prefix="upload_compare.") as work:
        src = os.path.join(work, "source.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(opt.mib << 20))
        for name in [n for n in opt.servers.split(",") if n]:
            if name == "nginx":
                if not (os.access("/usr/sbin/nginx", os.X_OK) and os.path.exists(ECHO_MODULE)):
                    print("nginx: not found (or its echo module), left out")
                    continue
                seconds, cpu, rss, errs = run_nginx(work, src, opt, server_cpus, driver_cpus)
            elif name in ("ours", "ours-engine"):
                if not os.access(exe, os.X_OK):
                    print(f"{name}: {exe} not built, left out")
                    continue
                extra = ["--engine"] if name == "ours-engine" else []
                seconds, cpu, rss, errs = run_ours(exe, extra, work, src, opt, server_cpus, driver_cpus)
            else:
                sys.exit(f"unknown server {name}")
            errors += [f"{name}: {e}" for e in errs]
            total = opt.files * (opt.mib << 20)
            results[name] = (total / seconds / 1e6, seconds, cpu / (total / (1 << 30)), rss)
    base = results.get("nginx", (None,))[0]
    rows = [[name, cs.fmt(mbs), f"{seconds:.2f}", cs.ratio(mbs, base) if name != "nginx" else "-",
             f"{cpu:.2f}", f"{rss / (1 << 20):.1f}" if rss else "-"]
            for name, (mbs, seconds, cpu, rss) in results.items()]
    print(f"{opt.files} files of {opt.mib} MiB, one multipart POST each over HTTP/1.1, "
          f"{opt.parallel} curl processes at once; {cs.placing(server_cpus, driver_cpus, 'curl')}")
    print(cs.table(rows, ["server", "MB/s", "seconds", "ours/nginx", "server CPU s/GiB", "peak RSS MiB"]))
    for e in errors:
        print(f"FAILED {e}", file=sys.stderr)
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
