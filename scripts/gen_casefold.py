#!/usr/bin/python3
"""Makes src/archive/casefold_table.h, the simple case folding of Unicode
(the C and S entries of CaseFolding.txt), as runs of code points that fold
by one distance.

    scripts/gen_casefold.py [CASEFOLDING.TXT] [--check]

CASEFOLDING.TXT defaults to Debian's copy from the unicode-data package,
/usr/share/unicode/CaseFolding.txt. With --check nothing is written: the
exit status is 0 when the committed table is what the data gives, 1 when it
differs (with a line that says so).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "src", "archive", "casefold_table.h")
DEFAULT = "/usr/share/unicode/CaseFolding.txt"


def read_folds(path):
    """Returns the Unicode version line and {code point: simple folding}."""
    folds = {}
    version = ""
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("# CaseFolding-") and not version:
                version = line[2:].strip()
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = [part.strip() for part in line.split(";")[:3]]
            if status in ("C", "S"):
                folds[int(code, 16)] = int(mapping, 16)
    return version, folds


def runs(folds):
    """Groups the folds into (first, count, step, delta): code points first,
    first + step, ... that each fold to itself plus delta."""
    out = []
    codes = sorted(folds)
    i = 0
    while i < len(codes):
        first = codes[i]
        delta = folds[first] - first
        best = (1, 1)  # (count, step)
        for step in (1, 2):
            count = 1
            while (i + count < len(codes) and codes[i + count] == first + count * step
                   and folds[codes[i + count]] - codes[i + count] == delta):
                count += 1
            if count > best[0]:
                best = (count, step)
        out.append((first, best[0], best[1], delta))
        i += best[0]
    return out


def render(version, table):
    lines = [
        "// Unicode simple case folding (the C and S entries of CaseFolding.txt),",
        "// " + version + ". Made by scripts/gen_casefold.py: do not edit.",
        "//",
        "// Each run is the code points first, first + step, ... (count of them), each",
        "// of which folds to itself plus delta; runs are sorted by first and do not",
        "// overlap. A code point in no run folds to itself.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace varnelo::archive {",
        "",
        "struct FoldRun {",
        "    uint32_t first; // the run's first code point",
        "    uint16_t count; // code points in the run",
        "    uint8_t step;   // 1 or 2: the distance between them",
        "    int32_t delta;  // what each one's folding adds to it",
        "};",
        "",
        "inline constexpr FoldRun kFoldRuns[] = {",
    ]
    for first, count, step, delta in table:
        lines.append("    {0x%05X, %d, %d, %d}," % (first, count, step, delta))
    lines += ["};", "", "} // namespace varnelo::archive", ""]
    return "\n".join(lines)


def main(argv):
    check = "--check" in argv
    paths = [a for a in argv if a != "--check"]
    source = paths[0] if paths else DEFAULT
    version, folds = read_folds(source)
    text = render(version, runs(folds))
    if check:
        with open(TABLE, encoding="utf-8") as f:
            if f.read() != text:
                print("src/archive/casefold_table.h is not what %s gives: run scripts/gen_casefold.py" % source)
                return 1
        return 0
    with open(TABLE, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
