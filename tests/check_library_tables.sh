#!/bin/sh
# Checks the shipped library's export and import tables.
#   Windows: exactly the seven names at ordinals 1-7, GetAuthor and
#   GetCopyRight at one address, only system DLLs imported, and a version
#   resource naming the product, its version and the licence's copyright line.
#   ELF: exactly the seven names plus SetDebugListener defined in the dynamic
#   symbol table, with GetAuthor and GetCopyRight at one address, and the C
#   library the only library needed (unless RUNTIME is "sanitized", where the
#   sanitizers' runtimes come too).
#
#   check_library_tables.sh OBJDUMP LIBRARY [VERSION [LICENSE [RUNTIME]]]
set -eu
objdump=$1
lib=$2
version=${3:-}
license=${4:-}
runtime=${5:-plain}
fail() { echo "FAIL: $*" >&2; exit 1; }
expected="GetAuthor GetCopyRight GetInterface GetPlugInName GetPlugInType GetPlugInVersion QueryInterface"

case "$lib" in
*.dll)
    dump=$("$objdump" -p "$lib")
    # "[Ordinal/Name Pointer] Table" rows: [   n] Name  (n counts from 0 in
    # name order; the ordinal is n + base, checked through the address table)
    names=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
        | sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p')
    got=$(printf '%s\n' "$names" | awk '{print $2}' | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$expected" ] || fail "exports are '$got', want '$expected'"
    base=$(printf '%s\n' "$dump" | sed -n 's/.*Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' | head -n 1)
    [ "$base" = "1" ] || fail "ordinal base is '$base', want 1"
    # Export Address Table rows: [   n] +base[   o] RVA Export RVA
    addrs=$(printf '%s\n' "$dump" | sed -n '/Export Address Table/,/^$/p' \
        | sed -n 's/^[[:space:]]*\[ *[0-9]*\] +base\[ *\([0-9]*\)\] *\([0-9a-fA-F]*\) Export RVA.*/\1 \2/p')
    count=$(printf '%s\n' "$addrs" | grep -c . || true)
    [ "$count" = "7" ] || fail "$count entries in the export address table, want 7"
    ords=$(printf '%s\n' "$addrs" | awk '{print $1}' | tr '\n' ' ' | sed 's/ $//')
    [ "$ords" = "1 2 3 4 5 6 7" ] || fail "ordinals are '$ords'"
    a1=$(printf '%s\n' "$addrs" | awk '$1==1{print $2}')
    a2=$(printf '%s\n' "$addrs" | awk '$1==2{print $2}')
    [ -n "$a1" ] && [ "$a1" = "$a2" ] || fail "GetAuthor ($a1) and GetCopyRight ($a2) differ"
    dlls=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p')
    [ -n "$dlls" ] || fail "no import table found"
    for d in $dlls; do
        case $(printf '%s' "$d" | tr 'A-Z' 'a-z') in
        kernel32.dll|msvcrt.dll|ntdll.dll|user32.dll|advapi32.dll|ucrtbase.dll|api-ms-win-*.dll) ;;
        *) fail "imports non-system DLL $d" ;;
        esac
    done
    # The VERSIONINFO resource: product name and version, stored as UTF-16.
    printf '%s\n' "$dump" | grep -q 'Resource Directory' || fail "no resource directory"
    strings -el "$lib" | grep -qx 'varnelo' || fail "no ProductName varnelo in the version resource"
    [ -z "$version" ] || strings -el "$lib" | grep -qxF "$version" || fail "no version $version in the version resource"
    if [ -n "$license" ]; then
        copyright=$(grep -m 1 '^Copyright ' "$license") || fail "$license has no copyright line"
        strings -el "$lib" | grep -qxF "$copyright" || fail "no LegalCopyright '$copyright' in the version resource"
    fi
    echo "exports: $got (ordinals $ords, GetAuthor = GetCopyRight at $a1); imports: $(echo $dlls); version resource present"
    ;;
*)
    dump=$("$objdump" -T "$lib")
    # Rows: ADDRESS FLAGS... SECTION SIZE [VERSION] NAME. Every symbol the
    # library defines (its section is not *UND*), functions or data, global
    # or weak, is one of the eight names, each a function in .text. Local
    # symbols bind nothing for a host; the aarch64 linker puts the section
    # symbols of .init and .data there.
    defined=$(printf '%s\n' "$dump" | awk '/^[0-9a-fA-F]+ / && $0 !~ /\*UND\*/ && $2 != "l" {print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
    want="GetAuthor GetCopyRight GetInterface GetPlugInName GetPlugInType GetPlugInVersion QueryInterface SetDebugListener"
    [ "$defined" = "$want" ] || fail "defined dynamic symbols are '$defined', want '$want'"
    syms=$(printf '%s\n' "$dump" | awk '$2 ~ /g/ && $3 == "DF" && $4 == ".text" {print $NF" "$1}')
    got=$(printf '%s\n' "$syms" | awk '{print $1}' | sort | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$want" ] || fail "exported functions are '$got', want '$want'"
    a1=$(printf '%s\n' "$syms" | awk '$1=="GetAuthor"{print $2}')
    a2=$(printf '%s\n' "$syms" | awk '$1=="GetCopyRight"{print $2}')
    [ "$a1" = "$a2" ] || fail "GetAuthor ($a1) and GetCopyRight ($a2) differ"
    needed=$("$objdump" -p "$lib" | awk '$1 == "NEEDED" {print $2}' | tr '\n' ' ' | sed 's/ $//')
    if [ "$runtime" = sanitized ]; then
        printf '%s\n' $needed | grep -qx libc.so.6 || fail "libc.so.6 is not needed: '$needed'"
    else
        # The C library, and on some processors its dynamic loader too (on
        # aarch64 the stack protector's guard lives in ld-linux-aarch64.so.1).
        others=$(printf '%s\n' $needed | grep -vx -e libc.so.6 -e 'ld-linux-[a-z0-9_-]*\.so\.[0-9]*' || true)
        printf '%s\n' $needed | grep -qx libc.so.6 && [ -z "$others" ] ||
            fail "needs '$needed', want only the C library (libc.so.6 and its loader)"
    fi
    echo "exports: $got (GetAuthor = GetCopyRight at $a1); needs: $needed"
    ;;
esac
