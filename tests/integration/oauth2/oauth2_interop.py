"""The OAuth2 server against requests-oauthlib: the authorization-code grant
and a refresh, with this script as the browser and as the client app.

argv[1] is the oauth2_server_peer program, argv[2] the test certificate
script (tests/toolkit/make_tls_test_certs.sh). The script runs the app's
redirect endpoint on loopback, gets the authorization page, posts its
sign-in form, follows the redirect to that endpoint, exchanges the code with
OAuth2Session.fetch_token (client authentication by HTTP Basic, as the
library sends it), uses the token on an HTTP request and a WebSocket
upgrade, refreshes it, and checks that the old token is refused and the new
one taken, and that replaying the code withdraws the tokens it gave.
"""
import http.server
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse

import requests
from requests_oauthlib import OAuth2Session

PEER, CERTS = sys.argv[1], sys.argv[2]
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


class Callback(http.server.BaseHTTPRequestHandler):
    received = []

    def do_GET(self):
        Callback.received.append(self.path)
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"signed in")

    def log_message(self, *args):
        pass


def upgrade_status(port, ca, token):
    """The status line of a WebSocket upgrade that carries the token."""
    context = ssl.create_default_context(cafile=ca)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(("GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                       f"Authorization: Bearer {token}\r\n\r\n").encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
    return head.split(b"\r\n", 1)[0].decode()


def run(port, client_id, secret, redirect, ca):
    base = f"https://localhost:{port}"
    app = OAuth2Session(client_id, redirect_uri=redirect, scope=["read", "write"])
    app.verify = ca
    authorization_url, state = app.authorization_url(base + "/nyx/oauth2/auth")

    browser = requests.Session()
    browser.verify = ca
    # The test CA, whatever the environment names.
    browser.trust_env = app.trust_env = False
    page = browser.get(authorization_url, timeout=20)
    check(page.status_code == 200 and "OAuth2 Authorization" in page.text, "the authorization page is served")
    check("interop app" in page.text and "Scopes: read write" in page.text, "the page names the app and the scopes")
    form = dict(re.findall(r'<input type="hidden" name="([a-z_]+)" value="([^"]*)"', page.text))
    check(form.get("request_type") == "sign-in" and len(form.get("id", "")) == 64, "the sign-in form has its fields")

    # A wrong password is refused and uses the authorization up.
    wrong = browser.post(authorization_url, data=dict(form, username="alice", password="guess"),
                         allow_redirects=False, timeout=20)
    check(wrong.status_code == 404, "a wrong password is refused")
    page = browser.get(authorization_url, timeout=20)
    form = dict(re.findall(r'<input type="hidden" name="([a-z_]+)" value="([^"]*)"', page.text))

    signed = browser.post(authorization_url, data=dict(form, username="alice", password="wonder land"),
                          allow_redirects=False, timeout=20)
    location = signed.headers.get("Location", "")
    check(signed.status_code == 302 and location.startswith(redirect + "?code="), "sign-in redirects to the app")
    followed = browser.get(location, timeout=20)
    check(followed.status_code == 200 and len(Callback.received) == 1, "the redirect reaches the app's endpoint")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(Callback.received[-1]).query)
    check(query.get("state") == [state], "the state comes back unchanged")
    code = query.get("code", [""])[0]
    check(re.fullmatch(r"[0-9a-f]{32}", code) is not None, "the code is 32 hexadecimal characters")

    token = app.fetch_token(base + "/nyx/oauth2/token", code=code, client_secret=secret, verify=ca)
    check(token.get("token_type") == "Bearer" and len(token.get("access_token", "")) == 64, "the code gives a token")
    check(token.get("scope") == ["read", "write"] and 0 < token.get("expires_in", 0) <= 3600,
          "the token has its scope and life")
    check(len(token.get("refresh_token", "")) == 64, "the token comes with a refresh token")
    data = app.get(base + "/data", timeout=20)
    check(data.status_code == 200 and data.text == "data at /data", "the token opens an HTTP request")
    check(upgrade_status(port, ca, token["access_token"]).startswith("HTTP/1.1 101"), "the token opens a WebSocket")

    old = token["access_token"]
    fresh = app.refresh_token(base + "/nyx/oauth2/token", auth=(client_id, secret), verify=ca)
    check(len(fresh.get("access_token", "")) == 64 and fresh["access_token"] != old, "a refresh gives a new token")
    check(app.get(base + "/data", timeout=20).status_code == 200, "the new token opens an HTTP request")
    stale = requests.get(base + "/data", verify=ca, headers={"Authorization": "Bearer " + old}, timeout=20)
    check(stale.status_code == 401, "the replaced token is refused")
    check(upgrade_status(port, ca, old) == "", "the replaced token opens no WebSocket")
    check(upgrade_status(port, ca, fresh["access_token"]).startswith("HTTP/1.1 101"), "the new token opens a WebSocket")

    bad = requests.post(base + "/nyx/oauth2/token", verify=ca, auth=(client_id, "wrong"), timeout=20,
                        data={"grant_type": "refresh_token", "refresh_token": token["refresh_token"]})
    check(bad.status_code == 401 and bad.json().get("error") == "invalid_client", "a wrong secret is refused")

    # The code again: refused, and the tokens it gave are withdrawn.
    replay = requests.post(base + "/nyx/oauth2/token", verify=ca, auth=(client_id, secret), timeout=20,
                           data={"grant_type": "authorization_code", "code": code, "redirect_uri": redirect})
    check(replay.status_code == 400 and replay.json().get("error") == "invalid_grant", "a replayed code is refused")
    check(app.get(base + "/data", timeout=20).status_code == 401, "a replayed code withdraws its tokens")


with tempfile.TemporaryDirectory() as folder:
    subprocess.run(["bash", CERTS, folder], check=True)
    callback = http.server.HTTPServer(("127.0.0.1", 0), Callback)
    threading.Thread(target=callback.serve_forever, daemon=True).start()
    redirect = f"http://127.0.0.1:{callback.server_address[1]}/callback"
    server = subprocess.Popen([PEER, os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"), redirect],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        client_id = server.stdout.readline().strip()
        secret = server.stdout.readline().strip()
        try:
            run(port, client_id, secret, redirect, os.path.join(folder, "ca.pem"))
        except Exception as e:  # noqa: BLE001 - reported as a failure
            check(False, f"no exception ({e!r})")
    finally:
        server.stdin.close()
        server.wait(timeout=60)
        callback.shutdown()
    check(server.returncode == 0, "the server ended cleanly")
sys.exit(1 if failures else 0)
