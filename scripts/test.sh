#!/usr/bin/env bash
# Runs every test: installs what is missing on a Debian 12 machine, builds the
# Linux, sanitizer and Windows configurations and runs their tests (the
# Windows ones under Wine). Exits non-zero when anything fails.
#
#   scripts/test.sh            all three configurations
#   scripts/test.sh linux      only the named ones (linux, asan, windows)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

packages=(
    cmake make g++ pkg-config binutils
    g++-mingw-w64-x86-64 mingw-w64 wine64
    googletest libcrypto++-dev
)

install_missing() {
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq || return 1
    "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null || return 1
}

install_missing || { echo "could not install the build dependencies" >&2; exit 1; }

configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(linux asan windows)
jobs=$(nproc)
wine_dir=/usr/lib/wine
status=0

start_wine() {
    export WINEPREFIX="$root/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    # One wineserver for the whole run; its output must not hold ctest's pipe.
    "$wine_dir/wineserver64" -p </dev/null >/dev/null 2>&1 &
    timeout 300 "$wine_dir/wine64" wineboot --init </dev/null >/dev/null 2>&1 || true
    trap '"$wine_dir/wineserver64" -k >/dev/null 2>&1 || true' EXIT
}

for config in "${configs[@]}"; do
    echo "== $config: configure and build"
    if ! cmake --preset "$config" -DVARNELO_WERROR=ON >/dev/null; then
        status=1; continue
    fi
    if ! cmake --build --preset "$config" -j "$jobs"; then
        status=1; continue
    fi
    [ "$config" = windows ] && start_wine
    echo "== $config: tests"
    ctest --preset "$config" -j "$jobs" || status=1
done
exit $status
