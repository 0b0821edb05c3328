#!/usr/bin/python3
"""Our proxy clients against real proxies: dante (SOCKS 4 and 5; it answers
SOCKS 4A's name form by connecting to 0.0.0.1, so 4A is left to the unit
tests' scripted proxy), microsocks
(SOCKS 5 with and without user name and password) and tinyproxy (HTTP CONNECT
with Basic). Each proxy is started here on 127.0.0.1 with a port picked here
and a configuration written here; curl goes through the same proxy first, so
the set-up is proven on its own. Then proxy_peer connects through it (and
through two chained proxies) to a small target on 127.0.0.1 that echoes a
line (and answers curl's GET).

  proxy_interop.py PROXY_PEER
"""
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

PEER = sys.argv[1]
WORK = tempfile.mkdtemp(prefix="nyx-proxy-")
FAILURES = []
PROCS = []


class Target(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline()
        if line.startswith(b"GET "):
            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\ntarget")
        else:
            self.wfile.write(b"echo " + line)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, name):
    deadline = time.time() + 10
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{name} ended at start: {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{name} does not listen")


def start(name, argv, port):
    log = open(os.path.join(WORK, name + ".out"), "w")
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    PROCS.append(proc)
    wait_port(port, proc, name)
    return port


def dante():
    port = free_port()
    conf = os.path.join(WORK, "danted.conf")
    with open(conf, "w") as f:
        f.write(f"""logoutput: {WORK}/danted.log
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: bind connect udpassociate bindreply udpreply }}
""")
    return start("danted", ["/usr/sbin/danted", "-f", conf, "-p", os.path.join(WORK, "danted.pid")], port)


def microsocks(user=None, password=None):
    port = free_port()
    argv = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    if user:
        argv += ["-u", user, "-P", password]
    return start("microsocks-" + (user or "open"), argv, port)


def tinyproxy(user, password):
    port = free_port()
    conf = os.path.join(WORK, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(f"""Port {port}
Listen 127.0.0.1
Timeout 30
MaxClients 20
Allow 127.0.0.1
BasicAuth {user} {password}
LogFile "{WORK}/tinyproxy.log"
PidFile "{WORK}/tinyproxy.pid"
""")
        if os.getuid() == 0:
            f.write("User nobody\nGroup nogroup\n")
    return start("tinyproxy", ["tinyproxy", "-d", "-c", conf], port)


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (": " + detail if detail and not ok else ""), flush=True)
    if not ok:
        FAILURES.append(name)


def curl(name, args, target):
    r = subprocess.run(["curl", "-sS", "--max-time", "10"] + args + [f"http://127.0.0.1:{target}/"],
                       capture_output=True, text=True)
    check("curl " + name, r.returncode == 0 and r.stdout == "target", r.stderr.strip())


def peer(name, proxies, target, expect_error=None):
    argv = [PEER]
    for p in proxies:
        argv += ["--proxy", p]
    argv += ["127.0.0.1", str(target), "ping " + name]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if expect_error:
        check("nyx " + name, r.returncode == 1 and expect_error in r.stderr, r.stderr.strip() or r.stdout)
    else:
        check("nyx " + name, r.returncode == 0 and r.stdout == f"echo ping {name}\n", r.stderr.strip())


def main():
    server = Server(("127.0.0.1", 0), Target)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    target = server.server_address[1]
    try:
        d = dante()
        m = microsocks()
        ma = microsocks("nyxuser", "nyxsecret")
        t = tinyproxy("nyxuser", "nyxsecret")

        curl("dante socks5", ["--socks5", f"127.0.0.1:{d}"], target)
        curl("dante socks4", ["--socks4", f"127.0.0.1:{d}"], target)
        curl("microsocks", ["--socks5-hostname", f"127.0.0.1:{m}"], target)
        curl("microsocks user", ["--proxy", f"socks5://nyxuser:nyxsecret@127.0.0.1:{ma}"], target)
        curl("tinyproxy connect", ["-p", "--proxy", f"http://nyxuser:nyxsecret@127.0.0.1:{t}"], target)

        peer("dante socks5", [f"socks5://127.0.0.1:{d}"], target)
        peer("dante socks4", [f"socks4://127.0.0.1:{d}"], target)
        peer("microsocks", [f"socks5://127.0.0.1:{m}"], target)
        peer("microsocks user", [f"socks5://nyxuser:nyxsecret@127.0.0.1:{ma}"], target)
        peer("microsocks wrong password", [f"socks5://nyxuser:wrong@127.0.0.1:{ma}"], target,
             "Authentication error to socks server.")
        peer("tinyproxy connect", [f"http://nyxuser:nyxsecret@127.0.0.1:{t}"], target)
        peer("tinyproxy wrong password", [f"http://nyxuser:wrong@127.0.0.1:{t}"], target, "EIdHttpProxyError: 40")
        peer("chain socks5 then connect", [f"socks5://127.0.0.1:{m}", f"http://nyxuser:nyxsecret@127.0.0.1:{t}"],
             target)
        peer("chain connect then socks4", [f"http://nyxuser:nyxsecret@127.0.0.1:{t}", f"socks4://127.0.0.1:{d}"],
             target)
        peer("dante refuses a closed port", [f"socks5://127.0.0.1:{d}"], free_port(), "EIdSocks")
    finally:
        for p in PROCS:
            p.terminate()
        for p in PROCS:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        server.shutdown()
        server.server_close()
    if FAILURES:
        for name in ("danted.log", "tinyproxy.log"):
            path = os.path.join(WORK, name)
            if os.path.exists(path):
                print(f"--- {name}\n" + open(path).read()[-3000:])
        print(f"{len(FAILURES)} failed")
        return 1
    shutil.rmtree(WORK, ignore_errors=True)
    return 0


if __name__ == "__main__":
    for tool in ("/usr/sbin/danted", "microsocks", "tinyproxy", "curl"):
        if not shutil.which(tool):
            print(f"missing {tool}: run scripts/setup.sh")
            sys.exit(1)
    sys.exit(main())
