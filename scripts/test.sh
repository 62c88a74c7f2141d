#!/usr/bin/env bash
# Runs every test: installs what is missing on a Debian 12 machine, builds the
# Linux, sanitizer, 64-bit Arm and Windows configurations and runs their tests
# (the Arm ones under qemu-user, the Windows ones under Wine). Exits non-zero
# when anything fails.
#
#   scripts/test.sh            the reproducibility check, a minute of fuzzing
#                              (both harnesses side by side),
#                              the stress test under ThreadSanitizer, then all
#                              four configurations
#   scripts/test.sh linux      only the named ones (linux, asan, windows,
#                              aarch64, reproducible, fuzz, tsan); linux
#                              also runs the Python package's tests
#
# reproducible: the library built twice in two folders, byte for byte
# (tests/packaging/check_reproducible.sh).
# fuzz: scripts/fuzz.sh 60, a minute per libFuzzer harness.
# tsan: only the stress test, built and run with ThreadSanitizer, with the
# address space unrandomised (setarch -R); where that is refused, one line
# says that the stress test was skipped and why.
# aarch64: cross-built with Debian's aarch64 toolchain, with the portable
# kernel only; the tests run under qemu-user, except those that start other
# programs, and without the Crypto++ cross-check.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# The package lists and install_missing, shared with scripts/demo.sh.
source "$root/scripts/install-deps.sh"

install_missing || { echo "could not install the build dependencies" >&2; exit 1; }

configs=("$@")
# The reproducibility check goes first, so that the run ends with ctest's summary.
[ ${#configs[@]} -eq 0 ] && configs=(reproducible fuzz tsan aarch64 linux asan windows)
jobs=$(nproc)
wine_dir=/usr/lib/wine
status=0

start_wine() {
    export WINEPREFIX="$root/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="
    mkdir -p "$WINEPREFIX"
    # One wineserver for the whole run; its output must not hold ctest's pipe.
    "$wine_dir/wineserver64" -p </dev/null >/dev/null 2>&1 &
    timeout 300 "$wine_dir/wine64" wineboot --init </dev/null >/dev/null 2>&1 || true
    trap '"$wine_dir/wineserver64" -k >/dev/null 2>&1 || true' EXIT
}

# ThreadSanitizer maps its shadow memory at fixed addresses, which kernels
# with more address-space randomisation (vm.mmap_rnd_bits above 28) collide
# with, so the stress test runs with randomisation off. Prints the command
# prefix that does that, or why it cannot be had (returning non-zero).
tsan_prefix() {
    local arch why
    arch=$(uname -m)
    if why=$(setarch "$arch" -R true 2>&1); then
        echo "setarch $arch -R"
    else
        echo "setarch $arch -R was refused (${why:-no reason given})"
        return 1
    fi
}

# Names the tests of a ctest log that failed a run (and so were run again),
# so that a test that passed only on its second run is seen.
report_second_runs() {
    local failed
    [ -f "$1" ] || return 0
    failed=$(awk '/^Test Failed\.$/ {f = 1; next} f && /" end time:/ {sub(/^"/, ""); sub(/" end time:.*/, ""); print} {f = 0}' "$1" | sort -u)
    [ -z "$failed" ] && return 0
    echo "== failed a run and were run again:"
    printf '   %s\n' "$failed"
}

for config in "${configs[@]}"; do
    if [ "$config" = reproducible ]; then
        echo "== reproducible: two builds of the library, compared"
        tests/packaging/check_reproducible.sh || status=1
        continue
    fi
    if [ "$config" = fuzz ]; then
        echo "== fuzz: a minute, both harnesses side by side"
        scripts/fuzz.sh 60 || status=1
        continue
    fi
    prefix=()
    if [ "$config" = tsan ]; then
        if ! why=$(tsan_prefix); then
            echo "== tsan: stress test skipped: $why, and ThreadSanitizer needs the address space unrandomised"
            continue
        fi
        read -ra prefix <<<"$why"
    fi
    echo "== $config: configure and build"
    if ! cmake --preset "$config" -DVARNELO_WERROR=ON >/dev/null; then
        status=1; continue
    fi
    if ! cmake --build --preset "$config" -j "$jobs"; then
        status=1; continue
    fi
    repeat=()
    if [ "$config" = windows ]; then
        start_wine
        # Wine now and then fails to start a process on a loaded machine (a
        # test that fails at once, or a child that never runs); such a test
        # gets one more run, and one that fails twice fails the run.
        repeat=(--repeat until-pass:2)
    fi
    echo "== $config: tests"
    "${prefix[@]}" ctest --preset "$config" -j "$jobs" "${repeat[@]}" || status=1
    if [ "$config" = linux ]; then
        # The Python package, with Debian's interpreter, against the plain
        # build (a sanitized library would need its runtime preloaded).
        echo "== linux: Python tests"
        VARNELO_LIBRARY="$root/build/linux/bin/libvarnelo-archive.so.1" \
            /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || status=1
    fi
    [ ${#repeat[@]} -gt 0 ] && report_second_runs "build/$config/Testing/Temporary/LastTest.log"
done
exit $status
