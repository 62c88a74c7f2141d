#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, then prints the machine (the
# processor with its family and model, and the load average before and after
# each part) and the tables of ratios (each figure measured against its
# anchor in the same run). The Linux part also times the archive library
# (reads against Img_ReadItemData and off the block grid, threads, the open)
# and the Python package's readinto against the C read
# (python/bench_readinto.py, with Debian's /usr/bin/python3). The full output
# stays in each build folder as bench.txt (and, for Linux, bench.json and
# bench-python.txt).
#
#   scripts/bench.sh                 Linux suite, then the Windows harness under Wine
#   scripts/bench.sh linux           only the named ones (linux, windows, rss)
#
# rss: the peak resident memory of `varnelo list` on containers whose item
# table is 64 MiB and 256 MiB, plain and enciphered (not part of the default
# run).
#
# Environment:
#   BENCH_REPETITIONS     repetitions (Linux) and rounds (Windows); default 5
#   BENCH_LINUX_BUILD     build folder for Linux; default build/bench
#   BENCH_WINDOWS_BUILD   build folder for Windows; default build/bench-windows
#   BENCH_ARGS            further Google Benchmark flags for the Linux suite,
#                         e.g. --benchmark_filter=cipher
#   BENCH_PYTHON_ARGS     flags for python/bench_readinto.py (e.g. --turns 3)
#   VARNELO_JOBS          parallel build jobs; default nproc
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source "$root/scripts/install-deps.sh"
install_missing time || { echo "could not install the build dependencies" >&2; exit 1; }
install_missing || { echo "could not install the build dependencies" >&2; exit 1; }

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(linux windows)
repetitions=${BENCH_REPETITIONS:-5}
linux_dir=${BENCH_LINUX_BUILD:-$root/build/bench}
windows_dir=${BENCH_WINDOWS_BUILD:-$root/build/bench-windows}
wine_dir=/usr/lib/wine
status=0

jobs=${VARNELO_JOBS:-$(nproc)}
cpuinfo() { grep -m1 "^$1" /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'; }
echo "machine: $(nproc) CPUs, $(cpuinfo 'model name') (family $(cpuinfo 'cpu family'), model $(cpuinfo 'model\s*:'))," \
    "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
load() { echo "load average $1: $(cut -d' ' -f1-3 /proc/loadavg)"; }
load "at the start"
echo "commit:  $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD 2>/dev/null || echo ' (with local changes)')"

# Prints the tables at the end of a run's output: from the first table row on.
tables() { sed -n '/^| benchmark |/,$p' "$1"; }

for target in "${targets[@]}"; do
    case "$target" in
    linux)
        echo "== linux: build ($linux_dir)"
        cmake -S . -B "$linux_dir" -DCMAKE_BUILD_TYPE=Release -DVARNELO_BUILD_BENCH=ON -DVARNELO_WERROR=ON >/dev/null &&
            cmake --build "$linux_dir" -j "$jobs" --target varnelo_bench varnelo_archive varnelo_mkimage >/dev/null ||
            { status=1; continue; }
        echo "== linux: $repetitions repetitions, interleaved"
        # shellcheck disable=SC2086 # BENCH_ARGS is a list of flags
        if "$linux_dir/bin/varnelo_bench" --benchmark_repetitions="$repetitions" \
            --benchmark_enable_random_interleaving=true \
            --benchmark_out="$linux_dir/bench.json" --benchmark_out_format=json \
            ${BENCH_ARGS:-} >"$linux_dir/bench.txt" 2>&1; then
            tables "$linux_dir/bench.txt"
        else
            tail -20 "$linux_dir/bench.txt"; status=1
        fi
        load "after the Linux suite"
        echo "== linux: Python readinto against the C read (python/bench_readinto.py)"
        # shellcheck disable=SC2086 # BENCH_PYTHON_ARGS is a list of flags
        if VARNELO_LIBRARY="$linux_dir/bin/libvarnelo-archive.so.1" /usr/bin/python3 "$root/python/bench_readinto.py" \
            --build "$linux_dir/bin" ${BENCH_PYTHON_ARGS:-} >"$linux_dir/bench-python.txt" 2>&1; then
            cat "$linux_dir/bench-python.txt"
            # The rows' last column is readinto / C: at least 0.9x.
            echo
            echo "| figure | best | target |"
            echo "|---|---|---|"
            awk '$1 == "plain" || $1 == "enciphered" {
                     r = $NF; sub(/x$/, "", r)
                     printf "| Python readinto 10 MiB / C read, %s | %.2fx | 0.90x%s |\n", $1, r, (r + 0 >= 0.9 ? "" : " MISSED") }' \
                "$linux_dir/bench-python.txt"
        else
            tail -20 "$linux_dir/bench-python.txt"; status=1
        fi
        load "after the Python benchmark"
        ;;
    windows)
        echo "== windows: build ($windows_dir)"
        cmake -S . -B "$windows_dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DVARNELO_BUILD_BENCH=ON -DVARNELO_WERROR=ON >/dev/null &&
            cmake --build "$windows_dir" -j "$jobs" --target varnelo_bench_windows >/dev/null || { status=1; continue; }
        echo "== windows: $repetitions rounds under Wine"
        export WINEPREFIX="$windows_dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
        mkdir -p "$WINEPREFIX"
        "$wine_dir/wineserver64" -p </dev/null >/dev/null 2>&1 &
        timeout 300 "$wine_dir/wine64" wineboot --init </dev/null >/dev/null 2>&1 || true
        if "$wine_dir/wine64" "$windows_dir/bin/varnelo_bench_windows.exe" "$repetitions" \
            </dev/null >"$windows_dir/bench.txt" 2>&1; then
            tables "$windows_dir/bench.txt"
        else
            tail -20 "$windows_dir/bench.txt"; status=1
        fi
        "$wine_dir/wineserver64" -k >/dev/null 2>&1 || true
        load "after the Windows harness"
        ;;
    rss)
        echo "== rss: build ($linux_dir)"
        cmake -S . -B "$linux_dir" -DCMAKE_BUILD_TYPE=Release -DVARNELO_BUILD_BENCH=ON -DVARNELO_WERROR=ON >/dev/null &&
            cmake --build "$linux_dir" -j "$(nproc)" --target varnelo_make_table varnelo_cli >/dev/null ||
            { status=1; continue; }
        rss_dir=$(mktemp -d)
        echo "| item table | form | peak RSS of varnelo list |"
        echo "|---|---|---|"
        for count in 65536 262144; do
            for form in plain enciphered; do
                image="$rss_dir/table-$count-$form.img"
                "$linux_dir/bin/varnelo_make_table" "$image" "$count" "$form" || { status=1; continue; }
                # GNU time's %M: the child's peak resident set, in KiB.
                kib=$(/usr/bin/time -f %M "$linux_dir/bin/varnelo" list "$image" 2>&1 >/dev/null | tail -1)
                echo "| $((count / 1024)) MiB | $form | $((kib / 1024)) MiB |"
                rm -f "$image"
            done
        done
        rm -rf "$rss_dir"
        ;;
    *)
        echo "unknown target: $target (linux, windows, rss)" >&2; status=1
        ;;
    esac
done
exit $status
