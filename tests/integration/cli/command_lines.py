"""The command lines of the examples and the demo programs, and what a
server says when it cannot listen.

  command_lines.py CERT_SCRIPT PROGRAM...

Every program refuses a bad number, a missing value and an unknown option
with exit code 2 and names the argument; --help lists each option with its
default and exits 0. A server on a port in use exits 1 and prints the
address, "Could not bind socket." and the socket error behind it; so does
rallyhost without a display, and it does not print the chat page's address.
A server's --host takes a numeric address only.
ws_echo_server --tls speaks TLS 1.2 and 1.3; --tls-version 1.3 refuses 1.2.
"""
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def run(program, args, stdin=subprocess.DEVNULL):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    return subprocess.run([program] + args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60, env=env)


# Per program: an option that takes a number (None: it has none).
NUMBER_OPTION = {
    "ws_echo_server": "--port", "http_hello_server": "--port", "file_server": "--port", "tls_echo_server": "--port",
    "rallyhost": "--port", "ws_echo_client": None, "rallyjoin": None,
}


# Per program: values its options refuse, with what the refusal names.
HOST = [(["--host", "nonsense"], "'nonsense' is not a valid host"), (["--host", "1.2.3"], "'1.2.3'")]
BAD_VALUES = {
    "ws_echo_server": HOST + [(["--release-max-waiting", "-1"], "'-1'")], "http_hello_server": HOST, "file_server": HOST, "tls_echo_server": HOST,
    "ws_echo_client": [(["--proxy", "ftp://h:21"], "'ftp://h:21' is no proxy URL"),
                       (["--proxy", "socks5://h:0"], "'socks5://h:0': the proxy port"),
                       (["--proxy", "http://user:pw@"], "names no proxy host"), (["--proxy"], "--proxy")],
}


def refusals(program):
    name = os.path.basename(program)
    cases = [(["--no-such-option"], "'--no-such-option'")] + BAD_VALUES.get(name, [])
    number = NUMBER_OPTION[name]
    if number:
        cases += [([number, "abc"], "'abc'"), ([number, "70000"], "'70000'"), ([number, "-1"], "'-1'"),
                  ([number, "12 "], "'12 '"), ([number], number)]
    for args, named in cases:
        done = run(program, args)
        check(done.returncode == 2 and named in done.stderr and (args[0] in done.stderr),
              f"{name} {args} exits 2 naming {named} (got {done.returncode}: {done.stderr.strip()!r})")
    done = run(program, ["--help"])
    options = re.findall(r"^  (--[a-z-]+)", done.stdout, re.M)
    lines = [l for l in done.stdout.splitlines() if l.startswith("  --") and not l.startswith("  --help")]
    check(done.returncode == 0 and options and all(l.rstrip().endswith("]") for l in lines),
          f"{name} --help exits 0 and lists {len(options)} options, each with its default")


def busy_port(program):
    name = os.path.basename(program)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = run(program, ["--port", str(port)])
    check(done.returncode == 1 and f"127.0.0.1:{port}" in done.stderr and "Could not bind socket." in done.stderr
          and "10048" in done.stderr and "Address already in use" in done.stderr,
          f"{name} on a port in use exits 1 with the address and the cause ({done.stderr.strip()!r})")


def rallyhost_busy_port(program):
    """Without a display a failed Start is the end: no chat page address, a
    non-zero exit (stdin stays open, as a terminal's would)."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        proc = subprocess.Popen([program, "--bind", "127.0.0.1", "--port", str(port)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
    check(proc.returncode not in (0, None) and "chat page" not in out + err and f"127.0.0.1:{port}" in err
          and "Address already in use" in err,
          f"rallyhost on a port in use without a display exits non-zero without the chat page's address "
          f"({proc.returncode}: {err.strip()!r})")


def tls_versions(server, certs):
    def handshake(port, version):
        context = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
        context.minimum_version = context.maximum_version = version
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    return tls.version()
        except (ssl.SSLError, OSError) as e:
            return f"refused ({e.__class__.__name__})"

    for extra, expected in (([], {"TLSv1.2": "TLSv1.2", "TLSv1.3": "TLSv1.3"}),
                            (["--tls-version", "1.3"], {"TLSv1.2": "refused", "TLSv1.3": "TLSv1.3"}),
                            (["--tls-version", "1.2"], {"TLSv1.2": "TLSv1.2", "TLSv1.3": "refused"})):
        proc = subprocess.Popen([server, "--tls", os.path.join(certs, "server.pem"), os.path.join(certs, "server.key")]
                                + extra, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(proc.stdout.readline())
            for version, want in expected.items():
                got = handshake(port, getattr(ssl.TLSVersion, version.replace(".", "_")))
                check(got.startswith(want), f"ws_echo_server --tls {' '.join(extra)}: a {version} client: {got}")
        finally:
            proc.stdin.close()
            proc.wait(timeout=30)


def main():
    cert_script = sys.argv[1]
    programs = sys.argv[2:]
    for program in programs:
        refusals(program)
        # The servers that start without a certificate and print their errors.
        if os.path.basename(program) in ("ws_echo_server", "http_hello_server", "file_server"):
            busy_port(program)
        if os.path.basename(program) == "rallyhost":
            rallyhost_busy_port(program)
    server = next((p for p in programs if os.path.basename(p) == "ws_echo_server"), None)
    if server:
        with tempfile.TemporaryDirectory() as certs:
            subprocess.run(["bash", cert_script, certs], check=True)
            tls_versions(server, certs)
    if failures:
        print(f"{len(failures)} checks failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
