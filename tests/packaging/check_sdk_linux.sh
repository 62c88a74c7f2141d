#!/bin/sh
# Installs the Linux SDK from a build folder into a temporary prefix, moves
# the prefix (an unpacked archive may lie anywhere), then builds host/host.c
# against it twice, with find_package and with pkg-config, and runs both.
#
#   check_sdk_linux.sh CMAKE BUILD-DIR CONFIG VERSION CC
set -eu
cmake=$1 build=$2 config=$3 version=$4 cc=$5
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/varnelo-sdk.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$cmake" --install "$build" --config "$config" --component sdk --prefix "$tmp/stage" >/dev/null
mv "$tmp/stage" "$tmp/sdk"
sdk=$tmp/sdk

# Layout: header, versioned library with its soname and links, both package files.
[ -f "$sdk/include/varnelo.h" ] || fail "include/varnelo.h not installed"
pc=$(find "$sdk" -name varnelo.pc)
[ -n "$pc" ] || fail "varnelo.pc not installed"
libdir=$(dirname "$(dirname "$pc")")
major=${version%%.*}
[ -f "$libdir/libvarnelo.so.$version" ] || fail "libvarnelo.so.$version not installed"
[ "$(readlink "$libdir/libvarnelo.so.$major")" = "libvarnelo.so.$version" ] || fail "libvarnelo.so.$major does not link to libvarnelo.so.$version"
[ "$(readlink "$libdir/libvarnelo.so")" = "libvarnelo.so.$major" ] || fail "libvarnelo.so does not link to libvarnelo.so.$major"
soname=$(objdump -p "$libdir/libvarnelo.so.$version" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libvarnelo.so.$major" ] || fail "soname is '$soname', want libvarnelo.so.$major"
[ -f "$libdir/cmake/varnelo/varnelo-config.cmake" ] || fail "CMake package not installed"
for f in LICENSE README.md; do
    [ -f "$sdk/share/doc/varnelo/$f" ] || fail "share/doc/varnelo/$f not installed"
done

# find_package(varnelo VERSION EXACT) and varnelo::varnelo.
"$cmake" -S "$here/host" -B "$tmp/cmake-host" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_PREFIX_PATH=$sdk" "-DVARNELO_EXPECTED_VERSION=$version" \
    "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror" >"$tmp/cmake-host.log" 2>&1 \
    || { cat "$tmp/cmake-host.log" >&2; fail "find_package(varnelo $version) failed"; }
"$cmake" --build "$tmp/cmake-host" >"$tmp/cmake-build.log" 2>&1 \
    || { cat "$tmp/cmake-build.log" >&2; fail "host does not build against varnelo::varnelo"; }
out=$("$tmp/cmake-host/host" "$tmp/cmake.img") || fail "host built with find_package: $out"
[ "$out" = ok ] || fail "host built with find_package printed '$out'"
echo "find_package host: $out"

# pkg-config, with nothing but the SDK on its search path.
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
got=$(pkg-config --modversion varnelo)
[ "$got" = "$version" ] || fail "pkg-config version is '$got', want $version"
# shellcheck disable=SC2046 # the flags are meant to split
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags varnelo) \
    -o "$tmp/pc-host" "$here/host/host.c" $(pkg-config --libs varnelo) \
    "-Wl,-rpath,$(pkg-config --variable=libdir varnelo)" || fail "host does not build with pkg-config"
out=$("$tmp/pc-host" "$tmp/pc.img") || fail "host built with pkg-config: $out"
[ "$out" = ok ] || fail "host built with pkg-config printed '$out'"
echo "pkg-config host: $out"
