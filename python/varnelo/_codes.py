"""The archive library's named codes, under the names its header gives them.

Statuses are VARNELO_ARCHIVE_<NAME> (OK, E_ARGUMENT, ...), record checks
VARNELO_RECORD_<NAME>, and the writer's flags, sources and placements
VARNELO_WRITE_<NAME>, VARNELO_SOURCE_<NAME>, VARNELO_PLACE_<NAME> and
the edits' VARNELO_EDIT_<NAME>; here
each is the <NAME> part, or the prefix's last word and <NAME> for the
last four (RECORD_COMPLETE, WRITE_REPLACE, ...). The numbers are fixed: the
library only ever adds new ones. The rest of the package uses these names,
never the numbers; the test suite holds them against the header.
"""

from __future__ import annotations

from typing import Dict

# Statuses.
OK = 0
E_ARGUMENT = 1
E_RANGE = 2
E_CANNOT_OPEN = 3
E_NOT_REGULAR = 4
E_TOO_SHORT = 5
E_NO_SIGNATURE = 6
E_TOO_MANY_ITEMS = 7
E_TABLE_OUTSIDE = 8
E_READ = 9
E_NO_MEMORY = 10
E_NOT_FOUND = 11
E_BUFFER = 12
E_EXISTS = 13
E_WRITE = 14
E_LIMIT = 15
E_SOURCE = 16
E_STATE = 17
E_STOPPED = 18

#: Every status by its name.
STATUSES: Dict[str, int] = {
    name: value for name, value in globals().items() if name == "OK" or name.startswith("E_")
}

# How a record's data lies in the file (VarneloRecord.check).
RECORD_COMPLETE = 0
RECORD_CUT_SHORT = 1
RECORD_OUTSIDE = 2
RECORD_STORED_SHORT = 3

# The writer's flags.
WRITE_PLAIN = 0
WRITE_ENCIPHERED = 1
WRITE_REPLACE = 2
WRITE_DEFER_PUBLISH = 4

# Where a record's data comes from, and how it is placed.
SOURCE_NONE = 0
SOURCE_MEMORY = 1
SOURCE_FILE = 2
SOURCE_CALLBACK = 3
PLACE_AUTO = 0
PLACE_AT = 1
EDIT_ADD = 1
EDIT_REMOVE = 2
EDIT_RENAME = 3
EDIT_NONE = 4294967295
