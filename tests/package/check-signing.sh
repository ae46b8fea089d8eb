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

# scripts/release --sign, run in a copy of what it reads, with stand-ins for
# cmake (it "builds" by copying this build's DLL and program, from the
# folder in FAKE_BIN) and python3 that note whether the password is in their
# environment: only the signing step may see it.
scripts=$(dirname "$sign")
tree=$work/release
mkdir -p "$tree/scripts" "$tree/contract" "$tree/shims" "$work/fake-bin" "$work/fake-bin-named"
cp "$scripts/release" "$scripts/sign" "$scripts/install-deps" "$scripts/release-README.txt" \
    "$tree/scripts/"
cp "$scripts/../CMakeLists.txt" "$tree/"
cp "$scripts/../contract/CapturePlugin.h" "$tree/contract/"
cat >"$tree/shims/cmake" <<'SHIM'
#!/usr/bin/env bash
echo "cmake ${CERTIS_SIGN_PASSWORD+saw the password}" >>"$SHIM_LOG"
case "$1" in
    --preset) mkdir -p "build/$2" ;;
    --build) mkdir -p "build/$3/bin" && cp -r "$FAKE_BIN"/. "build/$3/bin/" ;;
esac
SHIM
cat >"$tree/shims/python3" <<'SHIM'
#!/usr/bin/env bash
echo "python3 ${CERTIS_SIGN_PASSWORD+saw the password}" >>"$SHIM_LOG"
exec /usr/bin/python3 "$@"
SHIM
chmod +x "$tree/shims/cmake" "$tree/shims/python3"
# Both release builds' binutils, as this build's (each reads both formats).
for prefix in i686-w64-mingw32 x86_64-w64-mingw32; do
    ln -sf "$objdump" "$tree/shims/$prefix-objdump"
    ln -sf "${objdump%objdump}strings" "$tree/shims/$prefix-strings"
done
host_library=standins/host/standard/lumarq.dll
for fake in fake-bin fake-bin-named; do
    mkdir -p "$work/$fake/$(dirname "$host_library")"
    cp "$bin/$host_library" "$work/$fake/$host_library"
    cp "$bin/certis-capture.exe" "$work/$fake/"
done
cp "$bin/CertisPlugin.dll" "$work/fake-bin/"
# The same DLL with the release tree's folder in it as UTF-16, as a wide
# string such as L"" __FILE__ would put it.
cp "$bin/CertisPlugin.dll" "$work/fake-bin-named/"
printf '%s' "$tree/build" | iconv -f UTF-8 -t UTF-16LE >>"$work/fake-bin-named/CertisPlugin.dll"

release() { # release FAKE_BIN: scripts/release --sign with the stand-ins
    rm -rf "$tree/build" "$tree/dist"
    : >"$work/shims.log"
    PATH=$tree/shims:$PATH SHIM_LOG=$work/shims.log FAKE_BIN=$1 \
        "$tree/scripts/release" --sign "$work/cert.pfx" --allow-dirty --no-deps
}
expect pass "release --sign signs with the password" release "$work/fake-bin"
cp "$work/last.log" "$work/release.log"
# Two PE files in each package: the DLL and certis-capture.exe.
expect pass "release --sign signed both packages' files" \
    sh -c "[ \$(grep -c 'signature verified' '$work/release.log') -eq 4 ]"
expect pass "signed packages are named so, and dist/SHA256SUMS holds their checksums" \
    sh -c "cd '$tree/dist' && ls CertisPlugin-*-win32-signed.zip CertisPlugin-*-win64-signed.zip &&
           [ \$(grep -c -- '-signed.zip\$' SHA256SUMS) -eq 2 ] && sha256sum -c SHA256SUMS"
expect pass "release --sign ran cmake and python3" \
    sh -c "grep -q '^cmake' '$work/shims.log' && grep -q '^python3' '$work/shims.log'"
expect fail "no program but the signing step saw the password" grep -q 'saw the password' "$work/shims.log"
expect fail "release refuses a DLL that names its build folder in UTF-16" release "$work/fake-bin-named"
cp "$work/last.log" "$work/release-named.log"
expect pass "release says which file names a build folder" \
    grep -q 'CertisPlugin.dll names a build folder' "$work/release-named.log"

if [ "$failures" -ne 0 ]; then
    echo "$failures signing check(s) failed"
    exit 1
fi
echo "signing checks passed"
