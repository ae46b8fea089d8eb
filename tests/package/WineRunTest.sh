#!/usr/bin/env bash
# scripts/wine-run against a loader that dies of SIGSEGV as its program ends,
# as Wine's sometimes does: after a googletest summary of passed tests the
# program's result stands; after a failed test, or with no summary, the
# crash fails the run.
#
#     WineRunTest.sh WINE_RUN
set -u
wine_run=${1:?usage: WineRunTest.sh WINE_RUN}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/prefix"
touch "$work/prefix/system.reg"
cat >"$work/bin/wine" <<'LOADER'
#!/usr/bin/env bash
printf '%b' "$FAKE_OUTPUT"
kill -SEGV $$
LOADER
chmod +x "$work/bin/wine"

failures=0
expect() {
    local expected=$1 output=$2 status=0
    PATH="$work/bin:$PATH" WINEPREFIX="$work/prefix" FAKE_OUTPUT="$output" \
        "$wine_run" "$work/program.exe" >"$work/out" 2>&1 || status=$?
    if [ "$status" != "$expected" ]; then
        echo "after '$output': status $status, expected $expected"
        cat "$work/out"
        failures=$((failures + 1))
    fi
}
expect 0 '[==========] 3 tests from 1 test suite ran.\n[  PASSED  ] 3 tests.\n'
expect 139 '[  PASSED  ] 2 tests.\n[  FAILED  ] 1 test, listed below:\n'
expect 139 'a program that is no googletest program\n'
[ "$failures" = 0 ] && echo "wine-run: a crash after passed tests lets them stand, and no other"
exit "$failures"
