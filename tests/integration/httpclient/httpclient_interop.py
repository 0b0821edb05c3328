#!/usr/bin/python3
"""The command-line HTTP client (examples/http_fetch) against nginx and
apache, both started here as the current user on 127.0.0.1, on ports picked
here, with configurations, certificates and password files written here into
a temporary directory.

nginx serves static files (a small text, a 5 MiB binary), gzip'd (and so
chunked) when asked, a 301/302 chain (its hops on one kept connection, seen in
nginx's access log), a redirect loop, a 404, the request's method and a header
echoed back, a plain forward proxy, and two TLS servers: one whose
self-signed certificate names 127.0.0.1 and one whose certificate names
another host. apache serves a Digest area and a Basic area (static files and
a small CGI that echoes the request), and the same CGI unprotected for POST
bodies and multipart forms.

  httpclient_interop.py HTTP_FETCH
  httpclient_interop.py --client curl   the same cases driven with curl

The cases are written in http_fetch's options; for curl they are mapped to
curl's (-sS --fail-with-body, --cacert, -k, --digest, --basic, ...).
"""
import base64
import email.parser
import email.policy
import gzip
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import nginx_peer  # noqa: E402
from interop_run import free_port, wait_port  # noqa: E402  (free_port also for the scripts that import this one)

WORK = tempfile.mkdtemp(prefix="nyx-httpclient-")
PROCS = []
SMALL = b"Hello from nginx.\n" + b"The quick brown fox jumps over the lazy dog.\n" * 50
BIG = os.urandom(5 * 1024 * 1024)
SECRET = b"digest protected\n"
BASIC_SECRET = b"basic protected\n"
USER, PASSWORD, REALM = "alice", "s3cret pass", "nyx digest area"


def start(name, argv, ports):
    log = open(os.path.join(WORK, name + ".out"), "w")
    # A group of its own: apache's prefork signals its whole group when it stops.
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    PROCS.append(proc)
    for port in ports:
        wait_port(port, proc, name)


def write(path, data, mode=0o644):
    path = os.path.join(WORK, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def make_cert(name, san):
    key, cert = os.path.join(WORK, name + ".key"), os.path.join(WORK, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + san.split(":", 1)[1].split(",")[0],
                    "-addext", "subjectAltName=" + san], check=True, capture_output=True, timeout=60)
    return key, cert


def start_nginx(p):
    good_key, p["good_ca"] = make_cert("good", "IP:127.0.0.1,DNS:localhost")
    wrong_key, p["wrong_ca"] = make_cert("wrong", "DNS:wrong.example")
    root = os.path.join(WORK, "www")
    write("www/small.txt", SMALL)
    write("www/big.bin", BIG)
    prefix = os.path.join(WORK, "nginx")
    conf = nginx_peer.conf(prefix, f"""
  keepalive_timeout 30;
  gzip on;
  gzip_types *;
  chunked_transfer_encoding on;
  server {{
    listen 127.0.0.1:{p['nginx']};
    listen 127.0.0.1:{p['tls_good']} ssl;
    ssl_certificate {p['good_ca']};
    ssl_certificate_key {good_key};
    root {root};
    location = /chain/1 {{ return 301 /chain/2; }}
    location = /chain/2 {{ return 302 /chain/3; }}
    location = /chain/3 {{ return 301 /small.txt; }}
    location = /loop {{ return 302 /loop; }}
    location = /method {{ return 200 "$request_method\\n"; }}
    location = /header {{ return 200 "[$http_x_nyx_test]\\n"; }}
  }}
  server {{
    listen 127.0.0.1:{p['tls_wrong']} ssl;
    ssl_certificate {p['wrong_ca']};
    ssl_certificate_key {wrong_key};
    root {root};
  }}
  server {{
    listen 127.0.0.1:{p['proxy']};
    location / {{
      proxy_pass http://$http_host;
      add_header X-Nyx-Proxy passed;
    }}
  }}""", access_log="log_format conns '$connection $connection_requests $request_uri $status';\n"
                           f"  access_log {prefix}/logs/access.log conns;")
    path = write("nginx/nginx.conf", conf)
    start("nginx", nginx_peer.argv(prefix, path),
          [p["nginx"], p["tls_good"], p["tls_wrong"], p["proxy"]])


CGI = """#!/usr/bin/python3
import base64, json, os, sys
body = sys.stdin.buffer.read()
sys.stdout.write("Content-Type: application/json\\r\\n\\r\\n")
sys.stdout.write(json.dumps({
    "method": os.environ.get("REQUEST_METHOD"),
    "content_type": os.environ.get("CONTENT_TYPE", ""),
    "header": os.environ.get("HTTP_X_NYX_TEST", ""),
    "user": os.environ.get("REMOTE_USER", ""),
    "auth": os.environ.get("AUTH_TYPE", ""),
    "body": base64.b64encode(body).decode(),
}))
"""


def start_apache(p):
    root = os.path.join(WORK, "htdocs")
    write("htdocs/digest/secret.txt", SECRET)
    write("htdocs/basic/secret.txt", BASIC_SECRET)
    for d in ("cgi", "digest/cgi"):
        write(f"htdocs/{d}/echo", CGI, 0o755)
    ha1 = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).hexdigest()
    digest_file = write("digest.pw", f"{USER}:{REALM}:{ha1}\n")
    basic_file = os.path.join(WORK, "basic.pw")
    subprocess.run(["htpasswd", "-cbB", basic_file, USER, PASSWORD], check=True, capture_output=True, timeout=30)
    os.chmod(basic_file, 0o644)
    run = os.path.join(WORK, "apache")
    os.makedirs(run)
    mods = ["mpm_prefork", "authz_core", "authz_user", "authn_core", "authn_file", "auth_digest", "auth_basic",
            "mime", "cgi"]
    loads = "\n".join(f"LoadModule {m}_module /usr/lib/apache2/modules/mod_{m}.so" for m in mods)
    # apache refuses to serve as root: its children run as www-data then.
    user = "User www-data\nGroup www-data" if os.getuid() == 0 else ""
    conf = f"""
ServerRoot {run}
{loads}
{user}
ServerName 127.0.0.1
Listen 127.0.0.1:{p['apache']}
PidFile {run}/httpd.pid
ErrorLog {run}/error.log
LogLevel info
DefaultRuntimeDir {run}
LogFormat "%r %>s %u" plain
CustomLog {run}/access.log plain
TypesConfig /etc/mime.types
StartServers 2
DocumentRoot {root}
<Directory {root}>
  Require all granted
</Directory>
<Directory {root}/cgi>
  Options +ExecCGI
  SetHandler cgi-script
</Directory>
<Directory {root}/digest>
  AuthType Digest
  AuthName "{REALM}"
  AuthDigestProvider file
  AuthUserFile {digest_file}
  Require valid-user
</Directory>
<Directory {root}/digest/cgi>
  Options +ExecCGI
  SetHandler cgi-script
</Directory>
<Directory {root}/basic>
  AuthType Basic
  AuthName "nyx basic area"
  AuthBasicProvider file
  AuthUserFile {basic_file}
  Require valid-user
</Directory>
"""
    path = write("apache/httpd.conf", conf)
    start("apache", ["/usr/sbin/apache2", "-f", path, "-DFOREGROUND"], [p["apache"]])


class Client:
    """Runs one case's options through http_fetch as they are, or through curl."""

    CURL_MAP = {"--ca": "--cacert", "--insecure": "-k", "-d": "--data-binary"}
    CURL_AUTH = {"basic": "--basic", "digest": "--digest", "ntlm": "--ntlm"}

    def __init__(self, program, curl):
        self.program, self.curl = program, curl

    def argv(self, args):
        if not self.curl:
            return [self.program] + args
        out = [self.program, "-sS", "--fail-with-body"]
        it = iter(args)
        for a in it:
            if a == "--auth":
                out.append(self.CURL_AUTH[next(it)])
            else:
                out.append(self.CURL_MAP.get(a, a))
        return out

    def run(self, args):
        r = subprocess.run(self.argv(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def split_head(out):
    """The last response head of -i's output (curl prints every hop's) and the body."""
    head = ""
    while out.startswith(b"HTTP/"):
        ends = [(i, len(sep)) for sep in (b"\r\n\r\n", b"\n\n") if (i := out.find(sep)) >= 0]
        if not ends:
            break
        i, n = min(ends)
        head, out = out[:i].decode("latin-1"), out[i + n:]
    return head, out


def status(head):
    m = re.match(r"HTTP/\d(?:\.\d)? (\d{3})", head)
    return int(m.group(1)) if m else None


def header(head, name):
    for line in head.splitlines()[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == name.lower():
            return v.strip()
    return None


# Checks: each takes (rc, stdout, stderr) and returns an error text or None.
def ok(body):
    def check(rc, out, err):
        if rc != 0:
            return f"exit {rc}: {err.strip()}"
        if out != body:
            return f"body of {len(out)} bytes differs from the expected {len(body)}"
    return check


def fails(rc, out, err):
    if rc == 0:
        return "exit 0 where a failure was expected"
    if not err.strip():
        return f"exit {rc} without an error text on stderr"


def with_head(code, body, **headers):
    """-i: the head, a blank line, the body; the head's status and headers (value None: absent)."""
    def check(rc, out, err):
        if (code >= 400) != (rc != 0):
            return f"exit {rc} for status {code}: {err.strip()}"
        head, rest = split_head(out)
        if status(head) != code:
            return f"status {status(head)} in head {head!r}"
        for name, want in headers.items():
            got = header(head, name.replace("_", "-"))
            if (want is None) != (got is None) or (want and not re.fullmatch(want, got, re.I)):
                return f"{name}: {got!r} where {want!r} was expected"
        return body(rest) if callable(body) else (None if rest == body else f"body {rest[:80]!r}")
    return check


def gzipped(text):
    # Asked for with Accept-Encoding, the body may come inflated or as sent.
    def check(body):
        if body == text:
            return None
        try:
            return None if gzip.decompress(body) == text else "inflated body differs"
        except (OSError, EOFError, zlib.error) as e:
            return f"neither the text nor gzip: {e}"
    return check


def same_connection(p, uris):
    """The hops of a redirect chain went over one kept connection (nginx's access log)."""
    def check(rc, out, err):
        if rc != 0 or out != SMALL:
            return f"exit {rc}, body {out[:60]!r}: {err.strip()}"
        log = open(os.path.join(WORK, "nginx/logs/access.log")).read().split("\n")
        hops = [line.split() for line in log if line.split()[2:3] and line.split()[2] in uris][-len(uris):]
        if [h[2] for h in hops] != uris:
            return f"hops in the log: {hops}"
        if len({h[0] for h in hops}) != 1:
            return f"the hops went over several connections: {hops}"
    return check


def echoed(method, body=None, user="", auth="", header="", form=None):
    """The CGI's echo of the request; form: {name: (filename or None, content)} of a multipart body."""
    def check(rc, out, err):
        if rc != 0:
            return f"exit {rc}: {err.strip()} {out[:200]!r}"
        e = json.loads(out)
        got = base64.b64decode(e["body"])
        for k, want in (("method", method), ("user", user), ("auth", auth), ("header", header)):
            if e[k] != want:
                return f"{k}: {e[k]!r} where {want!r} was expected"
        if body is not None and got != body:
            return f"body {got[:80]!r}"
        if form is not None:
            if not e["content_type"].startswith("multipart/form-data"):
                return f"content type {e['content_type']!r}"
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + e["content_type"].encode() + b"\r\n\r\n" + got)
            parts = {part.get_param("name", header="content-disposition"):
                     (part.get_filename(), part.get_payload(decode=True)) for part in msg.iter_parts()}
            if parts != form:
                return f"form parts {({k: (f, v[:40]) for k, (f, v) in parts.items()})}"
    return check


def post_auth_passed(rc, out, err):
    # A POST to a static file behind Digest: past the challenge apache serves
    # the file (200; a 405 would be fine too); a 401 is the client's fault.
    head, _ = split_head(out)
    code = status(head)
    if code is None or code == 401:
        return f"status {code} (exit {rc}): {err.strip()}"


def cases(p):
    n, a = f"http://127.0.0.1:{p['nginx']}", f"http://127.0.0.1:{p['apache']}"
    good, wrong = f"https://127.0.0.1:{p['tls_good']}", f"https://127.0.0.1:{p['tls_wrong']}"
    upload = write("upload.bin", BIG[:100000])
    out_file = os.path.join(WORK, "out.bin")
    creds = f"{USER}:{PASSWORD}"

    def to_file(rc, out, err):
        if rc != 0 or out:
            return f"exit {rc}, {len(out)} bytes on stdout: {err.strip()}"
        with open(out_file, "rb") as f:
            return None if f.read() == BIG else "the file differs"

    return [
        # nginx, plain
        ("small file", [n + "/small.txt"], ok(SMALL)),
        ("5 MiB binary", [n + "/big.bin"], ok(BIG)),
        ("5 MiB binary to a file", ["-o", out_file, n + "/big.bin"], to_file),
        ("head then body", ["-i", n + "/small.txt"],
         with_head(200, SMALL, content_length=str(len(SMALL)), content_type="text/plain")),
        ("gzip'd text, chunked", ["-i", "-H", "Accept-Encoding: gzip", n + "/small.txt"],
         with_head(200, gzipped(SMALL), content_encoding="gzip", transfer_encoding="chunked")),
        ("gzip'd 5 MiB binary, chunked", ["-i", "-H", "Accept-Encoding: gzip", n + "/big.bin"],
         with_head(200, gzipped(BIG), content_encoding="gzip", transfer_encoding="chunked")),
        ("404", [n + "/missing.txt"], fails),
        ("404 head", ["-i", n + "/missing.txt"], with_head(404, lambda b: None)),
        ("method", ["-X", "DELETE", n + "/method"], ok(b"DELETE\n")),
        ("header", ["-H", "X-Nyx-Test: one two", n + "/header"], ok(b"[one two]\n")),
        ("301 not followed", ["-i", n + "/chain/1"], with_head(301, lambda b: None, location=r".*/chain/2")),
        ("301/302 chain on one connection", ["-L", n + "/chain/1"],
         same_connection(p, ["/chain/1", "/chain/2", "/chain/3", "/small.txt"])),
        ("redirect loop", ["-L", n + "/loop"], fails),
        ("forward proxy", ["-i", "--proxy", f"http://127.0.0.1:{p['proxy']}", n + "/small.txt"],
         with_head(200, SMALL, x_nyx_proxy="passed")),
        # nginx, TLS
        ("TLS with --ca", ["--ca", p["good_ca"], good + "/small.txt"], ok(SMALL)),
        ("TLS 5 MiB", ["--ca", p["good_ca"], good + "/big.bin"], ok(BIG)),
        ("TLS unknown issuer refused", [good + "/small.txt"], fails),
        ("TLS --insecure", ["--insecure", good + "/small.txt"], ok(SMALL)),
        ("TLS other name refused", ["--ca", p["wrong_ca"], wrong + "/small.txt"], fails),
        ("TLS other name --insecure", ["--insecure", wrong + "/small.txt"], ok(SMALL)),
        # apache
        ("POST body", ["-d", "a=1&b=two words", a + "/cgi/echo"], echoed("POST", b"a=1&b=two words")),
        ("PUT body with header", ["-X", "PUT", "-d", "payload", "-H", "X-Nyx-Test: put", a + "/cgi/echo"],
         echoed("PUT", b"payload", header="put")),
        ("multipart form", ["-F", "note=hello there", "-F", "file=@" + upload, a + "/cgi/echo"],
         echoed("POST", form={"note": (None, b"hello there"), "file": ("upload.bin", BIG[:100000])})),
        ("Digest", ["-u", creds, "--auth", "digest", a + "/digest/secret.txt"], ok(SECRET)),
        ("Digest wrong password", ["-u", USER + ":wrong", "--auth", "digest", a + "/digest/secret.txt"], fails),
        ("Digest without credentials", [a + "/digest/secret.txt"], fails),
        ("Digest POST to a static file", ["-i", "-u", creds, "--auth", "digest", "-d", "x=1",
                                          a + "/digest/secret.txt"], post_auth_passed),
        ("Digest POST body", ["-u", creds, "--auth", "digest", "-d", "digest body", a + "/digest/cgi/echo"],
         echoed("POST", b"digest body", user=USER, auth="Digest")),
        ("Basic", ["-u", creds, "--auth", "basic", a + "/basic/secret.txt"], ok(BASIC_SECRET)),
        ("Basic wrong password", ["-u", USER + ":wrong", "--auth", "basic", a + "/basic/secret.txt"], fails),
    ]


def main():
    args = sys.argv[1:]
    curl = args[:1] == ["--client"]
    if curl and args[1:] != ["curl"] or not curl and len(args) != 1:
        print(__doc__)
        return 2
    client = Client(shutil.which("curl") if curl else args[0], curl)
    p = {k: free_port() for k in ("nginx", "tls_good", "tls_wrong", "proxy", "apache")}
    failures = []
    passed = 0
    try:
        # The servers' children may run as another user (apache as root).
        os.chmod(WORK, 0o755)
        start_nginx(p)
        start_apache(p)
        for name, argv, check in cases(p):
            try:
                error = check(*client.run(argv))
            except subprocess.TimeoutExpired:
                error = "timed out"
            except Exception as e:  # output the check could not read
                error = f"{type(e).__name__}: {e}"
            if error:
                failures.append(name)
                print(f"FAIL {name}: {error}\n     {' '.join(client.argv(argv))}")
            else:
                passed += 1
                print(f"ok   {name}")
    except Exception as e:
        failures.append(f"set-up: {e}")
        print(f"FAIL set-up: {e}")
    finally:
        for proc in PROCS:
            proc.terminate()
        for proc in PROCS:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)  # the workers too
                proc.wait()
    if failures:
        for log in ("nginx/logs/error.log", "apache/error.log", "nginx.out", "apache.out"):
            path = os.path.join(WORK, log)
            if os.path.exists(path):
                print(f"--- {log}\n" + open(path, errors="replace").read()[-3000:])
    else:
        shutil.rmtree(WORK, ignore_errors=True)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    for tool in ("/usr/sbin/nginx", "/usr/sbin/apache2", "htpasswd", "openssl", "curl"):
        if not (os.path.exists(tool) or shutil.which(tool)):
            print(f"missing {tool}: run scripts/setup.sh")
            sys.exit(1)
    sys.exit(main())
