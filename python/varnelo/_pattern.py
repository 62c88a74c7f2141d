"""Shell patterns over records, matched as the varnelo tool matches them.

A pattern is matched byte by byte against a record's file name (the name
extract_all() writes) and against its tags as the tool shows them
(``MAINTYPE SUBTYPE``, see tag_text), both in UTF-8: as C's fnmatch() with
FNM_NOESCAPE and no other flag matches in the "C" locale. ``*`` is any run
of bytes, ``?`` any one byte, ``[...]`` one byte of a set (ranges, ``!`` or
``^`` first for the bytes not in it, ``]`` first for itself); a backslash
and every other byte is itself, letter case counts, and a ``[`` without its
``]`` is itself. Python's fnmatch differs (it reads ``[^...]`` as a set
with a caret in it, and folds case on some systems), so it is not used.
"""

from __future__ import annotations

from typing import Iterable, List, Optional, Sequence, Tuple, Union

PatternLike = Union[str, bytes]


def pattern_bytes(pattern: object) -> bytes:
    """A pattern as the bytes it matches with: a str in UTF-8 (a file name's
    undecodable bytes, from os.fsdecode, as they were), bytes as they are.
    Raises TypeError for anything else."""
    if isinstance(pattern, str):
        return pattern.encode("utf-8", "surrogateescape")
    if isinstance(pattern, (bytes, bytearray, memoryview)):
        return bytes(pattern)
    raise TypeError("a pattern must be str or bytes, not %s" % type(pattern).__name__)


def _bracket(pattern: bytes, at: int, b: int) -> Tuple[int, bool]:
    """Matches the set at `pattern[at]` (just past its '[') against byte `b`.

    Returns the position past its ']' and whether `b` is in the set; -1 when
    the set has no ']' (the '[' then stands for itself)."""
    negate = False
    if at < len(pattern) and pattern[at] in b"!^":
        negate = True
        at += 1
    inside = False
    first = True
    while at < len(pattern):
        lo = pattern[at]
        if lo == 0x5D and not first:  # ']'
            return at + 1, inside != negate
        if at + 2 < len(pattern) and pattern[at + 1] == 0x2D and pattern[at + 2] != 0x5D:  # "a-z"
            if lo <= b <= pattern[at + 2]:
                inside = True
            at += 3
        else:
            if lo == b:
                inside = True
            at += 1
        first = False
    return -1, False


def matches(pattern: bytes, text: bytes) -> bool:
    """True when the shell pattern `pattern` matches all of `text` (both bytes)."""
    # Greedy, going back to the last '*' on a mismatch: no recursion, and
    # time bounded by the product of the lengths.
    p = t = 0
    star = -1
    resume = 0
    while t < len(text):
        b = text[t]
        if p < len(pattern):
            c = pattern[p]
            if c == 0x2A:  # '*'
                star = p
                p += 1
                resume = t
                continue
            if c == 0x3F:  # '?'
                p += 1
                t += 1
                continue
            if c == 0x5B:  # '['
                past, hit = _bracket(pattern, p + 1, b)
                if past >= 0:
                    if hit:
                        p = past
                        t += 1
                        continue
                elif b == 0x5B:
                    p += 1
                    t += 1
                    continue
            elif c == b:
                p += 1
                t += 1
                continue
        if star < 0:
            return False
        p = star + 1
        resume += 1
        t = resume
    while p < len(pattern) and pattern[p] == 0x2A:
        p += 1
    return p == len(pattern)


def select(
    patterns: Sequence[bytes], keys: Iterable[Tuple[str, str]]
) -> Tuple[List[bool], List[bytes]]:
    """The records that `patterns` pick, from each record's (file name, tag
    text): every record when there is no pattern, otherwise those that at
    least one matches. Returns a flag per record and the patterns that pick
    none, in their order."""
    used = [False] * len(patterns)
    picked: List[bool] = []
    for name, tags in keys:
        if not patterns:
            picked.append(True)
            continue
        raw_name = name.encode("utf-8", "surrogateescape")
        raw_tags = tags.encode("utf-8", "surrogateescape")
        hit = False
        for k, pattern in enumerate(patterns):
            if matches(pattern, raw_name) or matches(pattern, raw_tags):
                hit = used[k] = True
        picked.append(hit)
    return picked, [p for p, u in zip(patterns, used) if not u]


def as_patterns(patterns: Optional[object]) -> List[bytes]:
    """`patterns` (None, one str or bytes, or an iterable of them) as a list of bytes."""
    if patterns is None:
        return []
    if isinstance(patterns, (str, bytes, bytearray, memoryview)):
        return [pattern_bytes(patterns)]
    return [pattern_bytes(p) for p in patterns]  # type: ignore[attr-defined]
