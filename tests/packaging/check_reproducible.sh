#!/usr/bin/env bash
# Builds the shipped library twice from this source tree, in two build folders
# of different names and depths (one under the temporary folder, one inside
# the tree), for Linux and Windows, in Release and RelWithDebInfo, and compares
# the results byte for byte: libvarnelo.so, varnelo.dll and its import library,
# the archive library (libvarnelo-archive.so, varnelo-archive.dll and its
# import library), the tools varnelo and varnelo-mkimage, and the SDK
# archives that CPack makes from the Release builds. Only what the archives hold is built, without the
# tests. Exits non-zero when any file differs or a build fails.
#
#   tests/packaging/check_reproducible.sh
#
# SOURCE_DATE_EPOCH, when set, is the archives' time stamp; otherwise the
# time of the last commit. VARNELO_REPRO_INNER names the folder inside which
# the second build folder is made (default: build/ in the tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${VARNELO_JOBS:-$(nproc)}
inner=${VARNELO_REPRO_INNER:-$root/build}
mkdir -p "$inner"
first=$(mktemp -d "${TMPDIR:-/tmp}/varnelo-repro.XXXXXX")
second=$(mktemp -d "$inner/reproducibility-second.XXXXXXXX")
trap 'rm -rf "$first" "$second"' EXIT
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1767225600)
fi
export SOURCE_DATE_EPOCH

# Configures and builds SYSTEM (linux or windows) in TYPE under FOLDER, and
# packs the Release builds. Prints the build log and fails when a step fails.
build() {
    local folder=$1 system=$2 type=$3
    local dir=$folder/$system-$type toolchain=()
    [ "$system" = windows ] && toolchain=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/mingw-w64.cmake")
    if ! { cmake -S "$root" -B "$dir" "-DCMAKE_BUILD_TYPE=$type" -DVARNELO_WERROR=ON \
               -DVARNELO_BUILD_TESTS=OFF "${toolchain[@]}" &&
           cmake --build "$dir" --target varnelo varnelo_archive varnelo_cli varnelo_mkimage -j "$jobs" &&
           { [ "$type" != Release ] || (cd "$dir" && cpack); }; } >"$dir.log" 2>&1; then
        cat "$dir.log" >&2
        echo "FAIL: $system $type build in $folder" >&2
        return 1
    fi
}

# The files compared, relative to one build folder.
products() {
    local system=$1 type=$2 dir=$system-$type
    if [ "$system" = windows ]; then
        echo "$dir/bin/varnelo.dll" "$dir/lib/varnelo.lib" "$dir/bin/varnelo-archive.dll" "$dir/lib/varnelo-archive.lib" \
            "$dir/bin/varnelo.exe" "$dir/bin/varnelo-mkimage.exe"
    else
        echo "$dir/bin/libvarnelo.so" "$dir/bin/libvarnelo-archive.so" "$dir/bin/varnelo" "$dir/bin/varnelo-mkimage"
    fi
    if [ "$type" = Release ]; then
        (cd "$first" && ls "$dir"/varnelo-*.zip "$dir"/varnelo-*.tar.gz 2>/dev/null || true)
    fi
}

start=$(date +%s)
status=0
for folder in "$first" "$second"; do
    for system in linux windows; do
        for type in Release RelWithDebInfo; do
            build "$folder" "$system" "$type" || status=1
        done
    done
done
[ $status -eq 0 ] || exit 1

for system in linux windows; do
    for type in Release RelWithDebInfo; do
        for file in $(products "$system" "$type"); do
            a=$(sha256sum <"$first/$file" | cut -d' ' -f1)
            b=$(sha256sum <"$second/$file" 2>/dev/null | cut -d' ' -f1 || true)
            if [ "$a" = "$b" ]; then
                echo "same     $a  $file"
            else
                echo "DIFFERS  $a / ${b:-missing}  $file"
                status=1
            fi
        done
    done
done
echo "reproducibility: two builds in $first and $second, $(($(date +%s) - start)) s," \
    "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
[ $status -eq 0 ] || echo "FAIL: the two builds differ" >&2
exit $status
