#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# make_cert.sh [--rsa|--ec] [--days N] DIR: a self-signed certificate for localhost, 127.0.0.1 and
# ::1 in DIR/cert.pem with its unencrypted key in DIR/key.pem, for the scripts, benchmarks and
# tests that need a TLS peer on loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/args.sh"
usage="usage: scripts/make_cert.sh [--rsa|--ec] [--days N] DIR
Writes a self-signed certificate for localhost, 127.0.0.1 and ::1 to DIR/cert.pem and its
unencrypted key to DIR/key.pem: RSA 2048 (--rsa, the default) or EC P-256 (--ec), valid for
N days (default 30)."
key=(-newkey rsa:2048)
days=30
words=()
while [ $# -gt 0 ]; do
  case $1 in
    --rsa) key=(-newkey rsa:2048) ;;
    --ec) key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
    --days)
      [ $# -ge 2 ] || args_fail "--days wants a number"
      args_number --days "$2" 1 36500
      days=$((10#$2))
      shift
      ;;
    *) words+=("$1") ;;
  esac
  shift
done
args_parse "${words[@]}"
args_at_most 1
[ ${#ARGS[@]} -eq 1 ] || args_fail "the directory of the certificate is missing"
dir=${ARGS[0]}
mkdir -p "$dir"
err=$(openssl req -x509 "${key[@]}" -nodes -sha256 -days "$days" -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>&1) || {
  printf '%s\n' "$err" >&2
  echo "$0: openssl could not make the certificate" >&2
  exit 1
}
chmod 600 "$dir/key.pem"
