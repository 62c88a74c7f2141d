#!/usr/bin/env bash
# Installs the Windows SDK from a build folder into a temporary prefix, moves
# the prefix (an unpacked archive may lie anywhere), then builds host/host.c
# with the installed header and import library, with pkg-config's flags and
# with find_package, and runs each under Wine next to the installed DLL. Makes
# a container with the installed varnelo-mkimage.exe from a manifest and looks
# into it with the installed varnelo.exe, as the SDK's README shows; checks
# that the README shows the SDK's examples/ as they are, builds its Windows
# host with the header alone and examples/CMakeLists.txt as it lies, and the
# example of the host developers' page (docs/host.md) with a small main, and
# runs both on it (catching the library's debug channel: no error report for
# an item read whole), and where they must fail (no DLL, no item, no
# container), saying why. Finds the package in a cross build each way that
# the README names. The archive library: its DLL, import library, header and
# pkg-config file installed, its tables checked, and the README's archive
# example built with the import library, with pkg-config and with
# find_package (varnelo::archive) and run under Wine. Where the build has
# SQLite (SQLITE 1), the installed varnelo.exe indexes the containers into a
# database that Debian's sqlite3 reads; otherwise its index says why not.
#
#   check_sdk_windows.sh CMAKE BUILD-DIR CONFIG VERSION CC TOOLCHAIN SQLITE EMULATOR...
set -euo pipefail
cmake=$1 build=$2 config=$3 version=$4 cc=$5 toolchain=$6 sqlite=$7
shift 7
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
flags=(-std=c99 -Wall -Wextra -Wpedantic -Werror -static)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/varnelo-sdk.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$cmake" --install "$build" --config "$config" --component sdk --prefix "$tmp/stage" >/dev/null
mv "$tmp/stage" "$tmp/sdk"
sdk=$tmp/sdk
for f in bin/varnelo.dll lib/varnelo.lib lib/varnelo.def include/varnelo.h bin/varnelo.exe bin/varnelo-mkimage.exe \
         share/man/man1/varnelo.1 share/man/man1/varnelo-mkimage.1 \
         lib/cmake/varnelo/varnelo-config.cmake lib/pkgconfig/varnelo.pc LICENSE README.md CHANGELOG.md \
         bin/varnelo-archive.dll lib/varnelo-archive.lib include/varnelo_archive.h lib/pkgconfig/varnelo-archive.pc; do
    [ -f "$sdk/$f" ] || fail "$f not installed"
done
# The release notes begin with this release.
top=$(grep -m 1 '^## [0-9]' "$sdk/CHANGELOG.md" || true)
[ "$top" = "## $version" ] || fail "CHANGELOG.md begins with '$top', want '## $version'"
# The tools, like the DLL, import only system DLLs (varnelo.exe BCrypt's too,
# for its digests).
objdump=${cc%gcc*}objdump
for f in varnelo.exe varnelo-mkimage.exe; do
    for d in $("$objdump" -p "$sdk/bin/$f" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p'); do
        case $(printf '%s' "$d" | tr 'A-Z' 'a-z') in
        kernel32.dll|msvcrt.dll|ntdll.dll|user32.dll|advapi32.dll|shell32.dll|bcrypt.dll|ucrtbase.dll|api-ms-win-*.dll) ;;
        *) fail "bin/$f imports the non-system DLL $d" ;;
        esac
    done
done

# The archive library's exports against the installed header, and imports.
sh "$here/../check_archive_tables.sh" "$objdump" "$sdk/bin/varnelo-archive.dll" "$sdk/include/varnelo_archive.h" >/dev/null \
    || fail "the installed varnelo-archive.dll fails its table check"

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

# The installed tools, under Wine, on containers made on the spot: the
# README's, and one without its item.
mkdir "$tmp/readme"
printf 'Items are read through the plug-in.\n' >"$tmp/readme/readme.txt"
printf 'enciphered yes\nitem NOTES readme readme.txt\n' >"$tmp/readme/sample.manifest"
printf 'enciphered no\nitem MEDIA payload readme.txt\n' >"$tmp/readme/other.manifest"
tool() { (cd "$tmp/readme" && "${emulator[@]}" "$sdk/bin/$1" "${@:2}" 2>"$tmp/readme/stderr") | tr -d '\r'; }
tool varnelo-mkimage.exe sample.manifest sample.img >/dev/null && tool varnelo-mkimage.exe other.manifest other.img >/dev/null \
    || fail "the installed varnelo-mkimage.exe fails: $(cat "$tmp/readme/stderr")"
listing=$(tool varnelo.exe list sample.img) || fail "the installed varnelo.exe cannot list: $(cat "$tmp/readme/stderr")"
printf '%s\n' "$listing" | grep -q '^ *0  *NOTES  *readme  *36  *36 ' || fail "varnelo.exe list shows no NOTES/readme of 36 bytes: $listing"
checked=$(tool varnelo.exe check sample.img) || fail "the installed varnelo.exe's check fails: $checked"
printf '%s\n' "$checked" | grep -q '^ *0  *NOTES  *readme  *36  *complete$' || fail "varnelo.exe check does not find NOTES/readme complete: $checked"
tool varnelo.exe extract sample.img NOTES readme -o readme.out || fail "the installed varnelo.exe cannot extract"
cmp -s "$tmp/readme/readme.txt" "$tmp/readme/readme.out" || fail "varnelo.exe extract gives other bytes than the manifest's file"
echo "installed tools: made, listed, checked and extracted sample.img"
if [ "$sqlite" = 1 ]; then
    got=$(tool varnelo.exe index -o corpus.db sample.img other.img readme.txt) \
        || fail "the installed varnelo.exe cannot index: $(cat "$tmp/readme/stderr")"
    case $got in
    "indexed 3 files: 2 containers (2 records), 1 other file, 0 unchanged, 0 removed; 0 bytes hashed in "*" s") ;;
    *) fail "varnelo.exe index says '$got'" ;;
    esac
    got=$(sqlite3 "$tmp/readme/corpus.db" "SELECT group_concat(form || ' ' || itemcount, ', ') FROM
        (SELECT form, itemcount FROM containers WHERE status = 'ok' ORDER BY form)")
    [ "$got" = "enciphered 1, plain 1" ] || fail "the installed varnelo.exe's database holds '$got'"
    echo "installed varnelo.exe indexed sample.img and other.img into a database that sqlite3 reads"
else
    rc=0
    tool varnelo.exe index -o corpus.db sample.img >/dev/null || rc=$?
    [ "$rc" -eq 2 ] && tr -d '\r' <"$tmp/readme/stderr" | grep -q '^varnelo: index is not available in this build: .' \
        || fail "varnelo.exe, built without SQLite, exited $rc on index: $(cat "$tmp/readme/stderr")"
    echo "installed varnelo.exe, built without SQLite, says that index is not available"
fi

# After check_run of a host built with host/debug_capture.c: fails unless
# the library's debug channel carried the traces of the open and no error
# report, as for an item read whole.
check_clean() {
    local dir=$1 what=$2
    tr -d '\r' <"$dir/stderr" | grep -q '^debug: Img_OpenItem' \
        || fail "$what host: no debug texts caught: $(cat "$dir/stderr")"
    ! tr -d '\r' <"$dir/stderr" | grep -q '^debug: ERROR:' \
        || fail "$what host makes the library report an error on a whole item: $(cat "$dir/stderr")"
}

# Runs DIR/host.exe with the remaining arguments, without the DLL beside it
# unless WITH-DLL is yes; fails unless it exits STATUS, prints exactly OUT
# and its standard error holds the line ERR (if given).
check_fails() {
    local dir=$1 what=$2 with_dll=$3 status=$4 out=$5 err=$6 got rc=0
    shift 6
    if [ "$with_dll" = yes ]; then cp "$sdk/bin/varnelo.dll" "$dir/"; else rm -f "$dir/varnelo.dll"; fi
    got=$(cd "$dir" && "${emulator[@]}" ./host.exe "$@" 2>"$dir/stderr") || rc=$?
    got=$(printf '%s' "$got" | tr -d '\r')
    [ "$rc" -eq "$status" ] && [ "$got" = "$out" ] || fail "$what host on $* exited $rc, printed '$got': $(cat "$dir/stderr")"
    [ -z "$err" ] || tr -d '\r' <"$dir/stderr" | grep -qxF "$err" || fail "$what host on $* did not say '$err': $(cat "$dir/stderr")"
}

# The Windows host of examples/ (which README.md shows as it is): loads the
# DLL by name, so the header is all it needs.
block() { # LANGUAGE MARK: the README's code block in LANGUAGE that holds MARK
    awk -v lang="$1" -v mark="$2" 'index($0, "```" lang) == 1 && length($0) == 3 + length(lang) { block = ""; inside = 1; next }
         inside && $0 == "```" { inside = 0; if (index(block, mark)) { printf "%s", block; exit } next }
         inside { block = block $0 "\n" }' "$sdk/README.md"
}
for f in host.c host_linux.c archive_list.c CMakeLists.txt; do
    [ -f "$sdk/examples/$f" ] || fail "examples/$f not installed"
done
for f in host.c host_linux.c archive_list.c; do
    block c "$f: " | cmp -s - "$sdk/examples/$f" || fail "README.md does not show examples/$f as the SDK ships it"
done
block cmake "project(varnelo_examples" | cmp -s - "$sdk/examples/CMakeLists.txt" \
    || fail "README.md does not show examples/CMakeLists.txt as the SDK ships it"
mkdir "$tmp/archive"
cp "$sdk/examples/host.c" "$tmp/readme/host.c"
cp "$sdk/examples/archive_list.c" "$tmp/archive/archive_list.c"
"$cc" "${flags[@]}" "-I$sdk/include" -o "$tmp/readme/host.exe" "$tmp/readme/host.c" "$here/host/debug_capture.c" \
    || fail "the README's host does not build"
check_fails "$tmp/readme" "README" no 1 "" "cannot load varnelo.dll (error 126)" sample.img
check_run "$tmp/readme" "README" "36 bytes" sample.img
check_clean "$tmp/readme" "README"
check_fails "$tmp/readme" "README" yes 1 "" "other.img: no item NOTES/readme" other.img
check_fails "$tmp/readme" "README" yes 1 "" "missing.img: missing, unreadable or not a container" missing.img
check_fails "$tmp/readme" "README" yes 1 "" "readme.txt: missing, unreadable or not a container" readme.txt
echo "README host: says why on three failures"

# The host developers' page's example (docs/host.md), a function, called by
# a small main with the tags in full-width buffers.
mkdir "$tmp/project"
awk 'index($0, "```c") == 1 { inside = 1; next } inside && $0 == "```" { exit } inside { print }' \
    "$here/../../docs/host.md" >"$tmp/project/host.c"
grep -q 'read_item(const char \*path, const char \*maintype, const char \*subtype)' "$tmp/project/host.c" \
    || fail "docs/host.md shows no read_item(path, maintype, subtype)"
cat >>"$tmp/project/host.c" <<'EOF'

#include <string.h>

int main(int argc, char **argv) {
    char maintype[8 + 1] = {0}, subtype[16 + 1] = {0};
    if (argc != 4 || strlen(argv[2]) > 8 || strlen(argv[3]) > 16) return 2;
    memcpy(maintype, argv[2], strlen(argv[2]));
    memcpy(subtype, argv[3], strlen(argv[3]));
    return read_item(argv[1], maintype, subtype);
}
EOF
"$cc" "${flags[@]}" "-I$sdk/include" -o "$tmp/project/host.exe" "$tmp/project/host.c" "$here/host/debug_capture.c" \
    || fail "the example of docs/host.md does not build"
cp "$tmp/readme/sample.img" "$tmp/readme/other.img" "$tmp/project/"
check_run "$tmp/project" "docs/host.md" "" sample.img NOTES readme
check_clean "$tmp/project" "docs/host.md"
check_fails "$tmp/project" "docs/host.md" yes 1 "" "other.img: no item with these tags" other.img NOTES readme
check_fails "$tmp/project" "docs/host.md" no 1 "" "cannot load varnelo.dll (error 126)" sample.img NOTES readme
echo "docs/host.md example: reads sample.img, fails on other.img"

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
# root, so the package folder is named directly. The same project builds the
# README's host, as the README's CMake lines do.
"$cmake" -S "$here/host" -B "$tmp/cmake-host" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-Dvarnelo_DIR=$sdk/lib/cmake/varnelo" \
    "-DVARNELO_EXPECTED_VERSION=$version" "-DVARNELO_README_HOST=$tmp/readme/host.c" \
    "-DVARNELO_README_ARCHIVE=$tmp/archive/archive_list.c" \
    "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror" \
    >"$tmp/cmake-host.log" 2>&1 || { cat "$tmp/cmake-host.log" >&2; fail "find_package(varnelo $version) failed"; }
"$cmake" --build "$tmp/cmake-host" >"$tmp/cmake-build.log" 2>&1 \
    || { cat "$tmp/cmake-build.log" >&2; fail "host does not build against varnelo::varnelo"; }
check_run "$tmp/cmake-host" "find_package" ok sdk.img "$version"
# The other ways that the README names for a cross build: the SDK's folder
# added to the toolchain's CMAKE_FIND_ROOT_PATH finds the package, and
# CMAKE_PREFIX_PATH alone does not.
cat >"$tmp/root-toolchain.cmake" <<EOF
include("$toolchain")
list(APPEND CMAKE_FIND_ROOT_PATH "$sdk")
EOF
"$cmake" -S "$here/host" -B "$tmp/cmake-root" "-DCMAKE_TOOLCHAIN_FILE=$tmp/root-toolchain.cmake" \
    "-DVARNELO_EXPECTED_VERSION=$version" >"$tmp/cmake-root.log" 2>&1 \
    || { cat "$tmp/cmake-root.log" >&2; fail "find_package(varnelo) through CMAKE_FIND_ROOT_PATH failed"; }
if "$cmake" -S "$here/host" -B "$tmp/cmake-prefix" "-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-DCMAKE_PREFIX_PATH=$sdk" \
    "-DVARNELO_EXPECTED_VERSION=$version" >"$tmp/cmake-prefix.log" 2>&1; then
    fail "a cross build found the package through CMAKE_PREFIX_PATH alone, which the README says it does not"
fi
echo "find_package in a cross build: varnelo_DIR and CMAKE_FIND_ROOT_PATH find the package, CMAKE_PREFIX_PATH alone does not"
mkdir "$tmp/cmake-readme"
cp "$tmp/cmake-host/readme_host.exe" "$tmp/cmake-readme/host.exe"
cp "$tmp/readme/sample.img" "$tmp/cmake-readme/"
check_run "$tmp/cmake-readme" "README, built with find_package," "36 bytes" sample.img
# examples/CMakeLists.txt as it lies, in a cross build of its own.
"$cmake" -S "$sdk/examples" -B "$tmp/examples" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_TOOLCHAIN_FILE=$toolchain" \
    "-Dvarnelo_DIR=$sdk/lib/cmake/varnelo" "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror" \
    "-DCMAKE_EXE_LINKER_FLAGS=-static" >"$tmp/examples.log" 2>&1 \
    && "$cmake" --build "$tmp/examples" >>"$tmp/examples.log" 2>&1 \
    || { cat "$tmp/examples.log" >&2; fail "the SDK's examples/CMakeLists.txt does not build"; }
mkdir "$tmp/examples-run"
cp "$tmp/examples/host.exe" "$tmp/readme/sample.img" "$tmp/examples-run/"
check_run "$tmp/examples-run" "examples/, built with CMake," "36 bytes" sample.img
[ -f "$tmp/examples/archive_list.exe" ] || fail "examples/CMakeLists.txt builds no archive_list.exe"

# The README's archive library example: built with the import library named
# as a file (as the README shows), with pkg-config's flags and with
# find_package, and run under Wine beside the installed varnelo-archive.dll on
# the README's container, on one where a later record has the same tags, and
# where it must fail, saying why.
printf 'enciphered no\nitem NOTES readme readme.txt\nitem NOTES readme other.manifest\n' >"$tmp/readme/twice.manifest"
tool varnelo-mkimage.exe twice.manifest twice.img >/dev/null || fail "the installed varnelo-mkimage.exe fails: $(cat "$tmp/readme/stderr")"
twice_len=$(wc -c <"$tmp/readme/other.manifest" | tr -d ' ')
# Runs DIR/host.exe beside the archive DLL on CONTAINER; fails unless it
# exits STATUS, prints exactly OUT and its standard error holds ERR (if given).
check_archive() {
    local dir=$1 what=$2 status=$3 out=$4 err=$5 container=$6 got rc=0
    got=$(cd "$dir" && "${emulator[@]}" ./host.exe "$container" 2>"$dir/stderr") || rc=$?
    got=$(printf '%s' "$got" | tr -d '\r')
    [ "$rc" -eq "$status" ] && [ "$got" = "$out" ] || fail "$what on $container exited $rc, printed '$got': $(cat "$dir/stderr")"
    [ -z "$err" ] || tr -d '\r' <"$dir/stderr" | grep -qxF "$err" || fail "$what on $container did not say '$err': $(cat "$dir/stderr")"
}
check_archive_example() {
    local dir=$1 what=$2
    cp "$sdk/bin/varnelo-archive.dll" "$tmp/readme/sample.img" "$tmp/readme/twice.img" "$tmp/readme/other.img" \
        "$tmp/readme/readme.txt" "$dir/"
    check_archive "$dir" "$what" 0 "enciphered, items: 1
0  NOTES.readme  36 bytes
36 bytes" "" sample.img
    check_archive "$dir" "$what" 0 "plain, items: 2
0  NOTES.readme  36 bytes
1  NOTES.readme~1  $twice_len bytes  (its tags find an earlier record)
36 bytes" "" twice.img
    check_archive "$dir" "$what" 1 "plain, items: 1
0  MEDIA.payload  36 bytes" "other.img: NOTES/readme: no record has these tags" other.img
    check_archive "$dir" "$what" 1 "" "missing.img: the file cannot be opened" missing.img
    check_archive "$dir" "$what" 1 "" "readme.txt: the file is too short for a container header" readme.txt
    echo "$what: lists and reads; says why on three failures"
}
"$cc" "${flags[@]}" "-I$sdk/include" -o "$tmp/archive/host.exe" "$tmp/archive/archive_list.c" "$sdk/lib/varnelo-archive.lib" \
    || fail "the README's archive example does not build with the import library"
check_archive_example "$tmp/archive" "README archive example (import library)"
got=$(pkg-config --modversion varnelo-archive)
[ "$got" = "$version" ] || fail "pkg-config varnelo-archive version is '$got', want $version"
mkdir "$tmp/archive-pc"
# shellcheck disable=SC2046 # the flags are meant to split
"$cc" "${flags[@]}" $(pkg-config --cflags varnelo-archive) -o "$tmp/archive-pc/host.exe" "$tmp/archive/archive_list.c" \
    $(pkg-config --libs varnelo-archive) || fail "the README's archive example does not build with pkg-config"
check_archive_example "$tmp/archive-pc" "README archive example (pkg-config)"
mkdir "$tmp/archive-cmake"
cp "$tmp/cmake-host/readme_archive.exe" "$tmp/archive-cmake/host.exe"
check_archive_example "$tmp/archive-cmake" "README archive example (find_package varnelo::archive)"
