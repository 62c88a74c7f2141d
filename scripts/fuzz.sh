#!/usr/bin/env bash
# Builds the libFuzzer harnesses (the `fuzz` preset: clang with AddressSanitizer
# and UndefinedBehaviorSanitizer) and fuzzes them side by side for the given
# time, the workers shared among them, from the committed seed corpus and
# every input that ever crashed: fuzz_reader (the reader), fuzz_tool (the
# reference host's catalogue and check), fuzz_archive (the archive library
# opened from memory, against the reader) and fuzz_repack (unpack and pack in
# memory, and from a folder on disk with links, FIFOs and devices in it:
# the same bytes back, every name refused that pack must refuse, and every
# other record as before when one item is replaced). The memory
# limits are low, so that an allocation sized by a header field shows as an
# out-of-memory finding; the reader itself needs its 10 MiB staging buffer
# and a table no larger than the file.
#
#   scripts/fuzz.sh [SECONDS [WORKERS]]     default 60 seconds, nproc-1 workers in all
#                                           (at most 8 per harness, at least 1)
#
# VARNELO_JOBS, when set, is the build's job count and, unless WORKERS is
# given, the workers in all; without it the build uses every processor.
#
# The build and the grown corpus live in $VARNELO_FUZZ_BUILD (default
# build/fuzz); the findings of the run are written to <build>/findings/<harness>/
# (emptied first) and listed at the end; copy one into fuzz/regressions/ once
# the library is fixed.
# Exits non-zero when the build fails or anything was found.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# clang and libFuzzer's runtime on a machine that lacks them.
source "$root/scripts/install-deps.sh"
install_missing "${varnelo_build_packages[@]}" clang libclang-rt-14-dev ||
    { echo "could not install the fuzzing dependencies" >&2; exit 1; }

seconds=${1:-60}
workers=$(varnelo_fuzz_workers ${2+"$2"}) || exit 1
jobs=$(varnelo_jobs) || exit 1
build=${VARNELO_FUZZ_BUILD:-$root/build/fuzz}
harnesses=(fuzz_reader fuzz_tool fuzz_archive fuzz_repack)
each=$(( workers / ${#harnesses[@]} ))
[ "$each" -lt 1 ] && each=1
[ "$each" -gt 8 ] && each=8

cmake --preset fuzz -B "$build" -DVARNELO_WERROR=ON >/dev/null || exit 1
cmake --build "$build" -j "$jobs" --target "${harnesses[@]}" || exit 1

# Fuzzes harness $1 with $each workers; its exit status goes to <build>/$1.rc.
# Every input is served from memory by the test platform layer.
fuzz() {
    local h=$1
    (cd "$build" && ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        timeout -k 30 $((seconds + 120)) "$build/bin/$h" \
            -fork="$each" -max_total_time="$seconds" \
            -malloc_limit_mb=64 -rss_limit_mb=512 -timeout=10 -max_len=16384 \
            -dict="$root/fuzz/varnelo.dict" -artifact_prefix="$build/findings/$h/" \
            "$build/corpus/$h" "$root/fuzz/corpus" "$root/fuzz/regressions") >"$build/$h.log" 2>&1
    echo $? >"$build/$h.rc"
}

for h in "${harnesses[@]}"; do
    rm -rf "$build/findings/$h" # a run reports its own findings only
    mkdir -p "$build/corpus/$h" "$build/findings/$h"
    echo "== fuzz: $h for ${seconds}s with $each workers (log $build/$h.log)"
    fuzz "$h" &
done
wait

status=0
for h in "${harnesses[@]}"; do
    rc=$(cat "$build/$h.rc" 2>/dev/null || echo 1)
    # The last status line: executions, coverage, findings so far, time.
    echo "$h: $(grep -E '^#[0-9]+: cov:' "$build/$h.log" | tail -1)"
    found=$(find "$build/findings/$h" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' -o -name 'timeout-*' \) | sort)
    if [ -n "$found" ]; then
        echo "== fuzz: $h found:"; echo "$found"
        status=1
    elif [ "$rc" -ne 0 ]; then
        echo "== fuzz: $h exited with $rc"; tail -20 "$build/$h.log"
        status=1
    else
        echo "== fuzz: $h: nothing found"
    fi
done
exit $status
