#!/bin/sh
# Checks that the plug-in cannot write: its import table holds no call that
# writes, renames or removes a file.
#   ELF: no write, pwrite, writev, rename, unlink, ftruncate or their kin
#   among the undefined dynamic symbols.
#   Windows: no WriteFile, MoveFile, DeleteFile or SetEndOfFile (any form)
#   imported from KERNEL32.
#
#   check_plugin_reads_only.sh OBJDUMP LIBRARY
set -eu
objdump=$1
lib=$2
fail() { echo "FAIL: $lib: $*" >&2; exit 1; }

case "$lib" in
*.dll)
    # Import rows follow their "DLL Name:" line: "  HINT  NAME" after the
    # "vma:  Hint/Ord Member-Name" heading, up to the next blank line.
    imports=$("$objdump" -p "$lib" | awk '
        /DLL Name:/ { dll = toupper($3); next }
        /^[[:space:]]*$/ { dll = "" }
        dll == "KERNEL32.DLL" && NF >= 2 && $1 ~ /^[0-9a-fA-F]+$/ && $2 ~ /^[0-9]+$/ { print $3 }
        dll == "KERNEL32.DLL" && NF == 2 && $1 ~ /^[0-9]+$/ { print $2 }')
    [ -n "$imports" ] || fail "no KERNEL32 imports found"
    bad=$(printf '%s\n' $imports | grep -E '^(WriteFile|WriteFileEx|WriteFileGather|MoveFile|MoveFileEx|MoveFileWithProgress|DeleteFile|SetEndOfFile|ReplaceFile)[AW]?$' || true)
    [ -z "$bad" ] || fail "imports from KERNEL32: $(echo $bad)"
    echo "KERNEL32 imports: $(printf '%s\n' $imports | wc -l) names, none that writes, moves or deletes a file"
    ;;
*)
    undefined=$("$objdump" -T "$lib" | awk '/\*UND\*/ {print $NF}')
    bad=$(printf '%s\n' $undefined | grep -E '^(write|pwrite|pwrite64|writev|pwritev|pwritev2|rename|renameat|renameat2|unlink|unlinkat|link|linkat|ftruncate|ftruncate64|truncate|fwrite|fputs|fputc|fprintf|remove)$' || true)
    [ -z "$bad" ] || fail "imports $(echo $bad)"
    echo "imports: $(echo $undefined); none that writes, renames or removes a file"
    ;;
esac
