#!/usr/bin/env bash
# Installs the site MSI (scripts/package-windows.sh) under Wine as a site
# would, in a fresh Wine prefix of its own (never build-win/wineprefix), and
# checks what each step leaves:
#   1. msiexec /i /qn: the programs, their DLLs and licences (the same bytes as
#      in the zip) in C:\Program Files\Kelvane transfer; the site folder
#      C:\ProgramData\Kelvane with its empty working folders and the sample
#      config.json; the Start-menu entry; the saved site folder;
#   2. the installed programs from the site folder: -version; the menu with
#      typed input (a new Kelvane ID); courier -check of a CSV file (nothing
#      changed, nothing posted); -send of that file to the loopback
#      stand-in for Kelvane (build/bin/kelvane-receiver), started through a
#      command file that sets PATH as the Start-menu entry does;
#   3. a second MSI of a higher version (KEL_MSI_VERSION) installed over it: a
#      major upgrade, the old version gone, the crosswalk (lookup) byte for
#      byte, the edited config.json and the archived file kept, the menu still
#      finds the ID;
#   4. msiexec /x /qn: the programs, the menu entry and the saved folder gone;
#      lookup, outgoing (empty by then), archive, logs and config.json kept;
#   5. SITEDIR=<another folder> at install: the site there, and an upgrade
#      that is not given SITEDIR keeps using it.
#
# What Wine cannot show: the Start-menu entry is checked in the package's
# Shortcut table and in the .lnk file Wine makes of it (command line and
# working folder), never started: Wine opens no Start menu, and the command
# file of step 2 does what the entry's command line does. Wine runs
# everything as one user with full rights, so the elevation a per-machine
# install asks for and the access rights of the folders under Program Files
# and ProgramData are Windows' own, unchecked here.
#
# Options: --build-dir DIR (the Windows build, default build-win), --msi FILE
# (default dist/kelvane-transfer-win64.msi; made first when missing).
# Prints one line with its outcome and time; exits 1 at the first failed check.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
start=$SECONDS

build_dir=$repo/build-win
msi=$repo/dist/kelvane-transfer-win64.msi
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$(realpath -m "$2"); shift 2 ;;
    --msi) msi=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--msi FILE]" >&2; exit 2 ;;
  esac
done
[ -f "$msi" ] || bash scripts/package-windows.sh --build-dir "$build_dir"
zip=${msi%.msi}.zip
version=$(cat VERSION)
# The next version: the last number one higher.
next=${version%.*}.$((${version##*.} + 1))

receiver=$repo/build/bin/kelvane-receiver
if [ ! -x "$receiver" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake --preset build "${launcher[@]}" >/dev/null
  cmake --build build --target kelvane-receiver
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-test-msi.XXXXXX")
receiver_pid=""
cleanup() {
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null || true
  WINEPREFIX=$tmp/prefix wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "test-msi: FAIL: $*" >&2
  echo "test-msi: FAIL after $((SECONDS - start)) s (msiexec logs were in $tmp)" >&2
  exit 1
}
check() { # check DESCRIPTION COMMAND...: fails the run when COMMAND fails
  local what=$1
  shift
  "$@" || fail "$what"
}
log() { printf '== %s (%d s)\n' "$*" $((SECONDS - start)); }

# --- A fresh prefix ----------------------------------------------------------
# No Mono or Gecko to offer, no desktop menu entries on this machine.
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
log "fresh Wine prefix in $WINEPREFIX"
timeout 300 wineboot --init >"$tmp/wineboot.log" 2>&1 || fail "wineboot (log $tmp/wineboot.log)"
wineserver -p </dev/null >/dev/null 2>&1 || true

c=$WINEPREFIX/drive_c
programs="$c/Program Files/Kelvane transfer"
programs_win='C:\Program Files\Kelvane transfer'
site=$c/ProgramData/Kelvane
# Windows puts a per-machine package's entry in the Start menu of all users;
# Wine puts it in the installing user's.
menu_entry_name="Start Menu/Programs/Kelvane transfer/Kelvane transfer command prompt.lnk"
menu_entry_in() { ls "$c"/ProgramData/Microsoft/Windows/"$menu_entry_name" \
  "$c"/users/*/AppData/Roaming/Microsoft/Windows/"$menu_entry_name" 2>/dev/null | head -n1 || true; }
regkey='HKLM\Software\Kelvane\Kelvane transfer'
working_folders=(lookup outgoing outgoing_copied_kelvane_ids archive logs)

msiexec() { # msiexec NAME ARGS...: runs msiexec quietly, its log in $tmp/NAME.log
  local name=$1
  shift
  timeout 300 wine msiexec "$@" /qn /l*v "$(winepath -w "$tmp/$name.log")" \
    >"$tmp/$name.out" 2>&1 </dev/null || fail "msiexec $name (exit $?; log $tmp/$name.log)"
}
# The site folder the installed package saved; empty when there is none.
saved_site() {
  wine reg query "$regkey" /v SiteDir 2>/dev/null </dev/null | tr -d '\r' |
    sed -n 's/^ *SiteDir *REG_SZ *//p'
}
# DisplayName and DisplayVersion of every installed Kelvane transfer.
installed_versions() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null \
    </dev/null | tr -d '\r' |
    awk '/DisplayName .*Kelvane transfer/ {found = 1} /DisplayVersion/ {v = $NF}
         /^HKEY/ {if (found) print v; found = 0; v = ""} END {if (found) print v}'
}
sums() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -r -d '\n' sha256sum); }

# --- 1. Install --------------------------------------------------------------
log "install $(basename "$msi") ($version)"
msiexec install /i "$(winepath -w "$msi")"
mkdir "$tmp/zip"
python3 -m zipfile -e "$zip" "$tmp/zip"
# Every file of the zip but the site's, with the same bytes.
expected=$(cd "$tmp/zip/kelvane-transfer" && find . -type f ! -name config.json ! -name SHA256SUMS \
  -printf '%P\n' | LC_ALL=C sort)
check "program files differ from the zip's" \
  diff <(echo "$expected") <(cd "$programs" && find . -type f -printf '%P\n' | LC_ALL=C sort)
while IFS= read -r f; do
  check "$f differs from the zip's" cmp -s "$programs/$f" "$tmp/zip/kelvane-transfer/$f"
done <<<"$expected"
for d in "${working_folders[@]}"; do
  check "no empty site folder $d" test -d "$site/$d"
  check "site folder $d not empty" test -z "$(ls -A "$site/$d")"
done
check "config.json is not the sample" cmp -s "$site/config.json" windows/package/config.json
menu_entry=$(menu_entry_in)
check "no Start-menu entry" test -n "$menu_entry"
# The entry as the package holds it (Name, Target, Arguments, WkDir), and as
# Wine wrote it, with the folders filled in.
check "the package's Shortcut table" test "$(msiinfo export "$msi" Shortcut | tr -d '\r' |
  awk -F'\t' 'NR > 3 {print $3 "|" $5 "|" $6 "|" $12}')" = \
  'Kelvane transfer command prompt|[System64Folder]cmd.exe|/k "set PATH=[INSTALLDIR];%PATH%"|SITEDIR'
lnk=$(strings -el "$menu_entry"; strings "$menu_entry")
for text in 'C:\windows\system32\cmd.exe' "/k \"set PATH=$programs_win\\;%PATH%\"" \
  'C:\ProgramData\Kelvane\'; do
  check "the entry has no $text: $lnk" grep -qiF "$text" <<<"$lnk"
done
check "saved site folder '$(saved_site)'" test "$(saved_site)" = 'C:\ProgramData\Kelvane\'
check "installed versions: $(installed_versions | tr '\n' ' ')" test "$(installed_versions)" = "$version"

# --- 2. The installed programs, run from the site folder ---------------------
log "courier and harvester from the site folder"
for p in courier harvester; do
  out=$(cd "$site" && timeout 120 wine "$programs_win\\$p.exe" -version </dev/null | tr -d '\r') ||
    fail "$p.exe -version"
  check "$p.exe -version said '$out'" test "$out" = "$p $version"
done

"$receiver" --port 0 --log "$tmp/posts.jsonl" >"$tmp/receiver.out" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$tmp/receiver.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/receiver.out")
[ -n "$port" ] || fail "the receiver did not start: $(cat "$tmp/receiver.out")"
# An operator's edits: the endpoint and the token.
sed -i -e "s|https://kelvane.example.org/api/rows|http://127.0.0.1:$port/rows|" \
  -e 's|REPLACE-WITH-THE-TOKEN-KELVANE-GAVE-YOU|site-token|' "$site/config.json"
edited=$(sha256sum <"$site/config.json")

menu=$(cd "$site" && printf '4\nMRN-1\nback\n' | timeout 120 wine "$programs_win\\courier.exe" |
  tr -d '\r') || fail "courier.exe menu: $menu"
id=$(sed -n 's/.*Kelvane ID: \([0-9]\{6\}\)$/\1/p' <<<"$menu")
[ -n "$id" ] || fail "the menu gave no Kelvane ID: $menu"
check "no crosswalk in lookup" test -f "$site/lookup/file.txt" -a -f "$site/lookup/file.json"

printf 'record_id,visit_date\r\nMRN-1,3/1/2019\r\nMRN-2,3/2/2019\r\n' >"$site/outgoing/visits.csv"
# courier -check before the first night: every row would pass, MRN-2 is new,
# the receiver is reachable; nothing is posted and the site is unchanged.
unchecked=$(sums "$site")
check_out=$(cd "$site" && timeout 120 wine "$programs_win\\courier.exe" -check </dev/null 2>&1 |
  tr -d '\r') || fail "courier.exe -check: $check_out"
check "courier.exe -check: $check_out" grep -qxF \
  "visits.csv: all 2 rows would be sent; the file would be archived" <<<"$check_out"
check "courier.exe -check: $check_out" grep -qF "; 1 new Kelvane IDs would be created" <<<"$check_out"
check "courier.exe -check: $check_out" grep -qxF "Endpoint: reachable" <<<"$check_out"
check "courier.exe -check changed the site folder" test "$(sums "$site")" = "$unchecked"
check "courier.exe -check posted" test ! -s "$tmp/posts.jsonl"
# As the Start-menu entry: the programs' folder on PATH, the site folder the
# working folder.
printf '@echo off\r\nset "PATH=%s\\;%%PATH%%"\r\ncd /d C:\\ProgramData\\Kelvane\r\ncourier.exe -send\r\nexit /b %%errorlevel%%\r\n' \
  "$programs_win" >"$tmp/send.cmd"
send=$(timeout 120 wine cmd /c "$(winepath -w "$tmp/send.cmd")" </dev/null 2>&1 | tr -d '\r') ||
  fail "courier.exe -send: $send"
check "posts received: $(wc -l <"$tmp/posts.jsonl" 2>/dev/null)" \
  test "$(wc -l <"$tmp/posts.jsonl")" -eq 2
check "an MRN reached the receiver" test -z "$(grep -F 'MRN-' "$tmp/posts.jsonl")"
check "the menu's ID $id was not posted" grep -qF "$id" "$tmp/posts.jsonl"
check "visits.csv not archived: $send" test -z "$(ls -A "$site/outgoing")"
check "no archived file" test -n "$(ls -A "$site/archive")"
check "no run logs" test -n "$(ls -A "$site/logs")"
before=$(sums "$site")

# --- 3. Upgrade --------------------------------------------------------------
log "upgrade to $next"
KEL_MSI_VERSION=$next bash scripts/package-windows.sh --build-dir "$build_dir" \
  --out "$tmp/next/kelvane-transfer-win64.zip" >"$tmp/package-next.out"
msiexec upgrade /i "$(winepath -w "$tmp/next/kelvane-transfer-win64.msi")"
check "installed versions after the upgrade: $(installed_versions | tr '\n' ' ')" \
  test "$(installed_versions)" = "$next"
check "the site folder changed in the upgrade" diff <(echo "$before") <(sums "$site")
check "config.json edits lost" test "$(sha256sum <"$site/config.json")" = "$edited"
check "courier.exe gone after the upgrade" cmp -s "$programs/courier.exe" "$tmp/zip/kelvane-transfer/courier.exe"
check "no Start-menu entry after the upgrade" test -n "$(menu_entry_in)"
check "saved site folder after the upgrade '$(saved_site)'" test "$(saved_site)" = 'C:\ProgramData\Kelvane\'
menu=$(cd "$site" && printf '2\nMRN-1\nback\n' | timeout 120 wine "$programs_win\\courier.exe" |
  tr -d '\r') || fail "courier.exe menu after the upgrade: $menu"
check "MRN-1 is no longer $id: $menu" grep -qxF "?> $id" <<<"$menu"
before=$(sums "$site")

# --- 4. Uninstall ------------------------------------------------------------
log "uninstall"
msiexec uninstall /x "$(winepath -w "$tmp/next/kelvane-transfer-win64.msi")"
check "installed versions after the uninstall: $(installed_versions | tr '\n' ' ')" \
  test -z "$(installed_versions)"
check "programs left: $(ls -A "$programs" 2>/dev/null | tr '\n' ' ')" test ! -e "$programs/courier.exe" \
  -a ! -e "$programs/libsybdb-5.dll" -a ! -e "$programs/licenses"
check "Start-menu entry left" test -z "$(menu_entry_in)"
check "saved site folder left" test -z "$(saved_site)"
for d in "${working_folders[@]}"; do
  check "site folder $d removed" test -d "$site/$d"
done
check "site files changed in the uninstall" diff <(echo "$before") <(sums "$site")

# --- 5. Another site folder --------------------------------------------------
other_win='C:\Kelvane site'
other=$c/Kelvane\ site
log "install with SITEDIR=$other_win, then upgrade without it"
msiexec install-sitedir /i "$(winepath -w "$msi")" "SITEDIR=$other_win"
for d in "${working_folders[@]}"; do
  check "no site folder $d in $other_win" test -d "$other/$d"
done
check "config.json in $other_win is not the sample" cmp -s "$other/config.json" windows/package/config.json
check "saved site folder '$(saved_site)'" test "$(saved_site)" = "$other_win\\"
echo '{}' >"$other/config.json"
msiexec upgrade-sitedir /i "$(winepath -w "$tmp/next/kelvane-transfer-win64.msi")"
check "saved site folder after the upgrade '$(saved_site)'" test "$(saved_site)" = "$other_win\\"
check "config.json in $other_win overwritten" test "$(cat "$other/config.json")" = '{}'
check "the first site folder changed" diff <(echo "$before") <(sums "$site")
msiexec uninstall-sitedir /x "$(winepath -w "$tmp/next/kelvane-transfer-win64.msi")"
for d in "${working_folders[@]}"; do
  check "site folder $d removed from $other_win" test -d "$other/$d"
done

echo "test-msi: PASS: install, programs, upgrade $version -> $next, uninstall, SITEDIR; $((SECONDS - start)) s"
