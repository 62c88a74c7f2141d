#!/usr/bin/env bash
# scripts/bench.sh corpus: `varnelo index` of a corpus of containers beside
# openssl's SHA-256 of the same files, in one run:
#
#   openssl -P 8     find CORPUS -type f -print0 | xargs -0 -P 8 -n 32 openssl dgst -sha256
#                    (-n 32: without it xargs hands every path to one process)
#   openssl          one openssl dgst -sha256 process over the same files
#   index -j 8/4/1   varnelo index -o DB -j N --sha256 CORPUS, a fresh database each time
#   unchanged        the same -j 8 run again over a database that has it all
#   index -j 8 shm   -j 8 with the database in /dev/shm (where it can be
#                    written): what writing it to the disk's file system costs
#   dask 4 workers   python3 -m varnelo.index --scheduler ADDRESS --sha256 DB CORPUS
#                    on a cluster of a dask-scheduler and 4 dask-worker
#                    processes of one thread each, on 127.0.0.1, the
#                    workers opening the containers by path; timed
#                    from the command's start to its end
#   dask 4, connected  varnelo.index(DB, [CORPUS], client=client, sha256=True)
#                    timed inside one Python process whose client is
#                    connected and has run one index of the corpus before
#                    (the cluster warm): the call alone
#
# openssl counts the files' bytes, the index the bytes it hashed (its
# summary line: every record's bytes); each figure is that over the median
# wall time of BENCH_REPETITIONS (default 5) rounds, the order shuffled in
# each, after a read of every file has put them in the page cache. The peak
# resident memory is GNU time's, of the index process (of the client for
# Dask; the workers are processes of their own).
#
#   scripts/bench_corpus.sh BUILD-DIR      (the Release build with bench/)
#
# The corpus (bench/make_corpus.cpp) lives in BENCH_CORPUS_DIR (default
# $TMPDIR/varnelo-bench-corpus, or /tmp/...) as corpus/, made again only
# when BENCH_CORPUS_COUNT (2000), BENCH_CORPUS_BYTES (2000000000),
# BENCH_CORPUS_SEED (1), the maker's source or the files changed; the
# databases go beside it, in db/. About BYTES of space and as much memory
# for the page cache.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
bin=$build/bin
repetitions=${BENCH_REPETITIONS:-5}
count=${BENCH_CORPUS_COUNT:-2000}
bytes=${BENCH_CORPUS_BYTES:-2000000000}
seed=${BENCH_CORPUS_SEED:-1}
home=${BENCH_CORPUS_DIR:-${TMPDIR:-/tmp}/varnelo-bench-corpus}
corpus=$home/corpus
db=$home/db
status=0

# The median, and the lower (1) or upper (3) quartile, of the figures on
# standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
quartile() { sort -g | awk -v q="$1" '{ v[NR] = $1 } END { k = int((NR + 3) / 4); print (NR == 0 ? "nan" : q == 1 ? v[k] : v[NR + 1 - k]) }'; }
load() { echo "load average $1: $(cut -d' ' -f1-3 /proc/loadavg)"; }
cpuinfo() { grep -m1 "^$1" /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'; }

# The processor, for the table.
model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
[ -n "$model" ] || model=$(cpuinfo 'model name')
if grep -qw avx512f /proc/cpuinfo; then avx512=yes; else avx512=no; fi
processor="$model (family $(cpuinfo 'cpu family'), model $(cpuinfo 'model\s*:')), $(nproc) cores, AVX-512 $avx512, SHA extensions $(grep -qw sha_ni /proc/cpuinfo && echo yes || echo no)"
echo "processor: $processor"
load "before the corpus"

# The corpus, made unless the one there was made with the same figures and
# still has the files and bytes it was made with.
mkdir -p "$home" "$db" || exit 1
maker=$(git -C "$root" hash-object bench/make_corpus.cpp 2>/dev/null || sha256sum "$root/bench/make_corpus.cpp" | cut -c1-40)
want="count $count bytes $bytes seed $seed maker $maker"
have() { echo "files $(find "$corpus" -type f | wc -l) bytes $(find "$corpus" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }')"; }
if [ "$(head -1 "$home/corpus.params" 2>/dev/null)" = "$want" ] && [ -d "$corpus" ] &&
    [ "$(sed -n 2p "$home/corpus.params")" = "$(have)" ]; then
    echo "corpus: $corpus, kept from an earlier run ($want)"
else
    rm -rf "$corpus" "$home/corpus.params"
    "$bin/varnelo_make_corpus" "$corpus" "$count" "$bytes" "$seed" || { echo "could not make the corpus" >&2; exit 1; }
    printf '%s\n%s\n' "$want" "$(have)" >"$home/corpus.params"
fi
filebytes=$(find "$corpus" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }')
files=$(find "$corpus" -type f | wc -l)
echo "corpus: $files files, $filebytes bytes in $corpus"

# Whether the tool has index, and the Python package's index with Dask.
have_index=yes have_dask=yes
if ! out=$("$bin/varnelo" index -o "$db/probe.db" "$home/corpus.params" 2>&1); then
    have_index="no: $(head -1 <<<"$out")"
fi
rm -f "$db"/probe.db*
export PYTHONPATH=$root/python${PYTHONPATH:+:$PYTHONPATH}
export VARNELO_LIBRARY=$bin/libvarnelo-archive.so.1
if ! out=$(/usr/bin/python3 -c 'import distributed, varnelo.index' 2>&1); then
    have_dask="no: $(echo "$out" | tail -1)"
fi
echo "varnelo index: $have_index; Python index with Dask: $have_dask"

# The cluster: a scheduler and 4 workers of one thread each, on 127.0.0.1;
# stopped, by their process ids, when the script ends.
cluster=()
memory_db=""
stop_cluster() {
    local pid
    [ -n "$memory_db" ] && rm -rf "$memory_db"
    for pid in "${cluster[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${cluster[@]}"; do wait "$pid" 2>/dev/null; done
    cluster=()
}
trap stop_cluster EXIT
address=""
if [ "$have_dask" = yes ]; then
    rm -f "$db/scheduler.json"
    /usr/bin/python3 -m distributed.cli.dask_scheduler --host 127.0.0.1 --port 0 --no-dashboard \
        --scheduler-file "$db/scheduler.json" >"$db/scheduler.log" 2>&1 &
    cluster+=($!)
    for _ in $(seq 1 300); do [ -s "$db/scheduler.json" ] && break; sleep 0.1; done
    for w in 1 2 3 4; do
        /usr/bin/python3 -m distributed.cli.dask_worker --scheduler-file "$db/scheduler.json" --nthreads 1 \
            --nworkers 1 --no-nanny --no-dashboard --memory-limit 0 --name "bench-$w" \
            >"$db/worker-$w.log" 2>&1 &
        cluster+=($!)
    done
    if address=$(/usr/bin/python3 - "$db/scheduler.json" <<'EOF'
import sys
from distributed import Client
with Client(scheduler_file=sys.argv[1], timeout=60) as client:
    client.wait_for_workers(4, timeout=60)
    print(client.scheduler.address)
EOF
    ); then
        echo "cluster: scheduler at $address, 4 workers of one thread"
    else
        have_dask="no: the cluster did not start (see $db/scheduler.log)"
        echo "$have_dask"
        stop_cluster
    fi
fi

# Runs "$@" with GNU time; sets took (wall seconds), kib (peak resident KiB)
# and out (its standard output). Returns the command's status.
run() {
    local start end rc
    start=$EPOCHREALTIME
    /usr/bin/time -f %M -o "$db/rss.txt" "$@" >"$db/out.txt" 2>"$db/err.txt"
    rc=$?
    end=$EPOCHREALTIME
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    kib=$(tail -1 "$db/rss.txt")
    out=$(cat "$db/out.txt")
    [ $rc -eq 0 ] || { echo "failed ($rc): $*" >&2; tail -5 "$db/err.txt" >&2; }
    return $rc
}
# The bytes hashed that an index summary line tells.
hashed_of() { sed -n 's/.*; \([0-9][0-9]*\) bytes hashed in .*/\1/p' <<<"$1" | tail -1; }

declare -A times peak hashed
figures=(openssl8 openssl1)
if [ "$have_index" = yes ]; then
    figures+=(index8 index1 index4 unchanged)
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
        memory_db=$(mktemp -d -p /dev/shm varnelo-corpus-db.XXXXXX) && figures+=(index8shm)
    fi
    # The database of the second runs: everything indexed once.
    rm -f "$db"/full.db*
    run "$bin/varnelo" index -o "$db/full.db" -j 8 --sha256 "$corpus" || status=1
fi
if [ "$have_dask" = yes ] && [ "$have_index" = yes ]; then
    figures+=(dask4 dask4warm)
    # The index call alone, from a client already connected, after a first
    # index of the corpus into a database of its own: its closing line, and
    # the call's seconds on a line "seconds S".
    cat >"$db/warm.py" <<'EOF'
import sys
import time

from distributed import Client

import varnelo
from varnelo.index import _summary

address, db, corpus, first = sys.argv[1:5]
with Client(address, timeout=60) as client:
    varnelo.index(first, [corpus], client=client, sha256=True)
    start = time.perf_counter()
    counts = varnelo.index(db, [corpus], client=client, sha256=True)
    seconds = time.perf_counter() - start
print(_summary(counts, seconds))
print("seconds %.6f" % seconds)
EOF
fi

# Every file read once: the page cache warm before anything is timed.
find "$corpus" -type f -print0 | xargs -0 cat >/dev/null
load "before the rounds"

for _ in $(seq 1 "$repetitions"); do
    while read -r figure; do
        rm -f "$db"/fresh.db* ${memory_db:+"$memory_db"/fresh.db*}
        case $figure in
        openssl8) run bash -c 'find "$1" -type f -print0 | xargs -0 -P 8 -n 32 openssl dgst -sha256' _ "$corpus" ;;
        openssl1) run bash -c 'find "$1" -type f -print0 | xargs -0 openssl dgst -sha256' _ "$corpus" ;;
        index8) run "$bin/varnelo" index -o "$db/fresh.db" -j 8 --sha256 "$corpus" ;;
        index4) run "$bin/varnelo" index -o "$db/fresh.db" -j 4 --sha256 "$corpus" ;;
        index8shm) run "$bin/varnelo" index -o "$memory_db/fresh.db" -j 8 --sha256 "$corpus" ;;
        index1) run "$bin/varnelo" index -o "$db/fresh.db" -j 1 --sha256 "$corpus" ;;
        unchanged) run "$bin/varnelo" index -o "$db/full.db" -j 8 --sha256 "$corpus" ;;
        dask4) run /usr/bin/python3 -m varnelo.index --scheduler "$address" --sha256 "$db/fresh.db" "$corpus" ;;
        dask4warm)
            rm -f "$db"/first.db*
            run /usr/bin/python3 "$db/warm.py" "$address" "$db/fresh.db" "$corpus" "$db/first.db" &&
                took=$(sed -n 's/^seconds //p' <<<"$out")
            ;;
        esac || { status=1; continue; }
        case $figure in
        openssl*)
            # Every file digested once.
            [ "$(wc -l <<<"$out")" -eq "$files" ] || { echo "$figure: $(wc -l <<<"$out") digests, not $files" >&2; status=1; }
            ;;
        unchanged)
            grep -q " $files unchanged" <<<"$out" || { echo "unchanged: $out" >&2; status=1; }
            ;;
        *)
            h=$(hashed_of "$out")
            [ -n "$h" ] || { echo "$figure: no bytes hashed in: $out" >&2; status=1; }
            [ -n "${hashed[$figure]:-}" ] && [ "${hashed[$figure]}" != "$h" ] &&
                { echo "$figure: $h bytes hashed, earlier ${hashed[$figure]}" >&2; status=1; }
            hashed[$figure]=$h
            ;;
        esac
        times[$figure]+="$took "
        [ -z "${peak[$figure]:-}" ] || [ "$kib" -gt "${peak[$figure]}" ] && peak[$figure]=$kib
    done < <(printf '%s\n' "${figures[@]}" | shuf)
done
load "after the rounds"
for figure in "${figures[@]}"; do echo "$figure seconds: ${times[$figure]:-}"; done
echo "bytes hashed: index -j 8 ${hashed[index8]:-?}, -j 4 ${hashed[index4]:-?}, -j 1 ${hashed[index1]:-?}, Dask ${hashed[dask4]:-?}, Dask connected ${hashed[dask4warm]:-?}"

# The median seconds of a figure, and its quartiles as "(Q1 to Q3)".
# shellcheck disable=SC2086 # the list is split into its figures
med() { printf '%s\n' ${times[$1]:-} | median; }
# shellcheck disable=SC2086
spread() { printf '(%.3f to %.3f)' "$(printf '%s\n' ${times[$1]:-} | quartile 1)" "$(printf '%s\n' ${times[$1]:-} | quartile 3)"; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.2f", b / s / 1e9 }'; }
# A row: label, figure, bytes, and the anchor's figure and bytes with the
# least ratio (or none).
row() {
    local label=$1 figure=$2 b=$3 anchor=${4:-} ab=${5:-} least=${6:-} m ratio target=""
    m=$(med "$figure")
    [ "$m" = nan ] && { echo "| $label | failed | | | | | |"; return; }
    if [ -n "$anchor" ]; then
        ratio=$(awk -v b="$b" -v s="$m" -v ab="$ab" -v as="$(med "$anchor")" 'BEGIN { printf "%.2f", (b / s) / (ab / as) }')
        target="at least ${least}x: ${ratio}x$(awk -v r="$ratio" -v t="$least" 'BEGIN { if (r < t) print ", MISSED" }')"
    fi
    local memory="$(( ${peak[$figure]:-0} / 1024 )) MiB"
    [[ $figure == openssl* ]] && memory=""
    printf '| %s | %.3f s %s | %s | %s GB/s | %s | %s |\n' "$label" "$m" "$(spread "$figure")" "$b" \
        "$(rate "$b" "$m")" "$target" "$memory"
}
echo
echo "processor: $processor; load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
echo "corpus: $files containers, $filebytes bytes; $repetitions rounds"
echo
echo "| figure | median wall time (quartiles) | bytes | bytes a second | target | peak RSS |"
echo "|---|---|---|---|---|---|"
row "openssl dgst -sha256, 8 processes (xargs -P 8 -n 32)" openssl8 "$filebytes"
row "openssl dgst -sha256, one process" openssl1 "$filebytes"
if [ "$have_index" = yes ]; then
    row "varnelo index -j 8 --sha256 / 8 openssl" index8 "${hashed[index8]:-0}" openssl8 "$filebytes" 0.8
    row "varnelo index -j 1 --sha256 / one openssl" index1 "${hashed[index1]:-0}" openssl1 "$filebytes" 0.9
    row "varnelo index -j 4 --sha256" index4 "${hashed[index4]:-0}"
    [ -n "$memory_db" ] && row "varnelo index -j 8 --sha256, the database in /dev/shm" index8shm "${hashed[index8shm]:-0}"
    m=$(med unchanged)
    printf '| second run, nothing changed (-j 8 --sha256) | %.3f s %s | | | under 2 s: %.3f s%s | %d MiB |\n' "$m" \
        "$(spread unchanged)" "$m" "$(awk -v m="$m" 'BEGIN { if (m >= 2) print ", MISSED" }')" "$(( ${peak[unchanged]:-0} / 1024 ))"
    if [ "$have_dask" = yes ]; then
        row "python3 -m varnelo.index on Dask, 4 workers, the command / -j 4" dask4 "${hashed[dask4]:-0}" index4 "${hashed[index4]:-0}" 0.7
        row "varnelo.index() on Dask, 4 workers, the call from a connected client / -j 4" dask4warm "${hashed[dask4warm]:-0}" index4 "${hashed[index4]:-0}" 0.7
    else
        echo "| Dask, 4 workers | not run: $have_dask | | | | |"
    fi
else
    echo "| varnelo index | not run: $have_index | | | | |"
fi
exit $status
