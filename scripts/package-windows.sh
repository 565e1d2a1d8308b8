#!/usr/bin/env bash
# Builds dist/kelvane-transfer-win64.zip for sites from the Windows build
# (scripts/build-windows.sh): the two programs and their DLLs, a sample
# config.json, the empty folder layout, README-windows.txt, VERSION.txt (the
# version, from the file VERSION), the operators' guide (site-guide.txt), Task
# Scheduler templates (tasks/), the licence of every library linked in and
# SHA256SUMS. The same build gives the same zip, byte for byte: fixed file
# order, times and permissions.
#
# Beside it, the site MSI (kelvane-transfer-win64.msi), made from the same
# staged files by windows/msi/build-msi.sh.
#
# Options: --build-dir DIR (default build-win), --out FILE (default
# dist/kelvane-transfer-win64.zip; the MSI is FILE with .msi for .zip).
# KEL_MSI_VERSION=X.Y.Z gives the MSI another ProductVersion than the
# programs' (tests of upgrades).
#
# Signing (Authenticode, with osslsigncode): --sign FILE.pfx signs both
# programs and the two DLLs built here before they are packed, and the MSI.
# The PKCS#12 file's password is read from --password-file FILE, or else
# asked for at the terminal; it is never a command-line argument, and it
# reaches osslsigncode through a pipe. --timestamp-url URL adds an RFC 3161
# time stamp, so that the signatures stay valid after the certificate
# expires. Without a time stamp the signing time is the fixed time below, so
# that a signed build is reproducible too. Without --sign nothing is signed.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

build_dir=$repo/build-win
out=$repo/dist/kelvane-transfer-win64.zip
pfx="" password_file="" timestamp_url=""
usage="usage: $0 [--build-dir DIR] [--out FILE] [--sign FILE.pfx [--password-file FILE] [--timestamp-url URL]]"
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
  case "$1" in
    --build-dir) build_dir=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --sign) pfx=$(realpath -m "$2"); shift 2 ;;
    --password-file) password_file=$(realpath -m "$2"); shift 2 ;;
    --timestamp-url) timestamp_url=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if [ -z "$pfx" ] && { [ -n "$password_file" ] || [ -n "$timestamp_url" ]; }; then
  echo "--password-file and --timestamp-url go with --sign" >&2
  exit 2
fi

pfx_password=""
if [ -n "$pfx" ]; then
  [ -f "$pfx" ] || { echo "no certificate file $pfx" >&2; exit 1; }
  if [ -n "$password_file" ]; then
    IFS= read -r pfx_password <"$password_file" || [ -n "$pfx_password" ] ||
      { echo "no password in $password_file" >&2; exit 1; }
  elif [ -r /dev/tty ]; then
    IFS= read -r -s -p "Password of $pfx: " pfx_password </dev/tty
    echo >&2
  else
    echo "--sign needs --password-file when there is no terminal to ask at" >&2
    exit 2
  fi
fi

if ! command -v zip >/dev/null || ! command -v wixl >/dev/null || ! command -v msibuild >/dev/null ||
  ! command -v osslsigncode >/dev/null; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y \
    --no-install-recommends zip wixl msitools osslsigncode >/dev/null
fi

for exe in courier harvester; do
  [ -f "$build_dir/bin/$exe.exe" ] || { echo "no $build_dir/bin/$exe.exe: run scripts/build-windows.sh" >&2; exit 1; }
done
deps=$(sed -n 's/^KEL_WIN_DEPS:PATH=//p' "$build_dir/CMakeCache.txt")
[ -f "$deps/MANIFEST" ] || { echo "no Windows libraries at '$deps'" >&2; exit 1; }
# The version the programs were built with, which must be this tree's.
version=$(cat "$repo/VERSION")
grep -qF "#define KEL_VERSION \"$version\"" "$build_dir/generated/version.h" ||
  { echo "$build_dir was not built from VERSION $version: run scripts/build-windows.sh" >&2; exit 1; }

stage=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-win-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
top=$stage/kelvane-transfer
mkdir -p "$top"/{lookup,outgoing,outgoing_copied_kelvane_ids,archive,logs,licenses}

# A Release build links them stripped, with no time stamp inside.
cp "$build_dir/bin/courier.exe" "$build_dir/bin/harvester.exe" "$top/"
cp "$deps"/bin/libnettle-8.dll "$deps"/bin/libsybdb-5.dll "$top/"
cp "$repo/windows/package/config.json" "$top/"
# The operators' guide itself, and README-windows.txt with the guide's
# section titles, so that the package's text is the guide's; Notepad-friendly
# line ends.
sed 's/$/\r/' "$repo/doc/site-guide.md" >"$top/site-guide.txt"
contents=$(sed -n 's/^## //p' "$repo/doc/site-guide.md" | tr -d '`' | sed 's/^/  /')
[ -n "$contents" ] || { echo "no sections in doc/site-guide.md" >&2; exit 1; }
awk -v contents="$contents" '$0 == "@CONTENTS@" { print contents; next } { print }' \
  "$repo/windows/package/README-windows.txt" | sed 's/$/\r/' >"$top/README-windows.txt"
# Task Scheduler templates, as Task Scheduler writes its own: UTF-16 with a
# byte-order mark, CRLF. Each must be well-formed XML.
mkdir -p "$top/tasks"
for task in "$repo"/windows/package/tasks/*.xml; do
  python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$task" ||
    { echo "$task: not well-formed XML" >&2; exit 1; }
  { printf '\xff\xfe'
    sed -e '1s/encoding="UTF-8"/encoding="UTF-16"/' -e 's/$/\r/' "$task" | iconv -f UTF-8 -t UTF-16LE
  } >"$top/tasks/$(basename "$task")"
done
printf 'Kelvane transfer %s\r\n' "$version" >"$top/VERSION.txt"

# Licences: the libraries built from source carry theirs in the cache; zlib
# and the compiler's runtimes (libstdc++ and libgcc under the GCC Runtime
# Library Exception, winpthreads and the MinGW-w64 start-up code) come with
# Debian's packages.
cp -r "$deps"/licenses/. "$top/licenses/"
mkdir -p "$top"/licenses/{zlib,gcc-runtime,mingw-w64}
cp /usr/share/doc/libz-mingw-w64/copyright "$top/licenses/zlib/"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$top/licenses/gcc-runtime/"
cp /usr/share/doc/mingw-w64-common/copyright "$top/licenses/mingw-w64/"
for lib in nettle freetds openssl curl nghttp2 zlib utf8proc simdjson gcc-runtime mingw-w64; do
  [ -n "$(ls -A "$top/licenses/$lib" 2>/dev/null)" ] || { echo "no licence for $lib" >&2; exit 1; }
done

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || echo 1767225600)}

# sign FILE: signs FILE in place (a program, a DLL or an MSI) with --sign's
# certificate; a file that could not be signed is removed, so that no
# unsigned file is left under its final name.
sign() {
  local file=$1 when=(-time "$epoch")
  [ -z "$timestamp_url" ] || when=(-ts "$timestamp_url")
  rm -f "$file.signed"
  printf '%s' "$pfx_password" | osslsigncode sign -pkcs12 "$pfx" -readpass /dev/stdin \
    -h sha256 -n "Kelvane transfer" "${when[@]}" -in "$file" -out "$file.signed" >/dev/null ||
    { rm -f "$file.signed" "$file"; echo "signing $file failed" >&2; exit 1; }
  mv "$file.signed" "$file"
}
if [ -n "$pfx" ]; then
  for file in courier.exe harvester.exe libnettle-8.dll libsybdb-5.dll; do sign "$top/$file"; done
fi

(cd "$top" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
  xargs -d '\n' sha256sum >SHA256SUMS)

# Fixed times (the commit's, or SOURCE_DATE_EPOCH), permissions and order;
# no extra fields (-X). Written under a temporary name, renamed when done.
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
find "$stage" -exec touch -h -d "@$epoch" {} +
mkdir -p "$(dirname "$out")"
rm -f "$out.partial"
(cd "$stage" && find kelvane-transfer | LC_ALL=C sort |
  TZ=UTC zip -q -X -@ "$out.partial")
mv "$out.partial" "$out"
(cd "$(dirname "$out")" && sha256sum "$(basename "$out")" >"$(basename "$out").sha256")
echo "$out: $(stat -c %s "$out") bytes, sha256 $(cut -d' ' -f1 "$out.sha256")"

# The MSI, from the same staged files.
msi=${out%.zip}.msi
bash "$repo/windows/msi/build-msi.sh" "$top" "${KEL_MSI_VERSION:-$version}" "$msi"
if [ -n "$pfx" ]; then sign "$msi"; fi
(cd "$(dirname "$msi")" && sha256sum "$(basename "$msi")" >"$(basename "$msi").sha256")
echo "$msi: $(stat -c %s "$msi") bytes, version ${KEL_MSI_VERSION:-$version}"
