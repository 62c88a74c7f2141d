#!/usr/bin/env bash
# scripts/bench.sh mount: varnelo mount beside the other read-only FUSE
# mounts of Debian, on the same bytes, in one run, as root (each mount is
# undone by this script, lazily when it must be):
#
#   squashfuse    an uncompressed squashfs image (mksquashfs -noI -noD -noF -noX)
#   fuse-zip      a stored zip (zip -0)
#   archivemount  a tar
#   passthrough   bench/mount_passthrough.cpp: one file spliced from its
#                 descriptor, the FUSE ceiling of this machine
#   varnelo       varnelo mount of a plain and of an enciphered container
#
# Everything is in the page cache first; each figure is the median of
# BENCH_REPETITIONS (default 5) fresh mounts, or repeats. The rows:
#   read 1 GiB    one record of BENCH_MOUNT_MIB MiB (default 1024) read with
#                 dd bs=1M right after mounting
#   again         the same read again in the same mount (the kernel's page
#                 cache kept between opens), against reading the image file
#   8 readers     8 processes each reading its own 256 MiB record at once
#   stat 100k     find DIR -type f | xargs stat over 100,000 records
#   ready 100k    the mount command until a stat answers, against
#                 varnelo list IMAGE > /dev/null
#   peak RSS      of the mount process over the 100,000 records
#
#   scripts/bench_mount.sh BUILD-DIR      (the Release build with bench/)
#
# BENCH_MOUNT_DIR is the folder it works in (default $TMPDIR or /tmp); it
# needs about 4 times BENCH_MOUNT_MIB + 2 GiB of space, and as much memory
# for the page cache. BENCH_MOUNT_SLOW (default 60) is the time limit of one
# fuse-zip or archivemount read, past which the row says "over N s".
set -uo pipefail
build=$1
bin=$build/bin
repetitions=${BENCH_REPETITIONS:-5}
big_mib=${BENCH_MOUNT_MIB:-1024}
part_mib=256
slow=${BENCH_MOUNT_SLOW:-60}
[ "$(id -u)" = 0 ] || { echo "mount: runs as root (umount of the other mounts, dropping nothing)" >&2; exit 1; }
[ -e /dev/fuse ] || { echo "mount: no /dev/fuse here" >&2; exit 1; }
work=$(mktemp -d -p "${BENCH_MOUNT_DIR:-${TMPDIR:-/tmp}}" varnelo-mount-bench.XXXXXX)
mounts=()
cleanup() {
    for m in "${mounts[@]}"; do
        mountpoint -q "$m" && { umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; }
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Seconds since the epoch, with nanoseconds.
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# GB/s of `bytes` in `seconds`.
gbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.2f", b / s / 1e9 }'; }

# A fresh, empty folder to mount on.
point() {
    local dir
    dir=$(mktemp -d -p "$work" m.XXXXXX)
    mounts+=("$dir")
    echo "$dir"
}
# Waits until `file` answers (a mount that returned before it was ready).
await() { local i; for i in $(seq 1 20000); do [ -e "$1" ] && return 0; sleep 0.001; done; return 1; }
unmount() { umount "$1" 2>/dev/null || umount -l "$1"; }

# Mounts kind $1 of the bytes on folder $2; prints the file path of the big
# record inside it (for `big`) or the folder (for `parts` / `many`).
mount_kind() {
    local kind=$1 dir=$2 set=$3
    case $kind in
    varnelo-plain) "$bin/varnelo" mount "$work/$set-plain.img" "$dir" ;;
    varnelo-enciphered) "$bin/varnelo" mount "$work/$set-enc.img" "$dir" ;;
    squashfuse) squashfuse "$work/$set.sqfs" "$dir" ;;
    fuse-zip) fuse-zip -r "$work/$set.zip" "$dir" ;;
    archivemount) archivemount -o ro,readonly "$work/$set.tar" "$dir" >/dev/null 2>&1 ;;
    passthrough) "$bin/varnelo_mount_passthrough" "$work/$set-plain.img" "$dir" & ;;
    esac
}
# The path of record `name` of set `set` in a mount of `kind` at `dir`.
path_of() {
    local kind=$1 dir=$2 name=$3
    case $kind in
    varnelo-*) echo "$dir/DATA.$name" ;;
    passthrough) echo "$dir/image" ;;
    *) echo "$dir/$name" ;;
    esac
}

# Reads $1 (bytes $2, from byte $3 on) with dd bs=1M; prints the seconds,
# or "over" past the limit $4.
timed_read() {
    local file=$1 bytes=$2 skip=$3 limit=${4:-0} t0 t1
    t0=$(now)
    if [ "$limit" -gt 0 ]; then
        timeout "$limit" dd if="$file" of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip="$skip" count="$bytes" \
            status=none || { echo over; return; }
    else
        dd if="$file" of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip="$skip" count="$bytes" status=none
    fi
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

echo "== mount: data in $work"
head -c $((big_mib << 20)) /dev/urandom >"$work/big"
mkdir "$work/src" "$work/parts"
mv "$work/big" "$work/src/big"
for i in 0 1 2 3 4 5 6 7; do head -c $((part_mib << 20)) /dev/urandom >"$work/parts/part$i"; done
printf 'enciphered no\nalign 4096\nitem DATA big src/big\n' >"$work/big-plain.man"
printf 'enciphered yes\nalign 4096\nitem DATA big src/big\n' >"$work/big-enc.man"
{ echo "enciphered no"; echo "align 4096"; for i in 0 1 2 3 4 5 6 7; do echo "item DATA part$i parts/part$i"; done; } >"$work/parts-plain.man"
sed 's/^enciphered no/enciphered yes/' "$work/parts-plain.man" >"$work/parts-enc.man"
for m in big-plain big-enc parts-plain parts-enc; do "$bin/varnelo-mkimage" "$work/$m.man" "$work/$m.img" >/dev/null || exit 1; done
mksquashfs "$work/src" "$work/big.sqfs" -noI -noD -noF -noX -quiet -no-progress >/dev/null || exit 1
mksquashfs "$work/parts" "$work/parts.sqfs" -noI -noD -noF -noX -quiet -no-progress >/dev/null || exit 1
(cd "$work/src" && zip -q -0 "$work/big.zip" big && tar -cf "$work/big.tar" big) || exit 1
rm -rf "$work/src" "$work/parts"
# The part offsets in the plain container, for the passthrough's readers.
mapfile -t offsets < <("$bin/varnelo" list --json "$work/parts-plain.img" |
    /usr/bin/python3 -c 'import json, sys; [print(i["offset"]) for i in json.load(sys.stdin)["items"]]')
cat "$work"/big* >/dev/null
big_bytes=$((big_mib << 20))

declare -A cold again parallel
echo "== mount: read $big_mib MiB right after mounting, $repetitions fresh mounts each"
for kind in passthrough squashfuse varnelo-plain varnelo-enciphered fuse-zip archivemount; do
    limit=0
    case $kind in fuse-zip | archivemount) limit=$slow ;; esac
    runs=$repetitions
    [ "$limit" -gt 0 ] && runs=1
    results=()
    for _ in $(seq 1 "$runs"); do
        dir=$(point)
        mount_kind "$kind" "$dir" big
        file=$(path_of "$kind" "$dir" big)
        await "$file" || { echo "$kind did not mount" >&2; continue; }
        skip=0
        [ "$kind" = passthrough ] && skip=$(("$("$bin/varnelo" list --json "$work/big-plain.img" |
            /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["items"][0]["offset"])')"))
        results+=("$(timed_read "$file" "$big_bytes" "$skip" "$limit")")
        if [ "$kind" != fuse-zip ] && [ "$kind" != archivemount ] && [ "${results[-1]}" != over ]; then
            # The same read again, in the same mount.
            reps=()
            for _ in $(seq 1 "$repetitions"); do reps+=("$(timed_read "$file" "$big_bytes" "$skip")"); done
            again[$kind]=$(printf '%s\n' "${reps[@]}" | median)
        fi
        unmount "$dir"
    done
    if [ "${results[0]:-over}" = over ]; then cold[$kind]="over $slow s"; else
        cold[$kind]=$(gbps "$big_bytes" "$(printf '%s\n' "${results[@]}" | median)"); fi
    echo "$kind: ${cold[$kind]} GB/s"
done
reps=()
for _ in $(seq 1 "$repetitions"); do reps+=("$(timed_read "$work/big-plain.img" "$big_bytes" 0)"); done
again[file]=$(printf '%s\n' "${reps[@]}" | median)

echo "== mount: 8 readers of $part_mib MiB each at once"
cat "$work"/parts* >/dev/null
for kind in passthrough squashfuse varnelo-plain varnelo-enciphered; do
    results=()
    for _ in $(seq 1 "$repetitions"); do
        dir=$(point)
        mount_kind "$kind" "$dir" parts
        await "$(path_of "$kind" "$dir" part0)" || { echo "$kind did not mount" >&2; continue; }
        readers=()
        t0=$(now)
        for i in 0 1 2 3 4 5 6 7; do
            if [ "$kind" = passthrough ]; then
                dd if="$dir/image" of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip="${offsets[$i]}" \
                    count=$((part_mib << 20)) status=none &
            else
                dd if="$(path_of "$kind" "$dir" "part$i")" of=/dev/null bs=1M status=none &
            fi
            readers+=($!)
        done
        wait "${readers[@]}"
        t1=$(now)
        results+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
        unmount "$dir"
    done
    parallel[$kind]=$(gbps $((8 * (part_mib << 20))) "$(printf '%s\n' "${results[@]}" | median)")
    echo "$kind: ${parallel[$kind]} GB/s"
done

echo "== mount: 100,000 records"
mkdir "$work/many"
/usr/bin/python3 - "$work" <<'EOF'
import os, sys
work = sys.argv[1]
with open(os.path.join(work, "many.man"), "w") as man:
    man.write("enciphered no\n")
    for i in range(100000):
        name = "r%06d" % i
        with open(os.path.join(work, "many", name), "wb") as f:
            f.write(os.urandom(64))
        man.write("item DATA %s many/%s\n" % (name, name))
EOF
"$bin/varnelo-mkimage" "$work/many.man" "$work/many-plain.img" >/dev/null || exit 1
mksquashfs "$work/many" "$work/many.sqfs" -noI -noD -noF -noX -quiet -no-progress >/dev/null || exit 1
cat "$work/many-plain.img" "$work/many.sqfs" >/dev/null
declare -A stat_s ready_s
for kind in squashfuse varnelo-plain; do
    sres=() rres=()
    for _ in $(seq 1 "$repetitions"); do
        dir=$(point)
        t0=$(now)
        mount_kind "$kind" "$dir" many
        await "$(path_of "$kind" "$dir" r099999)"
        t1=$(now)
        (cd "$dir" && find . -type f | xargs stat >/dev/null)
        t2=$(now)
        rres+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
        sres+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.6f", b - a }')")
        unmount "$dir"
    done
    stat_s[$kind]=$(printf '%s\n' "${sres[@]}" | median)
    ready_s[$kind]=$(printf '%s\n' "${rres[@]}" | median)
done
lres=()
for _ in $(seq 1 "$repetitions"); do
    t0=$(now); "$bin/varnelo" list "$work/many-plain.img" >/dev/null; t1=$(now)
    lres+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
done
list_s=$(printf '%s\n' "${lres[@]}" | median)
dir=$(point)
"$bin/varnelo" mount "$work/many-plain.img" "$dir" -f &
fg=$!
await "$dir/DATA.r099999"
(cd "$dir" && find . -type f | xargs stat >/dev/null)
getfattr -n user.varnelo.check "$dir/DATA.r000000" >/dev/null 2>&1 || true
# varnelo runs varnelo-mount in its own place: $fg is the server.
rss=$(awk '/VmHWM/ { printf "%d", $2 / 1024 }' "/proc/$fg/status")
kill -TERM "$fg"; wait "$fg"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2fx", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" -v more="$3" 'BEGIN { ok = more ? r + 0 >= t : r + 0 <= t; print ok ? "" : " MISSED" }'; }
echo
echo "| figure | passthrough | squashfuse | fuse-zip | archivemount | varnelo plain | varnelo enciphered | target |"
echo "|---|---|---|---|---|---|---|---|"
p=${cold[varnelo-plain]} e=${cold[varnelo-enciphered]}
r1=$(ratio "$p" "${cold[squashfuse]}") r2=$(ratio "$p" "${cold[passthrough]}") r3=$(ratio "$e" "$p")
echo "| read $big_mib MiB after mounting, GB/s | ${cold[passthrough]} | ${cold[squashfuse]} | ${cold[fuse-zip]} | ${cold[archivemount]} | $p | $e | plain ≥ squashfuse ($r1$(verdict "$r1" 1 1)), ≥ 0.9x passthrough ($r2$(verdict "$r2" 0.9 1)); enciphered ≥ 0.6x plain ($r3$(verdict "$r3" 0.6 1)) |"
fa=$(gbps "$big_bytes" "${again[file]}")
ap=$(gbps "$big_bytes" "${again[varnelo-plain]}") ae=$(gbps "$big_bytes" "${again[varnelo-enciphered]}")
r4=$(ratio "$ap" "$fa")
echo "| the same read again, GB/s (the image file itself: $fa) | $(gbps "$big_bytes" "${again[passthrough]}") | $(gbps "$big_bytes" "${again[squashfuse]}") | - | - | $ap | $ae | ≥ 0.9x the file ($r4$(verdict "$r4" 0.9 1)) |"
r5=$(ratio "${parallel[varnelo-plain]}" "${parallel[passthrough]}")
echo "| 8 readers of $part_mib MiB at once, GB/s | ${parallel[passthrough]} | ${parallel[squashfuse]} | - | - | ${parallel[varnelo-plain]} | ${parallel[varnelo-enciphered]} | ≥ 0.8x passthrough ($r5$(verdict "$r5" 0.8 1)) |"
r6=$(ratio "${stat_s[varnelo-plain]}" "${stat_s[squashfuse]}")
echo "| find \| xargs stat, 100,000 records, s | - | ${stat_s[squashfuse]} | - | - | ${stat_s[varnelo-plain]} | - | ≤ squashfuse ($r6$(verdict "$r6" 1 0)) |"
r7=$(ratio "${ready_s[varnelo-plain]}" "$list_s")
echo "| mount ready, 100,000 records, s (varnelo list: $list_s) | - | ${ready_s[squashfuse]} | - | - | ${ready_s[varnelo-plain]} | - | ≤ 1.5x list ($r7$(verdict "$r7" 1.5 0)) |"
echo "| peak RSS of the mount, 100,000 records, MiB | - | - | - | - | $rss | - | the table (98 MiB) + 64 MiB |"
