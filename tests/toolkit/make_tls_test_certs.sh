#!/usr/bin/env bash
# Makes throw-away keys and certificates for TLS tests in the folder given
# (created when missing), with the openssl command. Nothing here is secret
# or kept: tests call this at run time into a temporary folder.
#
#   ca.pem ca.key                 root CA "nyx test CA"
#   server.pem server.key         CN=localhost, SAN DNS:localhost, IP:127.0.0.1, IP:::1, serverAuth
#   client.pem client.key         CN=nyx test client, clientAuth
#   other-ca.pem                  a CA nobody trusts, and other-server.pem/.key (localhost) signed by it
#   inter1.pem inter2.pem         intermediates: leaf <- inter2 <- inter1 <- ca
#   leaf.key leaf-chain.pem       localhost leaf, then inter2, then inter1
#   server.p12                    server key, certificate and CA, password "secret"
#   server-enc.key                server.key encrypted with "secret"
#   server.der server-key.der     the same in DER
#   dh.pem                        DH parameters (ffdhe2048)
#   ca-twice.pem                  ca.pem twice, then inter1.pem
#   far.pem far.key               valid until after 2050 (four-digit-year dates)
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
exec 2>make.log

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
serial() { echo "0x$(openssl rand -hex 8)"; }

# sign NAME SUBJECT ISSUER DAYS EXTENSIONS...: NAME.key signed into NAME.pem
sign() {
  local name=$1 subject=$2 issuer=$3 days=$4
  shift 4
  printf '%s\n' "$@" > "$name.ext"
  openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -set_serial "$(serial)" \
    -days "$days" -sha256 -extfile "$name.ext" -out "$name.pem"
  rm -f "$name.csr" "$name.ext"
}

ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 3650 -sha256 -set_serial "$(serial)" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem"
}

SERVER_EXT=(basicConstraints=CA:FALSE "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" extendedKeyUsage=serverAuth)
CA_EXT=(basicConstraints=critical,CA:TRUE keyUsage=critical,keyCertSign,cRLSign)

ca ca "/CN=nyx test CA/O=nyx"
key server.key
sign server "/CN=localhost/O=nyx" ca 825 "${SERVER_EXT[@]}"
key client.key
sign client "/CN=nyx test client/O=nyx" ca 825 basicConstraints=CA:FALSE extendedKeyUsage=clientAuth

ca other-ca "/CN=nyx unknown CA"
key other-server.key
sign other-server "/CN=localhost" other-ca 825 "${SERVER_EXT[@]}"

key inter1.key
sign inter1 "/CN=nyx intermediate 1" ca 3650 "${CA_EXT[@]}"
key inter2.key
sign inter2 "/CN=nyx intermediate 2" inter1 3650 "${CA_EXT[@]}"
key leaf.key
sign leaf "/CN=localhost/OU=chain" inter2 825 "${SERVER_EXT[@]}"
cat leaf.pem inter2.pem inter1.pem > leaf-chain.pem

openssl pkcs12 -export -inkey server.key -in server.pem -certfile ca.pem -passout pass:secret -out server.p12
openssl pkey -in server.key -aes-256-cbc -passout pass:secret -out server-enc.key
openssl x509 -in server.pem -outform DER -out server.der
openssl pkey -in server.key -outform DER -out server-key.der
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem
cat ca.pem ca.pem inter1.pem > ca-twice.pem

key far.key
sign far "/CN=far future" ca 20000 basicConstraints=CA:FALSE
