#!/usr/bin/python3
# Second opinion on Digest answers (RFC 2617 / RFC 7616), checked as a server
# would: reads one case per line, tab-separated (user, password, realm, nonce,
# cnonce, nc, qop, algorithm, method, uri, body, the client's Authorization
# value), reads the value with urllib's header-list parser, and prints per
# line the expected response, or what in the value is wrong. MD5 answers with
# qop "auth" or none are computed by urllib's own Digest handler as well; the
# rest by hashlib.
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


def check_fields(value, user, realm, nonce, cnonce, nc, qop, alg, uri):
    scheme, _, rest = value.partition(" ")
    got = urllib.request.parse_keqv_list(urllib.request.parse_http_list(rest))
    want = {"username": user, "realm": realm, "nonce": nonce, "algorithm": alg, "uri": uri}
    if qop:
        want.update({"qop": qop, "nc": nc, "cnonce": cnonce})
    wrong = [k for k, v in want.items() if got.get(k) != v and not (k == "algorithm" and
                                                                     got.get(k, "").upper() == v.upper())]
    if not qop:
        wrong += [k for k in ("qop", "nc", "cnonce") if k in got]
    if scheme != "Digest":
        wrong.append("scheme")
    return got.get("response"), wrong


for line in open(sys.argv[1], encoding="utf-8"):
    f = line.rstrip("\n").split("\t")
    value = f.pop()
    expected = by_hashlib(*f)
    user, pw, realm, nonce, cnonce, nc, qop, alg, method, uri, body = f
    if alg == "MD5" and qop in ("auth", ""):
        other = by_urllib(user, pw, realm, nonce, cnonce, nc, qop, method, uri)
        if other != expected:
            expected = "urllib disagrees: " + other
    response, wrong = check_fields(value, user, realm, nonce, cnonce, nc, qop, alg, uri)
    if wrong:
        expected = "wrong fields: " + ",".join(wrong)
    elif response != expected:
        expected = "wrong response: " + str(response)
    print(expected)
