#!/usr/bin/env bash
# Authenticode signing as scripts/release --sign does it (scripts/sign), with a
# throwaway self-signed certificate: a signed copy of the DLL verifies, and
# an unsigned copy, a tampered signed copy and a wrong password all fail.
# Leaves the signed copy in BIN/signed/ for SignedDllTest, which loads it.
#
#     check-signing.sh SIGN_SCRIPT BIN_DIR WORK_DIR OBJDUMP
set -euo pipefail
sign=$1 bin=$2 work=$3 objdump=$4

rm -rf "$work" "$bin/signed"
mkdir -p "$work" "$bin/signed"
cd "$work"

# The certificate: self-signed, for code signing, valid for two days.
openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 \
    -subj "/CN=CertisPlugin throwaway test signer" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout key.pem -out cert.pem 2>openssl.log
export CERTIS_SIGN_PASSWORD="throwaway $$ $RANDOM"
openssl pkcs12 -export -inkey key.pem -in cert.pem -out cert.pfx -passout env:CERTIS_SIGN_PASSWORD
# A self-signed certificate verifies only when it is given as the CA.
export CERTIS_SIGN_CAFILE=$work/cert.pem

failures=0
expect() { # expect pass|fail WHAT COMMAND...: COMMAND must succeed or fail
    local want=$1 what=$2
    shift 2
    if "$@" >"$work/last.log" 2>&1; then got=pass; else got=fail; fi
    if [ "$got" = "$want" ]; then
        echo "ok: $what"
    else
        echo "FAILED: $what: expected $want, got $got"
        sed 's/^/    /' "$work/last.log"
        failures=$((failures + 1))
    fi
}

cp "$bin/CertisPlugin.dll" unsigned.dll
cp "$bin/CertisPlugin.dll" signed.dll
expect pass "a copy of the DLL is signed and its signature verifies" "$sign" cert.pfx signed.dll
expect fail "signing changed the copy" cmp -s unsigned.dll signed.dll
expect pass "the signed copy has a certificate table" \
    sh -c "'$objdump' -p signed.dll | grep -Eq 'Entry 4 0*[1-9a-f][0-9a-f]* 0*[1-9a-f][0-9a-f]* Security Directory'"
expect fail "an unsigned copy does not verify" "$sign" --verify-only cert.pfx unsigned.dll

# One byte of code changed after signing.
cp signed.dll tampered.dll
text=$("$objdump" -h tampered.dll | awk '$2 == ".text" {print $6}')
printf '\xcc' | dd of=tampered.dll bs=1 seek=$((0x$text + 64)) conv=notrunc status=none
expect fail "the tampering changed a byte" cmp -s signed.dll tampered.dll
expect fail "the tampered copy does not verify" "$sign" --verify-only cert.pfx tampered.dll

cp unsigned.dll wrong-password.dll
expect fail "a wrong password does not sign" env CERTIS_SIGN_PASSWORD=wrong "$sign" cert.pfx wrong-password.dll

cp signed.dll "$bin/signed/CertisPlugin.dll"
if [ "$failures" -ne 0 ]; then
    echo "$failures signing check(s) failed"
    exit 1
fi
echo "signing checks passed"
