#!/usr/bin/env bash
# Builds the Windows programs and tests them under Wine:
#   1. scripts/build-windows.sh builds courier.exe, harvester.exe and the test
#      programs into build-win/;
#   2. unit_tests.exe (and iconv_test.exe) run under Wine, the death tests
#      left out: under Wine some of them end the whole test program;
#   3. the end-to-end tests run courier.exe and harvester.exe through wine:
#      the test binary is the Linux one (build/bin/e2e_tests, configured as
#      scripts/test.sh does), and so are the stand-in web service and the TDS
#      test server the tests start. Two shards run side by side.
# Wine runs in one prefix, build-win/wineprefix, made on first use; its
# wineserver is kept running for the whole run and stopped at the end.
# Logs go to build-win/test-logs/. Prints one summary line; exits 1 when any
# test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
start=$SECONDS

bash scripts/build-windows.sh
bash scripts/install-deps.sh
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo} CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset build "${launcher[@]}" >/dev/null
cmake --build build --target e2e_tests
built=$SECONDS

win=$repo/build-win
logs=$win/test-logs
rm -rf "$logs"
mkdir -p "$logs"
export WINEPREFIX=$win/wineprefix WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >"$logs/wineboot.log" 2>&1
fi
# Windows' zone rules in a zone with daylight saving. Wine reads TZ when its
# server starts, so this runs on a server of its own, before the shared one.
zone_ok=1
(cd "$win" && TZ=Europe/Berlin wine bin/unit_tests.exe --gtest_filter='WinEnvTimeZoneTest.*') \
  >"$logs/time_zone.log" 2>&1 </dev/null || zone_ok=0
wineserver -k 2>/dev/null || true
# A persistent wineserver: every program started below finds it running
# instead of starting one of its own, which would hold the program's pipes
# open for seconds after it ends. Its own output goes nowhere, for the same
# reason.
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT

failed=()
summary=()

# Counts from a Google Test log: "<passed> passed, <skipped> skipped".
counts() {
  local passed skipped
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$@" | awk '{s += $1} END {print s + 0}')
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) test.*/\1/p' "$@" | awk '{s += $1} END {print s + 0}')
  echo "$passed passed, $skipped skipped"
}

for program in unit_tests iconv_test; do
  exe=$win/bin/$program.exe
  [ -f "$exe" ] || continue
  args=()
  [ $program = unit_tests ] && args=(--gtest_filter=-*DeathTest*)
  if (cd "$win" && wine "$exe" "${args[@]}") >"$logs/$program.log" 2>&1; then
    if [ $program = unit_tests ]; then
      summary+=("$program.exe ok ($(counts "$logs/$program.log"))")
    else
      summary+=("$program.exe ok")
    fi
  else
    failed+=("$program.exe")
    grep -E '^\[  FAILED  \]|Failure|FAIL' "$logs/$program.log" | head -40 || true
  fi
done

if [ $zone_ok -eq 1 ]; then
  summary+=("time zone ok ($(counts "$logs/time_zone.log"))")
else
  failed+=("time zone")
fi
# The console's own tests need a console: a pseudo-terminal. Wine redraws
# what it shows with escape sequences, so the exit status tells.
if (cd "$win" && script -qec "wine bin/unit_tests.exe --gtest_filter='ConsoleTest.*'" /dev/null) \
  >"$logs/console.log" 2>&1 </dev/null; then
  summary+=("console ok")
else
  failed+=("console")
fi

export KEL_E2E_COURIER=$win/bin/courier.exe KEL_E2E_HARVESTER=$win/bin/harvester.exe
export KEL_E2E_LAUNCHER=wine
# The receiver's own tests are Linux-only; scripts/test.sh runs them.
pids=()
for shard in 0 1; do
  GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$shard build/bin/e2e_tests \
    --gtest_filter=-ReceiverTest.* >"$logs/e2e-$shard.log" 2>&1 &
  pids+=($!)
done
e2e_ok=1
for pid in "${pids[@]}"; do
  wait "$pid" || e2e_ok=0
done
if [ $e2e_ok -eq 1 ]; then
  summary+=("end-to-end ok ($(counts "$logs"/e2e-*.log))")
else
  failed+=("end-to-end")
  grep -h -B30 '^\[  FAILED  \]' "$logs"/e2e-*.log | grep -v '^\[       OK \]' | head -200 || true
fi

took="build $((built - start)) s, tests $((SECONDS - built)) s"
if [ ${#failed[@]} -eq 0 ]; then
  echo "test-windows: PASS: ${summary[*]}; $took"
else
  echo "test-windows: FAIL: ${failed[*]} (logs in $logs); $took"
  exit 1
fi
