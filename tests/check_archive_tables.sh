#!/bin/sh
# Checks the archive library's export and import tables.
#   Both: exactly the names of varnelo_archive.h exported, and no way to the
#   debug output channel (no OutputDebugString import; on ELF, when the
#   library has a symbol table, none of the reader's diagnostics in it).
#   Windows: only system DLLs imported, and a version resource whose
#   OriginalFilename is varnelo-archive.dll.
#   ELF: soname libvarnelo-archive.so.MAJOR, the exports functions in .text,
#   and the C library the only library needed (no libstdc++, no libgcc_s),
#   unless RUNTIME is "sanitized", where the sanitizers' runtimes come too.
#
#   check_archive_tables.sh OBJDUMP LIBRARY HEADER [MAJOR [RUNTIME]]
set -eu
objdump=$1
lib=$2
header=$3
major=${4:-}
runtime=${5:-plain}
fail() { echo "FAIL: $lib: $*" >&2; exit 1; }

# The names that the header declares with VARNELO_ARCHIVE_API, sorted; the
# section for the project's own tools is in the static form only.
want=$(sed '/^#if defined(VARNELO_ARCHIVE_TOOLS_ONLY) &&/,/^#endif \/\* VARNELO_ARCHIVE_TOOLS_ONLY/d' "$header" | sed -n 's/^VARNELO_ARCHIVE_API [^(]*[ *]\(varnelo_[a-z]*_[a-z_]*\)(.*/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
[ -n "$want" ] || fail "no VARNELO_ARCHIVE_API names found in $header"

case "$lib" in
*.dll)
    dump=$("$objdump" -p "$lib")
    got=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
        | sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$want" ] || fail "exports are '$got', want '$want'"
    dlls=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p')
    [ -n "$dlls" ] || fail "no import table found"
    for d in $dlls; do
        case $(printf '%s' "$d" | tr 'A-Z' 'a-z') in
        kernel32.dll|msvcrt.dll|ntdll.dll|user32.dll|advapi32.dll|ucrtbase.dll|api-ms-win-*.dll) ;;
        *) fail "imports non-system DLL $d" ;;
        esac
    done
    if printf '%s\n' "$dump" | grep -q 'OutputDebugString'; then
        fail "imports OutputDebugString: it could reach the debug output channel"
    fi
    # The version resource (UTF-16 strings) names this library.
    strings -el "$lib" | grep -qx 'varnelo-archive.dll' || fail "no version resource naming varnelo-archive.dll"
    echo "exports: $got; imports: $(echo $dlls); version resource present"
    ;;
*)
    dump=$("$objdump" -T "$lib")
    defined=$(printf '%s\n' "$dump" | awk '/^[0-9a-fA-F]+ / && $0 !~ /\*UND\*/ && $2 != "l" {print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
    [ "$defined" = "$want" ] || fail "defined dynamic symbols are '$defined', want '$want'"
    got=$(printf '%s\n' "$dump" | awk '$2 ~ /g/ && $3 == "DF" && $4 == ".text" {print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$want" ] || fail "exported functions are '$got', want '$want'"
    private=$("$objdump" -p "$lib")
    if [ -n "$major" ]; then
        soname=$(printf '%s\n' "$private" | awk '$1 == "SONAME" {print $2}')
        [ "$soname" = "libvarnelo-archive.so.$major" ] || fail "soname is '$soname', want libvarnelo-archive.so.$major"
    fi
    needed=$(printf '%s\n' "$private" | awk '$1 == "NEEDED" {print $2}' | tr '\n' ' ' | sed 's/ $//')
    printf '%s\n' $needed | grep -qx libc.so.6 || fail "libc.so.6 is not needed: '$needed'"
    if printf '%s\n' $needed | grep -q -e '^libstdc++' -e '^libgcc_s'; then
        fail "needs the C++ runtime: '$needed'"
    fi
    if [ "$runtime" != sanitized ]; then
        others=$(printf '%s\n' $needed | grep -vx -e libc.so.6 -e 'ld-linux-[a-z0-9_-]*\.so\.[0-9]*' || true)
        [ -z "$others" ] || fail "needs '$needed', want only the C library (libc.so.6 and its loader)"
    fi
    # With a symbol table, the reader's diagnostics and its channel must be
    # absent (without one, a stripped library, there is nothing to look at).
    symbols=$("$objdump" -t -C "$lib" 2>/dev/null || true)
    if printf '%s\n' "$symbols" | grep -q 'varnelo_archive_read$'; then
        if printf '%s\n' "$symbols" | grep -E -q 'varnelo::diag::|DebugOutput|SetDebugListener'; then
            fail "holds the reader's diagnostics or its debug channel"
        fi
        channel="no diagnostics in its symbol table"
    else
        channel="stripped: no symbol table to look into"
    fi
    echo "exports: $got; needs: $needed; $channel"
    ;;
esac
