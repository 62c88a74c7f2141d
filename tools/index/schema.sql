-- The corpus index: one row in `containers` for every file that a run looked
-- at, container or not, and one row in `records` for every record of each
-- container. Its schema version is PRAGMA user_version and meta's
-- 'schema_version'; a tool reads databases of its own version and older.
--
-- The statements below make a new database of this version. They are run
-- in one transaction, in this order, by the tool and by the Python package.

CREATE TABLE meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
) WITHOUT ROWID;

CREATE TABLE containers (
    id          INTEGER PRIMARY KEY,
    path        TEXT NOT NULL,           -- absolute; bytes that are no UTF-8 shown as \xNN
    path_hex    TEXT NOT NULL UNIQUE,    -- the path's own bytes, in hex
    size        INTEGER NOT NULL,        -- bytes
    mtime_ns    INTEGER NOT NULL,        -- modification time, nanoseconds since 1970 (UTC)
    mtime       TEXT NOT NULL,           -- the same as 'YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ'
    file_sha256 TEXT,                    -- the file's own SHA-256 (--file-digest), else NULL
    form        TEXT,                    -- 'plain' or 'enciphered'; NULL when no container
    itemcount   INTEGER,                 -- NULL when no container
    tableoffset INTEGER,                 -- NULL when no container
    status      TEXT NOT NULL,           -- 'ok', or why the file is no container
    sha256      INTEGER NOT NULL,        -- 1 when its records' digests were taken (--sha256)
    indexed_at  TEXT NOT NULL            -- when this row was written, 'YYYY-MM-DDTHH:MM:SSZ' (UTC)
);

CREATE TABLE records (
    container     INTEGER NOT NULL REFERENCES containers (id) ON DELETE CASCADE,
    "index"       INTEGER NOT NULL,      -- its place in the item table, from 0
    maintype      TEXT NOT NULL,         -- the tags as varnelo list shows them
    subtype       TEXT NOT NULL,
    maintype_bytes BLOB NOT NULL,        -- the tags' own 8 and 16 bytes
    subtype_bytes BLOB NOT NULL,
    name          TEXT NOT NULL,         -- the file name that extract-all gives it
    filelen       INTEGER NOT NULL,
    storelen      INTEGER NOT NULL,
    "offset"      INTEGER NOT NULL,
    "check"       TEXT NOT NULL,         -- 'complete', 'cut-short', 'outside' or 'stored-short'
    held          INTEGER NOT NULL,      -- the bytes a read delivers
    reachable     INTEGER NOT NULL,      -- 1 when a lookup by its tags finds it
    tags_find     INTEGER NOT NULL,      -- the index that a lookup by its tags finds
    occurrence    INTEGER NOT NULL,      -- its place among the records with the same tags, from 0
    sha256        TEXT,                  -- of its bytes, when whole and digests were asked; else NULL
    PRIMARY KEY (container, "index")
) WITHOUT ROWID;

CREATE INDEX records_by_sha256 ON records (sha256) WHERE sha256 IS NOT NULL;
CREATE INDEX records_by_tags ON records (maintype_bytes, subtype_bytes, occurrence);

-- Digests that more than one container holds: how many containers and
-- records hold each, and the length of the bytes.
CREATE VIEW shared_digests AS
    SELECT sha256, COUNT(DISTINCT container) AS containers, COUNT(*) AS records, MIN(filelen) AS filelen
    FROM records
    WHERE sha256 IS NOT NULL
    GROUP BY sha256
    HAVING COUNT(DISTINCT container) > 1;

INSERT INTO meta (key, value) VALUES ('schema_version', '1');
PRAGMA user_version = 1;
