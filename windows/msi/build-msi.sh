#!/usr/bin/env bash
# Builds the site MSI from the folder the site zip is made from:
#   windows/msi/build-msi.sh STAGE VERSION OUT.msi
# STAGE holds courier.exe, harvester.exe, their DLLs, config.json,
# README-windows.txt, VERSION.txt, site-guide.txt, tasks/ and licenses/ (scripts/package-windows.sh
# fills it). A file added there reaches the MSI once kelvane-transfer.wxs
# lists it; every file under licenses/ is listed here, through wixl-heat.
#
# wixl writes no Permanent or NeverOverwrite attribute, whatever the source
# asks, so they are set here in the built package's Component table
# (msibuild), and then checked as the package holds them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 3 ] || { echo "usage: $0 STAGE VERSION OUT.msi" >&2; exit 2; }
stage=$(realpath "$1")
version=$2
out=$(realpath -m "$3")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "build-msi: bad version '$version'" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-msi.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The licences, one component per file, in a fixed order.
(cd "$stage" && find licenses -type f | LC_ALL=C sort |
  wixl-heat -p licenses/ --directory-ref LICENSESDIR --component-group Licenses \
    --var var.LicensesDir --win64) >"$work/licenses.wxs"

# wixl takes the files' sources relative to the folder it runs in.
(cd "$stage" && wixl -a x64 -D Version="$version" -D StageDir=. -D LicensesDir=licenses \
  -D Win64=yes -o "$work/package.msi" "$here/kelvane-transfer.wxs" "$work/licenses.wxs")

# Component attributes: msidbComponentAttributesPermanent (0x10) for every
# component of the site folder, msidbComponentAttributesNeverOverwrite (0x80)
# for config.json besides; SITEDIR added to the public properties that
# msiexec passes to the installing service (SecureCustomProperties).
(cd "$work" && msiinfo export package.msi Component >Component.idt &&
  msiinfo export package.msi Property >Property.idt)
python3 "$here/msi_tables.py" set "$work"
(cd "$work" && msibuild package.msi -i Component.idt -i Property.idt)
# What the package holds now, not what the source asked.
(cd "$work" && msiinfo export package.msi Component >Component.idt &&
  msiinfo export package.msi Property >Property.idt)
python3 "$here/msi_tables.py" check "$work"
mkdir -p "$(dirname "$out")"
mv "$work/package.msi" "$out"
