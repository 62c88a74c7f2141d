#!/usr/bin/env bash
# Makes the SDK archives: installs what is missing on a Debian 12 machine
# (scripts/install-deps.sh, as scripts/test.sh does), builds the Linux and
# the Windows libraries and tools in Release (not the tests; the Windows
# tool with SQLite's amalgamation, made by scripts/sqlite-amalgamation.sh,
# and without index where it cannot be had), and runs CPack
# in each build, giving
#
#   varnelo-<version>-linux-x86_64.tar.gz   varnelo-<version>-win64.zip
#
# and their SHA256SUMS in $VARNELO_PACKAGE_DIR (default build/packages). The
# archives' time stamps are $SOURCE_DATE_EPOCH, by default the time of the
# last commit, so one commit always gives the same archives. The build
# folders are <$VARNELO_PACKAGE_BUILD>/package-linux and package-windows
# (default build/). Exits non-zero when anything fails, a check or an archive
# whose plug-in or archive library is not the one checked included, or one
# without the README at its top and the examples/ folder.
# VARNELO_JOBS sets the build's job count (default: the processor count).
#
#   scripts/package.sh
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# The shared package lists and install_missing; packing needs the build
# packages and the Windows cross compiler (and what makes SQLite for it),
# neither Wine nor the test libraries.
source "$root/scripts/install-deps.sh"
install_missing "${varnelo_build_packages[@]}" g++-mingw-w64-x86-64 mingw-w64 "${varnelo_windows_sqlite_packages[@]}" \
    || { echo "could not install the build dependencies" >&2; exit 1; }
varnelo_sqlite_amalgamation

build_root=${VARNELO_PACKAGE_BUILD:-$root/build}
jobs=$(varnelo_jobs) || exit 1
out=${VARNELO_PACKAGE_DIR:-$root/build/packages}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) \
        || { echo "no commit to date the archives by: set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
mkdir -p "$out"
made=()

# Returns success when each library in the archive $1 (the plug-in and the
# archive library) is, byte for byte, the one in the build folder $2 that
# library_checks checked; prints why not and returns non-zero otherwise.
packed_is_checked() {
    local archive dir=$2 unpacked status=0
    archive=$(realpath "$1") || return 1
    unpacked=$(mktemp -d) || return 1
    if (cd "$unpacked" && cmake -E tar xf "$archive"); then
        same_as_checked "$archive" "$unpacked" "$dir" varnelo.dll 'libvarnelo.so.*' || status=1
        same_as_checked "$archive" "$unpacked" "$dir" varnelo-archive.dll 'libvarnelo-archive.so.*' || status=1
        opens_with_readme "$archive" "$unpacked" || status=1
    else
        status=1
    fi
    rm -rf "$unpacked"
    return $status
}

# Returns success when the unpacked archive $2 (of $1) has, in its top
# folder, the SDK's README and the examples folder with the README's sources
# as they are in the tree; prints what is missing and returns non-zero
# otherwise.
opens_with_readme() {
    local archive=$1 top f
    top=$(find "$2" -mindepth 1 -maxdepth 1 -type d)
    if [ "$(printf '%s\n' "$top" | grep -c .)" -ne 1 ]; then
        echo "$(basename "$archive") has not one top folder but: ${top:-none}" >&2
        return 1
    fi
    if ! cmp -s "$top/README.md" "$root/packaging/README-sdk.md"; then
        echo "$(basename "$archive") has no README.md at its top" >&2
        return 1
    fi
    for f in host.c host_linux.c archive_list.c CMakeLists.txt; do
        if ! cmp -s "$top/examples/$f" "$root/packaging/examples/$f"; then
            echo "$(basename "$archive") lacks examples/$f" >&2
            return 1
        fi
    done
}

# Returns success when the unpacked archive $2 (of $1) holds exactly one file
# named $4 or matching $5, the same as the build folder $3's file of its name.
same_as_checked() {
    local archive=$1 unpacked=$2 dir=$3 libs
    libs=$(find "$unpacked" -type f \( -name "$4" -o -name "$5" \))
    if [ "$(printf '%s\n' "$libs" | grep -c .)" -ne 1 ]; then
        echo "$(basename "$archive") holds not one $4 or $5 but: ${libs:-none}" >&2
        return 1
    fi
    if ! cmp -s "$libs" "$dir/bin/$(basename "$libs")"; then
        echo "$(basename "$archive"): $(basename "$libs") differs from the checked $dir/bin/$(basename "$libs")" >&2
        return 1
    fi
}

for system in linux windows; do
    dir=$build_root/package-$system
    toolchain=()
    [ "$system" = windows ] && toolchain=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/mingw-w64.cmake")
    echo "== $system: configure, build and pack in $dir"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVARNELO_WERROR=ON \
        -DVARNELO_BUILD_TESTS=OFF "${toolchain[@]}" >/dev/null || exit 1
    # The archives hold the libraries, the tools and files of the source tree.
    cmake --build "$dir" --target varnelo varnelo_archive varnelo_cli varnelo_mkimage -j "$jobs" >/dev/null || exit 1
    rm -f "$dir"/varnelo-*.zip "$dir"/varnelo-*.tar.gz
    # The checks print a line each; the build tool's own lines start with "[".
    if ! cmake --build "$dir" --target library_checks >"$dir/library_checks.log" 2>&1; then
        cat "$dir/library_checks.log" >&2
        echo "FAIL: the $system library fails its checks; nothing packed" >&2
        exit 1
    fi
    grep -v '^\[' "$dir/library_checks.log" | sed 's/^/   /'
    (cd "$dir" && cpack >/dev/null) || exit 1
    for archive in "$dir"/varnelo-*.zip "$dir"/varnelo-*.tar.gz; do
        [ -f "$archive" ] || continue
        packed_is_checked "$archive" "$dir" || exit 1
        cp "$archive" "$out/"
        made+=("$(basename "$archive")")
    done
done

[ ${#made[@]} -eq 2 ] || { echo "expected two archives, made: ${made[*]}" >&2; exit 1; }
(cd "$out" && sha256sum "${made[@]}" >SHA256SUMS && cat SHA256SUMS)
echo "== packages in $out (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
