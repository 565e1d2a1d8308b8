#!/usr/bin/env bash
# Runs clang-tidy with the root .clang-tidy (the checks there, the naming rule
# of ARCHITECTURE.md among them) over every C++ source of src/, cmd/, tools/,
# bench/ and fuzz/, two at a time, and fails when any of them draws a
# warning; prints the warnings of the files that do. Installs nothing: run
# scripts/install-deps.sh first.
#
# The compile commands come from a configure-only build tree, build-tidy/
# (or the directory given as the first argument), set up by the preset of that
# name (CMakePresets.json) for clang with the tests, benchmarks and fuzzers
# on, so that every source is seen with the flags it is built with. Nothing
# is compiled.
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${1:-build-tidy}"
jobs="${KEL_TIDY_JOBS:-2}"

cmake --preset build-tidy -B "$dir" >/dev/null

mapfile -t files < <(git ls-files 'src/*.cc' 'cmd/*.cc' 'tools/*.cc' 'bench/*.cc' 'fuzz/*.cc')
# Files no Linux build compiles (the Windows platform layer) have no compile
# command; scripts/check-windows.sh compiles them.
mapfile -t compiled < <(python3 - "$dir/compile_commands.json" "${files[@]}" <<'EOF'
import json, os, sys
known = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
for f in sys.argv[2:]:
    if os.path.realpath(f) in known:
        print(f)
EOF
)

# Each file's output is shown only when it fails, so that the output of the
# parallel runs never interleaves.
export dir
status=0
printf '%s\0' "${compiled[@]}" | xargs -0 -n 1 -P "$jobs" sh -c '
  if ! out=$(clang-tidy -p "$dir" --quiet --warnings-as-errors="*" "$1" 2>&1); then
    printf "%s\n" "$out" | grep -Ev "^[0-9]+ (warning|error)s? (generated|treated as errors)\.?$"
    exit 1
  fi' sh || status=$?

if [ "$status" -ne 0 ]; then
  echo "clang-tidy: warnings in the files above" >&2
  exit 1
fi
echo "clang-tidy: ${#compiled[@]} files clean"
