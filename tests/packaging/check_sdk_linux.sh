#!/bin/sh
# Installs the Linux SDK from a build folder into a temporary prefix, moves
# the prefix (an unpacked archive may lie anywhere), then
#  - compares what the library and the tools need at run time (libraries,
#    the newest glibc and GLIBCXX symbol versions) with the README's table;
#  - makes a container with the installed varnelo-mkimage from a manifest and
#    looks into it with the installed varnelo, as the README shows;
#  - takes the examples from examples/ (where README.md must show each of
#    them as it is) and builds the Linux host as the README says, with pkg-config (its
#    own line too) and a run path, and with find_package, and runs each on
#    that container, where it must read the item without making the library
#    send an error report; runs it without a run path under LD_LIBRARY_PATH,
#    and on containers where it must fail, saying why and passing on the
#    library's diagnostics;
#  - builds host/host.c twice, with find_package and with pkg-config, and
#    runs both;
#  - checks the archive library as the plug-in is checked (layout, soname,
#    needs against the README's table, exported names), builds the README's
#    archive example with pkg-config and with find_package (varnelo::archive)
#    and runs it on containers where it must succeed and where it must fail;
#  - runs the README's Python example with the SDK's python/ folder on
#    PYTHONPATH, and installed with pip into a virtual environment, both
#    finding the SDK's library by themselves;
#  - builds examples/CMakeLists.txt as it lies, and the README's other CMake
#    project, and runs what they build; runs the host on four reads, where its
#    listener shows the first two lines of each kind and counts the rest.
#
#   check_sdk_linux.sh CMAKE BUILD-DIR CONFIG VERSION CC
set -eu
cmake=$1 build=$2 config=$3 version=$4 cc=$5
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
# The hosts must find the library only where the checks below tell them to.
unset LD_LIBRARY_PATH

tmp=$(mktemp -d "${TMPDIR:-/tmp}/varnelo-sdk.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$cmake" --install "$build" --config "$config" --component sdk --prefix "$tmp/stage" >/dev/null
mv "$tmp/stage" "$tmp/sdk"
sdk=$tmp/sdk

# Layout: header, versioned library with its soname and links, both package
# files, the tools and the documents.
[ -f "$sdk/include/varnelo.h" ] || fail "include/varnelo.h not installed"
pc=$(find "$sdk" -name varnelo.pc)
[ -n "$pc" ] || fail "varnelo.pc not installed"
libdir=$(dirname "$(dirname "$pc")")
major=${version%%.*}
lib=$libdir/libvarnelo.so.$version
[ -f "$lib" ] || fail "libvarnelo.so.$version not installed"
[ "$(readlink "$libdir/libvarnelo.so.$major")" = "libvarnelo.so.$version" ] || fail "libvarnelo.so.$major does not link to libvarnelo.so.$version"
[ "$(readlink "$libdir/libvarnelo.so")" = "libvarnelo.so.$major" ] || fail "libvarnelo.so does not link to libvarnelo.so.$major"
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libvarnelo.so.$major" ] || fail "soname is '$soname', want libvarnelo.so.$major"
[ -f "$libdir/cmake/varnelo/varnelo-config.cmake" ] || fail "CMake package not installed"
for f in LICENSE README.md CHANGELOG.md; do
    [ -f "$sdk/share/doc/varnelo/$f" ] || fail "share/doc/varnelo/$f not installed"
done
# The README at the top too, as in the Windows archive, and the examples.
cmp -s "$sdk/README.md" "$sdk/share/doc/varnelo/README.md" || fail "README.md is not at the top of the SDK"
for f in host.c host_linux.c archive_list.c CMakeLists.txt example.py; do
    [ -f "$sdk/examples/$f" ] || fail "examples/$f not installed"
done
for f in varnelo varnelo-mkimage; do
    [ -x "$sdk/bin/$f" ] || fail "bin/$f not installed"
    [ -f "$sdk/share/man/man1/$f.1" ] || fail "share/man/man1/$f.1 not installed"
done
# The archive library beside it, with its header and pkg-config file, and
# the Python package in python/ beside lib/, where it looks for the library,
# as pip installs it: no tests, nothing a build or a run left behind.
[ -f "$sdk/include/varnelo_archive.h" ] || fail "include/varnelo_archive.h not installed"
alib=$libdir/libvarnelo-archive.so.$version
[ -f "$alib" ] || fail "libvarnelo-archive.so.$version not installed"
[ "$(readlink "$libdir/libvarnelo-archive.so.$major")" = "libvarnelo-archive.so.$version" ] \
    || fail "libvarnelo-archive.so.$major does not link to libvarnelo-archive.so.$version"
[ "$(readlink "$libdir/libvarnelo-archive.so")" = "libvarnelo-archive.so.$major" ] \
    || fail "libvarnelo-archive.so does not link to libvarnelo-archive.so.$major"
[ -f "$libdir/pkgconfig/varnelo-archive.pc" ] || fail "varnelo-archive.pc not installed"
[ -f "$sdk/lib/libvarnelo-archive.so.$major" ] || fail "the archive library is not in lib/ beside python/"
for f in setup.py pyproject.toml README.md varnelo/__init__.py varnelo/_lib.py varnelo/py.typed varnelo/schema.sql; do
    [ -f "$sdk/python/$f" ] || fail "python/$f not installed"
done
stray=$(cd "$sdk/python" && find . \( -name tests -o -name __pycache__ -o -name '*.pyc' -o -name '.*' -o -name '*.egg-info' \
    -o -name _installed.py -o -name bench_readinto.py \) ! -name . -print)
[ -z "$stray" ] || fail "python/ holds what the package does not: $stray"
readme=$sdk/share/doc/varnelo/README.md
# The release notes begin with this release.
top=$(grep -m 1 '^## [0-9]' "$sdk/share/doc/varnelo/CHANGELOG.md" || true)
[ "$top" = "## $version" ] || fail "CHANGELOG.md begins with '$top', want '## $version'"

# What each file needs, against the README's row for it: the NEEDED entries
# that the row names (in backticks), and the newest glibc and GLIBCXX symbol
# versions that the file asks for, as the row states them.
needed() { objdump -p "$1" | awk '$1 == "NEEDED" {print $2}' | sort | tr '\n' ' ' | sed 's/ $//'; }
newest() { objdump -T "$1" | grep -o "($2_[0-9.]*)" | tr -d '()' | sed "s/^$2_//" | sort -uV | tail -n 1; }
check_needs() {
    file=$1 row=$2
    [ -n "$row" ] || fail "README.md has no row for $file in its table of needs"
    libs=$(printf '%s\n' "$row" | grep -o '`lib[^`]*\.so\.[0-9]*`' | tr -d '`' | sort | tr '\n' ' ' | sed 's/ $//')
    got=$(needed "$file")
    [ "$got" = "$libs" ] || fail "$file needs '$got', README.md says '$libs'"
    glibc=$(printf '%s\n' "$row" | sed -n 's/.*glibc \([0-9.]*\) or later.*/\1/p')
    got=$(newest "$file" GLIBC)
    [ "$got" = "$glibc" ] || fail "$file needs glibc $got, README.md says '$glibc'"
    glibcxx=$(printf '%s\n' "$row" | sed -n 's/.*GLIBCXX_\([0-9.]*\).*/\1/p')
    got=$(newest "$file" GLIBCXX)
    [ "$got" = "$glibcxx" ] || fail "$file needs GLIBCXX_$got, README.md says '$glibcxx'"
    echo "$(basename "$file") needs: $(needed "$file"); glibc $glibc${glibcxx:+, GLIBCXX_$glibcxx}"
}
check_needs "$lib" "$(grep '^| `lib/libvarnelo\.so' "$readme" || true)"
check_needs "$alib" "$(grep '^| `lib/libvarnelo-archive\.so' "$readme" || true)"
# The archive library's exported names against the installed header.
sh "$here/../check_archive_tables.sh" objdump "$alib" "$sdk/include/varnelo_archive.h" "$major" >/dev/null \
    || fail "the installed archive library fails its table check"
check_needs "$sdk/bin/varnelo" "$(grep '^| `bin/varnelo` |' "$readme" || true)"
check_needs "$sdk/bin/varnelo-mkimage" "$(grep '^| `bin/varnelo-mkimage` |' "$readme" || true)"
# varnelo-mount, where it is built (libfuse3 found), which varnelo mount runs.
if [ -e "$sdk/bin/varnelo-mount" ]; then
    check_needs "$sdk/bin/varnelo-mount" "$(grep '^| `bin/varnelo-mount` |' "$readme" || true)"
fi

# The tools from the unpacked archive, on containers made on the spot: the
# README's, and one without its item.
work=$tmp/work
mkdir "$work"
printf 'Items are read through the plug-in.\n' >"$work/readme.txt"
printf 'enciphered yes\nitem NOTES readme readme.txt\n' >"$work/sample.manifest"
printf 'enciphered no\nitem MEDIA payload readme.txt\n' >"$work/other.manifest"
(cd "$work" && "$sdk/bin/varnelo-mkimage" sample.manifest sample.img >/dev/null &&
    "$sdk/bin/varnelo-mkimage" other.manifest other.img >/dev/null) || fail "the installed varnelo-mkimage fails"
listing=$(cd "$work" && "$sdk/bin/varnelo" list sample.img) || fail "the installed varnelo cannot list: $listing"
printf '%s\n' "$listing" | grep -q '^ *0  *NOTES  *readme  *36  *36 ' || fail "varnelo list shows no NOTES/readme of 36 bytes: $listing"
checked=$(cd "$work" && "$sdk/bin/varnelo" check sample.img) || fail "the installed varnelo's check fails: $checked"
printf '%s\n' "$checked" | grep -q '^ *0  *NOTES  *readme  *36  *complete$' || fail "varnelo check does not find NOTES/readme complete: $checked"
(cd "$work" && "$sdk/bin/varnelo" extract sample.img NOTES readme -o readme.out) || fail "the installed varnelo cannot extract"
cmp -s "$work/readme.txt" "$work/readme.out" || fail "varnelo extract gives other bytes than the manifest's file"
digest=$(cd "$work" && "$sdk/bin/varnelo" list --sha256 sample.img | awk '$1 == "0" {print $7}') \
    || fail "the installed varnelo cannot list --sha256"
[ "$digest" = "$(sha256sum "$work/readme.txt" | cut -d ' ' -f 1)" ] \
    || fail "varnelo list --sha256 gives '$digest', not the file's SHA-256"
echo "installed tools: made, listed (with SHA-256), checked and extracted sample.img"

# The examples as the SDK ships them, and the README shows each of them
# whole: the C sources, the CMake project, the Python example.
block() { # LANGUAGE MARK: the README's code block in LANGUAGE that holds MARK
    awk -v lang="$1" -v mark="$2" 'index($0, "```" lang) == 1 && length($0) == 3 + length(lang) { block = ""; inside = 1; next }
         inside && $0 == "```" { inside = 0; if (index(block, mark)) { printf "%s", block; exit } next }
         inside { block = block $0 "\n" }' "$readme"
}
for f in host.c host_linux.c archive_list.c; do
    block c "$f: " | cmp -s - "$sdk/examples/$f" || fail "README.md does not show examples/$f as the SDK ships it"
    cp "$sdk/examples/$f" "$work/"
done
block cmake "project(varnelo_examples" | cmp -s - "$sdk/examples/CMakeLists.txt" \
    || fail "README.md does not show examples/CMakeLists.txt as the SDK ships it"
block python "varnelo.open(" | cmp -s - "$sdk/examples/example.py" \
    || fail "README.md does not show examples/example.py as the SDK ships it"
# Runs HOST CONTAINER [ARG...] in the work folder; fails unless it exits STATUS,
# prints exactly OUT and its standard error holds the line ERR (if given).
check_host() {
    what=$1 status=$2 out=$3 err=$4 host=$5 container=$6 rc=0
    shift 5
    got=$(cd "$work" && "$host" "$@" 2>"$work/stderr") || rc=$?
    [ "$rc" -eq "$status" ] && [ "$got" = "$out" ] \
        || fail "$what on $container exited $rc, printed '$got': $(cat "$work/stderr")"
    [ -z "$err" ] || grep -qxF "$err" "$work/stderr" || fail "$what on $container did not say '$err': $(cat "$work/stderr")"
}
# Each way of building it: the README's pkg-config command line, and without
# the run path, which needs LD_LIBRARY_PATH.
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
# shellcheck disable=SC2046 # the flags are meant to split
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags varnelo) "$work/host_linux.c" \
    -o "$work/host" -ldl "-Wl,-rpath,$(pkg-config --variable=libdir varnelo)" \
    || fail "the README's host does not build with pkg-config"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags varnelo) "$work/host_linux.c" \
    -o "$work/host-norpath" -ldl || fail "the README's host does not build without a run path"
check_host "README host" 0 "36 bytes" "" "$work/host" sample.img
# It passes on the library's texts (SetDebugListener): the traces of the
# open and the close, and no error report for an item read whole.
grep -q '^varnelo: Img_OpenItem' "$work/stderr" || fail "the README host passed no diagnostics on: $(cat "$work/stderr")"
! grep -q '^varnelo: ERROR:' "$work/stderr" || fail "the README host makes the library report an error on a whole item: $(cat "$work/stderr")"
# Four reads: the library sends four "Img_OpenItem now!" lines, of which its
# listener shows two, then counts what it held back.
check_host "README host, four reads" 0 "36 bytes
36 bytes
36 bytes
36 bytes" "varnelo: 4 more diagnostic lines not shown" "$work/host" sample.img NOTES readme NOTES readme NOTES readme NOTES readme
[ "$(grep -c '^varnelo: Img_OpenItem now!' "$work/stderr")" -eq 2 ] \
    || fail "the README host's listener does not show the first two of four lines of a kind: $(cat "$work/stderr")"
[ "$(grep -c '^varnelo: Img_OpenItem\[NOTES\]\[readme\]$' "$work/stderr")" -eq 2 ] \
    || fail "the README host's listener does not show two of the lines of the item's tags: $(cat "$work/stderr")"
check_host "README host, no run path" 1 "" "cannot load libvarnelo.so.1: libvarnelo.so.1: cannot open shared object file: No such file or directory" \
    "$work/host-norpath" sample.img
# The README's own pkg-config line, as it stands.
line=$(grep '^cc host_linux\.c .*pkg-config' "$readme" || true)
[ -n "$line" ] || fail "README.md shows no pkg-config line that builds host_linux.c"
mkdir "$work/pc-line"
cp "$work/host_linux.c" "$work/pc-line/"
(cd "$work/pc-line" && eval "\"\$cc\" ${line#cc }") || fail "the README's pkg-config line does not build: $line"
check_host "README host, README's pkg-config line" 0 "36 bytes" "" "$work/pc-line/host" sample.img
(LD_LIBRARY_PATH=$libdir && export LD_LIBRARY_PATH &&
    check_host "README host, LD_LIBRARY_PATH" 0 "36 bytes" "" "$work/host-norpath" sample.img) || exit 1
check_host "README host" 1 "" "other.img: no item NOTES/readme" "$work/host" other.img
grep -q '^varnelo: Img_OpenItem' "$work/stderr" || fail "the README host passed no diagnostics on: $(cat "$work/stderr")"
check_host "README host" 1 "" "missing.img: missing, unreadable or not a container" "$work/host" missing.img
check_host "README host" 1 "" "readme.txt: missing, unreadable or not a container" "$work/host" readme.txt
echo "README host (pkg-config, rpath or LD_LIBRARY_PATH): 36 bytes; says why on three failures"

# find_package(varnelo VERSION EXACT) and varnelo::varnelo; the same project
# builds the README's host too.
"$cmake" -S "$here/host" -B "$tmp/cmake-host" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_PREFIX_PATH=$sdk" "-DVARNELO_EXPECTED_VERSION=$version" \
    "-DVARNELO_README_HOST=$work/host_linux.c" "-DVARNELO_README_ARCHIVE=$work/archive_list.c" \
    "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror" >"$tmp/cmake-host.log" 2>&1 \
    || { cat "$tmp/cmake-host.log" >&2; fail "find_package(varnelo $version) failed"; }
"$cmake" --build "$tmp/cmake-host" >"$tmp/cmake-build.log" 2>&1 \
    || { cat "$tmp/cmake-build.log" >&2; fail "host does not build against varnelo::varnelo"; }
out=$("$tmp/cmake-host/host" "$tmp/cmake.img") || fail "host built with find_package: $out"
[ "$out" = ok ] || fail "host built with find_package printed '$out'"
echo "find_package host: $out"
check_host "README host built with find_package" 0 "36 bytes" "" "$tmp/cmake-host/readme_host" sample.img
! grep -q '^varnelo: ERROR:' "$work/stderr" || fail "the README host built with find_package makes the library report an error: $(cat "$work/stderr")"
echo "README host (find_package): 36 bytes"

# pkg-config, with nothing but the SDK on its search path.
got=$(pkg-config --modversion varnelo)
[ "$got" = "$version" ] || fail "pkg-config version is '$got', want $version"
# shellcheck disable=SC2046 # the flags are meant to split
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags varnelo) \
    -o "$tmp/pc-host" "$here/host/host.c" $(pkg-config --libs varnelo) \
    "-Wl,-rpath,$(pkg-config --variable=libdir varnelo)" || fail "host does not build with pkg-config"
out=$("$tmp/pc-host" "$tmp/pc.img") || fail "host built with pkg-config: $out"
[ "$out" = ok ] || fail "host built with pkg-config printed '$out'"
echo "pkg-config host: $out"

# The README's archive library example, built with pkg-config (and above
# with find_package) and run on the README's container, on one where a later record has the same tags, and
# where it must fail, saying why.
printf 'enciphered no\nitem NOTES readme readme.txt\nitem NOTES readme other.manifest\n' >"$work/twice.manifest"
(cd "$work" && "$sdk/bin/varnelo-mkimage" twice.manifest twice.img >/dev/null) || fail "the installed varnelo-mkimage fails"
twice_len=$(wc -c <"$work/other.manifest" | tr -d ' ')
got=$(pkg-config --modversion varnelo-archive)
[ "$got" = "$version" ] || fail "pkg-config varnelo-archive version is '$got', want $version"
# shellcheck disable=SC2046 # the flags are meant to split
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags varnelo-archive) "$work/archive_list.c" \
    -o "$work/archive_list" $(pkg-config --libs varnelo-archive) \
    "-Wl,-rpath,$(pkg-config --variable=libdir varnelo-archive)" \
    || fail "the README's archive example does not build with pkg-config"
[ "$(needed "$work/archive_list")" = "libc.so.6 libvarnelo-archive.so.$major" ] \
    || fail "the archive example needs '$(needed "$work/archive_list")'"
check_archive_example() {
    how=$1 program=$2
    check_host "$how" 0 "enciphered, items: 1
0  NOTES.readme  36 bytes
36 bytes" "" "$program" sample.img
    check_host "$how" 0 "plain, items: 2
0  NOTES.readme  36 bytes
1  NOTES.readme~1  $twice_len bytes  (its tags find an earlier record)
36 bytes" "" "$program" twice.img
    check_host "$how" 1 "plain, items: 1
0  MEDIA.payload  36 bytes" "other.img: NOTES/readme: no record has these tags" "$program" other.img
    check_host "$how" 1 "" "missing.img: the file cannot be opened" "$program" missing.img
    check_host "$how" 1 "" "readme.txt: the file is too short for a container header" "$program" readme.txt
}
check_archive_example "README archive example" "$work/archive_list"
check_archive_example "README archive example (find_package)" "$tmp/cmake-host/readme_archive"
echo "README archive example (pkg-config, find_package varnelo::archive): lists and reads; says why on three failures"

# The SDK's examples/CMakeLists.txt as it lies, built in a folder of its own,
# and the README's other CMake project, each a whole project.
"$cmake" -S "$sdk/examples" -B "$tmp/examples" "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_PREFIX_PATH=$sdk" \
    "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror" >"$tmp/examples.log" 2>&1 \
    && "$cmake" --build "$tmp/examples" >>"$tmp/examples.log" 2>&1 \
    || { cat "$tmp/examples.log" >&2; fail "the SDK's examples/CMakeLists.txt does not build"; }
check_host "examples/ host built with CMake" 0 "36 bytes" "" "$tmp/examples/host" sample.img
check_archive_example "examples/ archive example built with CMake" "$tmp/examples/archive_list"
mkdir "$tmp/archive-project"
block cmake "project(archive_list" >"$tmp/archive-project/CMakeLists.txt"
cp "$sdk/examples/archive_list.c" "$tmp/archive-project/"
for f in "$sdk/examples/CMakeLists.txt" "$tmp/archive-project/CMakeLists.txt"; do
    head -n 5 "$f" | grep -q '^cmake_minimum_required(VERSION ' && grep -q '^project(' "$f" \
        || fail "a CMake project of README.md lacks cmake_minimum_required or project: $f"
done
"$cmake" -S "$tmp/archive-project" -B "$tmp/archive-project/build" "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_PREFIX_PATH=$sdk" \
    >"$tmp/archive-project.log" 2>&1 && "$cmake" --build "$tmp/archive-project/build" >>"$tmp/archive-project.log" 2>&1 \
    || { cat "$tmp/archive-project.log" >&2; fail "the README's archive_list CMake project does not build"; }
check_archive_example "README archive CMake project" "$tmp/archive-project/build/archive_list"
echo "examples/CMakeLists.txt and the README's archive_list project: built and run"

# The README's Python example, with Debian's interpreter: from the SDK's
# python/ folder as it lies, and installed into a virtual environment that
# sees Debian's setuptools, as the README shows. Either way the package finds
# the SDK's library by itself, and the SDK is left as it was.
python=/usr/bin/python3
[ -x "$python" ] || fail "no $python"
cp "$sdk/examples/example.py" "$tmp/example.py"
unset VARNELO_LIBRARY PYTHONPATH
before=$(cd "$sdk" && find . | sort)
check_python() {
    what=$1 folder=$2 rc=0
    shift 2
    mkdir "$folder"
    cp "$work/sample.img" "$folder/"
    got=$(cd "$folder" && "$@" "$tmp/example.py" 2>"$folder/stderr") || rc=$?
    [ "$rc" -eq 0 ] && [ "$got" = "0 NOTES readme 36 complete
36 bytes
['NOTES.readme']" ] || fail "the README's Python example ($what) exited $rc, printed '$got': $(cat "$folder/stderr")"
    cmp -s "$work/readme.txt" "$folder/out/NOTES.readme" && cmp -s "$work/readme.txt" "$folder/one/NOTES.readme" \
        || fail "the README's Python example ($what) extracted other bytes"
}
check_python "PYTHONPATH" "$tmp/py-path" env "PYTHONPATH=$sdk/python" "$python"
"$python" -m venv --system-site-packages "$tmp/venv" >"$tmp/venv.log" 2>&1 \
    || { cat "$tmp/venv.log" >&2; fail "$python -m venv --system-site-packages fails"; }
"$tmp/venv/bin/pip" install --no-index --no-build-isolation --quiet "$sdk/python" >"$tmp/pip.log" 2>&1 \
    || { cat "$tmp/pip.log" >&2; fail "pip install --no-build-isolation <sdk>/python fails"; }
check_python "installed with pip" "$tmp/py-venv" "$tmp/venv/bin/python"
# The corpus index reads its schema from the package, wherever it lies.
for py in "env PYTHONPATH=$sdk/python $python" "$tmp/venv/bin/python"; do
    rm -f "$tmp/corpus.db"*
    got=$(cd "$tmp" && $py -c 'import sys, varnelo; print(varnelo.index(sys.argv[1], [sys.argv[2]])["containers"])' \
        "$tmp/corpus.db" "$work/sample.img" 2>&1) || fail "varnelo.index ($py) fails: $got"
    [ "$got" = 1 ] || fail "varnelo.index ($py) printed '$got', want 1"
done
[ "$(cd "$sdk" && find . | sort)" = "$before" ] || fail "installing the Python package changed the SDK"
echo "README Python example (PYTHONPATH, pip into a venv): 0 NOTES readme 36 complete; 36 bytes"
