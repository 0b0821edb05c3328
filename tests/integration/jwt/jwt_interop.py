#!/usr/bin/python3
"""JWT interoperability of examples/jwt_token with python3-jwt (PyJWT),
python3-jwcrypto and node jose, for HS/RS/ES 256/384/512.

Every algorithm: tokens signed by each peer verify with ours and ours verify
with each peer. Then a table of bad tokens (tampered, expired, not yet
valid, wrong key, confused algorithm, "none") is refused by ours and by
every peer alike. Keys are made with the openssl command.

usage: jwt_interop.py JWT_TOKEN NODE JWT_JOSE_PEER_MJS
"""
import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import tempfile
import time

import jwt as pyjwt
from jwcrypto import jwk as jc_jwk
from jwcrypto import jwt as jc_jwt

TOOL, NODE, JOSE_PEER = sys.argv[1:4]
ALGS = ["HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"]
CURVES = {"ES256": "P-256", "ES384": "P-384", "ES512": "P-521"}
SECRET = "a-shared-secret-of-sixty-four-bytes-for-every-hmac-algorithm-xyz"
OTHER_SECRET = SECRET[::-1]
failures = []
checks = 0


def check(ok, what):
    global checks
    checks += 1
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Keys:
    def __init__(self, folder):
        self.folder = folder
        self.cache = {}

    def make(self, name, alg):
        """(private PEM, public PEM) of a new key for alg's family."""
        if name in self.cache:
            return self.cache[name]
        priv = os.path.join(self.folder, name + ".key")
        pub = os.path.join(self.folder, name + ".pub")
        if alg.startswith("RS"):
            opts = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]
        else:
            opts = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + CURVES[alg]]
        subprocess.run(["openssl", "genpkey", *opts, "-out", priv], check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", priv, "-pubout", "-out", pub], check=True, capture_output=True)
        self.cache[name] = (priv, pub)
        return self.cache[name]


def read(path):
    with open(path) as f:
        return f.read()


# ---- the four parties ------------------------------------------------------------------

def ours_sign(alg, key, claims):
    arg = ["--secret", key] if alg.startswith("HS") else ["--key", key]
    r = subprocess.run([TOOL, "sign", "--alg", alg, *arg, "--claims", json.dumps(claims)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def ours_verify(alg, key, token):
    arg = ["--secret", key] if alg.startswith("HS") else ["--key", key]
    r = subprocess.run([TOOL, "verify", "--alg", alg, *arg, token], capture_output=True, text=True, timeout=30)
    return True if r.returncode == 0 else (r.stdout.strip() or "refused")


def pyjwt_sign(alg, key, claims):
    return pyjwt.encode(claims, key, algorithm=alg, headers={"typ": "JWT"})


def pyjwt_verify(alg, key, token):
    try:
        pyjwt.decode(token, key, algorithms=[alg])
        return True
    except Exception as e:  # every refusal is an exception
        return type(e).__name__


def jc_key(alg, key, private):
    if alg.startswith("HS"):
        return jc_jwk.JWK(kty="oct", k=b64url(key.encode()))
    return jc_jwk.JWK.from_pem(key.encode())


def jc_sign(alg, key, claims):
    t = jc_jwt.JWT(header={"alg": alg, "typ": "JWT"}, claims=claims)
    t.make_signed_token(jc_key(alg, key, True))
    return t.serialize()


def jc_verify(alg, key, token):
    try:
        t = jc_jwt.JWT(algs=[alg])
        t.leeway = 0  # the library forgives a minute by default
        t.deserialize(token, jc_key(alg, key, False))
        return True
    except Exception as e:
        return type(e).__name__


def jose_batch(tasks):
    r = subprocess.run([NODE, JOSE_PEER], input=json.dumps(tasks), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def main():
    now = int(time.time())
    claims = {"sub": "alice", "iat": now, "exp": now + 600, "admin": True}
    with tempfile.TemporaryDirectory() as folder:
        keys = Keys(folder)
        material = {}  # alg -> (sign key for ours, sign key text, verify key for ours, verify key text)
        for alg in ALGS:
            if alg.startswith("HS"):
                material[alg] = (SECRET, SECRET, SECRET, SECRET)
            else:
                priv, pub = keys.make(alg[:2] + (alg[2:] if alg.startswith("ES") else ""), alg)
                material[alg] = (priv, read(priv), pub, read(pub))

        # Tokens from every signer.
        signed = {}
        jose_tasks = []
        for alg in ALGS:
            ours_key, priv_text, _, _ = material[alg]
            signed[(alg, "ours")] = ours_sign(alg, ours_key, claims)
            signed[(alg, "pyjwt")] = pyjwt_sign(alg, priv_text, claims)
            signed[(alg, "jwcrypto")] = jc_sign(alg, priv_text, claims)
            jose_tasks.append({"op": "sign", "alg": alg, "key": priv_text, "claims": claims})
        for alg, token in zip(ALGS, jose_batch(jose_tasks)):
            check(isinstance(token, str), f"jose signs {alg}: {token}")
            signed[(alg, "jose")] = token

        # Every token checked by every verifier.
        jose_tasks, jose_names = [], []
        for (alg, signer), token in signed.items():
            _, _, ours_pub, pub_text = material[alg]
            check(ours_verify(alg, ours_pub, token) is True, f"ours verifies {alg} from {signer}")
            check(pyjwt_verify(alg, pub_text, token) is True, f"pyjwt verifies {alg} from {signer}")
            check(jc_verify(alg, pub_text, token) is True, f"jwcrypto verifies {alg} from {signer}")
            jose_tasks.append({"op": "verify", "alg": alg, "key": pub_text, "token": token})
            jose_names.append(f"jose verifies {alg} from {signer}: ")
        for name, result in zip(jose_names, jose_batch(jose_tasks)):
            check(result is True, name + str(result))

        # Bad tokens, refused by everyone.
        bad = []
        for alg in ALGS:
            ours_key, priv_text, ours_pub, pub_text = material[alg]
            good = signed[(alg, "ours")]
            h, p, s = good.split(".")
            tampered = h + "." + b64url(json.dumps({**claims, "admin": False}).encode()) + "." + s
            bad.append((alg, "tampered payload", tampered))
            bad.append((alg, "expired", ours_sign(alg, ours_key, {**claims, "exp": now - 3600})))
            bad.append((alg, "not yet valid", ours_sign(alg, ours_key, {**claims, "nbf": now + 3600})))
            if alg.startswith("HS"):
                wrong = ours_sign(alg, OTHER_SECRET, claims)
            else:
                other_priv, _ = keys.make("other-" + alg, alg)
                wrong = ours_sign(alg, other_priv, claims)
            bad.append((alg, "wrong key", wrong))
            none = b64url(b'{"alg":"none","typ":"JWT"}') + "." + p + "."
            bad.append((alg, "alg none", none))
            if not alg.startswith("HS"):
                # HMAC over the token with the public key as its secret.
                hs_alg = "HS" + alg[2:]
                hh = b64url(json.dumps({"alg": hs_alg, "typ": "JWT"}).encode())
                digest = {"256": hashlib.sha256, "384": hashlib.sha384, "512": hashlib.sha512}[alg[2:]]
                mac = hmac.new(pub_text.encode(), (hh + "." + p).encode(), digest).digest()
                bad.append((alg, "HMAC with the public key", hh + "." + p + "." + b64url(mac)))
        jose_tasks = []
        for alg, what, token in bad:
            _, _, ours_pub, pub_text = material[alg]
            name = f"{alg} {what}"
            check(ours_verify(alg, ours_pub, token) is not True, "ours refuses " + name)
            check(pyjwt_verify(alg, pub_text, token) is not True, "pyjwt refuses " + name)
            check(jc_verify(alg, pub_text, token) is not True, "jwcrypto refuses " + name)
            jose_tasks.append({"op": "verify", "alg": alg, "key": pub_text, "token": token})
        for (alg, what, _), result in zip(bad, jose_batch(jose_tasks)):
            check(result is not True, f"jose refuses {alg} {what}")

        # PyJWT escapes non-ASCII text, a character beyond the BMP as a \u
        # surrogate pair: ours takes it.
        text_claims = {**claims, "name": "Zo\u00eb \U0001F600", "meta": {"k": "\u20ac"}}
        token = pyjwt.encode(text_claims, SECRET, algorithm="HS256")
        check(ours_verify("HS256", SECRET, token) is True, "ours verifies PyJWT's escaped non-ASCII claims")

        # Ambiguous or unsupported tokens, refused by ours whatever the peers
        # make of them (PyJWT reads duplicates last-wins and ignores "crit").
        def hs256(header, payload):
            h = b64url(header.encode())
            p = b64url(payload.encode())
            mac = hmac.new(SECRET.encode(), (h + "." + p).encode(), hashlib.sha256).digest()
            return h + "." + p + "." + b64url(mac)
        body = json.dumps(claims)
        for what, token in [
                ("alg twice", hs256('{"alg":"none","alg":"HS256"}', body)),
                ("claim twice", hs256('{"alg":"HS256"}', body[:-1] + ', "exp": 1}')),
                ("crit extension", hs256('{"alg":"HS256","crit":["exp"],"exp":1}', body)),
                ("lone surrogate", hs256('{"alg":"HS256"}', body[:-1] + ', "name": "\\ud83d"}'))]:
            check(ours_verify("HS256", SECRET, token) is not True, "ours refuses " + what)

        # An HMAC secret that is a public key is refused by ours (and PyJWT).
        rs_pub_text = material["RS256"][3]
        token = pyjwt.encode(claims, "x" * 32, algorithm="HS256")
        check(ours_verify("HS256", rs_pub_text, token) is not True, "ours refuses a PEM key as HMAC secret")

    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
