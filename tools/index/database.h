// The corpus index's database: one SQLite connection, owned by the one
// thread that writes. The schema is tools/index/schema.sql, carried in the
// program as it was at build time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/scan.h"

struct sqlite3;
struct sqlite3_stmt;

namespace varnelo::tool::index {

// The schema version that this program writes and the newest it reads.
inline constexpr int kSchemaVersion = 1;

// What the database holds of a file already, for the incremental rules.
struct KnownRow {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    bool sha256 = false;      // its records' digests were taken
    bool file_digest = false; // its file_sha256 is there
    bool final = false;       // StatusIsFinal of its status
};

class Database {
public:
    Database() = default;
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Opens the database at `path`, making it with the schema when it is
    // absent or empty; an older schema version is brought up to this one.
    // Returns true; false with the reason in `*why` (SQLite's words, or that
    // its version is newer or its tables are not a corpus index's).
    bool Open(const std::string &path, std::string *why);

    // Every row of `containers`, by path_hex. Returns true; false with
    // SQLite's words in `*why`.
    bool Load(std::unordered_map<std::string, KnownRow> *rows, std::string *why);

    // Replaces the file's row and its records by `row`'s, in one
    // transaction. Returns true; false with SQLite's words in `*why` and
    // the database as it was.
    bool Write(const ContainerRow &row, std::string *why);

    // Deletes the rows of these path_hex values (their records go with
    // them), in one transaction. Returns true; false as Write.
    bool Remove(const std::vector<std::string> &path_hexes, std::string *why);

private:
    bool Exec(const char *sql, std::string *why);
    bool Prepare(const char *sql, sqlite3_stmt **statement, std::string *why);
    bool Version(int *version, std::string *why);
    bool HoldsOurTables(int version, std::string *why);
    std::string Words() const;

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *delete_ = nullptr;
    sqlite3_stmt *insert_container_ = nullptr;
    sqlite3_stmt *insert_record_ = nullptr;
};

} // namespace varnelo::tool::index
