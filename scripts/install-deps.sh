#!/usr/bin/env bash
# Sourced by the scripts that build: the Debian 12 packages the project needs,
# and a function that installs those that are missing. Run as a command it
# installs the packages named, or by default both lists:
#
#   scripts/install-deps.sh [PKG...]
#
#   varnelo_build_packages   to build the library and the tools for Linux
#   varnelo_test_packages    in addition, to build and run every test
#                            (the Windows cross build and Wine, the aarch64
#                            cross build and qemu-user included)
#   varnelo_bench_mount_packages  for scripts/bench.sh mount alone
#   varnelo_windows_sqlite_packages  to make SQLite's amalgamation for the
#                            Windows build (in the test packages too)
#   install_missing [PKG...] installs those of the named packages (by default
#                            both lists) that are not installed yet; returns
#                            non-zero when apt-get fails
#   varnelo_sqlite_amalgamation  makes SQLite's amalgamation for the
#                            Windows build, once (scripts/sqlite-amalgamation.sh);
#                            where it cannot, says that the Windows build
#                            will have no index, and returns non-zero
#   varnelo_jobs             the job count for builds and tests
#   varnelo_fuzz_workers [N] the fuzzing workers, all harnesses together
#
# VARNELO_JOBS, when set, is the job count of every script (the fuzzing
# workers included); without it they use the processor count (fuzzing one
# less).

varnelo_build_packages=(cmake make g++ pkg-config binutils scdoc libssl-dev libxxhash-dev rapidjson-dev libfuse3-dev
    libsqlite3-dev)
varnelo_test_packages=(g++-mingw-w64-x86-64 mingw-w64 wine64 googletest fuse3 libcrypto++-dev libbenchmark-dev
    clang libclang-rt-14-dev valgrind g++-aarch64-linux-gnu qemu-user man-db groff-base tmux
    python3-pytest python3-setuptools python3-venv python3-wheel unicode-data libxxhash-dev
    libxml2-utils chromium-headless-shell python3-dask python3-distributed sqlite3)
# SQLite's amalgamation for the Windows build, made from Debian's source
# package: dpkg-source unpacks it, tclsh makes sqlite3.c.
varnelo_windows_sqlite_packages=(dpkg-dev tcl debian-archive-keyring)
varnelo_test_packages+=("${varnelo_windows_sqlite_packages[@]}")
# scripts/bench.sh mount: the other read-only FUSE mounts and their tools.
varnelo_bench_mount_packages=(squashfuse squashfs-tools fuse-zip archivemount zip attr)

# Prints $VARNELO_JOBS when it is set, the processor count otherwise.
# Returns non-zero, with a message, when VARNELO_JOBS is not a whole number
# above 0.
varnelo_jobs() {
    local jobs=${VARNELO_JOBS:-}
    if [ -z "$jobs" ]; then
        nproc
        return 0
    fi
    case $jobs in
    *[!0-9]* | 0*)
        echo "VARNELO_JOBS must be a whole number above 0, not '$jobs'" >&2
        return 1
        ;;
    esac
    echo "$jobs"
}

# Prints the number of fuzzing workers: N when given, otherwise
# $VARNELO_JOBS when it is set, otherwise one less than the processor count
# (at least 1). Returns non-zero, with a message, for a bad count.
varnelo_fuzz_workers() {
    local n
    if [ $# -gt 0 ]; then
        n=$1
    elif [ -n "${VARNELO_JOBS:-}" ]; then
        n=$(varnelo_jobs) || return 1
    else
        n=$(nproc)
        n=$((n > 1 ? n - 1 : 1))
    fi
    case $n in
    '' | *[!0-9]* | 0*)
        echo "the worker count must be a whole number above 0, not '$n'" >&2
        return 1
        ;;
    esac
    echo "$n"
}

varnelo_sqlite_amalgamation() {
    local here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    if ! "$here/sqlite-amalgamation.sh" >/dev/null; then
        echo "== no SQLite amalgamation: the Windows build will have no index (see docs/building.md)" >&2
        return 1
    fi
}

install_missing() {
    local wanted=("$@") missing=() p
    [ ${#wanted[@]} -eq 0 ] && wanted=("${varnelo_build_packages[@]}" "${varnelo_test_packages[@]}")
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq || return 1
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null || return 1
}

# Run as a command rather than sourced.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    install_missing "$@"
fi
