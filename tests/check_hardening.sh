#!/bin/sh
# Checks that the shipped library carries the protections of a distribution's
# hardened build.
#   ELF: full RELRO (a GNU_RELRO segment and immediate binding), a stack that
#   is not executable, the stack protector in use (__stack_chk_fail needed),
#   with fortify=yes the fortified C library calls (__*_chk needed), and with
#   endbr=yes (-fcf-protection on x86-64) an endbr64 indirect-branch landing
#   pad at the start of every exported function. The CET marking (the GNU
#   property note's IBT and SHSTK features) is reported, not required: the
#   linker sets it only when every object linked in has it, and Debian 12's
#   C start files do not, so with that toolchain the library has landing
#   pads but no CET marking.
#   Windows DLL: high-entropy ASLR, DYNAMIC_BASE and NX_COMPAT, and the stack
#   protector linked in and called from the library's code.
#
#   check_hardening.sh OBJDUMP READELF LIBRARY [fortify=yes|no] [endbr=yes|no]
set -eu
objdump=$1
readelf=$2
lib=$3
shift 3
fortify=no
endbr=no
for arg in "$@"; do
    case "$arg" in
    fortify=*) fortify=${arg#fortify=} ;;
    endbr=*) endbr=${arg#endbr=} ;;
    *) echo "unknown argument $arg" >&2; exit 2 ;;
    esac
done
fail() { echo "FAIL: $lib: $*" >&2; exit 1; }

case "$lib" in
*.dll)
    dump=$("$objdump" -p "$lib")
    for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
        printf '%s\n' "$dump" | grep -qw "$flag" || fail "DllCharacteristics lack $flag"
    done
    calls=$("$objdump" -d "$lib" | grep -c 'call.*<__stack_chk_fail>' || true)
    [ "$calls" -gt 0 ] || fail "no function calls the stack protector (__stack_chk_fail)"
    echo "DllCharacteristics: HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; __stack_chk_fail called from $calls places"
    ;;
*)
    segments=$("$readelf" -lW "$lib")
    printf '%s\n' "$segments" | grep -q 'GNU_RELRO' || fail "no GNU_RELRO segment"
    stack=$(printf '%s\n' "$segments" | awk '$1 == "GNU_STACK" {print $(NF-1)}')
    [ "$stack" = "RW" ] || fail "GNU_STACK is '$stack', want RW"
    dynamic=$("$readelf" -dW "$lib")
    printf '%s\n' "$dynamic" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
        fail "lazy binding: no BIND_NOW (partial RELRO)"
    needed=$("$readelf" --dyn-syms -W "$lib" | awk '$7 == "UND" {print $8}' | sed 's/@.*//')
    printf '%s\n' "$needed" | grep -qx '__stack_chk_fail' || fail "no stack protector (__stack_chk_fail not needed)"
    chk=$(printf '%s\n' "$needed" | grep -E '^__.*_chk$' | grep -vx '__stack_chk_fail' | sort -u | tr '\n' ' ' | sed 's/ $//')
    if [ "$fortify" = yes ]; then
        [ -n "$chk" ] || fail "no fortified C library call (__*_chk) needed"
    fi
    pads=
    if [ "$endbr" = yes ]; then
        exports=$("$readelf" --dyn-syms -W "$lib" | awk '$4 == "FUNC" && $7 != "UND" {print $2" "$8}')
        [ -n "$exports" ] || fail "no exported function"
        count=0
        while read -r value name; do
            first=$("$objdump" -d --start-address="0x$value" --stop-address="$(printf '0x%x' $((0x$value + 4)))" "$lib" |
                grep -E '^ *[0-9a-f]+:' | head -n 1 | cut -f3)
            case "$first" in
            endbr64*) count=$((count + 1)) ;;
            *) fail "${name%%@*} starts with '$first', not endbr64" ;;
            esac
        done <<EXPORTS
$exports
EXPORTS
        pads=", indirect-branch landing pads (endbr64) at all $count exported functions"
        features=$("$readelf" -nW "$lib" | sed -n 's/.*x86 feature: *//p' | head -n 1)
        case "$features" in
        *IBT*SHSTK* | *SHSTK*IBT*) pads="$pads; CET marking: $features" ;;
        *) pads="$pads; no CET marking (IBT and SHSTK not both in the GNU property note${features:+: $features})" ;;
        esac
    fi
    echo "full RELRO, stack RW, __stack_chk_fail needed${chk:+, fortified: $chk}$pads"
    ;;
esac
