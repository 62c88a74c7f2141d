#!/usr/bin/env bash
# Runs every test: installs what is missing on a Debian 12 machine, builds the
# Linux, sanitizer, 64-bit Arm and Windows configurations and runs their tests
# (the Arm ones under qemu-user, the Windows ones under Wine). Exits non-zero
# when anything fails.
#
#   scripts/test.sh            the reproducibility check, a minute of fuzzing
#                              (the four harnesses side by side),
#                              the stress test under ThreadSanitizer, then all
#                              four configurations
#   scripts/test.sh linux      only the named ones (linux, asan, windows,
#                              aarch64, reproducible, fuzz, tsan); linux
#                              also runs the Python package's tests
#
# The run ends with one line per phase (its result, its time, the tests run
# and skipped) and the reasons for the skips, each with its count, taken
# from the tests' JUnit files (build/CONFIG/Testing/junit.xml, and
# pytest.xml for the Python tests) by scripts/test_summary.py.
#
# VARNELO_JOBS sets the job count of the builds, ctest and fuzzing (default:
# the processor count).
#
# reproducible: the library built twice in two folders, byte for byte
# (tests/packaging/check_reproducible.sh).
# fuzz: scripts/fuzz.sh 60, a minute per libFuzzer harness.
# tsan: only the stress test, built and run with ThreadSanitizer, with the
# address space unrandomised (setarch -R); where that is refused, one line
# says that the stress test was skipped and why.
# windows (and reproducible, which builds the Windows tool too): with
# SQLite's amalgamation made once from Debian's source package
# (scripts/sqlite-amalgamation.sh, kept in build/sqlite-amalgamation); where
# it cannot be had, one line says so and the Windows tool has no index.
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
# The quick checks first, then the configurations; the summary ends the run.
[ ${#configs[@]} -eq 0 ] && configs=(reproducible fuzz tsan aarch64 linux asan windows)
jobs=$(varnelo_jobs) || exit 1
case " ${configs[*]} " in
*" windows "* | *" reproducible "*) varnelo_sqlite_amalgamation ;;
esac
wine_dir=/usr/lib/wine
status=0
phases=() # one line per phase, printed at the end
skips=()  # one line per reason a phase's tests were skipped

start_wine() {
    export WINEPREFIX="$root/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="
    mkdir -p "$WINEPREFIX"
    # One wineserver for the whole phase; its output must not hold ctest's pipe.
    "$wine_dir/wineserver64" -p </dev/null >/dev/null 2>&1 &
    wine_server=$!
    timeout 300 "$wine_dir/wine64" wineboot --init </dev/null >/dev/null 2>&1 || true
    trap '"$wine_dir/wineserver64" -k >/dev/null 2>&1 || true' EXIT
}

# Ends the wineserver that start_wine started, and the processes it serves,
# once the Windows phase is done.
stop_wine() {
    "$wine_dir/wineserver64" -k >/dev/null 2>&1 || true
    wait "$wine_server" 2>/dev/null || true
    trap - EXIT
}

# "42s" or "3m05s" for a number of seconds.
duration() {
    if [ "$1" -ge 60 ]; then printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); else printf '%ds' "$1"; fi
}

# Notes phase $1, begun at second $2 of the run, with its result $3 (0:
# passed, another number: FAILED, or a text such as "build FAILED"), and
# the tests and skips in the JUnit files that follow, if any.
note_phase() {
    local name=$1 began=$2 result=$3 line run skipped failed count suites reason
    shift 3
    case $result in
        0) result=passed ;;
        [0-9]*) result=FAILED ;;
    esac
    line="$name: $result in $(duration $((SECONDS - began)))"
    if [ $# -gt 0 ]; then
        read -r run skipped failed < <(/usr/bin/python3 scripts/test_summary.py counts "$@")
        line+=", ${run:-0} tests run (${failed:-0} failed), ${skipped:-0} skipped"
        while IFS=$'\t' read -r count suites reason; do
            [ "$count" = 1 ] && skips+=("$name: 1 test skipped ($suites): $reason") ||
                skips+=("$name: $count tests skipped ($suites): $reason")
        done < <(/usr/bin/python3 scripts/test_summary.py skips "$@")
    fi
    phases+=("$line")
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
    began=$SECONDS
    if [ "$config" = reproducible ]; then
        echo "== reproducible: two builds of the library, compared"
        tests/packaging/check_reproducible.sh
        rc=$?
        [ $rc -ne 0 ] && status=1
        note_phase reproducible "$began" $rc
        continue
    fi
    if [ "$config" = fuzz ]; then
        echo "== fuzz: a minute, the four harnesses side by side"
        scripts/fuzz.sh 60
        rc=$?
        [ $rc -ne 0 ] && status=1
        note_phase fuzz "$began" $rc
        continue
    fi
    prefix=()
    if [ "$config" = tsan ]; then
        if ! why=$(tsan_prefix); then
            echo "== tsan: stress test skipped: $why, and ThreadSanitizer needs the address space unrandomised"
            note_phase tsan "$began" "stress test skipped ($why)"
            continue
        fi
        read -ra prefix <<<"$why"
    fi
    echo "== $config: configure and build"
    if ! cmake --preset "$config" -DVARNELO_WERROR=ON >/dev/null; then
        status=1; note_phase "$config" "$began" "configure FAILED"; continue
    fi
    if ! cmake --build --preset "$config" -j "$jobs"; then
        status=1; note_phase "$config" "$began" "build FAILED"; continue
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
    junit="$root/build/$config/Testing/junit.xml"
    rm -f "$junit"
    "${prefix[@]}" ctest --preset "$config" -j "$jobs" "${repeat[@]}" --output-junit "$junit"
    rc=$?
    [ $rc -ne 0 ] && status=1
    [ "$config" = windows ] && stop_wine
    [ ${#repeat[@]} -gt 0 ] && report_second_runs "build/$config/Testing/Temporary/LastTest.log"
    note_phase "$config" "$began" $rc "$junit"
    if [ "$config" = linux ]; then
        # The Python package, with Debian's interpreter, against the plain
        # build (a sanitized library would need its runtime preloaded).
        echo "== linux: Python tests"
        began=$SECONDS
        junit="$root/build/linux/Testing/pytest.xml"
        rm -f "$junit"
        VARNELO_LIBRARY="$root/build/linux/bin/libvarnelo-archive.so.1" \
            /usr/bin/python3 -m pytest -q -p no:cacheprovider --junitxml="$junit" python/tests
        rc=$?
        [ $rc -ne 0 ] && status=1
        note_phase "linux Python" "$began" $rc "$junit"
    fi
done

echo "== summary"
printf '   %s\n' "${phases[@]}"
if [ ${#skips[@]} -gt 0 ]; then
    echo "== skipped tests"
    printf '   %s\n' "${skips[@]}"
fi
exit $status
