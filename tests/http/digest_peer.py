#!/usr/bin/python3
# Second opinion on Digest answers (RFC 2617 / RFC 7616): reads one case per
# line, tab-separated (user, password, realm, nonce, cnonce, nc, qop,
# algorithm, method, uri, body), and prints the expected response per line.
# MD5 answers with qop "auth" or none come from urllib's own Digest handler;
# the rest from hashlib.
import hashlib
import sys
import urllib.request

HASHES = {
    "MD5": hashlib.md5,
    "SHA-256": hashlib.sha256,
    "SHA-512-256": lambda b: hashlib.new("sha512_256", b),
}


def by_hashlib(user, pw, realm, nonce, cnonce, nc, qop, alg, method, uri, body):
    base = alg[:-5] if alg.endswith("-sess") else alg
    h = lambda s: HASHES[base](s.encode()).hexdigest()
    a1 = f"{user}:{realm}:{pw}"
    if alg.endswith("-sess"):
        a1 = f"{h(a1)}:{nonce}:{cnonce}"
    a2 = f"{method}:{uri}" + (f":{h(body)}" if qop == "auth-int" else "")
    middle = f"{nc}:{cnonce}:{qop}:" if qop else ""
    return h(f"{h(a1)}:{nonce}:{middle}{h(a2)}")


def by_urllib(user, pw, realm, nonce, cnonce, nc, qop, method, uri):
    mgr = urllib.request.HTTPPasswordMgr()
    mgr.add_password(realm, "http://peer/", user, pw)
    handler = urllib.request.AbstractDigestAuthHandler(mgr)
    handler.get_cnonce = lambda _nonce: cnonce
    handler.last_nonce = nonce
    handler.nonce_count = int(nc, 16) - 1
    chal = {"realm": realm, "nonce": nonce, "algorithm": "MD5"}
    if qop:
        chal["qop"] = qop
    req = urllib.request.Request("http://peer" + uri, method=method)
    header = handler.get_authorization(req, chal)
    return header.split('response="')[1].split('"')[0]


for line in open(sys.argv[1], encoding="utf-8"):
    f = line.rstrip("\n").split("\t")
    expected = by_hashlib(*f)
    user, pw, realm, nonce, cnonce, nc, qop, alg, method, uri, body = f
    if alg == "MD5" and qop in ("auth", ""):
        other = by_urllib(user, pw, realm, nonce, cnonce, nc, qop, method, uri)
        if other != expected:
            expected = "urllib disagrees: " + other
    print(expected)
