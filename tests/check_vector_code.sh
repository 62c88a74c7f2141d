#!/bin/sh
# Checks that the shipped library (x86-64 .so or .dll) holds VEX- or
# EVEX-encoded instructions only inside the vector kernels' own functions,
# which run after a processor check. Anything else built for AVX2 or AVX-512
# (an inline function or template instance from a shared header, say, that
# the linker kept from a kernel's file) would fault on older processors.
#
#   check_vector_code.sh OBJDUMP LIBRARY
#
# Also fails when the kernels cannot be found or hold no such instruction,
# as then the check would prove nothing (a library without symbols, say).
set -eu
objdump=$1
lib=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

# The kernels: their functions, and clones GCC makes of them, start so.
kernels='^varnelo::cipher::(De|En)cryptBlocksAvx(2|512)\('

dump=$("$objdump" -d -C -w --insn-width=16 "$lib") || fail "cannot disassemble $lib"

# Function headers look like "0000000000012340 <name>:", instructions like
# "   12345:<TAB>c5 fd 6f 04 24 <TAB>vmovdqa ...". In 64-bit code a first
# opcode byte of c4 or c5 is a VEX prefix and 62 an EVEX one; only segment
# and address-size prefixes may stand before them.
report=$(printf '%s\n' "$dump" | awk -v kernels="$kernels" '
    /^[0-9a-f]+ <.*>:$/ {
        fn = $0
        sub(/^[0-9a-f]+ </, "", fn)
        sub(/>:$/, "", fn)
        inKernel = fn ~ kernels
        if (inKernel) kernelFns++
        next
    }
    /^ *[0-9a-f]+:\t/ {
        n = split($0, field, "\t")
        if (n < 3) next
        count = split(field[2], byte, " ")
        i = 1
        while (i <= count && byte[i] ~ /^(26|2e|36|3e|64|65|67)$/) i++
        if (i > count || byte[i] !~ /^(c4|c5|62)$/) next
        if (inKernel) { inside++; next }
        outside++
        if (!(fn in seen)) { seen[fn] = 1; print "outside: " fn ": " field[3] }
    }
    END { printf "summary %d %d %d\n", kernelFns + 0, inside + 0, outside + 0 }')

summary=$(printf '%s\n' "$report" | sed -n 's/^summary //p')
set -- $summary
kernel_functions=$1 inside=$2 outside=$3
[ "$kernel_functions" -gt 0 ] || fail "no kernel function found in $lib (no symbols?)"
[ "$inside" -gt 0 ] || fail "the kernels in $lib hold no VEX or EVEX instruction"
if [ "$outside" -gt 0 ]; then
    printf '%s\n' "$report" | grep '^outside: ' >&2
    fail "$outside VEX or EVEX instructions outside the kernels in $lib"
fi
echo "vector instructions: $inside in $kernel_functions kernel functions, none elsewhere"
