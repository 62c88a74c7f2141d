"""Tags as text, the way the varnelo tool shows them."""

from __future__ import annotations

from typing import Union

TagLike = Union[bytes, bytearray, memoryview, str]


def _displays_plainly(cp: int) -> bool:
    """True when the character `cp` shows as what it is: no C0 or C1
    control, DEL, zero-width or bidirectional format character, line or
    paragraph separator, byte order mark or noncharacter."""
    if cp < 0x20 or 0x7F <= cp <= 0x9F:
        return False
    if 0x200B <= cp <= 0x200F or 0x202A <= cp <= 0x202E or 0x2060 <= cp <= 0x2069:
        return False
    if cp in (0x2028, 0x2029, 0xFEFF):
        return False
    return not (0xFDD0 <= cp <= 0xFDEF or (cp & 0xFFFE) == 0xFFFE)


def tag_text(tag: bytes) -> str:
    """Returns a tag as the tool shows it.

    The NUL bytes at the end (the padding) are left out. When the rest is
    UTF-8 whose characters all display plainly, with no backslash and no
    space at the end, it is shown as that text. Otherwise, byte by byte:
    printable ASCII stays as it is, a NUL byte becomes ``\\0``, a backslash
    ``\\\\``, a space at the end ``\\x20`` and any other byte ``\\xNN`` (lower
    case). A tag of NUL bytes only (or none) is ``\\0``.
    """
    data = bytes(tag).rstrip(b"\0")
    if not data:
        return "\\0"
    if not data.endswith(b" ") and b"\\" not in data:
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        if text is not None and all(_displays_plainly(ord(ch)) for ch in text):
            return text
    visible = len(data.rstrip(b" "))
    out = []
    for i, b in enumerate(data):
        if b == 0:
            out.append("\\0")
        elif b == 0x5C:
            out.append("\\\\")
        elif 0x20 < b < 0x7F or (b == 0x20 and i < visible):
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def quoted_tag(tag: bytes) -> str:
    """tag_text() in double quotes, a double quote inside written ``\\x22``."""
    return '"' + tag_text(tag).replace('"', "\\x22") + '"'


def padded_tag(tag: TagLike, width: int, what: str) -> bytes:
    """Returns `tag` as `width` bytes, NUL bytes added at the end.

    A str is encoded as UTF-8. Raises ValueError when it is longer than
    `width` bytes, TypeError when it is neither text nor bytes.
    """
    if isinstance(tag, str):
        data = tag.encode("utf-8")
    elif isinstance(tag, (bytes, bytearray, memoryview)):
        data = bytes(tag)
    else:
        raise TypeError("%s must be bytes or str, not %s" % (what, type(tag).__name__))
    if len(data) > width:
        raise ValueError("%s is %d bytes; it can have at most %d" % (what, len(data), width))
    return data + b"\0" * (width - len(data))
