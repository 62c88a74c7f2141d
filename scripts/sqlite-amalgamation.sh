#!/usr/bin/env bash
# Makes SQLite's amalgamation (sqlite3.c and sqlite3.h), which the Windows
# build compiles into varnelo.exe for `varnelo index`, from Debian's own
# source package: fetched with apt-get source through a source list of this
# script's own (the machine's apt configuration is neither read nor changed),
# unpacked with Debian's patches applied, and made with tclsh.
#
#   scripts/sqlite-amalgamation.sh [FOLDER]
#
# FOLDER (default build/sqlite-amalgamation, where the Windows build looks
# for it) gets sqlite3.c, sqlite3.h and VERSION (the Debian package's
# version it was made from). A folder that already holds them is left as it
# is and nothing is fetched. The work is done in FOLDER.work, removed at the
# end; the folder appears whole or not at all. Prints the folder on success;
# exits non-zero, saying why, when the source cannot be had or made (the
# Windows build then goes on without SQLite, and without index).
#
# VARNELO_JOBS sets the job count of the make (default: the processor count).
# VARNELO_SQLITE_MIRROR, when set, is the Debian mirror to fetch from
# (default http://deb.debian.org/debian).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/sqlite-amalgamation}
mirror=${VARNELO_SQLITE_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# shellcheck source=scripts/install-deps.sh
source "$root/scripts/install-deps.sh"

fail() {
    echo "sqlite-amalgamation: $*" >&2
    exit 1
}

if [ -s "$out/sqlite3.c" ] && [ -s "$out/sqlite3.h" ] && [ -s "$out/VERSION" ]; then
    echo "$out"
    exit 0
fi
for tool in apt-get dpkg-source tclsh make cc; do
    command -v "$tool" >/dev/null || fail "no $tool on this machine (scripts/install-deps.sh installs it)"
done
[ -r "$keyring" ] || fail "no Debian archive keyring at $keyring"
jobs=$(varnelo_jobs) || exit 1

work=$out.work
rm -rf "$work" || fail "cannot clear $work"
mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial" "$work/fetch" \
    || fail "cannot make $work"
trap 'rm -rf "$work"' EXIT
cat >"$work/sources/debian-src.sources" <<EOF
Types: deb-src
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: $keyring
EOF
# Only this list, its own state and cache; no questions, and no waiting long
# for a mirror that cannot be reached. apt as root downloads as the _apt
# user, who may not reach a folder under the project, so it stays root.
apt=(apt-get -q -y -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o Dir::Cache::pkgcache=
    -o Dir::Cache::srcpkgcache= -o Acquire::Retries=1 -o Acquire::http::Timeout=30
    -o Acquire::Languages=none)
[ "$(id -u)" -eq 0 ] && apt+=(-o APT::Sandbox::User=root)
# apt-get update may succeed having fetched nothing: the Sources lists
# must be there.
if ! "${apt[@]}" update </dev/null >"$work/update.log" 2>&1 ||
    ! find "$work/lists" -maxdepth 1 -name '*_Sources*' | grep -q .; then
    grep -e '^[EW]:' -e '^Err' "$work/update.log" >&2
    fail "could not fetch Debian's source lists from $mirror"
fi
(cd "$work/fetch" && "${apt[@]}" source --download-only sqlite3 </dev/null) >"$work/source.log" 2>&1 \
    || { cat "$work/source.log" >&2; fail "apt-get source sqlite3 failed"; }
dsc=$(find "$work/fetch" -maxdepth 1 -name 'sqlite3_*.dsc' | head -n 1)
[ -n "$dsc" ] || fail "apt-get source fetched no sqlite3 .dsc"
version=$(sed -n 's/^Version: //p' "$dsc")
# Unpacked with Debian's patches applied (the checksums of the .dsc, which
# apt checked against the signed Release file, are checked again).
dpkg-source --no-copy -x "$dsc" "$work/src" </dev/null >"$work/unpack.log" 2>&1 \
    || { cat "$work/unpack.log" >&2; fail "dpkg-source could not unpack $(basename "$dsc")"; }
mkdir "$work/make"
(cd "$work/make" && ../src/configure --disable-tcl </dev/null && make -j "$jobs" sqlite3.c) \
    >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; fail "the amalgamation could not be made"; }
mkdir "$work/result"
cp "$work/make/sqlite3.c" "$work/make/sqlite3.h" "$work/result/" || fail "the amalgamation has no sqlite3.c or sqlite3.h"
printf '%s\n' "$version" >"$work/result/VERSION"
rm -rf "$out"
mv "$work/result" "$out" || fail "cannot move the amalgamation to $out"
echo "$out"
