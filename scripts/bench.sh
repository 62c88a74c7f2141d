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
#   scripts/bench.sh linux           only the named ones (linux, windows, rss, repack, mount)
#
# rss: the peak resident memory of `varnelo list`, `unpack`, `pack` and
# `replace` on containers whose item table is 64 MiB and 256 MiB, plain and
# enciphered, beside the writer's bound of 64 MiB plus the item table (not
# part of the default run).
#
# mount: varnelo mount of a plain and an enciphered container beside
# squashfuse, fuse-zip, archivemount and a splice passthrough of the image
# file, on the same bytes (scripts/bench_mount.sh; as root; not part of the
# default run).
#
# repack: `varnelo pack` of a 200 MB enciphered container's unpacked folder
# and `varnelo replace` of one 1 MiB item in it, each against
# `dd if=SRC of=DST bs=10M` of the same 200 MB (everything in the page cache,
# no fsync on either side), with the peak resident memory of each (not part
# of the default run).
#
# Environment:
#   BENCH_REPETITIONS     repetitions (Linux) and rounds (Windows); default 5
#   BENCH_LINUX_BUILD     build folder for Linux; default build/bench
#   BENCH_WINDOWS_BUILD   build folder for Windows; default build/bench-windows
#   BENCH_ARGS            further Google Benchmark flags for the Linux suite,
#                         e.g. --benchmark_filter=cipher
#   BENCH_PYTHON_ARGS     flags for python/bench_readinto.py (e.g. --turns 3)
#   BENCH_REPACK_DIR      the folder the repack figures work in (default
#                         $TMPDIR or /tmp; /dev/shm keeps disk writeback out)
#   VARNELO_JOBS          the builds' job count; default the processor count
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source "$root/scripts/install-deps.sh"
install_missing time bc || { echo "could not install the build dependencies" >&2; exit 1; }
install_missing || { echo "could not install the build dependencies" >&2; exit 1; }

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(linux windows)
repetitions=${BENCH_REPETITIONS:-5}
linux_dir=${BENCH_LINUX_BUILD:-$root/build/bench}
windows_dir=${BENCH_WINDOWS_BUILD:-$root/build/bench-windows}
wine_dir=/usr/lib/wine
jobs=$(varnelo_jobs) || exit 1
status=0

cpuinfo() { grep -m1 "^$1" /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'; }
echo "machine: $(nproc) CPUs, $(cpuinfo 'model name') (family $(cpuinfo 'cpu family'), model $(cpuinfo 'model\s*:'))," \
    "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
load() { echo "load average $1: $(cut -d' ' -f1-3 /proc/loadavg)"; }
load "at the start"
echo "commit:  $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD 2>/dev/null || echo ' (with local changes)')"

# Builds the named targets of the Linux benchmark build (Release).
linux_build() {
    cmake -S . -B "$linux_dir" -DCMAKE_BUILD_TYPE=Release -DVARNELO_BUILD_BENCH=ON -DVARNELO_WERROR=ON >/dev/null &&
        cmake --build "$linux_dir" -j "$jobs" --target "$@" >/dev/null
}

# Prints the tables at the end of a run's output: from the first table row on.
tables() { sed -n '/^| benchmark |/,$p' "$1"; }

for target in "${targets[@]}"; do
    case "$target" in
    linux)
        echo "== linux: build ($linux_dir)"
        linux_build varnelo_bench varnelo_archive varnelo_mkimage || { status=1; continue; }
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
    mount)
        # varnelo mount beside squashfuse, fuse-zip, archivemount and a splice
        # passthrough (scripts/bench_mount.sh; not part of the default run).
        echo "== mount: build ($linux_dir)"
        linux_build varnelo_cli varnelo_mount varnelo_mkimage varnelo_mount_passthrough || { status=1; continue; }
        install_missing "${varnelo_bench_mount_packages[@]}" || { status=1; continue; }
        bash "$root/scripts/bench_mount.sh" "$linux_dir" || status=1
        load "after the mounts"
        ;;
    rss)
        echo "== rss: build ($linux_dir)"
        linux_build varnelo_make_table varnelo_cli || { status=1; continue; }
        rss_dir=$(mktemp -d -p "${BENCH_REPACK_DIR:-${TMPDIR:-/tmp}}")
        head -c 1000000 /dev/urandom >"$rss_dir/fresh.bin"
        # GNU time's %M: the child's peak resident set, in KiB; printed in MiB.
        peak() { /usr/bin/time -f %M "$linux_dir/bin/varnelo" "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%d", $1 / 1024 }'; }
        echo "| item table | form | list | unpack | pack | replace | bound (64 MiB + table) |"
        echo "|---|---|---|---|---|---|---|"
        for count in 65536 262144; do
            for form in plain enciphered; do
                image="$rss_dir/table-$count-$form.img"
                "$linux_dir/bin/varnelo_make_table" "$image" "$count" "$form" || { status=1; continue; }
                list=$(peak list "$image")
                mkdir "$rss_dir/dir"
                unpack=$(peak unpack -q "$image" -d "$rss_dir/dir")
                pack=$(peak pack -q "$rss_dir/dir" -o "$rss_dir/packed.img")
                cmp -s "$image" "$rss_dir/packed.img" || { echo "pack did not give the container back" >&2; status=1; }
                replace=$(peak replace -q "$image" --index 1 "$rss_dir/fresh.bin" -o "$rss_dir/replaced.img")
                echo "| $((count / 1024)) MiB | $form | $list MiB | $unpack MiB | $pack MiB | $replace MiB | $((64 + count / 1024)) MiB |"
                rm -rf "$image" "$rss_dir/dir" "$rss_dir/packed.img" "$rss_dir/replaced.img"
            done
        done
        rm -rf "$rss_dir"
        ;;
    repack)
        echo "== repack: build ($linux_dir)"
        linux_build varnelo_cli varnelo_mkimage || { status=1; continue; }
        work=$(mktemp -d -p "${BENCH_REPACK_DIR:-${TMPDIR:-/tmp}}")
        # 19 items of 10 MiB and one of 1 MiB, random, enciphered: 200 MB.
        echo "enciphered yes" >"$work/m.txt"
        for i in $(seq 1 19); do
            head -c $((10 << 20)) /dev/urandom >"$work/item$i.bin"
            echo "item MEDIA part$i item$i.bin" >>"$work/m.txt"
        done
        head -c $((1 << 20)) /dev/urandom >"$work/small.bin"
        echo "item NOTES small small.bin" >>"$work/m.txt"
        head -c $((1 << 20)) /dev/urandom >"$work/fresh.bin"
        "$linux_dir/bin/varnelo-mkimage" "$work/m.txt" "$work/src.img" >/dev/null || { status=1; continue; }
        mkdir "$work/dir" && "$linux_dir/bin/varnelo" unpack "$work/src.img" -d "$work/dir" >/dev/null ||
            { status=1; continue; }
        cat "$work/src.img" "$work"/dir/* >/dev/null # into the page cache
        # Runs "$@" once with the output removed first; prints seconds and peak KiB.
        timed() {
            rm -f "$work/out.img"
            local start end kib
            start=$EPOCHREALTIME
            kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)
            end=$EPOCHREALTIME
            echo "$(echo "$end - $start" | bc -l) $kib"
        }
        declare -A times rss
        for round in $(seq 1 "$repetitions"); do
            for what in dd pack replace; do
                case $what in
                dd) r=$(timed dd if="$work/src.img" of="$work/out.img" bs=10M) ;;
                pack) r=$(timed "$linux_dir/bin/varnelo" pack "$work/dir" -o "$work/out.img") ;;
                replace) r=$(timed "$linux_dir/bin/varnelo" replace "$work/src.img" NOTES small "$work/fresh.bin" \
                    -o "$work/out.img") ;;
                esac
                times[$what]+="${r%% *} "
                rss[$what]=${r##* }
            done
        done
        for what in dd pack replace; do echo "$what seconds: ${times[$what]}"; done
        median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
        best() { printf '%s\n' $1 | sort -g | head -1; }
        echo "| figure | median | best | target | peak RSS |"
        echo "|---|---|---|---|---|"
        for what in pack replace; do
            target_ratio=$([ $what = pack ] && echo 1.3 || echo 1.5)
            m=$(echo "$(median "${times[$what]}") / $(median "${times[dd]}")" | bc -l)
            b=$(echo "$(best "${times[$what]}") / $(best "${times[dd]}")" | bc -l)
            printf '| time of %s / time of dd bs=10M (200 MB enciphered) | %.2fx | %.2fx | at most %sx | %d MiB |\n' \
                "$what" "$m" "$b" "$target_ratio" $(( ${rss[$what]} / 1024 ))
        done
        printf '| dd bs=10M: %.3f s median | | | | %d MiB |\n' "$(median "${times[dd]}")" $(( ${rss[dd]} / 1024 ))
        rm -rf "$work"
        load "after the repack benchmark"
        ;;
    *)
        echo "unknown target: $target (linux, windows, rss, repack)" >&2; status=1
        ;;
    esac
done
exit $status
