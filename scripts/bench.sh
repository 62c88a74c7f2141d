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
#   scripts/bench.sh linux           only the named ones (linux, windows, rss, repack,
#                                    compare, mount, corpus)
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
# and `varnelo replace` of one 1 MiB item in it, each against `dd bs=10M` of
# the same 200 MB, with the peak resident memory of each; medians of the
# rounds, the order shuffled in each (not part of the default run). Two sets
# of rows: in BENCH_REPACK_DIR (/dev/shm by default: no disk, no fsync cost)
# against plain dd, and on ext4 against `dd conv=fsync`, since the tool
# flushes each container before publishing it. The ext4 folder is TMPDIR's
# or build/ when on ext4, else a file system made in a sparse image file and
# loop-mounted (as root; the rows are skipped, saying why, where that is
# refused).
#
# compare: the repack rows (in both places) and the rss figures of a 64 MiB
# table, for this tree and an earlier release in the same run, interleaved:
# both built with the linux preset's options (the release from `git archive`
# of BENCH_BASE into BENCH_BASE_BUILD/src), with each side's median and
# quartiles, the ratio of the medians, and "worse" where the middle halves
# of the rounds do not overlap and this tree's is the slower ("better" the
# other way round). The rounds run both tools in a shuffled order. Not part
# of the default run.
#
# corpus: `varnelo index` of a corpus of 2,000 containers, 2 GB in all
# (4 KiB to 64 MiB, plain and enciphered, some damaged; made once by
# bench/make_corpus.cpp and kept for the next run with the same figures),
# beside its anchors on the same files in the page cache: 8 `openssl dgst
# -sha256` processes (`find | xargs -0 -P 8 -n 32`: without -n, xargs
# hands all the paths to one process) and one. Counted in bytes a second:
# the files' bytes for openssl, the bytes that the index hashed (its
# summary line) for the index. Rows: -j 8 against the 8 processes, -j 1
# against the one, a second run with nothing changed, and the Python
# package's index on a Dask cluster of a scheduler and 4 one-thread worker
# processes on 127.0.0.1 (shared file system) against -j 4, twice: the
# command from its start to its end, and the index call alone from a
# client already connected; with the peak resident memory of each (of the
# client, for Dask). Medians of the rounds, the order shuffled in each, a
# fresh database each time but for the second run. Not part of the default
# run.
#
# Environment:
#   BENCH_REPETITIONS     repetitions (Linux) and rounds (Windows); default 5
#   BENCH_LINUX_BUILD     build folder for Linux; default build/bench
#   BENCH_WINDOWS_BUILD   build folder for Windows; default build/bench-windows
#   BENCH_ARGS            further Google Benchmark flags for the Linux suite,
#                         e.g. --benchmark_filter=cipher
#   BENCH_PYTHON_ARGS     flags for python/bench_readinto.py (e.g. --turns 3)
#   BENCH_REPACK_DIR      the folder the repack and rss figures work in
#                         (default /dev/shm, else $TMPDIR or /tmp)
#   BENCH_EXT4_DIR        a folder on ext4 for the ext4 rows; "loop" makes one
#                         in an image file even where TMPDIR is on ext4;
#                         "none" skips the rows
#   BENCH_BASE            the release that compare measures against; default
#                         2140708~1, the last commit of 1.2.0
#   BENCH_BASE_BUILD      its source and build folder; default build/bench-1.2.0
#   BENCH_COMPARE_TYPE    a build type for both sides of compare in place of
#                         the preset's RelWithDebInfo (Release: the packages')
#   BENCH_COMPARE_BUILD   this tree's build folder for compare; default
#                         build/bench-compare (-TYPE)
#   BENCH_CORPUS_DIR      where corpus keeps its containers (corpus/), their
#                         parameters and the databases; default
#                         $TMPDIR/varnelo-bench-corpus (or /tmp/...)
#   BENCH_CORPUS_COUNT    the corpus's containers; default 2000
#   BENCH_CORPUS_BYTES    their bytes in all; default 2000000000
#   BENCH_CORPUS_SEED     the seed they are made from; default 1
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
repack_dir=${BENCH_REPACK_DIR:-}
if [ -z "$repack_dir" ]; then
    repack_dir=${TMPDIR:-/tmp}
    [ -d /dev/shm ] && [ -w /dev/shm ] && repack_dir=/dev/shm
fi
base=${BENCH_BASE:-2140708~1}
base_dir=${BENCH_BASE_BUILD:-$root/build/bench-1.2.0}
compare_type=${BENCH_COMPARE_TYPE:-}
compare_dir=${BENCH_COMPARE_BUILD:-$root/build/bench-compare${compare_type:+-$compare_type}}
compare_options=()
[ -n "$compare_type" ] && compare_options=(-DCMAKE_BUILD_TYPE="$compare_type")
declare -A times rss
status=0

cpuinfo() { grep -m1 "^$1" /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'; }
echo "machine: $(nproc) CPUs, $(cpuinfo 'model name') (family $(cpuinfo 'cpu family'), model $(cpuinfo 'model\s*:'))," \
    "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
avx512=$(cpuinfo flags | tr ' ' '\n' | grep '^avx512' | sort | tr '\n' ' ')
echo "AVX-512: ${avx512:-none}"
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

# The file system type of the folder $1 (ext4, tmpfs, ...).
fstype() { df --output=fstype "$1" 2>/dev/null | tail -n +2 || echo unknown; }

# The project version that the CMakeLists.txt of the tree $1 names.
tree_version() { sed -n 's/^project(varnelo VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt"; }

# Sets ext4_dir to a folder on ext4 for the ext4 rows, and ext4_where to a
# note on what it is: BENCH_EXT4_DIR when set to a folder; else TMPDIR's
# folder or the build folder when either is on ext4; else (or when
# BENCH_EXT4_DIR is "loop") an ext4 file system made in a sparse image file
# under build/ and loop-mounted, which needs root. Returns 1, with ext4_dir
# empty and the reason printed, when none can be had or BENCH_EXT4_DIR is
# "none".
ext4_mount=""
ext4_folder() {
    ext4_dir="" ext4_where=""
    local want=${BENCH_EXT4_DIR:-} candidate image out
    case "$want" in
    none) echo "ext4 rows skipped: BENCH_EXT4_DIR is none"; return 1 ;;
    "" | loop) ;;
    *)
        [ "$(fstype "$want")" = ext4 ] ||
            { echo "ext4 rows skipped: BENCH_EXT4_DIR $want is on $(fstype "$want"), not ext4"; return 1; }
        ext4_dir=$want ext4_where="$want, ext4"; return 0 ;;
    esac
    if [ -z "$want" ]; then
        for candidate in "${TMPDIR:-/tmp}" "$root/build"; do
            if [ -d "$candidate" ] && [ "$(fstype "$candidate")" = ext4 ]; then
                ext4_dir=$candidate ext4_where="${candidate#"$root"/}, ext4 on $(df --output=source "$candidate" | tail -n +2)"
                return 0
            fi
        done
    fi
    if [ -n "$ext4_mount" ]; then
        ext4_dir=$ext4_mount ext4_where="build/bench-ext4, ext4 in a loop-mounted image file"; return 0
    fi
    [ "$(id -u)" = 0 ] ||
        { echo "ext4 rows skipped: no ext4 folder given or at hand, and mounting an ext4 image file needs root"; return 1; }
    command -v mkfs.ext4 >/dev/null || { echo "ext4 rows skipped: mkfs.ext4 not found (e2fsprogs)"; return 1; }
    mkdir -p "$root/build/bench-ext4" || return 1
    image=$root/build/bench-ext4.img
    rm -f "$image"
    # Inode tables and journal made now: no lazy initialisation writing in
    # the background while the figures are taken.
    out=$(truncate -s 4G "$image" 2>&1 &&
        mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image" 2>&1) ||
        { rm -f "$image"; rmdir "$root/build/bench-ext4"; echo "ext4 rows skipped: cannot make the image file: $out"; return 1; }
    out=$(mount -o loop "$image" "$root/build/bench-ext4" 2>&1) ||
        { rm -f "$image"; rmdir "$root/build/bench-ext4"; echo "ext4 rows skipped: mount -o loop refused: $out"; return 1; }
    ext4_mount=$root/build/bench-ext4
    trap 'umount "$ext4_mount" && rm -f "$root/build/bench-ext4.img" && rmdir "$ext4_mount"' EXIT
    ext4_dir=$ext4_mount ext4_where="build/bench-ext4, ext4 in a loop-mounted image file"
}

# Makes the repack figures' inputs in the folder $work with the tools of the
# build folder $1: a 200 MB enciphered container src.img of 19 random items
# of 10 MiB and one of 1 MiB (NOTES small), its unpacked folder dir, and a
# fresh 1 MiB item; then flushes them and reads them into the page cache.
# Returns 1 when a tool failed.
repack_inputs() {
    local i
    echo "enciphered yes" >"$work/m.txt"
    for i in $(seq 1 19); do
        head -c $((10 << 20)) /dev/urandom >"$work/item$i.bin"
        echo "item MEDIA part$i item$i.bin" >>"$work/m.txt"
    done
    head -c $((1 << 20)) /dev/urandom >"$work/small.bin"
    echo "item NOTES small small.bin" >>"$work/m.txt"
    head -c $((1 << 20)) /dev/urandom >"$work/fresh.bin"
    "$1/bin/varnelo-mkimage" "$work/m.txt" "$work/src.img" >/dev/null &&
        mkdir "$work/dir" && "$1/bin/varnelo" unpack "$work/src.img" -d "$work/dir" >/dev/null || return 1
    rm -f "$work"/item*.bin "$work/small.bin" "$work/m.txt"
    sync -f "$work/src.img"
    cat "$work/src.img" "$work"/dir/* >/dev/null
}

# Runs "$@" once with $work/out.img removed first; prints the seconds and the
# peak resident KiB. Returns 1 when the command failed.
timed() {
    rm -f "$work/out.img"
    local start end kib
    start=$EPOCHREALTIME
    kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1) || return 1
    end=$EPOCHREALTIME
    echo "$(echo "$end - $start" | bc -l) $kib"
}

# Times $repetitions rounds in $work (made by repack_inputs): dd of src.img
# with bs=10M and the further flags $1 ("" or conv=fsync), and pack and
# replace for each "LABEL=BUILD_FOLDER" after it, in an order shuffled each
# round. Each tool first packs once untimed, and must give src.img back.
# Adds the seconds to times[FIGURE] and keeps the last peak KiB in
# rss[FIGURE], FIGURE being "dd", "pack LABEL" or "replace LABEL".
repack_rounds() {
    local ddflags=$1 r what label tool figure
    shift
    local -A tools
    local figures=(dd)
    for tool in "$@"; do
        label=${tool%%=*} tools[$label]=${tool#*=}/bin/varnelo
        figures+=("pack $label" "replace $label")
        rm -f "$work/out.img"
        "${tools[$label]}" pack -q "$work/dir" -o "$work/out.img" && cmp -s "$work/src.img" "$work/out.img" ||
            { echo "$label: pack did not give the container back" >&2; status=1; }
    done
    for _ in $(seq 1 "$repetitions"); do
        while read -r what label; do
            figure="$what${label:+ $label}"
            # shellcheck disable=SC2086 # ddflags is empty or one flag
            case $what in
            dd) r=$(timed dd if="$work/src.img" of="$work/out.img" bs=10M $ddflags) ;;
            pack) r=$(timed "${tools[$label]}" pack "$work/dir" -o "$work/out.img") ;;
            replace) r=$(timed "${tools[$label]}" replace "$work/src.img" NOTES small "$work/fresh.bin" \
                -o "$work/out.img") ;;
            esac || { echo "$figure failed" >&2; status=1; continue; }
            times[$figure]+="${r%% *} "
            rss[$figure]=${r##* }
        done < <(printf '%s\n' "${figures[@]}" | shuf)
    done
    for figure in "${figures[@]}"; do echo "$figure seconds ($ddflags): ${times[$figure]:-}"; done
}

# The median, fastest and slowest of a list of seconds.
# shellcheck disable=SC2086 # the list is split into its figures
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# shellcheck disable=SC2086
best() { printf '%s\n' $1 | sort -g | head -1; }
# shellcheck disable=SC2086
worst() { printf '%s\n' $1 | sort -g | tail -1; }
# The lower (q 1) or upper (q 3) quartile of a list of seconds: the bounds
# of its middle half.
# shellcheck disable=SC2086
quartile() {
    printf '%s\n' $1 | sort -g |
        awk -v q="$2" '{ v[NR] = $1 } END { k = int((NR + 3) / 4); print (q == 1 ? v[k] : v[NR + 1 - k]) }'
}
mib() { echo $(( ${1:-0} / 1024 )); }

# Builds the tree at BENCH_BASE into $base_dir with the linux preset's
# options (and BENCH_COMPARE_TYPE's build type), as the compare target does
# this tree: the source from git archive in src/, the build in build/ (or
# build-TYPE). Sets base_build and base_label; returns 1 when a step failed.
base_build() {
    local commit
    commit=$(git rev-parse --verify "$base^{commit}") || return 1
    if [ "$(cat "$base_dir/src/.commit" 2>/dev/null)" != "$commit" ]; then
        rm -rf "$base_dir/src" && mkdir -p "$base_dir/src" &&
            git archive "$commit" | tar -x -C "$base_dir/src" && echo "$commit" >"$base_dir/src/.commit" || return 1
    fi
    base_build=$base_dir/build${compare_type:+-$compare_type} base_label=$(tree_version "$base_dir/src")
    echo "base: $base ($(git rev-parse --short "$commit")), version $base_label"
    cmake -S "$base_dir/src" --preset linux -B "$base_build" "${compare_options[@]}" >/dev/null &&
        cmake --build "$base_build" -j "$jobs" --target varnelo_cli varnelo_mkimage >/dev/null
}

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
        rss_dir=$(mktemp -d -p "$repack_dir")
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
        label=$(tree_version "$root")
        rows=()
        for place in memory ext4; do
            if [ $place = memory ]; then
                folder=$repack_dir where="$repack_dir, $(fstype "$repack_dir")" ddflags="" ddname="dd bs=10M"
            else
                ext4_folder || continue
                folder=$ext4_dir where=$ext4_where ddflags=conv=fsync ddname="dd bs=10M conv=fsync"
            fi
            echo "== repack: $repetitions rounds in $where"
            work=$(mktemp -d -p "$folder") || { status=1; continue; }
            if repack_inputs "$linux_dir"; then
                times=() rss=()
                repack_rounds "$ddflags" "$label=$linux_dir"
                for what in pack replace; do
                    target_ratio=$([ $what = pack ] && echo 1.3 || echo 1.5)
                    m=$(echo "$(median "${times[$what $label]}") / $(median "${times[dd]}")" | bc -l)
                    b=$(echo "$(best "${times[$what $label]}") / $(best "${times[dd]}")" | bc -l)
                    rows+=("$(printf '| time of %s / time of %s (200 MB enciphered; %s) | %.2fx | %.2fx | at most %sx | %d MiB |' \
                        "$what" "$ddname" "$where" "$m" "$b" "$target_ratio" "$(mib "${rss[$what $label]}")")")
                done
                rows+=("$(printf '| %s: %.3f s median, %.3f to %.3f | | | | %d MiB |' "$ddname" \
                    "$(median "${times[dd]}")" "$(best "${times[dd]}")" "$(worst "${times[dd]}")" "$(mib "${rss[dd]}")")")
            else
                echo "could not make the inputs in $where" >&2; status=1
            fi
            rm -rf "$work"
            load "after the repack rounds in $where"
        done
        echo "| figure | median | best | target | peak RSS |"
        echo "|---|---|---|---|---|"
        printf '%s\n' "${rows[@]}"
        ;;
    compare)
        echo "== compare: build ($base_dir, $compare_dir; the linux preset's options${compare_type:+, $compare_type})"
        base_build || { echo "could not build $base" >&2; status=1; continue; }
        cmake -S . --preset linux -B "$compare_dir" "${compare_options[@]}" >/dev/null &&
            cmake --build "$compare_dir" -j "$jobs" --target varnelo_cli varnelo_mkimage varnelo_make_table >/dev/null ||
            { status=1; continue; }
        head_label=$(tree_version "$root")
        [ "$head_label" = "$base_label" ] && head_label="$head_label-here"
        rows=()
        for place in memory ext4; do
            if [ $place = memory ]; then
                folder=$repack_dir where="$repack_dir, $(fstype "$repack_dir")" ddflags="" ddname="dd bs=10M"
            else
                ext4_folder || continue
                folder=$ext4_dir where=$ext4_where ddflags=conv=fsync ddname="dd bs=10M conv=fsync"
            fi
            echo "== compare: $repetitions rounds in $where, $base_label and $head_label interleaved"
            work=$(mktemp -d -p "$folder") || { status=1; continue; }
            if repack_inputs "$compare_dir"; then
                times=() rss=()
                repack_rounds "$ddflags" "$base_label=$base_build" "$head_label=$compare_dir"
                for what in pack replace; do
                    old=${times[$what $base_label]} new=${times[$what $head_label]}
                    ratio=$(echo "$(median "$new") / $(median "$old")" | bc -l)
                    if (( $(echo "$(quartile "$new" 1) > $(quartile "$old" 3)" | bc -l) )); then verdict="worse"
                    elif (( $(echo "$(quartile "$new" 3) < $(quartile "$old" 1)" | bc -l) )); then verdict="better"
                    else verdict="within spread"; fi
                    rows+=("$(printf '| %s (200 MB enciphered) | %s | %.3f s (%.3f to %.3f) | %.3f s (%.3f to %.3f) | %.2fx | %s | %d / %d MiB |' \
                        "$what" "$where" "$(median "$old")" "$(quartile "$old" 1)" "$(quartile "$old" 3)" \
                        "$(median "$new")" "$(quartile "$new" 1)" "$(quartile "$new" 3)" "$ratio" "$verdict" \
                        "$(mib "${rss[$what $base_label]}")" "$(mib "${rss[$what $head_label]}")")")
                done
                rows+=("$(printf '| %s, for both | %s | %.3f s (%.3f to %.3f) | | | | %d MiB |' "$ddname" "$where" \
                    "$(median "${times[dd]}")" "$(quartile "${times[dd]}" 1)" "$(quartile "${times[dd]}" 3)" \
                    "$(mib "${rss[dd]}")")")
            else
                echo "could not make the inputs in $where" >&2; status=1
            fi
            rm -rf "$work"
            load "after the rounds in $where"
        done
        echo "| figure | where | $base_label median (quartiles) | $head_label median (quartiles) | $head_label / $base_label | verdict | peak RSS $base_label / $head_label |"
        echo "|---|---|---|---|---|---|---|"
        printf '%s\n' "${rows[@]}"
        # Peak memory with a 64 MiB item table, each command run by both
        # tools in turn on the same inputs.
        echo
        pair="$base_label / $head_label"
        echo "| item table | form | list, $pair | unpack, $pair | pack, $pair | replace, $pair |"
        echo "|---|---|---|---|---|---|"
        rss_dir=$(mktemp -d -p "$repack_dir")
        head -c 1000000 /dev/urandom >"$rss_dir/fresh.bin"
        for form in plain enciphered; do
            image="$rss_dir/table-$form.img"
            "$compare_dir/bin/varnelo_make_table" "$image" 65536 "$form" || { status=1; continue; }
            cells=()
            for command in list unpack pack replace; do
                cell=""
                for build in "$base_build" "$compare_dir"; do
                    rm -rf "$rss_dir/dir" "$rss_dir/out.img"
                    [ $command = pack ] && { mkdir "$rss_dir/dir" && "$compare_dir/bin/varnelo" unpack -q "$image" -d "$rss_dir/dir"; }
                    case $command in
                    list) args=(list "$image") ;;
                    unpack) mkdir "$rss_dir/dir"; args=(unpack -q "$image" -d "$rss_dir/dir") ;;
                    pack) args=(pack -q "$rss_dir/dir" -o "$rss_dir/out.img") ;;
                    replace) args=(replace -q "$image" --index 1 "$rss_dir/fresh.bin" -o "$rss_dir/out.img") ;;
                    esac
                    kib=$(/usr/bin/time -f %M "$build/bin/varnelo" "${args[@]}" 2>&1 >/dev/null | tail -1) ||
                        { echo "$build: $command failed" >&2; status=1; }
                    [ $command = pack ] && ! cmp -s "$image" "$rss_dir/out.img" &&
                        { echo "$build: pack did not give the container back" >&2; status=1; }
                    cell+="${cell:+ / }$(mib "$kib")"
                done
                cells+=("$cell MiB")
            done
            echo "| 64 MiB | $form | ${cells[0]} | ${cells[1]} | ${cells[2]} | ${cells[3]} |"
        done
        rm -rf "$rss_dir"
        load "after the comparison"
        ;;
    corpus)
        # varnelo index of a corpus of 2,000 containers beside openssl on the
        # same files (scripts/bench_corpus.sh; not part of the default run).
        echo "== corpus: build ($linux_dir)"
        linux_build varnelo_cli varnelo_archive varnelo_make_corpus || { status=1; continue; }
        bash "$root/scripts/bench_corpus.sh" "$linux_dir" || status=1
        ;;
    *)
        echo "unknown target: $target (linux, windows, rss, repack, compare, mount, corpus)" >&2; status=1
        ;;
    esac
done
exit $status
