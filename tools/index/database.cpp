// The corpus index's database.
#include "index/database.h"

#include <array>
#include <cstring>

#include <sqlite3.h>

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include "index/texts.h"
#include "os.h"
#include "schema_sql.h"

namespace varnelo::tool::index {
namespace {

// How long a write waits for another connection's to end.
constexpr int kBusyMilliseconds = 30000;

// A step that brings a database of schema version `from` to `from` + 1, in
// the transaction that runs all the steps a database needs. None yet: every
// database so far is of version 1.
struct Upgrade {
    int from;
    const char *sql;
};
constexpr std::array<Upgrade, 0> kUpgrades{};

constexpr char kInsertContainer[] =
    "INSERT INTO containers (path, path_hex, size, mtime_ns, mtime, file_sha256, form, itemcount, tableoffset,"
    " status, sha256, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr char kInsertRecord[] =
    "INSERT INTO records (container, \"index\", maintype, subtype, maintype_bytes, subtype_bytes, name, filelen,"
    " storelen, \"offset\", \"check\", held, reachable, tags_find, occurrence, sha256)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

const char *CheckText(uint32_t check) {
    switch (check) {
    case VARNELO_RECORD_COMPLETE: return "complete";
    case VARNELO_RECORD_CUT_SHORT: return "cut-short";
    case VARNELO_RECORD_OUTSIDE: return "outside";
    default: return "stored-short";
    }
}

// Binds text that outlives the statement's step.
void BindText(sqlite3_stmt *statement, int at, const std::string &text) {
    sqlite3_bind_text(statement, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Binds text, or NULL for "".
void BindTextOrNull(sqlite3_stmt *statement, int at, const std::string &text) {
    if (text.empty()) sqlite3_bind_null(statement, at);
    else BindText(statement, at, text);
}

// Steps a statement that gives no rows and resets it. Returns true; false
// with SQLite's words in `*why`.
bool StepDone(sqlite3_stmt *statement, std::string *why) {
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done) *why = sqlite3_errmsg(sqlite3_db_handle(statement));
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return done;
}

} // namespace

Database::~Database() {
    sqlite3_finalize(delete_);
    sqlite3_finalize(insert_container_);
    sqlite3_finalize(insert_record_);
    sqlite3_close_v2(db_);
}

std::string Database::Words() const {
    std::string words = sqlite3_errmsg(db_);
    const int error = sqlite3_system_errno(db_);
    if (error != 0 && (sqlite3_errcode(db_) & 0xff) == SQLITE_CANTOPEN) {
        words += " (";
        words += std::strerror(error);
        words += ")";
    }
    return words;
}

bool Database::Exec(const char *sql, std::string *why) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    *why = Words();
    return false;
}

bool Database::Prepare(const char *sql, sqlite3_stmt **statement, std::string *why) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK) return true;
    *why = Words();
    return false;
}

bool Database::Version(int *version, std::string *why) {
    sqlite3_stmt *statement = nullptr;
    if (!Prepare("PRAGMA user_version", &statement, why)) return false;
    const bool got = sqlite3_step(statement) == SQLITE_ROW;
    if (got) *version = sqlite3_column_int(statement, 0);
    else *why = Words();
    sqlite3_finalize(statement);
    return got;
}

bool Database::HoldsOurTables(int version, std::string *why) {
    // Its tables, and meta's word for the version.
    sqlite3_stmt *statement = nullptr;
    if (!Prepare("SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN"
                 " ('meta', 'containers', 'records')),"
                 " (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta')",
                 &statement, why))
        return false;
    bool ours = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int(statement, 0) == 3;
    sqlite3_finalize(statement);
    if (!ours) return false;
    if (!Prepare("SELECT value FROM meta WHERE key = 'schema_version'", &statement, why)) return false;
    ours = sqlite3_step(statement) == SQLITE_ROW &&
           reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)) == std::to_string(version);
    sqlite3_finalize(statement);
    return ours;
}

bool Database::Open(const std::string &path, std::string *why) {
    // The path is walked first as the tools' outputs are (an output opened
    // and discarded): a link that another user may have planted in a sticky,
    // world-writable folder, in any part of it, is refused, and so is a
    // target that is no regular file. SQLite then opens it by that path.
    VarneloOutput *probe = nullptr;
    VarneloOutputError refused{};
    if (varnelo_output_open(path.c_str(), VARNELO_OUTPUT_FOLLOW | VARNELO_OUTPUT_REPLACE, &probe, &refused) !=
        VARNELO_ARCHIVE_OK) {
        *why = refused.reason;
        return false;
    }
    varnelo_output_discard(probe);
    const char *vfs = nullptr;
    const std::string name = os::DatabaseName(path, &vfs);
    if (sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs) !=
        SQLITE_OK) {
        *why = db_ != nullptr ? Words() : "out of memory";
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyMilliseconds);
    if (!Exec("PRAGMA foreign_keys = ON", why)) return false;

    // Nothing is changed before the file is known to be empty or ours.
    int version = 0;
    if (!Version(&version, why)) return false;
    if (version > kSchemaVersion) {
        *why = "its schema version is " + std::to_string(version) + ", newer than this tool's " +
               std::to_string(kSchemaVersion) + ": use a newer varnelo";
        return false;
    }
    const std::string not_ours = "it is not a corpus index: it holds tables of something else";
    sqlite3_stmt *count = nullptr;
    if (!Prepare("SELECT count(*) FROM sqlite_master", &count, why)) return false;
    const bool empty = sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int(count, 0) == 0;
    sqlite3_finalize(count);
    if (version <= 0 && !(version == 0 && empty)) {
        *why = not_ours;
        return false;
    }
    if (version > 0 && !HoldsOurTables(version, why)) {
        if (why->empty()) *why = not_ours;
        return false;
    }
    // Small pages for a new database: a file's records touch a page of the
    // tags' index each, wherever other files' records with those tags lie,
    // and every page touched is written whole.
    if (version == 0 && empty && !Exec("PRAGMA page_size = 1024", why)) return false;
    if (!Exec("PRAGMA journal_mode = WAL", why) || !Exec("PRAGMA synchronous = NORMAL", why) ||
        !Exec("PRAGMA cache_size = -262144", why) || !Exec("PRAGMA wal_autocheckpoint = 16384", why))
        return false;

    if (version < kSchemaVersion) {
        // Made, or brought up to this version, in one transaction, looked at
        // again inside it: another run may have made it meanwhile.
        if (!Exec("BEGIN IMMEDIATE", why)) return false;
        bool done = Version(&version, why);
        if (done && version == 0) done = Exec(kSchemaSql, why);
        for (const Upgrade &step : kUpgrades)
            if (done && step.from == version && step.from < kSchemaVersion) {
                done = Exec(step.sql, why);
                ++version;
            }
        if (done) done = Exec("COMMIT", why);
        if (!done) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
    }
    return Prepare("DELETE FROM containers WHERE path_hex = ?1", &delete_, why) &&
           Prepare(kInsertContainer, &insert_container_, why) && Prepare(kInsertRecord, &insert_record_, why);
}

bool Database::Load(std::unordered_map<std::string, KnownRow> *rows, std::string *why) {
    sqlite3_stmt *statement = nullptr;
    if (!Prepare("SELECT path_hex, size, mtime_ns, sha256, file_sha256 IS NOT NULL, status FROM containers",
                 &statement, why))
        return false;
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        KnownRow row;
        row.size = static_cast<uint64_t>(sqlite3_column_int64(statement, 1));
        row.mtime_ns = sqlite3_column_int64(statement, 2);
        row.sha256 = sqlite3_column_int(statement, 3) != 0;
        row.file_digest = sqlite3_column_int(statement, 4) != 0;
        const auto *status = reinterpret_cast<const char *>(sqlite3_column_text(statement, 5));
        row.final = status != nullptr && StatusIsFinal(status);
        const auto *hex = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        if (hex != nullptr) (*rows)[hex] = row;
    }
    sqlite3_finalize(statement);
    if (result == SQLITE_DONE) return true;
    *why = Words();
    return false;
}

bool Database::Write(const ContainerRow &row, std::string *why) {
    if (!Exec("BEGIN IMMEDIATE", why)) return false;
    const std::string path = ShownPath(row.path), hex = HexOf(row.path), mtime = NanosecondTime(row.mtime_ns),
                      now = TimeNow();
    BindText(delete_, 1, hex);
    bool done = StepDone(delete_, why);
    sqlite3_stmt *c = insert_container_;
    if (done) {
        BindText(c, 1, path);
        BindText(c, 2, hex);
        sqlite3_bind_int64(c, 3, static_cast<sqlite3_int64>(row.size));
        sqlite3_bind_int64(c, 4, row.mtime_ns);
        BindText(c, 5, mtime);
        BindTextOrNull(c, 6, row.file_sha256);
        if (row.container) {
            sqlite3_bind_text(c, 7, row.enciphered ? "enciphered" : "plain", -1, SQLITE_STATIC);
            sqlite3_bind_int64(c, 8, row.itemcount);
            sqlite3_bind_int64(c, 9, row.tableoffset);
        }
        BindText(c, 10, row.status);
        sqlite3_bind_int(c, 11, row.sha256 ? 1 : 0);
        BindText(c, 12, now);
        done = StepDone(c, why);
    }
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
    sqlite3_stmt *r = insert_record_;
    for (size_t i = 0; done && i < row.records.size(); ++i) {
        const RecordRow &record = row.records[i];
        sqlite3_bind_int64(r, 1, id);
        sqlite3_bind_int64(r, 2, record.index);
        BindText(r, 3, record.maintype_text);
        BindText(r, 4, record.subtype_text);
        sqlite3_bind_blob(r, 5, record.maintype, sizeof record.maintype, SQLITE_STATIC);
        sqlite3_bind_blob(r, 6, record.subtype, sizeof record.subtype, SQLITE_STATIC);
        BindText(r, 7, record.name);
        sqlite3_bind_int64(r, 8, record.filelen);
        sqlite3_bind_int64(r, 9, record.storelen);
        sqlite3_bind_int64(r, 10, record.offset);
        sqlite3_bind_text(r, 11, CheckText(record.check), -1, SQLITE_STATIC);
        sqlite3_bind_int64(r, 12, static_cast<sqlite3_int64>(record.held));
        sqlite3_bind_int(r, 13, record.found == record.index ? 1 : 0);
        sqlite3_bind_int64(r, 14, record.found);
        sqlite3_bind_int64(r, 15, record.occurrence);
        BindTextOrNull(r, 16, record.sha256);
        done = StepDone(r, why);
    }
    if (done && Exec("COMMIT", why)) return true;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

bool Database::Remove(const std::vector<std::string> &path_hexes, std::string *why) {
    if (path_hexes.empty()) return true;
    if (!Exec("BEGIN IMMEDIATE", why)) return false;
    bool done = true;
    for (size_t i = 0; done && i < path_hexes.size(); ++i) {
        BindText(delete_, 1, path_hexes[i]);
        done = StepDone(delete_, why);
    }
    if (done && Exec("COMMIT", why)) return true;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

} // namespace varnelo::tool::index
