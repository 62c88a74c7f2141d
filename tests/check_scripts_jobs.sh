#!/usr/bin/env bash
# The scripts' job count: varnelo_jobs and varnelo_fuzz_workers
# (scripts/install-deps.sh) follow VARNELO_JOBS when it is set and give the
# processor count (fuzzing one less) when it is not, refusing a count that
# is not a whole number above 0; and every script that builds takes its
# count from them.
#
#   check_scripts_jobs.sh SOURCE-DIR
set -u
root=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=../scripts/install-deps.sh
source "$root/scripts/install-deps.sh"
cpus=$(nproc)
spare=$((cpus > 1 ? cpus - 1 : 1))

# Runs FUNCTION [ARG] with VARNELO_JOBS set to VALUE (unset when VALUE is
# "-"); prints what it printed, or "!" when it refused.
run() {
    local value=$1 f=$2
    shift 2
    (if [ "$value" = - ]; then unset VARNELO_JOBS; else export VARNELO_JOBS=$value; fi
     "$f" "$@" 2>/dev/null) || echo '!'
}

# VARNELO_JOBS ("-": unset), the jobs, the fuzzing workers without an
# argument, with the argument 5 ("!": refused).
while read -r value jobs workers given; do
    got=$(run "$value" varnelo_jobs)
    [ "$got" = "$jobs" ] || fail "varnelo_jobs with VARNELO_JOBS=$value gives '$got', want '$jobs'"
    got=$(run "$value" varnelo_fuzz_workers)
    [ "$got" = "$workers" ] || fail "varnelo_fuzz_workers with VARNELO_JOBS=$value gives '$got', want '$workers'"
    got=$(run "$value" varnelo_fuzz_workers 5)
    [ "$got" = "$given" ] || fail "varnelo_fuzz_workers 5 with VARNELO_JOBS=$value gives '$got', want '$given'"
done <<CASES
- $cpus $spare 5
3 3 3 5
1 1 1 5
12 12 12 5
0 ! ! 5
abc ! ! 5
2x ! ! 5
-3 ! ! 5
CASES
for bad in 0 x 07 ''; do
    got=$(run - varnelo_fuzz_workers "$bad")
    [ "$got" = '!' ] || fail "varnelo_fuzz_workers '$bad' gives '$got', want a refusal"
done

# No script builds, tests or fuzzes with a count of its own.
for script in "$root"/scripts/*.sh; do
    name=$(basename "$script")
    [ "$name" = install-deps.sh ] && continue
    if grep -n -e '-j *"\?\$(nproc)' -e 'jobs=\$(nproc)' "$script"; then
        fail "$name takes its job count from nproc, not from varnelo_jobs"
    fi
    if grep -q -e 'cmake --build' -e 'ctest ' "$script" && ! grep -q 'varnelo_jobs' "$script"; then
        fail "$name builds but does not ask varnelo_jobs for its job count"
    fi
done
echo "varnelo_jobs and varnelo_fuzz_workers follow VARNELO_JOBS; every building script asks them"
