"""The container format's sizes and field offsets, for the whole package.

Every other module takes these numbers from here; none writes them as
literals. They are the format's own and never change; the test suite holds
them against the archive library's definitions.
"""

from __future__ import annotations

#: The unit of enciphering: header, records and items are enciphered in
#: blocks of this many bytes.
BLOCK_BYTES = 16

#: The header at file offset 0 (five blocks).
HEADER_BYTES = 80
#: The signature of a plain header, at its start.
SIGNATURE = b"IMAGEWTY"
#: Header field offsets: the item count and the item table's offset (u32 each).
HEADER_ITEM_COUNT = 56
HEADER_ITEM_OFFSET = 60

#: One record of the item table (64 blocks).
RECORD_BYTES = 1024
#: Record field offsets: the tags, then storelen, filelen and offset (u32 each).
RECORD_MAINTYPE = 8
RECORD_SUBTYPE = 16
RECORD_STORELEN = 36
RECORD_FILELEN = 40
RECORD_OFFSET = 44

#: The widths of the tags: the main type and the subtype.
MAINTYPE_BYTES = 8
SUBTYPE_BYTES = 16

#: The main type whose lookup takes the first record with it, whatever its subtype.
MAINTYPE_ONLY = b"VIDEZOR "

#: Item counts from this one on (tables of 4 GiB or more) are refused.
ITEM_COUNT_LIMIT = 1 << 22

#: Where the writer puts the item table unless told otherwise: right after the header.
DEFAULT_TABLE_OFFSET = HEADER_BYTES

