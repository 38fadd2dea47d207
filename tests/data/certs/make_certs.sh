#!/bin/sh
# Makes the certificate fixtures of the enrichment tests with the openssl
# command-line tool. The keys are thrown away; only the DER certificates are
# kept. Running it again makes new keys and dates: the expected digests,
# dates and names in src/analyzer/enrichment_test.cc must then be updated
# (print them with `openssl x509 -inform DER -in FILE -noout -subject
# -issuer -nameopt RFC2253 -dates -fingerprint -sha256 -ext subjectAltName`).
set -eu
out=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A CA, and a leaf it signs with DNS, IP and e-mail alternative names and a
# comma in its organisation (escaped in the RFC 2253 form).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
  -subj "/C=DE/O=Vantorel Test CA/CN=Vantorel Test Root"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 365 \
  -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -keyout "$tmp/leaf.key" -outform DER \
  -out "$out/leaf_signed.der" \
  -subj "/C=DE/O=Example, Inc./CN=api.example.test" \
  -addext "subjectAltName=DNS:api.example.test,IP:127.0.0.1,DNS:*.example.test,email:ops@example.test"

# A self-signed certificate without alternative names, with a UTF-8 name.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 30 -utf8 \
  -keyout "$tmp/plain.key" -outform DER -out "$out/self_signed_no_san.der" \
  -subj "/CN=bücher.example.test"
