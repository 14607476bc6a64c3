#!/usr/bin/env bash
# Makes the test PKI of the TLS tests in DIR with openssl (P-256 keys, fast):
#   ca.pem / ca.key               the test CA (basicConstraints CA:TRUE)
#   good.pem / good.key           DNS:localhost and IP:127.0.0.1, from the CA
#   wronghost.pem / .key          DNS:other.example, from the CA
#   expired.pem / .key            DNS:localhost, valid 2020-01-01 to 2020-01-02, from the CA
#   selfsigned.pem / .key         DNS:localhost, signed by itself
#   untrusted.pem / .key          DNS:localhost, from a second CA (ca2.pem) never trusted
#   garbage.pem                   a bundle that holds no certificate
#
#   make_test_pki.sh DIR
set -euo pipefail
dir="$1"
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

make_ca() {  # name subject
    key "$1.key"
    openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$1.pem" 2>/dev/null
}

leaf_request() {  # name common-name san
    key "$1.key"
    openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n' \
        "$3" > "$1.ext"
}

leaf() {  # name common-name san ca
    leaf_request "$1" "$2" "$3"
    openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -days 30 -sha256 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}

make_ca ca "Quarrytone Test CA"
make_ca ca2 "Quarrytone Untrusted CA"
leaf good localhost "DNS:localhost,IP:127.0.0.1" ca
leaf wronghost other.example "DNS:other.example" ca
leaf untrusted localhost "DNS:localhost" ca2

key selfsigned.key
openssl req -x509 -new -key selfsigned.key -sha256 -days 30 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost" -out selfsigned.pem 2>/dev/null

# openssl x509 -req cannot back-date a certificate; openssl ca can.
mkdir -p ca-db
: > index.txt
echo 1000 > serial
cat > ca.cnf <<'EOF'
[ca]
default_ca = test_ca
[test_ca]
dir = .
database = index.txt
new_certs_dir = ca-db
serial = serial
default_md = sha256
policy = any_name
copy_extensions = copy
unique_subject = no
[any_name]
commonName = supplied
EOF
leaf_request expired localhost "DNS:localhost"
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
    -extfile expired.ext -startdate 20200101000000Z -enddate 20200102000000Z -notext 2>/dev/null

printf -- '-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n' > garbage.pem
