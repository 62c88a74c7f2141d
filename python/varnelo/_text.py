"""Tags as text, the way the varnelo tool shows them."""

from __future__ import annotations

from typing import Union

MAINTYPE_BYTES = 8
SUBTYPE_BYTES = 16

TagLike = Union[bytes, bytearray, memoryview, str]


def tag_text(tag: bytes) -> str:
    """Returns a tag as the tool shows it.

    The NUL bytes at the end (the padding) are left out; of the rest,
    printable ASCII stays as it is, a NUL byte becomes ``\\0``, a backslash
    ``\\\\``, a space at the end ``\\x20`` and any other byte ``\\xNN`` (lower
    case). A tag of NUL bytes only (or none) is ``\\0``.
    """
    data = bytes(tag).rstrip(b"\0")
    if not data:
        return "\\0"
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
