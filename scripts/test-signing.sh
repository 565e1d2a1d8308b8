#!/usr/bin/env bash
# Signs a package with a throwaway certificate and checks every signature, as
# CI does: makes a self-signed code-signing certificate and its PKCS#12 file
# (password in a file), runs scripts/package-windows.sh --sign into
# dist/signed/, then osslsigncode verify on each program and DLL in the zip
# (and on the MSI when there is one), trusting that certificate alone. Also
# checks that a package made without --sign has no signature, and that a
# wrong password fails the packaging. Windows' own trust (SmartScreen,
# AppLocker) cannot be shown here: a site signs with a certificate its
# machines trust.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-signing.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077
openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Kelvane transfer test signing" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
printf '%s\n' "throwaway-$RANDOM-$RANDOM" >"$work/password"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/sign.pfx" \
  -passout "file:$work/password"

out=$repo/dist/signed/kelvane-transfer-win64.zip
bash "$repo/scripts/package-windows.sh" --sign "$work/sign.pfx" --password-file "$work/password" \
  --out "$out" </dev/null

failed=0
verify() {
  if osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1; then
    echo "signed and verified: $2"
  else
    echo "NOT verified: $2" >&2
    cat "$work/verify.log" >&2
    failed=1
  fi
}
mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$out")
for file in courier.exe harvester.exe libnettle-8.dll libsybdb-5.dll; do
  verify "$work/unpacked/kelvane-transfer/$file" "$file"
done
msi=${out%.zip}.msi
if [ -f "$msi" ]; then verify "$msi" "$(basename "$msi")"; fi

# The unsigned package of the same build carries no signature.
if osslsigncode verify -CAfile "$work/cert.pem" -in "$repo/build-win/bin/courier.exe" \
  >/dev/null 2>&1; then
  echo "the unsigned build's courier.exe verifies" >&2
  failed=1
fi
# A wrong password stops the packaging and leaves no package behind.
printf 'wrong\n' >"$work/wrong"
if bash "$repo/scripts/package-windows.sh" --sign "$work/sign.pfx" --password-file "$work/wrong" \
  --out "$work/wrong.zip" </dev/null >"$work/wrong.log" 2>&1 || [ -e "$work/wrong.zip" ]; then
  echo "a wrong password did not stop the packaging" >&2
  failed=1
else
  echo "a wrong password stops the packaging: $(tail -n 1 "$work/wrong.log")"
fi

echo "signing checks: $((SECONDS - start)) s"
exit "$failed"
