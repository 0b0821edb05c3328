#!/usr/bin/python3
"""Every method through the command-line HTTP client (examples/http_fetch)
and through curl on the same URLs, side by side: both must get the same
status and body (a multipart boundary aside).

The servers: nginx (started here as the current user on a 127.0.0.1 port
picked here) with a static file (GET and HEAD; nginx's own 405 for the
methods it refuses on static files), a location that answers every method
with its name and content type, and one that echoes the request body through
a proxied header; and our examples/file_server on a document root with an
upload folder. Then a GET through each HTTP and SOCKS 5 proxy found
(tinyproxy, dante, microsocks) gives what curl gets through it.

  httpclient_methods.py HTTP_FETCH FILE_SERVER
"""
import os
import re
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpclient_interop as peers  # noqa: E402  (servers started in its WORK folder)
import nginx_peer  # noqa: E402  (its folder is on the path through httpclient_interop)

SMALL = peers.SMALL
UPLOAD = b"uploaded file\nsecond line\n"


def start_nginx(p):
    peers.write("www/static/small.txt", SMALL)
    prefix = os.path.join(peers.WORK, "nginx")
    conf = nginx_peer.conf(prefix, f"""
  server {{
    listen 127.0.0.1:{p['nginx']};
    root {peers.WORK}/www;
    location = /any {{ return 200 "$request_method [$content_type]\\n"; }}
    # The body is read here and handed on in a header.
    location = /echo {{
      proxy_pass http://127.0.0.1:{p['nginx']}/echoed;
      proxy_set_header X-Body $request_body;
    }}
    location = /echoed {{ return 200 "$request_method $content_length [$content_type] [$http_x_body]\\n"; }}
  }}""")
    path = peers.write("nginx/nginx.conf", conf)
    peers.start("nginx", nginx_peer.argv(prefix, path),
                [p["nginx"]])


def start_file_server(program, p):
    os.makedirs(os.path.join(peers.WORK, "up"))
    peers.write("ours/static/small.txt", SMALL)
    # It prints its port and serves until its stdin closes: a pipe kept open.
    log = open(os.path.join(peers.WORK, "file_server.out"), "w")
    proc = subprocess.Popen([program, "--port", str(p["ours"]), "--root", os.path.join(peers.WORK, "ours"),
                             "--upload-dir", os.path.join(peers.WORK, "up")],
                            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    peers.PROCS.append(proc)
    peers.wait_port(p["ours"], proc, "file_server")


def start_proxies(p):
    """{name: proxy URL} of the proxies installed, each started here."""
    found = {}
    if shutil.which("tinyproxy"):
        conf = peers.write("tinyproxy.conf", f"Port {p['tinyproxy']}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                           f"Allow 127.0.0.1\nPidFile \"{peers.WORK}/tinyproxy.pid\"\n"
                           + ("User nobody\nGroup nogroup\n" if os.getuid() == 0 else ""))
        peers.start("tinyproxy", ["tinyproxy", "-d", "-c", conf], [p["tinyproxy"]])
        found["tinyproxy"] = f"http://127.0.0.1:{p['tinyproxy']}"
    # dante switches users, so it runs as root only.
    if os.path.exists("/usr/sbin/danted") and os.getuid() == 0:
        conf = peers.write("danted.conf", f"""logoutput: {peers.WORK}/danted.log
internal: 127.0.0.1 port = {p['dante']}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }}
""")
        peers.start("danted", ["/usr/sbin/danted", "-f", conf, "-p", os.path.join(peers.WORK, "danted.pid")],
                    [p["dante"]])
        found["dante"] = f"socks5://127.0.0.1:{p['dante']}"
    if shutil.which("microsocks"):
        peers.start("microsocks", ["microsocks", "-i", "127.0.0.1", "-p", str(p["microsocks"])], [p["microsocks"]])
        found["microsocks"] = f"socks5://127.0.0.1:{p['microsocks']}"
    return found


def curl_argv(args):
    """http_fetch's options as curl's: HEAD as -I (curl waits for a body
    after -X HEAD), -d as --data-binary; the head printed with -i."""
    out = [shutil.which("curl"), "-sS", "-i"]
    it = iter(args)
    for a in it:
        if a == "-X" and (m := next(it)) == "HEAD":
            out.append("-I")
        elif a == "-X":
            out += ["-X", m]
        else:
            out.append({"-d": "--data-binary"}.get(a, a))
    return out


def answer(argv):
    """(status, body) of one run with -i; the body's multipart boundary made
    neutral (each client picks its own)."""
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    head, body = peers.split_head(r.stdout)
    code = peers.status(head)
    if code is None:
        return None, f"exit {r.returncode}: {r.stderr.decode(errors='replace').strip()}".encode()
    return code, re.sub(rb"boundary=[-\w'()+,./:=?]+", b"boundary=*", body)


def cases(p, proxies):
    n, o = f"http://127.0.0.1:{p['nginx']}", f"http://127.0.0.1:{p['ours']}"
    up = peers.write("up.txt", UPLOAD)
    form, file, multipart = ["-d", "a=1&b=two+words"], ["-F", "upload=@" + up], ["-F", "note=hello", "-F",
                                                                                  "upload=@" + up]
    body = ["-d", "payload"]
    rows = []
    # (server, URL, case, http_fetch options)
    for server, base in (("nginx", n), ("ours", o)):
        static = base + "/static/small.txt"
        rows += [
            (server, "GET static", [static]),
            (server, "HEAD static", ["-X", "HEAD", static]),
            (server, "GET missing", [base + "/static/missing.txt"]),
            (server, "POST form to static", form + [static]),
            (server, "PUT to static", ["-X", "PUT"] + body + [static]),
            (server, "DELETE static", ["-X", "DELETE", static]),
            (server, "OPTIONS static", ["-X", "OPTIONS", static]),
            (server, "TRACE static", ["-X", "TRACE", static]),
        ]
    any_, echo = n + "/any", n + "/echo"
    rows += [
        ("nginx", "GET", [any_]),
        ("nginx", "HEAD", ["-X", "HEAD", any_]),
        ("nginx", "POST form", form + [echo]),
        ("nginx", "POST file", file + [any_]),
        ("nginx", "POST multipart", multipart + [any_]),
        ("nginx", "PUT", ["-X", "PUT"] + body + [echo]),
        ("nginx", "PATCH", ["-X", "PATCH"] + body + [echo]),
        ("nginx", "DELETE", ["-X", "DELETE", any_]),
        ("nginx", "DELETE with a body", ["-X", "DELETE"] + body + [echo]),
        ("nginx", "OPTIONS", ["-X", "OPTIONS", any_]),
        ("nginx", "TRACE", ["-X", "TRACE", any_]),
        ("ours", "POST form", form + [o + "/"]),
        ("ours", "POST file", file + [o + "/"]),
        ("ours", "POST multipart", multipart + [o + "/"]),
        ("ours", "PUT", ["-X", "PUT"] + body + [o + "/"]),
        ("ours", "PATCH", ["-X", "PATCH"] + body + [o + "/"]),
        ("ours", "DELETE", ["-X", "DELETE", o + "/"]),
        ("ours", "OPTIONS", ["-X", "OPTIONS", o + "/"]),
        ("ours", "TRACE", ["-X", "TRACE", o + "/"]),
    ]
    for name, url in proxies.items():
        rows.append((name, "GET through the proxy", ["--proxy", url, n + "/static/small.txt"]))
    return rows


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    fetch, file_server = sys.argv[1:]
    p = {k: peers.free_port() for k in ("nginx", "ours", "tinyproxy", "dante", "microsocks")}
    failures, passed = [], 0
    try:
        os.chmod(peers.WORK, 0o755)
        start_nginx(p)
        start_file_server(file_server, p)
        proxies = start_proxies(p)
        for name in ("tinyproxy", "dante", "microsocks"):
            if name not in proxies:
                print(f"skip {name}: not installed (or not root for dante)")
        for server, name, args in cases(p, proxies):
            label = f"{server}: {name}"
            try:
                ours, theirs = answer([fetch, "-i"] + args), answer(curl_argv(args))
                error = None if ours == theirs and ours[0] else f"http_fetch {ours} where curl got {theirs}"
                # Through a proxy the answer must also be the file itself.
                if not error and "--proxy" in args and ours != (200, SMALL):
                    error = f"{ours} through the proxy"
            except subprocess.TimeoutExpired:
                error = "timed out"
            if error:
                failures.append(label)
                print(f"FAIL {label}: {error}\n     {' '.join([fetch, '-i'] + args)}")
            else:
                passed += 1
                print(f"ok   {label}: {ours[0]}")
    except Exception as e:
        failures.append(f"set-up: {e}")
        print(f"FAIL set-up: {e}")
    finally:
        for proc in peers.PROCS:
            if proc.stdin:
                proc.stdin.close()
            proc.terminate()
        for proc in peers.PROCS:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
    if failures:
        for log in ("nginx/logs/error.log", "file_server.out", "tinyproxy.out", "danted.log", "microsocks.out"):
            path = os.path.join(peers.WORK, log)
            if os.path.exists(path):
                print(f"--- {log}\n" + open(path, errors="replace").read()[-3000:])
    else:
        shutil.rmtree(peers.WORK, ignore_errors=True)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    for tool in ("/usr/sbin/nginx", "curl"):
        if not (os.path.exists(tool) or shutil.which(tool)):
            print(f"missing {tool}: run scripts/setup.sh")
            sys.exit(1)
    sys.exit(main())
