#!/usr/bin/env bash
# Installs the Windows SDK from a build folder into a temporary prefix, moves
# the prefix (an unpacked archive may lie anywhere), then builds host/host.c
# with the installed header and import library, with pkg-config's flags and
# with find_package, and runs each under Wine next to the installed DLL; also
# builds the C host shown in the SDK's README.md, with the header alone, and
# runs it on the container the first host wrote.
#
#   check_sdk_windows.sh CMAKE BUILD-DIR CONFIG VERSION CC TOOLCHAIN EMULATOR...
set -euo pipefail
cmake=$1 build=$2 config=$3 version=$4 cc=$5 toolchain=$6
shift 6
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
flags=(-std=c99 -Wall -Wextra -Wpedantic -Werror -static)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/varnelo-sdk.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$cmake" --install "$build" --config "$config" --component sdk --prefix "$tmp/stage" >/dev/null
mv "$tmp/stage" "$tmp/sdk"
sdk=$tmp/sdk
for f in bin/varnelo.dll lib/varnelo.lib lib/varnelo.def include/varnelo.h \
         lib/cmake/varnelo/varnelo-config.cmake lib/pkgconfig/varnelo.pc LICENSE README.md; do
    [ -f "$sdk/$f" ] || fail "$f not installed"
done

# Runs DIR/host.exe with the remaining arguments, next to the installed DLL
# under Wine; fails unless it exits 0 and prints exactly EXPECTED.
check_run() {
    local dir=$1 what=$2 expected=$3 out rc=0
    shift 3
    cp "$sdk/bin/varnelo.dll" "$dir/"
    out=$(cd "$dir" && "${emulator[@]}" ./host.exe "$@" 2>"$dir/stderr") || rc=$?
    out=$(printf '%s' "$out" | tr -d '\r')
    [ "$rc" -eq 0 ] && [ "$out" = "$expected" ] || fail "$what host exited $rc, printed '$out': $(cat "$dir/stderr")"
    echo "$what host: $out"
}

# The header and the import library, named as a file.
mkdir "$tmp/direct"
"$cc" "${flags[@]}" "-I$sdk/include" -o "$tmp/direct/host.exe" "$here/host/host.c" "$sdk/lib/varnelo.lib" -lversion \
    || fail "host does not build with the import library"
check_run "$tmp/direct" "import-library" ok sdk.img "$version"

# The README's host: loads the DLL by name, so the header is all it needs.
mkdir "$tmp/readme"
sed -n '/^```c$/,/^```$/{/^```/d;p}' "$sdk/README.md" >"$tmp/readme/host.c"
[ -s "$tmp/readme/host.c" ] || fail "README.md shows no C host"
"$cc" "${flags[@]}" "-I$sdk/include" -o "$tmp/readme/host.exe" "$tmp/readme/host.c" \
    || fail "the README's host does not build"
cp "$tmp/direct/sdk.img" "$tmp/readme/"
check_run "$tmp/readme" "README" "100 bytes" sdk.img

# pkg-config's flags: -lvarnelo must find varnelo.lib.
mkdir "$tmp/pc"
export PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig"
got=$(pkg-config --modversion varnelo)
[ "$got" = "$version" ] || fail "pkg-config version is '$got', want $version"
# shellcheck disable=SC2046 # the flags are meant to split
"$cc" "${flags[@]}" $(pkg-config --cflags varnelo) -o "$tmp/pc/host.exe" "$here/host/host.c" \
    $(pkg-config --libs varnelo) -lversion || fail "host does not build with pkg-config"
check_run "$tmp/pc" "pkg-config" ok sdk.img "$version"

# find_package in a cross build: the toolchain confines package lookup to its
# root, so the package folder is named directly.
"$cmake" -S "$here/host" -B "$tmp/cmake-host" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-Dvarnelo_DIR=$sdk/lib/cmake/varnelo" \
    "-DVARNELO_EXPECTED_VERSION=$version" "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror" \
    >"$tmp/cmake-host.log" 2>&1 || { cat "$tmp/cmake-host.log" >&2; fail "find_package(varnelo $version) failed"; }
"$cmake" --build "$tmp/cmake-host" >"$tmp/cmake-build.log" 2>&1 \
    || { cat "$tmp/cmake-build.log" >&2; fail "host does not build against varnelo::varnelo"; }
check_run "$tmp/cmake-host" "find_package" ok sdk.img "$version"
