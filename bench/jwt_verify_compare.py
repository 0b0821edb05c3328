#!/usr/bin/python3
"""JWT verifications per second, ours (bench/jwt_verify over the server's
validator) beside node jose (tests/integration/node/jwt_jose_peer.mjs), for
HS256, RS256 (2048-bit) and ES256, one after the other; the ratio is
ours / jose. Tokens are signed by examples/jwt_token, keys made by openssl.

usage: jwt_verify_compare.py BUILD_DIR [--seconds S] [--smoke]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
JOSE_PEER = os.path.join(HERE, "..", "tests", "integration", "node", "jwt_jose_peer.mjs")
SECRET = "a-shared-secret-of-sixty-four-bytes-for-every-hmac-algorithm-xyz"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--smoke", action="store_true", help="0.2 s per figure, only to see it runs")
    a = ap.parse_args()
    seconds = 0.2 if a.smoke else a.seconds
    tool = os.path.join(a.build, "examples", "jwt_token")
    ours = os.path.join(a.build, "bench", "jwt_verify")
    claims = json.dumps({"sub": "bench", "exp": int(time.time()) + 3600})
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for alg, opts in (("HS256", None), ("RS256", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]),
                          ("ES256", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"])):
            if opts:
                priv, pub = os.path.join(folder, alg + ".key"), os.path.join(folder, alg + ".pub")
                subprocess.run(["openssl", "genpkey", *opts, "-out", priv], check=True, capture_output=True)
                subprocess.run(["openssl", "pkey", "-in", priv, "-pubout", "-out", pub], check=True)
                sign_args, verify_key = ["--key", priv], pub
                with open(pub) as f:
                    jose_key = f.read()
            else:
                sign_args, verify_key, jose_key = ["--secret", SECRET], SECRET, SECRET
            token = subprocess.run([tool, "sign", "--alg", alg, *sign_args, "--claims", claims], check=True,
                                   capture_output=True, text=True).stdout.strip()
            ours_rate = float(subprocess.run([ours, alg, verify_key, token, str(seconds)], check=True,
                                             capture_output=True, text=True).stdout)
            jose = subprocess.run(["node", JOSE_PEER], check=True, capture_output=True, text=True,
                                  input=json.dumps([{"op": "bench", "alg": alg, "key": jose_key, "token": token,
                                                     "seconds": seconds}]))
            jose_rate = json.loads(jose.stdout)[0]
            if not isinstance(jose_rate, (int, float)):
                sys.exit(f"jose failed on {alg}: {jose_rate}")
            rows.append((alg, ours_rate, jose_rate))
    print(f"{'alg':6} {'ours/s':>10} {'jose/s':>10} {'ours/jose':>10}")
    for alg, o, j in rows:
        print(f"{alg:6} {o:10.0f} {j:10.0f} {o / j:10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
