#!/usr/bin/python3
"""Writes src/archive/case_folding.inc, the Unicode simple case folding
(the C and S entries of CaseFolding.txt) as a sorted table of pairs.

    scripts/make_case_folding.py [CaseFolding.txt]   (default: Debian's
    unicode-data package, /usr/share/unicode/CaseFolding.txt)
"""
import sys
from pathlib import Path

source = Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode/CaseFolding.txt")
lines = source.read_text(encoding="utf-8").splitlines()
version = lines[0].lstrip("# ").strip()
pairs = []
for line in lines:
    line = line.split("#", 1)[0].strip()
    if not line:
        continue
    code, status, mapping = [f.strip() for f in line.split(";")[:3]]
    if status in ("C", "S"):
        pairs.append((int(code, 16), int(mapping, 16)))
pairs.sort()
out = Path(__file__).resolve().parent.parent / "src" / "archive" / "case_folding.inc"
with out.open("w", encoding="ascii") as f:
    f.write("// Unicode simple case folding: the C and S entries of %s, as\n" % version)
    f.write("// {code point, folded} pairs sorted by code point. Made by\n")
    f.write("// scripts/make_case_folding.py; do not edit.\n")
    for i in range(0, len(pairs), 4):
        f.write("   " + "".join(" {0x%04X, 0x%04X}," % p for p in pairs[i:i + 4]) + "\n")
print("%s: %d pairs" % (out, len(pairs)))
