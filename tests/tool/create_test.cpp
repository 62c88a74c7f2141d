// varnelo create end to end, run as a child process, and the reading of
// extraction names that it stands on: round trips from extract-all (plain
// and enciphered), the tags form, refusals with nothing written; and pack's
// word on the files that its manifest does not name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include "support/builder.h"
#include "support/name_cases.h"
#include "tool/child.h"
#include "tool/files.h"

namespace {

using varnelo::testing::Pattern;
using varnelo::testing::ReadAll;
using varnelo::testing::WriteAll;
namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr int kOk = 0, kUsage = 2, kCannotOpen = 3, kCannotWrite = 6;

// A tag's bytes without the trailing NULs and spaces that no name keeps.
std::string Stripped(std::string tag) {
    while (!tag.empty() && (tag.back() == '\0' || tag.back() == ' ')) tag.pop_back();
    return tag;
}

std::string Tag(const uint8_t *bytes, size_t width) { return Stripped(std::string(bytes, bytes + width)); }

VarneloNameTags Read(const std::string &name) {
    VarneloNameTags t;
    EXPECT_EQ(varnelo_archive_name_tags(name.data(), name.size(), &t), VARNELO_ARCHIVE_OK);
    return t;
}

// A record as the archive library reads it: its tags and its item bytes.
struct Held {
    std::string main, sub, data;
    bool operator==(const Held &) const = default;
};

std::vector<Held> Records(const std::string &path, uint32_t *enciphered = nullptr, uint8_t *header = nullptr) {
    VarneloArchive *archive = nullptr;
    std::vector<Held> records;
    EXPECT_EQ(varnelo_archive_open(path.c_str(), &archive, nullptr), VARNELO_ARCHIVE_OK) << path;
    if (archive == nullptr) return records;
    VarneloArchiveInfo info;
    varnelo_archive_info(archive, &info);
    if (enciphered != nullptr) *enciphered = info.enciphered;
    if (header != nullptr) std::memcpy(header, info.header, VARNELO_HEADER_SIZE);
    for (uint32_t i = 0; i < info.itemcount; ++i) {
        VarneloRecord r;
        varnelo_archive_record(archive, i, &r);
        std::string data(r.filelen, '\0');
        size_t got = 0;
        EXPECT_EQ(varnelo_archive_read(archive, i, 0, data.data(), data.size(), &got), VARNELO_ARCHIVE_OK);
        data.resize(got);
        records.push_back({std::string(r.maintype, r.maintype + 8), std::string(r.subtype, r.subtype + 16), data});
    }
    varnelo_archive_close(archive);
    return records;
}

std::string Padded(std::string tag, size_t width) {
    tag.resize(width, '\0');
    return tag;
}

// Every hostile name reads back as its tags, less the padding that no name
// keeps, except where two tags share the name: an empty tag and "_", a
// device name and the same with "_" before it.
TEST(NameTags, HostileNamesReadBackAsTheirTags) {
    for (const varnelo::testing::NameCase &c : varnelo::testing::HostileNameCases()) {
        SCOPED_TRACE(c.name);
        const VarneloNameTags t = Read(c.name);
        const bool device = c.name[0] == '_' && c.main[0] != '_';
        if (Stripped(c.main).empty() || Stripped(c.sub).empty() || device) {
            EXPECT_EQ(t.reason, VARNELO_NAME_SHARED);
            continue;
        }
        ASSERT_EQ(t.reason, VARNELO_NAME_READ_OK);
        EXPECT_EQ(std::string(t.maintype, t.maintype + 8), Padded(Stripped(c.main), 8));
        EXPECT_EQ(std::string(t.subtype, t.subtype + 16), Padded(Stripped(c.sub), 16));
    }
}

TEST(NameTags, NamesThatNoExtractionGivesAreRefused) {
    struct Case {
        const char *name;
        uint32_t reason;
        const char *given = ""; // NOT_GIVEN: the tags' own name; SHARED: the two main types
        const char *other = "";
    };
    const Case cases[] = {
        {"A.B~12", VARNELO_NAME_SUFFIX},
        {"AB~1", VARNELO_NAME_SUFFIX},
        {"noext", VARNELO_NAME_NO_DOT},
        {"", VARNELO_NAME_NO_DOT},
        {"A.B%2", VARNELO_NAME_BAD_ESCAPE},
        {"%G1.x", VARNELO_NAME_BAD_ESCAPE},
        {"ABCDEFGHI.x", VARNELO_NAME_TOO_LONG},
        {"A.%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41", VARNELO_NAME_TOO_LONG},
        {"A.B%20", VARNELO_NAME_NOT_GIVEN, "A.B"},
        {"A.B%00", VARNELO_NAME_NOT_GIVEN, "A.B"},
        {"A.%41", VARNELO_NAME_NOT_GIVEN, "A.A"},
        {"A.b%2e", VARNELO_NAME_NOT_GIVEN, "A.b%2E"},
        {"A.b.c", VARNELO_NAME_NOT_GIVEN, "A.b%2Ec"},
        {"A~B.x", VARNELO_NAME_NOT_GIVEN, "A%7EB.x"},
        {"CON.x", VARNELO_NAME_NOT_GIVEN, "_CON.x"},
        {"%5F.x", VARNELO_NAME_NOT_GIVEN, "_.x"},
        {".x", VARNELO_NAME_NOT_GIVEN, "_.x"},
        {"_.x", VARNELO_NAME_SHARED, "_", ""},
        {"_CON.x", VARNELO_NAME_SHARED, "_CON", "CON"},
        {"x._", VARNELO_NAME_SHARED, "x", "x"},
        {"__CON.x", VARNELO_NAME_READ_OK, "__CON"},
        {"A_B.x_", VARNELO_NAME_READ_OK, "A_B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VarneloNameTags t = Read(c.name);
        EXPECT_EQ(t.reason, c.reason);
        if (c.reason == VARNELO_NAME_NOT_GIVEN) {
            EXPECT_STREQ(t.given, c.given);
        } else if (c.reason == VARNELO_NAME_SHARED) {
            EXPECT_EQ(Tag(t.maintype, 8), c.given);
            EXPECT_EQ(Tag(t.othermain, 8), c.other);
        } else if (c.reason == VARNELO_NAME_READ_OK) {
            EXPECT_EQ(Tag(t.maintype, 8), c.given);
        }
    }
    EXPECT_EQ(varnelo_archive_name_tags("A.B", 3, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    VarneloNameTags t;
    EXPECT_EQ(varnelo_archive_name_tags(nullptr, 1, &t), VARNELO_ARCHIVE_E_ARGUMENT);
}

class CreateTool : public ::testing::Test {
  protected:
    ChildResult Run(const std::vector<std::string> &args) {
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string());
    }
    std::string Make(const ContainerBuilder &b, const std::string &name) {
        const std::vector<uint8_t> bytes = b.bytes();
        const fs::path path = files.path() / name;
        WriteAll(path, std::string(bytes.begin(), bytes.end()));
        return path.string();
    }
    TempDir scratch, files;
};

// Tags that read back: escapes, UTF-8, a NUL inside, an empty item, and an
// item past the table's end in a big one.
ContainerBuilder ReadsBack(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.add({"NOTES", "intro", Pattern(21, 1)});
    b.add({"ALPHA", "a/b:c*d", Pattern(300, 2)});
    b.add({"caf\xc3\xa9", "x y", Pattern(4099, 3)});
    b.add({std::string("A\0B", 3), "%~.", Pattern(17, 4)});
    b.add({"ZERO", "empty", {}});
    b.add({"MEDIA", "payload", Pattern(70000, 5)});
    return b;
}

TEST_F(CreateTool, ExtractAllThenCreateGivesTheRecordsBack) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        const std::string form = enciphered ? "enc" : "plain";
        const std::string image = Make(ReadsBack(enciphered), form + ".img");
        const fs::path dir = files.path() / (form + "-parts");
        ChildResult r = Run({"extract-all", image, "-d", dir.string(), "-q"});
        ASSERT_EQ(r.exit_code, kOk) << r.err;

        // The original's records in the order of their names.
        uint8_t header[VARNELO_HEADER_SIZE];
        std::vector<Held> want = Records(image, nullptr, header);
        std::vector<std::pair<std::string, Held>> named;
        VarneloArchive *archive = nullptr;
        ASSERT_EQ(varnelo_archive_open(image.c_str(), &archive, nullptr), VARNELO_ARCHIVE_OK);
        for (uint32_t i = 0; i < want.size(); ++i) {
            char name[128];
            ASSERT_EQ(varnelo_archive_file_name(archive, i, name, sizeof name, nullptr), VARNELO_ARCHIVE_OK);
            named.emplace_back(name, want[i]);
        }
        varnelo_archive_close(archive);
        std::sort(named.begin(), named.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        want.clear();
        for (const auto &n : named) want.push_back(n.second);

        const fs::path out = files.path() / (form + "-new.img");
        std::vector<std::string> args = {"create", "-o", out.string(), dir.string()};
        if (enciphered) {
            WriteAll(files.path() / "header.bin", std::string(header, header + VARNELO_HEADER_SIZE));
            args.insert(args.end(), {"--enciphered", "--header", (files.path() / "header.bin").string()});
        }
        r = Run(args);
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        const uint64_t size = fs::file_size(out);
        EXPECT_EQ(r.out, out.string() + ": " + (enciphered ? "enciphered" : "plain") + " container, 6 items, " +
                             std::to_string(size) + " bytes\n");
        EXPECT_EQ(r.err, "");
        uint32_t form_read = 2;
        uint8_t new_header[VARNELO_HEADER_SIZE];
        EXPECT_EQ(Records(out.string(), &form_read, new_header), want);
        EXPECT_EQ(form_read, enciphered ? 1u : 0u);
        if (enciphered) {
            EXPECT_EQ(std::memcmp(header, new_header, VARNELO_HEADER_SIZE), 0) << "the header given";
        }
    }
}

TEST_F(CreateTool, TagsAreTakenAsListShowsThemInTheOrderGiven) {
    WriteAll(files.path() / "one", "hello");
    WriteAll(files.path() / "two", "world!!");
    const fs::path out = files.path() / "two.img";
    const ChildResult r = Run({"create", "-o", out.string(), "ZED", "a\\x20", (files.path() / "one").string(), "-v",
                               "ALPHA", "\\0", (files.path() / "two").string()});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out, out.string() + ": plain container, 2 items, 2140 bytes\n");
    EXPECT_EQ(r.err, "record 0 (\"ZED\" \"a\\x20\"): 5 bytes at 0x00000850 from '" + (files.path() / "one").string() +
                         "'\nrecord 1 (\"ALPHA\" \"\\0\"): 7 bytes at 0x00000855 from '" +
                         (files.path() / "two").string() + "'\n");
    const std::vector<Held> want = {{Padded("ZED", 8), Padded("a ", 16), "hello"},
                                    {Padded("ALPHA", 8), Padded("", 16), "world!!"}};
    EXPECT_EQ(Records(out.string()), want);
}

TEST_F(CreateTool, RefusalsAreToldAndNothingIsWritten) {
    const fs::path good = files.path() / "good";
    fs::create_directory(good);
    WriteAll(good / "NOTES.intro", "hello");
    WriteAll(files.path() / "short.bin", std::string(79, 'h'));
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> spoil; // on a copy of `good`
        std::vector<std::string> args;               // {DIR} for the copy; none: the copy alone
        int code;
        std::vector<std::string> says; // {DIR} stands for the copy
    };
    const std::string hint = "for an exact copy of a container use unpack and pack";
    const std::vector<Case> cases = {
        {"an index suffix", [](const fs::path &d) { WriteAll(d / "NOTES.intro~1", "x"); }, {}, kUsage,
         {"varnelo: '{DIR}/NOTES.intro~1' is not a name that reads back as tags: it ends in a '~N' suffix", hint}},
        {"a name that two tags share", [](const fs::path &d) { WriteAll(d / "X._", "x"); }, {}, kUsage,
         {"'{DIR}/X._' is not a name that reads back as tags: two pairs of tags have this name, \"X\" \"_\" and "
          "\"X\" \"\\0\"",
          hint}},
        {"a trailing space that no name keeps", [](const fs::path &d) { WriteAll(d / "A.B%20", "x"); }, {}, kUsage,
         {"'{DIR}/A.B%20' is not a name that reads back as tags: it reads as the tags \"A\" \"B\\x20\", which "
          "extract-all names 'A.B'"}},
        {"no dot", [](const fs::path &d) { WriteAll(d / "README", "x"); }, {}, kUsage,
         {"'{DIR}/README' is not a name that reads back as tags: it has no '.' between a main type and a subtype"}},
        {"every bad name is told",
         [](const fs::path &d) {
             WriteAll(d / "README", "x");
             WriteAll(d / "A.B~2", "x");
         },
         {},
         kUsage,
         {"'{DIR}/A.B~2' is not", "'{DIR}/README' is not"}},
        {"an unpack folder", [](const fs::path &d) { WriteAll(d / "varnelo.manifest.json", "{}"); }, {}, kUsage,
         {"'{DIR}' holds varnelo.manifest.json: it is a folder that unpack made, which varnelo pack puts back "
          "together"}},
        {"a folder", [](const fs::path &d) { fs::create_directory(d / "SUB.dir"); }, {}, kCannotOpen,
         {"cannot read '{DIR}/SUB.dir': it is not a regular file"}},
        {"a missing file", nullptr, {"NOTES", "intro", "{DIR}/missing"}, kCannotOpen,
         {"cannot read '{DIR}/missing': "}},
        {"tags without a file", nullptr, {"NOTES", "intro"}, kUsage,
         {"create takes a folder, or MAINTYPE SUBTYPE FILE for each record (2 arguments given)"}},
        {"a bad escape", nullptr, {"NOTES", "in\\qtro", "{DIR}/NOTES.intro"}, kUsage, {"unknown escape \\q"}},
        {"a header of 79 bytes", nullptr, {"{DIR}", "--header", files.path().string() + "/short.bin"}, kUsage,
         {"short.bin' holds 79 bytes; a header is 80 bytes"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = files.path() / ("case" + std::to_string(n++));
        fs::copy(good, dir);
        if (c.spoil) c.spoil(dir);
        const fs::path out_dir = files.path() / ("out" + std::to_string(n));
        fs::create_directory(out_dir);
        std::vector<std::string> args = {"create", "-o", (out_dir / "x.img").string()};
        if (c.args.empty()) args.push_back(dir.string());
        for (std::string a : c.args) {
            if (const size_t at = a.find("{DIR}"); at != std::string::npos) a.replace(at, 5, dir.string());
            args.push_back(a);
        }
        const ChildResult r = Run(args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        for (std::string says : c.says) {
            for (size_t at; (at = says.find("{DIR}")) != std::string::npos;) says.replace(at, 5, dir.string());
            EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        }
        EXPECT_TRUE(fs::is_empty(out_dir)) << "nothing written";
    }
    // IMAGE is never one of its own records' files.
    const fs::path self = files.path() / "self";
    fs::copy(good, self);
    ChildResult same = Run({"create", "-o", (self / "NOTES.intro").string(), self.string(), "--force"});
    EXPECT_EQ(same.exit_code, kUsage) << same.err;
    EXPECT_NE(same.err.find("NOTES.intro' is IMAGE and the file of a record"), std::string::npos) << same.err;
    EXPECT_EQ(ReadAll(self / "NOTES.intro"), "hello");
#ifndef _WIN32
    // A name's control bytes are shown escaped, so that no name forges a line.
    const fs::path forged = files.path() / "forged";
    fs::copy(good, forged);
    WriteAll(forged / "A.b\nvarnelo: done", "x");
    same = Run({"create", "-o", (files.path() / "forged.img").string(), forged.string()});
    EXPECT_EQ(same.exit_code, kUsage) << same.err;
    EXPECT_NE(same.err.find("'" + forged.string() + "/A.b\\x0avarnelo: done' is not a name"), std::string::npos)
        << same.err;
    EXPECT_EQ(same.err.find("\nvarnelo: done"), std::string::npos) << same.err;
    // A FIFO is refused without being waited on.
    const fs::path fifo_dir = files.path() / "fifo";
    fs::copy(good, fifo_dir);
    ASSERT_EQ(mkfifo((fifo_dir / "F.fifo").c_str(), 0600), 0);
    ChildResult r = Run({"create", "-o", (files.path() / "fifo.img").string(), fifo_dir.string()});
    EXPECT_EQ(r.exit_code, kCannotOpen) << r.err;
    EXPECT_NE(r.err.find("F.fifo"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(files.path() / "fifo.img"));
#else
    ChildResult r;
#endif
    // An existing IMAGE is replaced only with --force.
    const fs::path out = files.path() / "exists.img";
    WriteAll(out, "old");
    r = Run({"create", "-o", out.string(), good.string()});
    EXPECT_EQ(r.exit_code, kCannotWrite) << r.err;
    EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(out), "old");
    r = Run({"create", "-o", out.string(), good.string(), "--force", "-q"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<Held> want = {{Padded("NOTES", 8), Padded("intro", 16), "hello"}};
    EXPECT_EQ(Records(out.string()), want);
}

#ifndef _WIN32
// A folder of more files than a process may hold open: each is opened again
// beneath the folder when it is read.
TEST_F(CreateTool, AFolderOfMoreFilesThanCanBeOpenAtOnce) {
    const fs::path dir = files.path() / "many";
    fs::create_directory(dir);
    std::vector<Held> want;
    for (int i = 0; i < 400; ++i) {
        const std::string sub = "f" + std::to_string(1000 + i), data = "item " + std::to_string(i);
        WriteAll(dir / ("MANY." + sub), data);
        want.push_back({Padded("MANY", 8), Padded(sub, 16), data});
    }
    const fs::path out = files.path() / "many.img";
    const ChildResult r = RunChild("/bin/sh", {"-c", "ulimit -n 300 && exec \"$0\" create -o \"$1\" \"$2\" -q",
                                               SiblingProgram("varnelo"), out.string(), dir.string()},
                                   scratch.path().string());
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(Records(out.string()), want);
}
#endif

TEST_F(CreateTool, PackTellsTheFilesThatItsManifestDoesNotName) {
    ContainerBuilder b(false);
    b.add({"NOTES", "intro", Pattern(21, 1)});
    b.add({"ALPHA", "settings", Pattern(40, 2)});
    const std::string image = Make(b, "orig.img");
    const fs::path dir = files.path() / "parts";
    ChildResult r = Run({"unpack", image, "-d", dir.string(), "-q"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    WriteAll(dir / "EXTRA.notes", "new");
    WriteAll(dir / "B.more", "new");
    WriteAll(dir / ".orig.img.123-0a1f.tmp", "left by a run"); // the tool's own temporary files are not told
    fs::create_directory(dir / "sub");                          // nor folders
    const std::string warnings = "varnelo: warning: '" + dir.string() + "/B.more' is not in the manifest: it is not packed\n"
                                 "varnelo: warning: '" + dir.string() + "/EXTRA.notes' is not in the manifest: it is not packed\n"
                                 "varnelo: use varnelo add, or list it in the manifest\n";
    const fs::path out = files.path() / "packed.img";
    r = Run({"pack", dir.string(), "-o", out.string()});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, warnings);
    EXPECT_EQ(ReadAll(out), ReadAll(image));
    r = Run({"pack", dir.string(), "-o", (files.path() / "quiet.img").string(), "-q"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "");
    r = Run({"pack", dir.string(), "-o", (files.path() / "strict.img").string(), "--strict"});
    EXPECT_EQ(r.exit_code, kUsage);
    EXPECT_EQ(r.err, "varnelo: '" + dir.string() + "/B.more' is not in the manifest\n"
                     "varnelo: '" + dir.string() + "/EXTRA.notes' is not in the manifest\n"
                     "varnelo: use varnelo add, or list it in the manifest\n");
    EXPECT_FALSE(fs::exists(files.path() / "strict.img"));
    // Without the extra files --strict packs as ever.
    fs::remove(dir / "EXTRA.notes");
    fs::remove(dir / "B.more");
    r = Run({"pack", dir.string(), "-o", (files.path() / "strict.img").string(), "--strict"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadAll(files.path() / "strict.img"), ReadAll(image));
}

} // namespace
