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

With the WebSocket programs given, our WebSocket client goes through the same
proxies too: the client component (ws_client_component_peer) exchanges text,
binary and long messages with ws_echo_server, plain and over TLS (verified
against the test CA and the target's name), through each proxy and through
two chained ones; the ws_echo_client example echoes a python wss server's
messages through them, which sees the target's name (not the proxy's) as
SNI; a wrong password (tinyproxy answers the wrong Basic credentials with
401), a certificate for another name and a target the proxy cannot reach end
the example with exit 1 and the clear error.

  proxy_interop.py PROXY_PEER [WS_PEER ECHO_SERVER ECHO_CLIENT CERT_SCRIPT]
"""
import asyncio
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interop_run import free_port, wait_port  # noqa: E402

PEER = sys.argv[1]
WS_PEER, ECHO_SERVER, ECHO_CLIENT, CERT_SCRIPT = (sys.argv[2:6] + [None] * 4)[:4]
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


def echo_server(args):
    server = subprocess.Popen([ECHO_SERVER] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    PROCS.append(server)
    return server, int(server.stdout.readline())


def ws_peer(name, proxies, host, port, args=()):
    argv = [WS_PEER, host, str(port), "/"] + list(args)
    for p in proxies:
        argv += ["--proxy", p]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    check("ws component " + name, r.returncode == 0, (r.stdout + r.stderr).strip())


def other_name_cert(certs):
    """A certificate of the test CA for elsewhere.test only."""
    def run(*argv):
        subprocess.run(argv, cwd=certs, check=True, capture_output=True)
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        "elsewhere.key", "-subj", "/CN=elsewhere.test", "-out", "elsewhere.csr")
    with open(os.path.join(certs, "elsewhere.ext"), "w") as f:
        f.write("subjectAltName=DNS:elsewhere.test\n")
    run("openssl", "x509", "-req", "-in", "elsewhere.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
        "0x5eed", "-days", "30", "-extfile", "elsewhere.ext", "-out", "elsewhere.pem")


async def example_through(name, proxies, certs, cert="server", expect_error=None):
    """ws_echo_client through the proxies to a python wss server on
    127.0.0.1, addressed as localhost; the server records the SNI."""
    import ssl
    import websockets
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certs, cert + ".pem"), os.path.join(certs, cert + ".key"))
    names, echoed = [], []
    context.sni_callback = lambda sock, server_name, ctx: names.append(server_name)

    async def handler(ws):
        for message in ("through the proxy", bytes(range(256)) * 40):
            await ws.send(message)
            echoed.append(await asyncio.wait_for(ws.recv(), 20) == message)
        await ws.close()

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        argv = [ECHO_CLIENT, f"wss://localhost:{port}/", "--ca", os.path.join(certs, "ca.pem")]
        for p in proxies:
            argv += ["--proxy", p]
        proc = await asyncio.create_subprocess_exec(*argv, stderr=asyncio.subprocess.PIPE)
        _, err = await asyncio.wait_for(proc.communicate(), 30)
    err = err.decode().strip()
    if expect_error:
        check("ws example " + name, proc.returncode == 1 and expect_error in err and not echoed,
              f"rc {proc.returncode}: {err}")
    else:
        check("ws example " + name, proc.returncode == 0 and echoed == [True, True] and names == ["localhost"],
              f"rc {proc.returncode}, echoed {echoed}, SNI {names}: {err}")


def websocket_cases(d, m, ma, t):
    routes = [
        ("dante socks5", [f"socks5://127.0.0.1:{d}"]),
        ("dante socks4", [f"socks4://127.0.0.1:{d}"]),
        ("dante socks4 with user id", [f"socks4://nyxuser@127.0.0.1:{d}"]),
        ("microsocks", [f"socks5://127.0.0.1:{m}"]),
        ("microsocks user", [f"socks5://nyxuser:nyxsecret@127.0.0.1:{ma}"]),
        ("tinyproxy connect", [f"http://nyxuser:nyxsecret@127.0.0.1:{t}"]),
        ("chain socks5 then connect", [f"socks5://127.0.0.1:{m}", f"http://nyxuser:nyxsecret@127.0.0.1:{t}"]),
        ("chain connect then socks4", [f"http://nyxuser:nyxsecret@127.0.0.1:{t}", f"socks4://127.0.0.1:{d}"]),
    ]
    with tempfile.TemporaryDirectory() as certs:
        subprocess.run(["bash", CERT_SCRIPT, certs], check=True)
        plain, plain_port = echo_server([])
        tls, tls_port = echo_server(["--tls", os.path.join(certs, "server.pem"), os.path.join(certs, "server.key")])
        for name, proxies in routes:
            ws_peer(name + " ws://", proxies, "127.0.0.1", plain_port)
            ws_peer(name + " wss://", proxies, "localhost", tls_port, ["--ca", os.path.join(certs, "ca.pem")])
        for server in (plain, tls):
            server.stdin.close()
        check("ws echo servers end", all(server.wait(timeout=30) == 0 for server in (plain, tls)))

        other_name_cert(certs)
        for name, proxies in (routes[3], routes[5], routes[6]):
            asyncio.run(example_through(name, proxies, certs))
        asyncio.run(example_through("wrong socks password", [f"socks5://nyxuser:wrong@127.0.0.1:{ma}"], certs,
                                    expect_error="Authentication error to socks server."))
        asyncio.run(example_through("wrong proxy password", [f"http://nyxuser:wrong@127.0.0.1:{t}"], certs,
                                    expect_error="401 Unauthorized"))
        asyncio.run(example_through("certificate for another name", routes[3][1], certs, cert="elsewhere",
                                    expect_error="certificate"))
        closed = free_port()
        r = subprocess.run([ECHO_CLIENT, f"ws://127.0.0.1:{closed}/", "--proxy", f"socks5://127.0.0.1:{d}"],
                           capture_output=True, text=True, timeout=60)
        check("ws example dante refuses a closed port", r.returncode == 1 and "Connection refused." in r.stderr,
              f"rc {r.returncode}: {r.stderr.strip()}")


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
        if WS_PEER:
            websocket_cases(d, m, ma, t)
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
