"""The example file server over HTTP/2 and as a forward proxy:
- curl --http2-prior-knowledge and curl --http2 (ALPN h2 over TLS) upload one
  file, several files with fields, and a hostile name (which must land inside
  the upload folder or nowhere), and fetch files of the document root;
- nghttp fetches the document root and receives the pushed links;
- file_server --forward replays requests in absolute form to a second
  file_server and to nginx, answering what a direct request answers, the
  target seeing X-Forwarded-For and X-Forwarded-Host; a target that is the
  proxy itself is refused, a target that refuses the connection gives a 500.

usage: file_server_h2_forward.py FILE_SERVER MAKE_CERTS
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import nginx_peer  # noqa: E402
from interop_run import free_port, wait_port  # noqa: E402

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f" -- {detail}"), flush=True)
    if not ok:
        failures.append(name)


def curl(*args):
    """(status, http version, body) of one curl run."""
    out = subprocess.run(["curl", "-s", "--max-time", "30", "-w", "\n%{http_code} %{http_version}", *args],
                         capture_output=True).stdout
    body, _, tail = out.rpartition(b"\n")
    code, _, version = tail.decode().partition(" ")
    return int(code or 0), version, body


def curl_head(*args):
    """Status line and headers (names lower-cased) of one curl run, and the body."""
    out = subprocess.run(["curl", "-s", "--max-time", "30", "-D", "-", *args], capture_output=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return lines[0], headers, body


class FileServer:
    def __init__(self, exe, *args):
        self.proc = subprocess.Popen([exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_nginx(work, port, root):
    prefix = os.path.join(work, "nginx")
    conf = nginx_peer.conf(prefix, f"""
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location = /forwarded {{ return 200 "for=[$http_x_forwarded_for] host=[$http_x_forwarded_host]\\n"; }}
    location = /method {{ return 200 "$request_method $request_uri\\n"; }}
    location = /teapot {{ add_header X-Nyx-Test teapot always; return 418 "short and stout\\n"; }}
  }}""", types="text/plain txt; text/html html;")
    path = os.path.join(prefix, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    proc = subprocess.Popen(nginx_peer.argv(prefix, path),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc, "nginx")
        return proc
    except RuntimeError:
        proc.kill()
        raise RuntimeError("nginx did not start: " + open(prefix + "/logs/error.log").read()[-2000:])


def uploads(work, url, up, extra, label):
    src = os.path.join(work, "src-" + label)
    os.makedirs(src)

    def source(name, data):
        path = os.path.join(src, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    one = os.urandom(300000)
    code, version, body = curl(*extra, "-F", "file=@" + source("one.bin", one), url)
    check(f"{label}: one file", code == 200 and version == "2" and body == b"stored one.bin\n"
          and open(os.path.join(up, "one.bin"), "rb").read() == one, (code, version, body))

    a, b = os.urandom(70000), b"second file\n"
    code, _, body = curl(*extra, "-F", "a=@" + source("a.bin", a), "-F", "title=two files",
                         "-F", "b=@" + source("b.txt", b), "-F", "n=2", url)
    lines = sorted(body.decode().splitlines())
    check(f"{label}: several files with fields",
          code == 200 and lines == ["field n=2", "field title=two files", "stored a.bin", "stored b.txt"]
          and open(os.path.join(up, "a.bin"), "rb").read() == a and open(os.path.join(up, "b.txt"), "rb").read() == b,
          (code, body))

    before = set(os.listdir(work))
    code, _, body = curl(*extra, "-F", "x=@" + source("h.txt", b"hostile") + ";filename=../../escaped-" + label, url)
    outside = set(os.listdir(work)) - before
    inside = os.path.join(up, "escaped-" + label)
    check(f"{label}: a hostile name stays in the upload folder",
          not outside and (not os.path.exists(inside) or open(inside, "rb").read() == b"hostile"), (code, body, outside))
    leftovers = [n for n in os.listdir(up) if n.endswith(".nyx_ps")]
    check(f"{label}: no temporary files left", not leftovers, leftovers)


def fetches(url, extra, label, page):
    code, version, body = curl(*extra, url + "/page.html")
    check(f"{label}: a file of the root", code == 200 and version == "2" and body == page, (code, version, body[:80]))
    code, _, body = curl(*extra, "--path-as-is", url + "/../secret.txt")
    check(f"{label}: a path leaving the root is refused", code == 404, (code, body[:80]))
    code, _, body = curl(*extra, "--path-as-is", url + "/%2e%2e/secret.txt")
    check(f"{label}: an encoded path leaving the root is refused", code == 404, (code, body[:80]))


def main(exe, make_certs):
    work = tempfile.mkdtemp(prefix="nyx-h2fwd-")
    servers, nginx = [], None
    try:
        subprocess.run(["bash", make_certs, work], check=True, capture_output=True)
        ca = os.path.join(work, "ca.pem")
        site, site2, up = (os.path.join(work, d) for d in ("site", "site2", "site/up"))
        os.makedirs(up)
        os.makedirs(site2)
        page = b"<html><link rel=stylesheet href=/style.css><p>root</p></html>\n"
        for root, name, data in ((site, "page.html", page), (site, "style.css", b"p { color: red }\n"),
                                 (site, "app.js", b"console.log(1)\n"), (site2, "b.txt", b"from the second\n"),
                                 (site2, "page.html", page), (work, "secret.txt", b"secret\n")):
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)

        common = ["--root", site, "--upload-dir", up + "/", "--http2", "--push", "/page.html", "/style.css,/app.js"]
        plain = FileServer(exe, *common)
        tls = FileServer(exe, *common, "--tls", os.path.join(work, "server.pem"), os.path.join(work, "server.key"))
        target = FileServer(exe, "--root", site2)
        proxy = FileServer(exe, "--forward")
        servers += [plain, tls, target, proxy]

        prior = ["--http2-prior-knowledge"]
        alpn = ["--http2", "--cacert", ca]
        plain_url, tls_url = f"http://127.0.0.1:{plain.port}", f"https://localhost:{tls.port}"
        uploads(work, plain_url + "/upload", up, prior, "h2c prior knowledge")
        uploads(work, tls_url + "/upload", up, alpn, "h2 by ALPN")
        fetches(plain_url, prior, "h2c prior knowledge", page)
        fetches(tls_url, alpn, "h2 by ALPN", page)

        for url in (plain_url, tls_url):
            r = subprocess.run(["nghttp", "-n", "-s", url + "/page.html"], capture_output=True, text=True,
                               timeout=30)
            ok = r.returncode == 0 and "/page.html" in r.stdout and "/style.css" in r.stdout and "/app.js" in r.stdout
            check(f"nghttp {url.split(':')[0]}: the page and its pushed links", ok, r.stdout[-500:] + r.stderr[-300:])
        r = subprocess.run(["nghttp", "-n", "-s", plain_url + "/style.css"], capture_output=True, text=True, timeout=30)
        check("nghttp: a path without a push entry pushes nothing",
              r.returncode == 0 and "/app.js" not in r.stdout, r.stdout[-500:])

        nginx_port = free_port()
        nginx = start_nginx(work, nginx_port, site2)
        via = ["-x", f"http://127.0.0.1:{proxy.port}"]
        # The same request direct and through the proxy: same status and body,
        # the proxy's own framing aside.
        for label, url in (("file_server", f"http://127.0.0.1:{target.port}"), ("nginx", f"http://127.0.0.1:{nginx_port}")):
            for path in ("/b.txt", "/page.html", "/missing", "/method?x=1&y=two", "/teapot"):
                direct = curl_head(url + path)
                forwarded = curl_head(*via, url + path)
                same = direct[0].split(" ")[1] == forwarded[0].split(" ")[1] and direct[2] == forwarded[2] and \
                    direct[1].get("content-type") == forwarded[1].get("content-type")
                check(f"forward to {label} {path}", same, (direct[0], forwarded[0], direct[2][:60], forwarded[2][:60]))
        status, headers, _ = curl_head(*via, f"http://127.0.0.1:{nginx_port}/teapot")
        check("forward: the target's own header lines come back", headers.get("x-nyx-test") == ["teapot"], headers)
        code, _, body = curl(*via, "-H", "Proxy-Authorization: Basic c2VjcmV0", f"http://127.0.0.1:{nginx_port}/forwarded")
        check("forward: X-Forwarded-For and X-Forwarded-Host reach the target",
              code == 200 and body == f"for=[127.0.0.1] host=[127.0.0.1:{nginx_port}]\n".encode(), (code, body))
        code, _, body = curl(*via, "-X", "POST", "--data-binary", "abc", f"http://127.0.0.1:{nginx_port}/method")
        check("forward: a POST keeps its method", code == 200 and body == b"POST /method\n", (code, body))

        code, _, body = curl(*via, f"http://127.0.0.1:{proxy.port}/b.txt")
        check("forward: the proxy itself as target is refused", code == 508, (code, body))
        code, _, body = curl(*via, f"http://localhost:{proxy.port}/b.txt")
        check("forward: the proxy under another name is refused", code == 508, (code, body))
        code, _, body = curl(*via, f"http://127.0.0.1:{free_port()}/b.txt")
        check("forward: a target that refuses gives 500", code == 500, (code, body))
    finally:
        for s in servers:
            s.stop()
        if nginx:
            nginx.terminate()
            nginx.wait(15)
    if failures:
        print(f"{len(failures)} failed; work folder kept: {work}")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    for tool in ("curl", "nghttp", "/usr/sbin/nginx"):
        if not shutil.which(tool) and not os.path.exists(tool):
            print(f"missing {tool}: run scripts/setup.sh")
            sys.exit(1)
    sys.exit(main(sys.argv[1], sys.argv[2]))
