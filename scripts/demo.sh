#!/usr/bin/env bash
# The reference host at work: installs what is missing on a Debian 12 machine,
# builds the Linux library and tools, makes an enciphered sample container of
# a few items (one over 10 MiB, random data), lists it, extracts every item
# and checks each extracted file against its source. Exits non-zero when any
# step fails or any file differs.
#
#   scripts/demo.sh                      build in build/demo
#   VARNELO_DEMO_BUILD=DIR scripts/demo.sh   build in DIR instead
#   VARNELO_JOBS=N scripts/demo.sh           build with N jobs (default: the processor count)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source "$root/scripts/install-deps.sh"
install_missing "${varnelo_build_packages[@]}" || { echo "could not install the build dependencies" >&2; exit 1; }

build=${VARNELO_DEMO_BUILD:-$root/build/demo}
jobs=$(varnelo_jobs) || exit 1
echo "== building the library and the tools in ${build#"$root"/}"
mkdir -p "$build"
log=$build/demo-build.log
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARNELO_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$jobs" --target varnelo varnelo_cli varnelo_mkimage; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "the build failed (log: $log)" >&2
    exit 1
fi
varnelo=$build/bin/varnelo
mkimage=$build/bin/varnelo-mkimage

work=$(mktemp -d "${TMPDIR:-/tmp}/varnelo-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo
echo "== sample items (random data) in a fresh temporary folder"
mkdir src
head -c $((12 * 1024 * 1024 + 345)) /dev/urandom >src/payload.bin
head -c $((256 * 1024)) /dev/urandom >src/intro.bin
head -c 37 /dev/urandom >src/readme-1.txt
head -c 4099 /dev/urandom >src/readme-2.txt
printf 'colour=teal\nvolume=7\n' >src/settings.txt
for f in src/*; do printf '%10d  %s\n' "$(stat -c %s "$f")" "$f"; done

cat >sample.manifest <<'MANIFEST'
# An enciphered container of five items; two share their tags.
enciphered yes
item ALPHA\x20\x20\x20 settings src/settings.txt
item NOTES intro src/intro.bin
item MEDIA payload src/payload.bin
item NOTES readme src/readme-1.txt
item NOTES readme src/readme-2.txt
MANIFEST

echo
echo "== varnelo-mkimage sample.manifest sample.img"
"$mkimage" sample.manifest sample.img

echo
echo "== varnelo list sample.img"
"$varnelo" list sample.img

echo
echo "== varnelo check sample.img"
"$varnelo" check sample.img

echo
echo "== varnelo extract sample.img 'ALPHA\\x20\\x20\\x20' settings -o -"
"$varnelo" extract sample.img 'ALPHA\x20\x20\x20' settings -o -

echo
echo "== mkdir out && varnelo extract-all sample.img -d out"
mkdir out
"$varnelo" extract-all sample.img -d out

echo
echo "== through the plug-in: varnelo --plugin libvarnelo.so info, then check"
cp "$build/bin/libvarnelo.so" .
"$varnelo" --plugin libvarnelo.so info
echo
# Record 4 shares its tags with record 3: a plug-in cannot reach it.
"$varnelo" --plugin libvarnelo.so check sample.img && plugin_check=0 || plugin_check=$?
echo "(exit status $plugin_check)"

echo
echo "== checking every extracted file against its source"
status=0
checked=0
while read -r extracted source; do
    if cmp -s "out/$extracted" "src/$source"; then
        printf '  same  %-26s %s\n' "out/$extracted" "src/$source"
    else
        printf '  DIFF  %-26s %s\n' "out/$extracted" "src/$source"
        status=1
    fi
    checked=$((checked + 1))
done <<'PAIRS'
ALPHA.settings settings.txt
NOTES.intro intro.bin
MEDIA.payload payload.bin
NOTES.readme readme-1.txt
NOTES.readme~4 readme-2.txt
PAIRS
extra=$(find out -type f | wc -l)
if [ "$extra" -ne "$checked" ]; then
    echo "  out/ holds $extra files, want $checked"
    status=1
fi
if [ $status -eq 0 ]; then
    echo "all $checked items match their sources"
else
    echo "MISMATCH: extracted items differ from their sources" >&2
fi
exit $status
