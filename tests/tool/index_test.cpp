// varnelo index end to end, run as a child process on folders of the test
// builder's containers, its database read back through SQLite: the rows of
// each corpus against what `list --json --sha256` and `check --json` say of
// every container, the incremental runs, a run stopped abruptly (by the
// tool's own seam and by SIGKILL) and by a full disk, the schema's version,
// and the view of shared digests.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "rapidjson/document.h"
#include "support/builder.h"
#include "tool/child.h"
#include "tool/files.h"
#include "tool/json_bytes.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ChildSetup;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::Pattern;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr int kOk = 0, kFailure = 1, kUsage = 2, kCannotWrite = 6, kSeamStop = 99;

std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string Unhex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The path as the index keeps it: absolute, in the system's own form.
std::string Absolute(const fs::path &p) { return fs::absolute(p).lexically_normal().make_preferred().string(); }

// The summary line without its bytes and time.
std::string Counts(const std::string &out) {
    static const std::regex tail("[0-9]+ bytes hashed in [0-9]+\\.[0-9]{2} s\n$");
    return std::regex_replace(out, tail, "");
}

// The bytes hashed that the summary line tells; -1 when it tells none.
int64_t Hashed(const std::string &out) {
    static const std::regex tail("; ([0-9]+) bytes hashed in [0-9]+\\.[0-9]{2} s\n$");
    std::smatch m;
    return std::regex_search(out, m, tail) ? std::stoll(m[1].str()) : -1;
}

// A row of `records`, as text and numbers.
struct RecordRow {
    int64_t index = 0, filelen = 0, storelen = 0, offset = 0, held = 0, reachable = 0, tags_find = 0, occurrence = 0;
    std::string maintype, subtype, maintype_hex, subtype_hex, name, check;
    std::optional<std::string> sha256;
};

// A row of `containers`, with its records in index order.
struct ContainerRow {
    int64_t id = 0, size = 0, mtime_ns = 0, sha256 = 0;
    std::string path, path_hex, mtime, status, indexed_at;
    std::optional<std::string> file_sha256, form;
    std::optional<int64_t> itemcount, tableoffset;
    std::vector<RecordRow> records;
};

std::optional<std::string> TextOrNull(sqlite3_stmt *s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
    return std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, column)),
                       static_cast<size_t>(sqlite3_column_bytes(s, column)));
}

std::optional<int64_t> NumberOrNull(sqlite3_stmt *s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s, column);
}

// A database opened for reading, closed when it goes.
class Db {
public:
    explicit Db(const std::string &path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << path << ": " << sqlite3_errmsg(db_);
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    // Calls `row` for each row of `sql`; false (with a failure added) when
    // the query fails.
    bool Query(const std::string &sql, const std::function<void(sqlite3_stmt *)> &row) {
        if (db_ == nullptr) return false;
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return false;
        }
        int result;
        while ((result = sqlite3_step(s)) == SQLITE_ROW) row(s);
        sqlite3_finalize(s);
        if (result != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        return result == SQLITE_DONE;
    }

    int64_t Number(const std::string &sql) {
        int64_t n = -1;
        Query(sql, [&](sqlite3_stmt *s) { n = sqlite3_column_int64(s, 0); });
        return n;
    }

    std::string Text(const std::string &sql) {
        std::string text;
        Query(sql, [&](sqlite3_stmt *s) { text = TextOrNull(s, 0).value_or("NULL"); });
        return text;
    }

    // Every container row by its path's bytes, with its records.
    std::map<std::string, ContainerRow> Rows() {
        std::map<std::string, ContainerRow> rows;
        std::map<int64_t, std::string> by_id;
        Query("SELECT id, path, path_hex, size, mtime_ns, mtime, file_sha256, form, itemcount, tableoffset, status,"
              " sha256, indexed_at FROM containers",
              [&](sqlite3_stmt *s) {
                  ContainerRow c;
                  c.id = sqlite3_column_int64(s, 0);
                  c.path = *TextOrNull(s, 1);
                  c.path_hex = *TextOrNull(s, 2);
                  c.size = sqlite3_column_int64(s, 3);
                  c.mtime_ns = sqlite3_column_int64(s, 4);
                  c.mtime = *TextOrNull(s, 5);
                  c.file_sha256 = TextOrNull(s, 6);
                  c.form = TextOrNull(s, 7);
                  c.itemcount = NumberOrNull(s, 8);
                  c.tableoffset = NumberOrNull(s, 9);
                  c.status = *TextOrNull(s, 10);
                  c.sha256 = sqlite3_column_int64(s, 11);
                  c.indexed_at = *TextOrNull(s, 12);
                  const std::string bytes = Unhex(c.path_hex);
                  by_id[c.id] = bytes;
                  EXPECT_TRUE(rows.emplace(bytes, c).second) << c.path << " twice";
              });
        Query("SELECT container, \"index\", maintype, subtype, hex(maintype_bytes), hex(subtype_bytes), name, filelen,"
              " storelen, \"offset\", \"check\", held, reachable, tags_find, occurrence, sha256 FROM records"
              " ORDER BY container, \"index\"",
              [&](sqlite3_stmt *s) {
                  RecordRow r;
                  r.index = sqlite3_column_int64(s, 1);
                  r.maintype = *TextOrNull(s, 2);
                  r.subtype = *TextOrNull(s, 3);
                  r.maintype_hex = *TextOrNull(s, 4);
                  r.subtype_hex = *TextOrNull(s, 5);
                  for (std::string *hex : {&r.maintype_hex, &r.subtype_hex})
                      std::transform(hex->begin(), hex->end(), hex->begin(),
                                     [](char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); });
                  r.name = *TextOrNull(s, 6);
                  r.filelen = sqlite3_column_int64(s, 7);
                  r.storelen = sqlite3_column_int64(s, 8);
                  r.offset = sqlite3_column_int64(s, 9);
                  r.check = *TextOrNull(s, 10);
                  r.held = sqlite3_column_int64(s, 11);
                  r.reachable = sqlite3_column_int64(s, 12);
                  r.tags_find = sqlite3_column_int64(s, 13);
                  r.occurrence = sqlite3_column_int64(s, 14);
                  r.sha256 = TextOrNull(s, 15);
                  const auto owner = by_id.find(sqlite3_column_int64(s, 0));
                  if (owner == by_id.end()) ADD_FAILURE() << "a record of no container";
                  else rows[owner->second].records.push_back(r);
              });
        return rows;
    }

private:
    sqlite3 *db_ = nullptr;
};

// What list --json --sha256 and check --json say of one container's
// records, as the rows that the index must hold.
struct Listed {
    std::string form;
    int64_t itemcount = 0;
    std::vector<RecordRow> records; // without occurrence
};

class Index : public ::testing::Test {
public:
    ChildResult Tool(const std::vector<std::string> &args, const ChildSetup &setup = {}) {
        ChildSetup s = setup;
        if (s.cwd.empty()) s.cwd = dir.path().string();
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string(), s);
    }

    // varnelo index -o DB ARGS...
    ChildResult Run(const std::vector<std::string> &args, const ChildSetup &setup = {}) {
        std::vector<std::string> all = {"index", "-o", db_path};
        all.insert(all.end(), args.begin(), args.end());
        return Tool(all, setup);
    }

    std::string Path(const std::string &name) const { return Absolute(dir.path() / fs::path(name)); }

    // Writes a container of `items` at `name` (folders made as needed).
    void Make(const std::string &name, const std::vector<ItemDesc> &items, bool enciphered = false) {
        ContainerBuilder b(enciphered);
        for (const ItemDesc &item : items) b.add(item);
        fs::create_directories(fs::path(Path(name)).parent_path());
        b.write(Path(name));
    }

    void Put(const std::string &name, const std::string &bytes) {
        fs::create_directories(fs::path(Path(name)).parent_path());
        varnelo::testing::WriteAll(Path(name), bytes);
    }

    // What list and check say of the container at `path`.
    Listed List(const std::string &path) {
        Listed listed;
        const ChildResult list = Tool({"list", "--json", "--sha256", path});
        const ChildResult check = Tool({"check", "--json", path});
        rapidjson::Document l, c;
        l.Parse(list.out.c_str());
        c.Parse(check.out.c_str());
        if (l.HasParseError() || c.HasParseError() || !l.IsObject() || !c.IsObject()) {
            ADD_FAILURE() << path << ": " << list.err << check.err;
            return listed;
        }
        listed.form = l["form"].GetString();
        listed.itemcount = l["itemcount"].GetInt64();
        const auto &items = l["items"].GetArray();
        const auto &checked = c["items"].GetArray();
        EXPECT_EQ(items.Size(), checked.Size()) << path;
        for (rapidjson::SizeType i = 0; i < items.Size() && i < checked.Size(); ++i) {
            const auto &item = items[i];
            RecordRow r;
            r.index = item["index"].GetInt64();
            r.maintype = item["maintype"].GetString();
            r.subtype = item["subtype"].GetString();
            r.maintype_hex = item["maintype_hex"].GetString();
            r.subtype_hex = item["subtype_hex"].GetString();
            r.filelen = item["filelen"].GetInt64();
            r.storelen = item["storelen"].GetInt64();
            r.offset = item["offset"].GetInt64();
            r.reachable = item["reachable"].GetBool() ? 1 : 0;
            r.tags_find = item["tags_find"].GetInt64();
            r.name = item["name"].GetString();
            if (!item["sha256"].IsNull()) r.sha256 = item["sha256"].GetString();
            r.check = checked[i]["result"].GetString();
            r.held = checked[i]["held"].GetInt64();
            listed.records.push_back(r);
        }
        return listed;
    }

    // Expects the container row `row` to hold what list and check say of
    // `listed`; its digests only with `sha256`.
    static void ExpectListed(const ContainerRow &row, const Listed &listed, bool sha256 = true) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.status, "ok");
        EXPECT_EQ(row.form, listed.form);
        EXPECT_EQ(row.itemcount, listed.itemcount);
        ASSERT_EQ(row.records.size(), listed.records.size());
        std::map<std::string, int64_t> seen;
        for (size_t i = 0; i < listed.records.size(); ++i) {
            const RecordRow &got = row.records[i], &want = listed.records[i];
            SCOPED_TRACE("record " + std::to_string(i));
            EXPECT_EQ(got.index, want.index);
            EXPECT_EQ(got.maintype, want.maintype);
            EXPECT_EQ(got.subtype, want.subtype);
            EXPECT_EQ(got.maintype_hex, want.maintype_hex);
            EXPECT_EQ(got.subtype_hex, want.subtype_hex);
            EXPECT_EQ(got.filelen, want.filelen);
            EXPECT_EQ(got.storelen, want.storelen);
            EXPECT_EQ(got.offset, want.offset);
            EXPECT_EQ(got.reachable, want.reachable);
            EXPECT_EQ(got.tags_find, want.tags_find);
            EXPECT_EQ(got.name, want.name);
            EXPECT_EQ(got.sha256, sha256 ? want.sha256 : std::nullopt);
            EXPECT_EQ(got.check, want.check);
            EXPECT_EQ(got.held, want.held);
            EXPECT_EQ(got.occurrence, seen[want.maintype_hex + want.subtype_hex]++);
        }
    }

    // Expects the facts of the file at `path` in its row.
    static void ExpectFileFacts(const ContainerRow &row, const std::string &path) {
        SCOPED_TRACE(path);
        EXPECT_EQ(row.path_hex, Hex(path));
        // The one path of the tests that is not UTF-8 holds "\xff\xfe".
        if (varnelo::testing::Utf8Fault(path).empty()) {
            EXPECT_EQ(row.path, path);
        } else {
            std::string shown = path;
            shown.replace(shown.find("\xff\xfe"), 2, "\\xff\\xfe");
            EXPECT_EQ(row.path, shown);
        }
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(row.size, static_cast<int64_t>(fs::file_size(path)));
        }
        static const std::regex mtime("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{9}Z");
        static const std::regex indexed("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
        EXPECT_TRUE(std::regex_match(row.mtime, mtime)) << row.mtime;
        EXPECT_TRUE(std::regex_match(row.indexed_at, indexed)) << row.indexed_at;
        EXPECT_EQ(row.mtime.substr(20, 9), [&] {
            std::string ns = std::to_string(((row.mtime_ns % 1000000000) + 1000000000) % 1000000000);
            return std::string(9 - ns.size(), '0') + ns;
        }());
    }

    TempDir scratch, dir;
    std::string db_path = Absolute(scratch.path() / "corpus.db");
};

// Records of every kind: tags that several share, an empty item, bytes
// that are not text in a tag.
std::vector<ItemDesc> Mixed(uint32_t seed) {
    return {
        {"NOTES", "intro", Bytes("hello, world")},
        {"MEDIA", "payload", Pattern(5000 + seed, seed)},
        {"NOTES", "intro", Bytes("a later record with the same tags")},
        {"EMPTY", "", {}},
        {std::string("\xff\x01", 2), "raw", Pattern(40, seed + 1)},
    };
}

// A case of the table: a corpus, the PATHs and options given, and what the
// rows must be.
struct CorpusCase {
    const char *what;
    std::function<void(Index *)> make;
    std::vector<std::string> args; // PATHs (relative to the corpus folder) and options
    // Every file expected, relative to the corpus folder, with its status:
    // "ok" (then compared with list and check) or the start of the reason.
    std::map<std::string, std::string> files;
    int exit_code = kOk;
};

TEST_F(Index, CorporaGiveTheRowsThatListGives) {
    // Two folders that make the database's path 252 characters long: past
    // what Windows' plain form takes (248 for a folder, with room for a
    // file), short of what the test's own file calls take (260).
    const size_t deep_names = 252 - (Path("corpus").size() + std::strlen("//corpus.db") + 1);
    const std::string kDeep =
        "corpus/" + std::string(deep_names / 2, 'd') + "/" + std::string(deep_names - deep_names / 2, 'e');
    const std::vector<CorpusCase> cases = {
        {"an empty folder", [](Index *t) { fs::create_directories(t->Path("corpus")); }, {"corpus"}, {}},
        {"one container given as a file",
         [](Index *t) { t->Make("one.img", Mixed(1)); },
         {"one.img", "--sha256"},
         {{"one.img", "ok"}}},
        {"nested folders, plain and enciphered, the database among them",
         [](Index *t) {
             t->Make("corpus/a.img", Mixed(2));
             t->Make("corpus/b/c.img", Mixed(3), true);
             t->Make("corpus/b/d/e/f.img", {{"ONLY", "one", Pattern(100, 4)}});
             t->Make("corpus/b/d/g.img", {});
             t->db_path = t->Path("corpus/b/corpus.db");
         },
         {"corpus", "--sha256", "-j", "3"},
         {{"corpus/a.img", "ok"}, {"corpus/b/c.img", "ok"}, {"corpus/b/d/e/f.img", "ok"}, {"corpus/b/d/g.img", "ok"}}},
        {"files that are no container, none of them an error",
         [](Index *t) {
             t->Put("corpus/short", "IMAGEWTY");
             t->Put("corpus/text.txt", std::string(200, 'x'));
             t->Put("corpus/empty", "");
             ContainerBuilder b(false);
             b.add({"A", "b", Pattern(10, 5)});
             b.item_count(3); // a table that does not fit in the file
             b.write(t->Path("corpus/table-outside.img"));
         },
         {"corpus", "--sha256"},
         {{"corpus/short", "it is too short for a header (8 bytes"},
          {"corpus/text.txt", "no signature, plain or enciphered"},
          {"corpus/empty", "it is too short for a header (0 bytes"},
          {"corpus/table-outside.img", "the item table needs 3072 bytes at offset 80"}}},
        {"damaged and cut-short containers",
         [](Index *t) {
             ContainerBuilder cut(false);
             cut.add({"WHOLE", "one", Pattern(64, 6)});
             cut.add({"CUT", "short", Pattern(400, 7)});
             std::vector<uint8_t> bytes = cut.bytes();
             bytes.resize(bytes.size() - 100);
             t->Put("corpus/cut.img", std::string(bytes.begin(), bytes.end()));
             ContainerBuilder enc(true);
             enc.add({"WHOLE", "one", Pattern(64, 6)});
             enc.add({"CUT", "short", Pattern(70, 8)});
             bytes = enc.bytes();
             bytes.resize(bytes.size() - 20);
             t->Put("corpus/cut-enciphered.img", std::string(bytes.begin(), bytes.end()));
             t->Make("corpus/odd.img", {{"STORED", "short", Pattern(50, 9), std::nullopt, 20},
                                        {"OUT", "side", {}, 100000, 10, 10, false},
                                        {"FINE", "one", Bytes("fine")}});
         },
         {"corpus", "--sha256"},
         {{"corpus/cut.img", "ok"}, {"corpus/cut-enciphered.img", "ok"}, {"corpus/odd.img", "ok"}}},
        {"duplicate contents under other names",
         [](Index *t) {
             t->Make("corpus/x.img", Mixed(10));
             fs::copy_file(t->Path("corpus/x.img"), t->Path("corpus/y.img"));
             t->Make("corpus/z.img", Mixed(10), true);
         },
         {"corpus", "--sha256", "--file-digest"},
         {{"corpus/x.img", "ok"}, {"corpus/y.img", "ok"}, {"corpus/z.img", "ok"}}},
        {"the same file given twice, and a folder and a file beneath it",
         [](Index *t) {
             t->Make("corpus/x.img", Mixed(11));
             t->Make("corpus/sub/y.img", Mixed(12));
         },
         {"corpus", "corpus/sub/y.img", "./corpus//x.img", "--sha256"},
         {{"corpus/x.img", "ok"}, {"corpus/sub/y.img", "ok"}}},
        {"paths longer than Windows' plain form takes, the database's among them",
         [kDeep](Index *t) {
             t->Make(kDeep + "/a.img", Mixed(18));
             t->db_path = t->Path(kDeep + "/corpus.db");
         },
         {"corpus", "--sha256"},
         {{kDeep + "/a.img", "ok"}}},
#if defined(_WIN32)
        {"the database named in another case than the folder walked",
         [](Index *t) {
             t->Make("corpus/b/c.img", Mixed(19));
             t->db_path = t->Path("CORPUS/B/corpus.db");
         },
         {"corpus"},
         {{"corpus/b/c.img", "ok"}}},
#endif
#if !defined(_WIN32)
        {"links skipped beneath a folder, a link given followed, what is no regular file",
         [](Index *t) {
             t->Make("outside/real.img", Mixed(13));
             t->Make("corpus/own.img", Mixed(14));
             fs::create_directory_symlink(t->Path("outside"), t->Path("corpus/to-folder"));
             fs::create_symlink(t->Path("outside/real.img"), t->Path("corpus/to-file.img"));
             fs::create_symlink(t->Path("outside/real.img"), t->Path("given.img"));
             ASSERT_EQ(mkfifo(t->Path("corpus/fifo").c_str(), 0600), 0);
             t->Make(std::string("corpus/\xff\xfe name.img"), Mixed(15));
         },
         {"corpus", "given.img"},
         {{"corpus/own.img", "ok"},
          {"corpus/fifo", "not a regular file"},
          {"corpus/\xff\xfe name.img", "ok"},
          {"given.img", "ok"}}},
        {"links followed with --follow, a loop entered once",
         [](Index *t) {
             t->Make("outside/real.img", Mixed(16));
             t->Make("corpus/own.img", Mixed(17));
             fs::create_directory_symlink(t->Path("outside"), t->Path("corpus/to-folder"));
             fs::create_symlink(t->Path("outside/real.img"), t->Path("corpus/to-file.img"));
             fs::create_directory_symlink(t->Path("corpus"), t->Path("corpus/loop"));
             fs::create_symlink(t->Path("nowhere"), t->Path("corpus/dangling"));
         },
         {"corpus", "--follow", "--sha256"},
         {{"corpus/own.img", "ok"}, {"corpus/to-folder/real.img", "ok"}, {"corpus/to-file.img", "ok"}}},
#endif
    };
    for (const CorpusCase &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        db_path = Absolute(scratch.path() / "corpus.db");
        for (const char *side : {"", "-wal", "-shm"}) fs::remove(db_path + side);
        c.make(this);
        const ChildResult r = Run(c.args);
        ASSERT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.err, "");
        const bool sha256 = std::find(c.args.begin(), c.args.end(), "--sha256") != c.args.end();
        const bool file_digest = std::find(c.args.begin(), c.args.end(), "--file-digest") != c.args.end();
        size_t containers = 0, records = 0;
        int64_t hashed = 0;
        Db db(db_path);
        const auto rows = db.Rows();
        std::set<std::string> want_paths, got_paths;
        for (const auto &[name, status] : c.files) want_paths.insert(Path(name));
        for (const auto &[path, row] : rows) got_paths.insert(path);
        EXPECT_EQ(got_paths, want_paths);
        for (const auto &[name, status] : c.files) {
            const std::string path = Path(name);
            const auto row = rows.find(path);
            if (row == rows.end()) continue;
            ExpectFileFacts(row->second, path);
            EXPECT_EQ(row->second.sha256, sha256 ? 1 : 0) << name;
            if (status == "ok") {
                ++containers;
                records += row->second.records.size();
                ExpectListed(row->second, List(path), sha256);
                for (const RecordRow &record : row->second.records)
                    if (record.sha256) hashed += record.filelen;
            } else {
                EXPECT_EQ(row->second.status.compare(0, status.size(), status), 0) << name << ": " << row->second.status;
                EXPECT_FALSE(row->second.form || row->second.itemcount || row->second.tableoffset) << name;
                EXPECT_TRUE(row->second.records.empty()) << name;
            }
            if (file_digest && status != "not a regular file") hashed += row->second.size;
            if (file_digest && status != "not a regular file")
                EXPECT_EQ(row->second.file_sha256, varnelo::testing::SystemSha256(path, scratch.path().string()))
                    << name;
            else
                EXPECT_FALSE(row->second.file_sha256) << name;
        }
        const auto counted = [](size_t n, const std::string &noun) {
            return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
        };
        std::string counts = "indexed " + counted(c.files.size(), "file");
        counts += ": " + counted(containers, "container");
        counts += " (" + counted(records, "record");
        counts += "), " + counted(c.files.size() - containers, "other file");
        counts += ", 0 unchanged, 0 removed; ";
        EXPECT_EQ(Counts(r.out), counts);
        EXPECT_EQ(Hashed(r.out), hashed);
    }
}

// Many tiny containers, copies of a few: every row as list gives it.
TEST_F(Index, ManyTinyContainers) {
    constexpr int kMany = VARNELO_INDEX_MANY_CONTAINERS;
    std::vector<std::string> templates;
    for (uint32_t t = 0; t < 4; ++t) {
        templates.push_back("template" + std::to_string(t) + ".img");
        Make(templates.back(), {{"T", std::to_string(t), Pattern(t * 7, t)}, {"SAME", "x", Bytes("same")}}, t % 2 == 1);
    }
    std::vector<Listed> listed;
    for (const std::string &t : templates) listed.push_back(List(Path(t)));
    fs::create_directories(Path("many/a"));
    for (int i = 0; i < kMany; ++i)
        fs::copy_file(Path(templates[i % 4]), Path("many/" + std::string(i % 3 == 0 ? "a/" : "") + std::to_string(i)));
    const ChildResult r = Run({"many", "--sha256", "-j", "4"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(Counts(r.out), "indexed " + std::to_string(kMany) + " files: " + std::to_string(kMany) + " containers (" +
                                 std::to_string(2 * kMany) + " records), 0 other files, 0 unchanged, 0 removed; ");
    Db db(db_path);
    const auto rows = db.Rows();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kMany));
    for (int i = 0; i < kMany; ++i) {
        const auto row = rows.find(Path("many/" + std::string(i % 3 == 0 ? "a/" : "") + std::to_string(i)));
        ASSERT_NE(row, rows.end()) << i;
        ExpectListed(row->second, listed[i % 4]);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(db.Number("SELECT containers FROM shared_digests WHERE filelen = 4"), kMany);
}

// A second run skips what has not changed, looks again at what was added,
// changed or touched, removes the rows of files gone from under its PATHs,
// and keeps the rows under other paths and under a PATH that is not there.
TEST_F(Index, IncrementalRuns) {
    Make("a/one.img", Mixed(20));
    Make("a/two.img", Mixed(21));
    Make("b/three.img", Mixed(22));
    ChildResult r = Run({"a", "b"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(Counts(r.out), "indexed 3 files: 3 containers (15 records), 0 other files, 0 unchanged, 0 removed; ");
    const auto first = Db(db_path).Rows();

    r = Run({"a", "b"});
    EXPECT_EQ(Counts(r.out), "indexed 3 files: 0 containers (0 records), 0 other files, 3 unchanged, 0 removed; ");
    const auto again = Db(db_path).Rows();
    for (const auto &[path, row] : first) EXPECT_EQ(again.at(path).id, row.id) << path << " was written again";

    // Added, changed (another size), removed, touched (the same bytes).
    Make("a/new.img", {{"NEW", "one", Bytes("new")}});
    Make("a/one.img", {{"CHANGED", "one", Bytes("changed")}});
    fs::remove(Path("a/two.img"));
    fs::last_write_time(Path("b/three.img"), fs::last_write_time(Path("b/three.img")) + std::chrono::seconds(5));
    r = Run({"a", "b", "-v"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(Counts(r.out), "indexed 3 files: 3 containers (7 records), 0 other files, 0 unchanged, 1 removed; ");
    // -v: a line per file written, in the order written.
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.err.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{Path("a/new.img") + ": ok, 1 record", Path("a/one.img") + ": ok, 1 record",
                                               Path("b/three.img") + ": ok, 5 records"}));
    auto rows = Db(db_path).Rows();
    ASSERT_EQ(rows.size(), 3u);
    ExpectListed(rows.at(Path("a/one.img")), List(Path("a/one.img")), false);
    ExpectListed(rows.at(Path("a/new.img")), List(Path("a/new.img")), false);
    ExpectFileFacts(rows.at(Path("b/three.img")), Path("b/three.img"));
    EXPECT_EQ(rows.count(Path("a/two.img")), 0u);

    // A run that asks for more than the rows hold looks again; one that
    // asks for less does not.
    r = Run({"a", "b", "--sha256"});
    EXPECT_EQ(Counts(r.out), "indexed 3 files: 3 containers (7 records), 0 other files, 0 unchanged, 0 removed; ");
    r = Run({"a", "b"});
    EXPECT_EQ(Counts(r.out), "indexed 3 files: 0 containers (0 records), 0 other files, 3 unchanged, 0 removed; ");
    r = Run({"a", "b", "-q"});
    EXPECT_EQ(r.exit_code, kOk);
    EXPECT_EQ(r.out + r.err, "");
    r = Run({"a", "--file-digest", "--sha256"});
    EXPECT_EQ(Counts(r.out), "indexed 2 files: 2 containers (2 records), 0 other files, 0 unchanged, 0 removed; ");

    // Rows under a path not given stay when their file goes, and so do those
    // under a PATH that is not there (told, exit 1).
    fs::remove(Path("b/three.img"));
    r = Run({"a"});
    EXPECT_EQ(Counts(r.out), "indexed 2 files: 0 containers (0 records), 0 other files, 2 unchanged, 0 removed; ");
    fs::rename(Path("a"), Path("a-moved"));
    r = Run({"a"});
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err.rfind("varnelo: 'a': ", 0), 0u) << r.err;
#if !defined(_WIN32)
    EXPECT_EQ(r.err, "varnelo: 'a': " + std::string(std::strerror(ENOENT)) + "\n");
#endif
    EXPECT_EQ(Counts(r.out), "indexed 0 files: 0 containers (0 records), 0 other files, 0 unchanged, 0 removed; ");
    EXPECT_EQ(Db(db_path).Rows().size(), 3u);
    // The folder given again, now empty: its rows go, b's stays.
    fs::create_directory(Path("a"));
    r = Run({"a"});
    EXPECT_EQ(Counts(r.out), "indexed 0 files: 0 containers (0 records), 0 other files, 0 unchanged, 2 removed; ");
    rows = Db(db_path).Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->first, Path("b/three.img"));
}

#if !defined(_WIN32)
// A file that cannot be read is told and tried again by the next run; a
// folder that cannot be listed is told and its rows stay. (Not as root,
// whom permissions do not stop.)
TEST_F(Index, WhatCannotBeReadIsToldAndTriedAgain) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    Make("c/open.img", Mixed(30));
    Make("c/locked.img", Mixed(31));
    Make("c/shut/inner.img", Mixed(32));
    ChildResult r = Run({"c"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    fs::permissions(Path("c/locked.img"), fs::perms::none);
    fs::permissions(Path("c/shut"), fs::perms::none);
    fs::last_write_time(Path("c/locked.img"), fs::last_write_time(Path("c/locked.img")) + std::chrono::seconds(5));
    r = Run({"c"});
    fs::permissions(Path("c/shut"), fs::perms::owner_all);
    const std::string denied = std::strerror(EACCES);
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_NE(r.err.find("varnelo: '" + Path("c/shut") + "': " + denied + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("varnelo: '" + Path("c/locked.img") + "': " + denied + "\n"), std::string::npos) << r.err;
    auto rows = Db(db_path).Rows();
    EXPECT_EQ(rows.at(Path("c/locked.img")).status, denied);
    EXPECT_EQ(rows.at(Path("c/shut/inner.img")).status, "ok");
    fs::permissions(Path("c/locked.img"), fs::perms::owner_read | fs::perms::owner_write);
    r = Run({"c"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(Counts(r.out), "indexed 3 files: 1 container (5 records), 0 other files, 2 unchanged, 0 removed; ");
    EXPECT_EQ(Db(db_path).Rows().at(Path("c/locked.img")).status, "ok");
}
#else
// A file that another program holds open without sharing cannot be read:
// it is told, and the next run, once it is let go, reads it again.
TEST_F(Index, WhatCannotBeReadIsToldAndTriedAgain) {
    Make("c/open.img", Mixed(30));
    Make("c/locked.img", Mixed(31));
    ChildResult r = Run({"c"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    fs::last_write_time(Path("c/locked.img"), fs::last_write_time(Path("c/locked.img")) + std::chrono::seconds(5));
    HANDLE held = CreateFileW(fs::path(Path("c/locked.img")).wstring().c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    r = Run({"c"});
    CloseHandle(held);
    const std::string denied = std::strerror(EACCES);
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_NE(r.err.find("varnelo: '" + Path("c/locked.img") + "': " + denied + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(Db(db_path).Rows().at(Path("c/locked.img")).status, denied);
    r = Run({"c"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(Counts(r.out), "indexed 2 files: 1 container (5 records), 0 other files, 1 unchanged, 0 removed; ");
    EXPECT_EQ(Db(db_path).Rows().at(Path("c/locked.img")).status, "ok");
}
#endif

// Each container's records in the database, by path, and whether each
// container holds as many records as its item count (a whole one).
void ExpectWhole(Db &db, size_t at_least) {
    const auto rows = db.Rows();
    EXPECT_GE(rows.size(), at_least);
    EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok");
    for (const auto &[path, row] : rows) {
        ASSERT_TRUE(row.itemcount) << path;
        EXPECT_EQ(static_cast<int64_t>(row.records.size()), *row.itemcount) << path << " is not whole";
    }
}

// A corpus of `count` containers of `records` records each, under
// "corpus".
void MakeCorpus(Index *t, int count, int records) {
    std::vector<ItemDesc> items;
    for (int i = 0; i < records; ++i) items.push_back({"R", std::to_string(i), Pattern(16, static_cast<uint32_t>(i))});
    t->Make("corpus/0.img", items);
    for (int i = 1; i < count; ++i) fs::copy_file(t->Path("corpus/0.img"), t->Path("corpus/" + std::to_string(i) + ".img"));
}

// The tool's seam ends the run abruptly after the third file: the
// database holds those three, each whole, and the next run does the rest.
TEST_F(Index, AnAbruptEndLeavesEveryFinishedContainerWhole) {
    MakeCorpus(this, 10, 50);
    ChildSetup seam;
    seam.env = {"VARNELO_INDEX_STOP_AFTER=3"};
    ChildResult r = Run({"corpus", "-j", "2", "--sha256"}, seam);
    ASSERT_EQ(r.exit_code, kSeamStop) << r.err;
    {
        Db db(db_path);
        ExpectWhole(db, 3);
        EXPECT_EQ(db.Number("SELECT count(*) FROM containers"), 3);
    }
    r = Run({"corpus", "--sha256"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(Counts(r.out), "indexed 10 files: 7 containers (350 records), 0 other files, 3 unchanged, 0 removed; ");
    Db db(db_path);
    ExpectWhole(db, 10);
}

// SIGKILL (TerminateProcess on Windows) in the middle of a run: the same.
// The corpus is hard links of one container of many records, so that a run
// takes a while on any disk.
TEST_F(Index, SigkillLeavesEveryFinishedContainerWhole) {
    std::vector<ItemDesc> items;
    for (int i = 0; i < 500; ++i) items.push_back({"R", std::to_string(i), {}});
    Make("corpus/0.img", items);
    constexpr int kLinks = 400;
    for (int i = 1; i < kLinks; ++i) fs::create_hard_link(Path("corpus/0.img"), Path("corpus/" + std::to_string(i) + ".img"));
    varnelo::testing::Child child;
    ASSERT_TRUE(varnelo::testing::StartChild(SiblingProgram("varnelo"), {"index", "-o", db_path, "corpus", "-j", "1"},
                                             scratch.path().string(), ChildSetup{.cwd = dir.path().string()}, &child));
    // Once a few files are in, the run is killed.
    bool killed = false;
    while (!varnelo::testing::ChildEnded(child)) {
        sqlite3 *peek = nullptr;
        int64_t n = 0;
        if (fs::exists(db_path) && sqlite3_open_v2(db_path.c_str(), &peek, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(peek, "SELECT count(*) FROM containers", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                n = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(peek);
        if (n >= 3) {
            killed = varnelo::testing::KillChild(child);
            break;
        }
    }
    const ChildResult r = varnelo::testing::WaitChild(&child);
    ASSERT_TRUE(killed) << "the run ended before it could be killed: " << r.out << r.err;
#if !defined(_WIN32)
    ASSERT_EQ(r.signal, SIGKILL);
#endif
    int64_t finished = 0;
    {
        Db db(db_path);
        ExpectWhole(db, 3);
        finished = db.Number("SELECT count(*) FROM containers");
    }
    const ChildResult next = Run({"corpus"});
    ASSERT_EQ(next.exit_code, kOk) << next.err;
    EXPECT_EQ(Counts(next.out), "indexed " + std::to_string(kLinks) + " files: " + std::to_string(kLinks - finished) +
                                    " containers (" + std::to_string((kLinks - finished) * 500) +
                                    " records), 0 other files, " + std::to_string(finished) + " unchanged, 0 removed; ");
    Db db(db_path);
    ExpectWhole(db, kLinks);
}

#if !defined(_WIN32)
// SIGINT and SIGTERM: the run stops at the next file, says so, exits 130,
// and leaves what it wrote whole.
TEST_F(Index, AnInterruptStopsTheRunBetweenFiles) {
    std::vector<ItemDesc> items;
    for (int i = 0; i < 500; ++i) items.push_back({"R", std::to_string(i), {}});
    Make("corpus/0.img", items);
    for (int i = 1; i < 400; ++i) fs::create_hard_link(Path("corpus/0.img"), Path("corpus/" + std::to_string(i) + ".img"));
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        for (const char *side : {"", "-wal", "-shm"}) fs::remove(db_path + side);
        varnelo::testing::Child child;
        ASSERT_TRUE(varnelo::testing::StartChild(SiblingProgram("varnelo"), {"index", "-o", db_path, "corpus", "-j", "2"},
                                                 scratch.path().string(), ChildSetup{.cwd = dir.path().string()}, &child));
        bool sent = false;
        while (!varnelo::testing::ChildEnded(child)) {
            if (fs::exists(db_path + "-wal") && fs::file_size(db_path + "-wal") > 100000) {
                sent = kill(child.pid, sig) == 0;
                break;
            }
        }
        const ChildResult r = varnelo::testing::WaitChild(&child);
        ASSERT_TRUE(sent) << "the run ended before the interrupt: " << r.out;
        EXPECT_EQ(r.exit_code, 130);
        EXPECT_EQ(r.err, "varnelo: interrupted\n");
        EXPECT_EQ(r.out, "");
        Db db(db_path);
        ExpectWhole(db, 1);
    }
}

// A full disk: the file being written is rolled back, the error told with
// SQLite's words, exit 6; the next run with room goes on from there. The
// small disk is a tmpfs in a mount namespace of this user's own
// (unshare -rm), where the system allows one.
TEST_F(Index, AFullDiskLeavesWhatWasFinished) {
    MakeCorpus(this, 40, 100);
    const fs::path mount = scratch.path() / "small";
    fs::create_directory(mount);
    const std::string db = (mount / "c.db").string(), tool = SiblingProgram("varnelo");
    const std::string corpus = Path("corpus"), out = scratch.path().string();
    // Inside the namespace: the run on a disk too small, a copy of what it
    // left, then the run again once the disk has room.
    const std::string script =
        "mount -t tmpfs -o size=160k tmpfs '" + mount.string() + "' || exit 90\n"
        "'" + tool + "' index -o '" + db + "' '" + corpus + "' -j 1 > '" + out + "/full.out' 2> '" + out + "/full.err'\n"
        "echo $? > '" + out + "/full.code'\n"
        "cp '" + db + "' '" + out + "/left.db'; cp '" + db + "-wal' '" + out + "/left.db-wal' 2>/dev/null\n"
        "mount -o remount,size=64m '" + mount.string() + "' || exit 91\n"
        "'" + tool + "' index -o '" + db + "' '" + corpus + "' -j 1 > '" + out + "/next.out' 2> '" + out + "/next.err'\n"
        "echo $? > '" + out + "/next.code'\n"
        "cp '" + db + "' '" + out + "/done.db'; cp '" + db + "-wal' '" + out + "/done.db-wal' 2>/dev/null\n"
        "exit 0\n";
    const ChildResult r = RunChild("/usr/bin/unshare", {"-rm", "sh", "-c", script}, scratch.path().string());
    if (r.exit_code != 0) GTEST_SKIP() << "no mount namespace of this user's own here: " << r.err;
    using varnelo::testing::ReadAll;
    EXPECT_EQ(ReadAll(scratch.path() / "full.code"), std::to_string(kCannotWrite) + "\n");
    EXPECT_EQ(ReadAll(scratch.path() / "full.err"), "varnelo: '" + db + "': database or disk is full\n");
    EXPECT_EQ(ReadAll(scratch.path() / "full.out"), "");
    int64_t left = 0;
    {
        Db d((scratch.path() / "left.db").string());
        ExpectWhole(d, 1);
        left = d.Number("SELECT count(*) FROM containers");
        EXPECT_LT(left, 40);
    }
    EXPECT_EQ(ReadAll(scratch.path() / "next.code"), "0\n") << ReadAll(scratch.path() / "next.err");
    EXPECT_EQ(Counts(ReadAll(scratch.path() / "next.out")),
              "indexed 40 files: " + std::to_string(40 - left) + " containers (" + std::to_string((40 - left) * 100) +
                  " records), 0 other files, " + std::to_string(left) + " unchanged, 0 removed; ");
    Db d((scratch.path() / "done.db").string());
    ExpectWhole(d, 40);
}
#endif

// A new database carries the schema's version; one of a newer version,
// one of something else and a file that is no database are refused and
// left as they were.
TEST_F(Index, TheSchemaVersion) {
    Make("c/x.img", Mixed(40));
    ChildResult r = Run({"c"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    {
        Db db(db_path);
        EXPECT_EQ(db.Number("PRAGMA user_version"), 1);
        EXPECT_EQ(db.Text("SELECT value FROM meta WHERE key = 'schema_version'"), "1");
        EXPECT_EQ(db.Text("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(db.Number("SELECT count(*) FROM sqlite_master WHERE name IN ('containers', 'records', 'meta',"
                            " 'shared_digests', 'records_by_sha256', 'records_by_tags')"),
                  6);
    }
    // A database made by hand with the given statements.
    auto made = [&](const std::string &name, const std::string &sql) {
        const std::string path = Absolute(scratch.path() / name);
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
        return path;
    };
    struct Refused {
        std::string path;
        std::string why;
    };
    const std::vector<Refused> refused = {
        {made("newer.db", "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT); PRAGMA user_version = 2"),
         "its schema version is 2, newer than this tool's 1: use a newer varnelo"},
        {made("other.db", "CREATE TABLE notes (text TEXT)"),
         "it is not a corpus index: it holds tables of something else"},
        {made("ours-by-number.db", "CREATE TABLE notes (text TEXT); PRAGMA user_version = 1"),
         "it is not a corpus index: it holds tables of something else"},
        {Path("c/x.img"), "file is not a database"},
    };
    for (const Refused &c : refused) {
        const std::string before = varnelo::testing::ReadAll(c.path);
        r = Tool({"index", "-o", c.path, "c"});
        EXPECT_EQ(r.exit_code, kUsage) << c.path;
        EXPECT_EQ(r.err, "varnelo: '" + c.path + "': " + c.why + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(varnelo::testing::ReadAll(c.path), before) << c.path;
        EXPECT_FALSE(fs::exists(c.path + "-wal")) << c.path;
    }
    // An empty file is a new database.
    const std::string empty = Absolute(scratch.path() / "empty.db");
    varnelo::testing::WriteAll(empty, "");
    r = Tool({"index", "-o", empty, "c"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(Db(empty).Number("SELECT count(*) FROM containers"), 1);
}

// The view of shared digests on a corpus whose duplicates are known: a
// record's bytes in three containers (twice in one), another in two under
// other tags, and bytes that only one holds.
TEST_F(Index, SharedDigests) {
    const std::vector<uint8_t> common = Pattern(3000, 50), pair = Pattern(70, 51), alone = Pattern(90, 52);
    Make("c/a.img", {{"A", "common", common}, {"A", "pair", pair}, {"A", "again", common}});
    Make("c/b.img", {{"B", "common", common}, {"B", "alone", alone}}, true);
    Make("c/c.img", {{"C", "other", pair}, {"C", "common", common}});
    Make("c/cut.img", {{"CUT", "common", common, std::nullopt, 100}});
    ChildResult r = Run({"c", "--sha256"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    auto sha = [&](const std::vector<uint8_t> &bytes) {
        const std::string path = Absolute(scratch.path() / "bytes");
        varnelo::testing::WriteAll(path, std::string(bytes.begin(), bytes.end()));
        return varnelo::testing::SystemSha256(path, scratch.path().string());
    };
    std::vector<std::string> got;
    Db(db_path).Query("SELECT sha256, containers, records, filelen FROM shared_digests ORDER BY filelen",
                      [&](sqlite3_stmt *s) {
                          got.push_back(*TextOrNull(s, 0) + " " + std::to_string(sqlite3_column_int64(s, 1)) + " " +
                                        std::to_string(sqlite3_column_int64(s, 2)) + " " +
                                        std::to_string(sqlite3_column_int64(s, 3)));
                      });
    EXPECT_EQ(got, (std::vector<std::string>{sha(pair) + " 2 2 70", sha(common) + " 3 4 3000"}));
}

#if !defined(_WIN32)
// The database is not opened through a link that another user owns in a
// sticky, world-writable folder (where anyone can plant one), nor is a
// FIFO; the caller's own link there is followed.
TEST_F(Index, TheDatabaseIsNotReachedThroughAPlantedLink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
    Make("c/x.img", Mixed(60));
    const std::string shared = Absolute(scratch.path() / "shared"), victim = Absolute(scratch.path() / "victim.db");
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string planted = shared + "/planted.db", own = shared + "/own.db";
    fs::create_symlink(victim, planted);
    ASSERT_EQ(lchown(planted.c_str(), 65534, 0), 0);
    ChildResult r = Tool({"index", "-o", planted, "c"});
    EXPECT_EQ(r.exit_code, kUsage);
    EXPECT_EQ(r.err, "varnelo: '" + planted + "': '" + planted +
                         "' is a symbolic link that another user (uid 65534) owns in a sticky, world-writable folder,"
                         " where anyone can plant one: it is not followed\n");
    EXPECT_FALSE(fs::exists(victim));
    const std::string fifo = Absolute(scratch.path() / "fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    r = Tool({"index", "-o", fifo, "c"});
    EXPECT_EQ(r.exit_code, kUsage);
    EXPECT_EQ(r.err, "varnelo: '" + fifo + "': '" + fifo + "' exists and is not a regular file (a FIFO)\n");
    fs::create_symlink(victim, own);
    r = Tool({"index", "-o", own, "c"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(Db(victim).Number("SELECT count(*) FROM containers"), 1);
}
#endif

// The command line's own errors.
TEST_F(Index, UsageErrors) {
    fs::create_directories(Path("c"));
    for (const std::vector<std::string> &args : {std::vector<std::string>{"index", "c"},
                                                 std::vector<std::string>{"index", "-o", "x.db"},
                                                 std::vector<std::string>{"index", "-o", "x.db", "c", "-j", "0"},
                                                 std::vector<std::string>{"index", "-o", "x.db", "c", "-j", "many"},
                                                 std::vector<std::string>{"index", "-o", "x.db", "c", "--json"}}) {
        const ChildResult r = Tool(args);
        EXPECT_EQ(r.exit_code, kUsage) << args.back();
        EXPECT_NE(r.err.find("Try 'varnelo help index'."), std::string::npos) << r.err;
    }
    EXPECT_EQ(Tool({"index", "-o", "x.db", "c", "-j", "0"}).err,
              "varnelo: -j/--jobs needs a number of workers from 1 to 1024, not '0'\nTry 'varnelo help index'.\n");
    EXPECT_FALSE(fs::exists(Path("x.db")));
}

} // namespace
