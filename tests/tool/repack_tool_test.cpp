// varnelo unpack, pack and replace end to end, run as child processes on
// the test builder's containers: round trips byte for byte, edits, form
// conversion, and a table of faulty folders, each with its message and exit
// code and nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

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
using varnelo::testing::ChildSetup;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

// Exit codes the child is expected to end with. The tests compare them exactly, so a fault
// reported under the wrong code fails even when its message is right.
constexpr int kOk = 0, kFailure = 1, kUsage = 2, kCannotOpen = 3, kNotContainer = 4, kNoItem = 5, kCannotWrite = 6;

// Changes the first occurrence only. A `from` that is missing fails the test and returns the text
// as it was; without that check a reworded manifest would turn a faulty-folder case into a good
// folder. EXPECT is used because ASSERT cannot stand in a function that returns a value.
std::string Replaced(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Awkward on purpose: a record hidden by an earlier one's tags, one that
// reads part of another's bytes, storelen past filelen, trailing bytes.
ContainerBuilder Awkward(bool enciphered) {
    // Record numbers follow the order of the add calls: ALPHA 0, MEDIA 1, the two NOTES 2 and 3,
    // PART 4. The tests rely on them in messages, in `--index` and in the file name
    // `NOTES.readme~3`, so a new record belongs at the end.
    ContainerBuilder b(enciphered);
    b.align_items(512);
    b.add({"ALPHA", "settings", Pattern(21, 1)});
    b.add({"MEDIA", "payload", Pattern(300000, 2)});
    ItemDesc longer{"NOTES", "readme", Pattern(100, 3)};
    // The item is given 100 bytes of data but a length of 37, so 63 stored bytes lie past its end
    // and must still come back when the container is packed.
    longer.filelen = 37;
    b.add(longer);
    b.add({"NOTES", "readme", Pattern(4099, 4)});
    ItemDesc inside{"PART", "of-media", {}};
    // 6144 + 4608 is 10752, a multiple of the 512 set above. The record covers bytes 4608 to 5607
    // of MEDIA's payload.
    inside.offset = 6144 + 4608; // inside MEDIA.payload, which lies at 6144
    inside.store = false;
    // No data is given for this record, so both lengths are set by hand.
    inside.storelen = inside.filelen = 1000;
    b.add(inside);
    // The offset of PART is built on this number. If the builder's layout moves, this fails here
    // instead of leaving PART to point at other bytes.
    EXPECT_EQ(b.placed(1).offset, 6144u);
    return b;
}

// gtest makes a new fixture for each test, so both folders start empty every time. Names need to
// differ only within one test, which is why the loops over both forms put "e" or "p" into them.
class RepackTool : public ::testing::Test {
  protected:
    // Waits for the tool and hands back its exit code and both output streams. The child gets
    // `scratch`, not `files`, so what a test counts in `files` is not mixed up with it.
    ChildResult Run(const std::vector<std::string> &args) {
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string());
    }
    // Writes the builder's container, with `trailing` bytes after it.
    std::string Make(const ContainerBuilder &b, const std::string &name, size_t trailing = 0) {
        std::vector<uint8_t> bytes = b.bytes();
        // With `trailing` 0 this is empty and the file holds just the container.
        const std::vector<uint8_t> more = Pattern(trailing, 9);
        bytes.insert(bytes.end(), more.begin(), more.end());
        const fs::path path = files.path() / name;
        WriteAll(path, std::string(bytes.begin(), bytes.end()));
        return path.string();
    }
    // Unpacks `image` into a fresh folder `name`. Returns the folder.
    fs::path Unpack(const std::string &image, const std::string &name) {
        // `name` must not have been used in this test: create_directory accepts a folder that is
        // already there, but unpack without `--force` refuses names it finds in it.
        const fs::path dir = files.path() / name;
        fs::create_directory(dir);
        const ChildResult r = Run({"unpack", image, "-d", dir.string()});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        return dir;
    }
    // `files` holds the images and folders of the test; `scratch` is only passed on to RunChild.
    TempDir scratch, files;
};

TEST_F(RepackTool, UnpackThenPackGivesTheSameBytes) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        const std::string tag = enciphered ? "e" : "p";
        const std::string image = Make(Awkward(enciphered), "a-" + tag + ".img", 333);
        const fs::path dir = Unpack(image, "unpacked-" + tag);
        const std::vector<uint8_t> alpha = Pattern(21, 1);
        EXPECT_EQ(ReadAll(dir / "ALPHA.settings"), std::string(alpha.begin(), alpha.end()));
        EXPECT_TRUE(fs::exists(dir / "NOTES.readme~3"));
        EXPECT_TRUE(fs::exists(dir / "varnelo.manifest.json"));
        EXPECT_TRUE(fs::exists(dir / "varnelo.side.bin"));
        const std::string out = (files.path() / ("back-" + tag + ".img")).string();
        const ChildResult r = Run({"pack", dir.string(), "-o", out});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_NE(r.out.find("5 items"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("; 0 changed"), std::string::npos) << r.out;
        EXPECT_TRUE(ReadAll(out) == ReadAll(image));
    }
}

// The hostile tags of the tools' name tables: unpack gives every record its
// extract-all name, and pack gives the same bytes back.
TEST_F(RepackTool, HostileNamesComeBackByteForByte) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        ContainerBuilder b(enciphered);
        const auto cases = varnelo::testing::HostileNameCases();
        // Sizes run 1, 8, 15 and so on, each with its own seed, so no item is empty and a mix-up
        // between two records shows in the bytes.
        for (size_t i = 0; i < cases.size(); ++i) b.add({cases[i].main, cases[i].sub, Pattern(i * 7 + 1, uint32_t(i))});
        const std::string tag = enciphered ? "e" : "p";
        const std::string image = Make(b, "names-" + tag + ".img");
        const fs::path dir = Unpack(image, "names-" + tag);
        // The table's names are UTF-8; u8path reads them as such even where the platform's narrow
        // encoding is another.
        for (const auto &c : cases) EXPECT_TRUE(fs::exists(dir / fs::u8path(c.name))) << c.name;
        const std::string out = image + ".back";
        const ChildResult r = Run({"pack", dir.string(), "-o", out});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_TRUE(ReadAll(out) == ReadAll(image));
    }
}

// An edited item file: that item is stored anew, the others read as
// before, and --plain / --enciphered convert the form.
TEST_F(RepackTool, EditedItemAndConvertedForm) {
    const std::string image = Make(Awkward(true), "edit.img");
    const fs::path dir = Unpack(image, "edit");
    const std::vector<uint8_t> fresh = Pattern(7777, 42);
    // The item grows from 21 bytes to 7777, so it cannot simply be written over its old place.
    WriteAll(dir / "ALPHA.settings", std::string(fresh.begin(), fresh.end()));
    // The empty string stands for no option, where pack keeps the form the folder was unpacked
    // from.
    for (const char *form : {"", "--plain", "--enciphered"}) {
        SCOPED_TRACE(form);
        const std::string out = (files.path() / (std::string("edited") + form + ".img")).string();
        std::vector<std::string> args = {"pack", dir.string(), "-o", out};
        // An empty form must not be pushed, since the tool would receive it as an argument of its
        // own.
        if (*form) args.push_back(form);
        ChildResult r = Run(args);
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        // The same count is expected for all three forms: converting the container does not make
        // its untouched items count as changed.
        EXPECT_NE(r.out.find("; 1 changed"), std::string::npos) << r.out;
        r = Run({"check", out});
        EXPECT_EQ(r.exit_code, kOk) << r.out;
        r = Run({"extract", out, "ALPHA", "settings", "-o", out + ".alpha"});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_TRUE(ReadAll(out + ".alpha") == std::string(fresh.begin(), fresh.end()));
        for (const char *name : {"MEDIA.payload", "NOTES.readme", "NOTES.readme~3"}) {
            const fs::path again = files.path() / (std::string("again") + form);
            fs::create_directories(again);
            // The folder is shared by the three names of one form, so from the second round on
            // `--force` is needed to unpack over the first.
            r = Run({"unpack", out, "-d", again.string(), "--force"});
            ASSERT_EQ(r.exit_code, kOk) << r.err;
            EXPECT_TRUE(ReadAll(again / name) == ReadAll(dir / name)) << name;
        }
        const ChildResult l = Run({"list", out});
        // The source image is enciphered, so both the empty form and `--enciphered` must list as
        // enciphered.
        EXPECT_NE(l.out.find(std::string("form:   ") + (std::string(form) == "--plain" ? "plain" : "enciphered")),
                  std::string::npos)
            << l.out;
    }
}

// A file edited in place, its size kept: found changed by its hash, also
// when another record reads part of its bytes (which keeps its own).
TEST_F(RepackTool, SameSizeEditsAreFoundByTheirHash) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        const std::string tag = enciphered ? "e" : "p";
        const std::string image = Make(Awkward(enciphered), "same-" + tag + ".img");
        const fs::path dir = Unpack(image, "same-" + tag);
        // Taken before any edit, to show later that changing MEDIA leaves PART's content alone.
        const std::string part = ReadAll(dir / "PART.of-media");
        for (const char *name : {"NOTES.readme~3", "MEDIA.payload"}) {
            SCOPED_TRACE(name);
            std::string bytes = ReadAll(dir / name);
            // XOR with a value other than zero always changes the byte and keeps the size. For
            // MEDIA it is byte 150000, well outside the range PART reads.
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
            WriteAll(dir / name, bytes);
            // Each round needs an output name of its own, because pack refuses a file that exists.
            const std::string out = image + "." + name;
            ChildResult r = Run({"pack", dir.string(), "-o", out});
            ASSERT_EQ(r.exit_code, kOk) << r.err;
            // Edits pile up in the one folder: when MEDIA's turn comes, `NOTES.readme~3` is still
            // edited, so the count is 2. PART is not among them, as its own file did not change.
            // Swapping the two names would break these numbers.
            const std::string counted = std::string("; ") + (std::string(name) == "MEDIA.payload" ? "2" : "1") + " changed";
            EXPECT_NE(r.out.find(counted), std::string::npos) << r.out;
            // To standard output, which cannot be written twice: the same
            // bytes, the summary on standard error.
            r = Run({"pack", dir.string(), "-o", "-"});
            ASSERT_EQ(r.exit_code, kOk) << r.err;
            EXPECT_TRUE(r.out == ReadAll(out));
            EXPECT_NE(r.err.find("standard output: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(counted), std::string::npos) << r.err;
            const fs::path again = files.path() / ("again-" + tag + name);
            fs::create_directory(again);
            r = Run({"unpack", out, "-d", again.string()});
            ASSERT_EQ(r.exit_code, kOk) << r.err;
            EXPECT_TRUE(ReadAll(again / name) == bytes);
            EXPECT_TRUE(ReadAll(again / "PART.of-media") == part);
            EXPECT_EQ(ReadAll(again / "ALPHA.settings"), ReadAll(dir / "ALPHA.settings"));
        }
    }
}

// An item file cut short by hand, down to a part of its old bytes or to
// nothing: stored anew ("1 changed"), to a file and to standard output
// alike, and read back as it now is; the other items as they were.
TEST_F(RepackTool, ShortenedItemFilesAreStoredAnew) {
    for (const bool enciphered : {false, true}) {
        const std::string tag = enciphered ? "e" : "p";
        const std::string image = Make(Awkward(enciphered), "short-" + tag + ".img");
        for (const uintmax_t keep : {uintmax_t{4000}, uintmax_t{0}}) {
            SCOPED_TRACE((enciphered ? "enciphered, " : "plain, ") + std::to_string(keep) + " bytes kept");
            const std::string run = tag + std::to_string(keep);
            const fs::path dir = Unpack(image, "short-" + run);
            const std::string media = ReadAll(dir / "MEDIA.payload"), alpha = ReadAll(dir / "ALPHA.settings");
            ASSERT_EQ(fs::file_size(dir / "NOTES.readme~3"), 4099u);
            fs::resize_file(dir / "NOTES.readme~3", keep);
            const std::string shortened = ReadAll(dir / "NOTES.readme~3");
            const std::string out = (files.path() / ("short-" + run + ".img")).string();
            ChildResult r = Run({"pack", dir.string(), "-o", out});
            ASSERT_EQ(r.exit_code, kOk) << r.err;
            EXPECT_NE(r.out.find("; 1 changed\n"), std::string::npos) << r.out;
            r = Run({"pack", dir.string(), "-o", "-"});
            ASSERT_EQ(r.exit_code, kOk) << r.err;
            EXPECT_NE(r.err.find("; 1 changed\n"), std::string::npos) << r.err;
            EXPECT_TRUE(r.out == ReadAll(out)) << "the same container to standard output";
            r = Run({"check", out});
            EXPECT_EQ(r.exit_code, kOk) << r.out;
            const fs::path again = files.path() / ("short-again-" + run);
            fs::create_directory(again);
            r = Run({"unpack", out, "-d", again.string()});
            ASSERT_EQ(r.exit_code, kOk) << r.err;
            EXPECT_EQ(fs::file_size(again / "NOTES.readme~3"), keep);
            EXPECT_TRUE(ReadAll(again / "NOTES.readme~3") == shortened);
            EXPECT_TRUE(ReadAll(again / "MEDIA.payload") == media);
            EXPECT_TRUE(ReadAll(again / "ALPHA.settings") == alpha);
        }
    }
}

// Runs from the refusal of a taken name, through `--force`, to folders that must be made or cannot
// be, and images that cannot be read. The steps share `dir`, so their order matters.
TEST_F(RepackTool, UnpackRefusesExistingNamesUnlessForced) {
    const std::string image = Make(Awkward(false), "exist.img");
    const fs::path dir = files.path() / "exist";
    fs::create_directory(dir);
    WriteAll(dir / "MEDIA.payload", "mine");
    ChildResult r = Run({"unpack", image, "-d", dir.string()});
    EXPECT_EQ(r.exit_code, kCannotWrite);
    EXPECT_NE(r.err.find("'MEDIA.payload' is already in '" + dir.string() + "' (record 1, \"MEDIA\" \"payload\"); nothing was written"),
              std::string::npos)
        << r.err;
    // Only the file put there beforehand remains. Record 0's name was free, so its absence shows
    // that all names are checked before the first item is written.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    r = Run({"unpack", image, "-d", dir.string(), "--force"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    // 300000 bytes in place of the 4 of "mine" show that the file was really replaced.
    EXPECT_EQ(ReadAll(dir / "MEDIA.payload").size(), 300000u);
#ifndef _WIN32
    // A record whose file name is the image's own: never replaced.
    {
        ContainerBuilder self(false);
        // These tags give the file name `self.img`, which is the name the image bears in the
        // target folder.
        self.add({"self", "img", Pattern(10, 1)});
        const fs::path own = dir / "self.img";
        // The source stays outside `dir`, to compare the image with after the refused run.
        const std::string made = Make(self, "self-source.img");
        fs::copy_file(made, own);
        r = Run({"unpack", own.string(), "-d", dir.string(), "--force"});
        EXPECT_EQ(r.exit_code, kCannotWrite);
        EXPECT_NE(r.err.find("'self.img' in '" + dir.string() + "' is the image itself; nothing was written"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(ReadAll(own), ReadAll(made));
    }
#endif
    // A folder that is not there is made, with its parents, as extract-all makes it.
    const fs::path made = files.path() / "missing" / "nested";
    r = Run({"unpack", image, "-d", made.string()});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(ReadAll(made / "MEDIA.payload").size(), 300000u);
    EXPECT_TRUE(fs::exists(made / "varnelo.manifest.json"));
    WriteAll(files.path() / "plain-file", "x");
    // A regular file stands where a parent folder would be needed, so the folder cannot be made.
    r = Run({"unpack", image, "-d", (files.path() / "plain-file" / "below").string()});
    EXPECT_EQ(r.exit_code, kCannotWrite);
    // `dir` is full by now and `--force` is left out, yet the expected code is that of the image:
    // it is opened before the folder's names are looked at.
    r = Run({"unpack", (files.path() / "none.img").string(), "-d", dir.string()});
    EXPECT_EQ(r.exit_code, kCannotOpen);
    // These 75 bytes are fewer than a header takes, so the text is refused for its length.
    WriteAll(files.path() / "text.img", "this is not a container at all, not even close to one, no no no no no no no");
    r = Run({"unpack", (files.path() / "text.img").string(), "-d", dir.string()});
    EXPECT_EQ(r.exit_code, kNotContainer);
    EXPECT_NE(r.err.find("is not an image container: it is too short for a header"), std::string::npos) << r.err;
}

// Faulty folders: each is told, with its exit code, and nothing is written.
TEST_F(RepackTool, FaultyFoldersAreToldAndNothingIsWritten) {
    const std::string image = Make(Awkward(true), "faulty.img", 10);
    const fs::path good = Unpack(image, "good");
    const std::string manifest = ReadAll(good / "varnelo.manifest.json");
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> spoil;
        int code;
        std::string says; // {DIR} stands for the folder
    };
    const std::vector<Case> cases = {
        {"no manifest", [](const fs::path &d) { fs::remove(d / "varnelo.manifest.json"); }, kCannotOpen,
         "varnelo: '{DIR}' holds no varnelo.manifest.json: pack takes a folder made by unpack; varnelo create "
         "makes a new container\n"},
        {"not JSON", [](const fs::path &d) { WriteAll(d / "varnelo.manifest.json", "{\n  \"format\": nope\n}\n"); },
         kUsage, "{DIR}/varnelo.manifest.json:2: unexpected 'n'"},
        {"bad field",
         [&](const fs::path &d) { WriteAll(d / "varnelo.manifest.json", Replaced(manifest, "\"form\": \"enciphered\"", "\"form\": 7")); },
         kUsage, "{DIR}/varnelo.manifest.json:4: form: a string is needed"},
        {"bad record field",
         [&](const fs::path &d) { WriteAll(d / "varnelo.manifest.json", Replaced(manifest, "\"file\": \"MEDIA.payload\"", "\"file\": \"a/b\"")); },
         kUsage, "records[1].file: a plain file name in the folder is needed"},
        {"missing item file", [](const fs::path &d) { fs::remove(d / "MEDIA.payload"); }, kCannotOpen,
         "cannot read '{DIR}/MEDIA.payload' (record 1, \"MEDIA\" \"payload\"): "},
        {"item file is a folder",
         [](const fs::path &d) {
             fs::remove(d / "NOTES.readme");
             fs::create_directory(d / "NOTES.readme");
         },
         kCannotOpen, "cannot read '{DIR}/NOTES.readme' (record 2, \"NOTES\" \"readme\"): it is not a regular file"},
        {"missing side file", [](const fs::path &d) { fs::remove(d / "varnelo.side.bin"); }, kCannotOpen,
         "cannot read '{DIR}/varnelo.side.bin': "},
        {"side file of another size", [](const fs::path &d) { WriteAll(d / "varnelo.side.bin", "12345"); }, kCannotOpen,
         "'{DIR}/varnelo.side.bin' holds 5 bytes, but the manifest's side.size is "},
        // A size of 2^42 would make a 4 TiB file; a record's size past what
        // its fields hold would lay its file over the next record's place.
        {"container size past its parts",
         [&](const fs::path &d) {
             WriteAll(d / "varnelo.manifest.json",
                      Replaced(manifest, "\"size\": " + std::to_string(fs::file_size(image)) + ",",
                               "\"size\": 4398046511104,"));
         },
         kUsage,
         "{DIR}/varnelo.manifest.json:5: size: 4398046511104, but the header, the item table, the records and the gaps "
         "end at byte " + std::to_string(fs::file_size(image)) + "\n"},
        {"record size past what its fields hold",
         [&](const fs::path &d) {
             WriteAll(d / "varnelo.manifest.json", Replaced(manifest, "\"size\": 21,", "\"size\": 101,"));
             WriteAll(d / "ALPHA.settings", std::string(101, 'x'));
         },
         kUsage, "records[0].size: 101, but its storelen 21, filelen 21 and offset "},
        // Its file and hash as they were, its offset moved over the table:
        // it would read the table's bytes, not its file's.
        {"record moved over the item table",
         [&](const fs::path &d) {
             std::string text = manifest;
             const size_t at = text.find("\"offset\": ", text.find("\"file\": \"ALPHA.settings\"")) + 10;
             text.replace(at, text.find('}', at) - at, "80");
             WriteAll(d / "varnelo.manifest.json", text);
         },
         kUsage,
         "{DIR}/varnelo.manifest.json:" +
             std::to_string(2 + std::count(manifest.begin(), manifest.begin() + static_cast<std::ptrdiff_t>(
                                                                manifest.find("\"file\": \"ALPHA.settings\"")),
                                           '\n')) +
             ": records[0].offset: it lies over the item table, but 'ALPHA.settings' does not hold the table's bytes "
             "there (bytes 80 to 111 of the container)\n"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = files.path() / ("case" + std::to_string(n++));
        fs::copy(good, dir, fs::copy_options::recursive);
        c.spoil(dir);
        const fs::path out_dir = files.path() / ("out" + std::to_string(n));
        fs::create_directory(out_dir);
        const ChildResult r = Run({"pack", dir.string(), "-o", (out_dir / "x.img").string()});
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        std::string says = c.says;
        for (size_t at; (at = says.find("{DIR}")) != std::string::npos;) says.replace(at, 5, dir.string());
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(out_dir)) << "nothing written";
    }
    // An existing output without --force, a folder that is not there.
    const fs::path out = files.path() / "exists.img";
    WriteAll(out, "old");
    ChildResult r = Run({"pack", good.string(), "-o", out.string()});
    EXPECT_EQ(r.exit_code, kCannotWrite);
    EXPECT_NE(r.err.find("exists; nothing was written: --force replaces it"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(out), "old");
    r = Run({"pack", good.string(), "-o", out.string(), "--force"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_TRUE(ReadAll(out) == ReadAll(image));
    r = Run({"pack", good.string(), "-o", (files.path() / "no" / "such.img").string()});
    EXPECT_EQ(r.exit_code, kCannotWrite);
    // Usage.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"pack", good.string()},
             {"pack", good.string(), "-o", "x.img", "--plain", "--enciphered"},
             {"unpack", image},
             {"unpack", image, "-d", good.string(), "--skip-existing"},
             {"replace", image, "A", "B", "-o", "x.img"},
             {"replace", image, "--index", "1", "f", "g", "-o", "x.img"}}) {
        EXPECT_EQ(Run(args).exit_code, kUsage) << args.size();
    }
}

// The line of the manifest that names `file`.
int LineOf(const std::string &manifest, const std::string &file) {
    const size_t at = manifest.find("\"file\": \"" + file + "\"");
    EXPECT_NE(at, std::string::npos) << file;
    return 1 + static_cast<int>(std::count(manifest.begin(), manifest.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

#ifndef _WIN32
// What pack reads stays inside its folder: a link out of it is followed
// only when the caller owns it or with --follow-links, a device, a FIFO or
// another user's hard link is refused with the manifest's line, and
// nothing is written. The manifest and the side file are held to the same.
TEST_F(RepackTool, PackReadsOnlyWhatStaysInsideTheFolder) {
    const std::string image = Make(Awkward(false), "inside.img");
    const fs::path good = Unpack(image, "inside");
    const std::string manifest = ReadAll(good / "varnelo.manifest.json");
    const bool root = ::geteuid() == 0;
    const fs::path secret = files.path() / "secret";
    WriteAll(secret, "root's secret bytes");
    const fs::path theirs = files.path() / "theirs";
    WriteAll(theirs, std::string(21, 's'));
    if (root) {
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    auto foreign_link = [](const fs::path &target, const fs::path &link) {
        fs::remove(link);
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    };
    const std::string manifest_at = "{DIR}/varnelo.manifest.json:";
    const std::string alpha = manifest_at + std::to_string(LineOf(manifest, "ALPHA.settings")) + ": records[0].file: ";
    const std::string notfollowed = "' is a symbolic link that another user (uid 65534, nobody) owns: it is not "
                                    "followed (--follow-links follows it)\n";
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> spoil;
        bool needs_root;
        bool follow;       // with --follow-links
        int code;
        std::string says;  // the whole of standard error ("" for a success)
    };
    const std::vector<Case> cases = {
        {"a link of another user out of the folder",
         [&](const fs::path &d) { foreign_link(secret, d / "ALPHA.settings"); }, true, false, kCannotOpen,
         "varnelo: " + alpha + "'ALPHA.settings" + notfollowed},
        {"the same with --follow-links",
         [&](const fs::path &d) { foreign_link(secret, d / "ALPHA.settings"); }, true, true, kOk, ""},
        {"the caller's own link to an edited file",
         [&](const fs::path &d) {
             WriteAll(d.parent_path() / (d.filename().string() + "-edited.bin"), "edited");
             fs::remove(d / "ALPHA.settings");
             fs::create_symlink("../" + d.filename().string() + "-edited.bin", d / "ALPHA.settings");
         },
         false, false, kOk, ""},
        {"a FIFO",
         [](const fs::path &d) {
             fs::remove(d / "ALPHA.settings");
             ASSERT_EQ(::mkfifo((d / "ALPHA.settings").c_str(), 0600), 0);
         },
         false, false, kCannotOpen, "varnelo: " + alpha + "'ALPHA.settings' is a FIFO\n"},
        {"a link to a device",
         [](const fs::path &d) {
             fs::remove(d / "ALPHA.settings");
             fs::create_symlink("/dev/zero", d / "ALPHA.settings");
         },
         false, false, kCannotOpen, "varnelo: " + alpha + "'ALPHA.settings' is a device\n"},
        {"a device",
         [](const fs::path &d) {
             fs::remove(d / "ALPHA.settings");
             ASSERT_EQ(::mknod((d / "ALPHA.settings").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
         },
         true, false, kCannotOpen, "varnelo: " + alpha + "'ALPHA.settings' is a device\n"},
        {"a hard link to another user's file",
         [&](const fs::path &d) {
             fs::remove(d / "ALPHA.settings");
             fs::create_hard_link(theirs, d / "ALPHA.settings");
         },
         true, false, kCannotOpen,
         "varnelo: " + alpha + "'ALPHA.settings' has 2 hard links and user (uid 65534, nobody) owns it, "
         "not the folder's owner: it is not read (--follow-links reads it)\n"},
        {"a hard link to root's file in a folder of another user",
         [&](const fs::path &d) {
             fs::remove(d / "ALPHA.settings");
             fs::create_hard_link(secret, d / "ALPHA.settings");
             ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         },
         true, false, kCannotOpen,
         "varnelo: " + alpha + "'ALPHA.settings' has 2 hard links and user (uid 0, root) owns it, "
         "not the folder's owner: it is not read (--follow-links reads it)\n"},
        {"the manifest a link of another user",
         [&](const fs::path &d) {
             fs::copy_file(d / "varnelo.manifest.json", d.parent_path() / (d.filename().string() + ".json"));
             foreign_link(d.parent_path() / (d.filename().string() + ".json"), d / "varnelo.manifest.json");
         },
         true, false, kCannotOpen,
         "varnelo: cannot read '{DIR}/varnelo.manifest.json': 'varnelo.manifest.json" + notfollowed},
        {"the side file a FIFO",
         [](const fs::path &d) {
             fs::remove(d / "varnelo.side.bin");
             ASSERT_EQ(::mkfifo((d / "varnelo.side.bin").c_str(), 0600), 0);
         },
         false, false, kCannotOpen, "varnelo: cannot read '{DIR}/varnelo.side.bin': 'varnelo.side.bin' is a FIFO\n"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) {
            std::printf("skipped '%s': a file of another user needs root\n", c.name);
            continue;
        }
        const fs::path dir = files.path() / ("in" + std::to_string(n++));
        fs::copy(good, dir, fs::copy_options::recursive);
        c.spoil(dir);
        const fs::path out_dir = files.path() / ("in-out" + std::to_string(n));
        fs::create_directory(out_dir);
        std::vector<std::string> args = {"pack", dir.string(), "-o", (out_dir / "x.img").string()};
        if (c.follow) args.push_back("--follow-links");
        const ChildResult r = Run(args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        std::string says = c.says;
        for (size_t at; (at = says.find("{DIR}")) != std::string::npos;) says.replace(at, 5, dir.string());
        EXPECT_EQ(r.err, says);
        if (c.code == kOk) {
            EXPECT_NE(r.out.find("; 1 changed"), std::string::npos) << r.out;
        } else {
            EXPECT_TRUE(fs::is_empty(out_dir)) << "nothing written";
        }
    }
}

// Both ways of opening beneath the folder give pack the same verdicts:
// openat2 where the kernel has it, and the walk one part at a time.
TEST_F(RepackTool, PackRefusesALinkOutWithoutOpenat2Too) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
    const std::string image = Make(Awkward(false), "walk.img");
    const fs::path dir = Unpack(image, "walk");
    fs::remove(dir / "MEDIA.payload");
    fs::create_symlink("/etc/passwd", dir / "MEDIA.payload");
    ASSERT_EQ(::lchown((dir / "MEDIA.payload").c_str(), 65534, 65534), 0);
    const std::string out = (files.path() / "walk-out.img").string();
    for (const char *walk : {"0", "1"}) {
        SCOPED_TRACE(walk);
        ChildSetup setup;
        setup.env = {std::string("VARNELO_TEST_WALK_ONLY=") + walk};
        const ChildResult r = RunChild(SiblingProgram("varnelo"), {"pack", dir.string(), "-o", out},
                                       scratch.path().string(), setup);
        EXPECT_EQ(r.exit_code, kCannotOpen) << r.err;
        EXPECT_NE(r.err.find("records[1].file: 'MEDIA.payload' is a symbolic link that another user (uid 65534"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}
#else
// Under Windows a name of a device is refused before it is opened.
TEST_F(RepackTool, PackRefusesTheNameOfADevice) {
    const std::string image = Make(Awkward(false), "com.img");
    const fs::path dir = Unpack(image, "com");
    const std::string manifest = ReadAll(dir / "varnelo.manifest.json");
    for (const char *name : {"COM1", "nul.payload", "LPT9.x"}) {
        SCOPED_TRACE(name);
        WriteAll(dir / "varnelo.manifest.json", Replaced(manifest, "\"file\": \"MEDIA.payload\"",
                                                         std::string("\"file\": \"") + name + "\""));
        const fs::path out_dir = files.path() / (std::string("com-out-") + name);
        fs::create_directory(out_dir);
        const ChildResult r = Run({"pack", dir.string(), "-o", (out_dir / "x.img").string()});
        EXPECT_EQ(r.exit_code, kCannotOpen) << r.err;
        EXPECT_NE(r.err.find(":" + std::to_string(LineOf(manifest, "MEDIA.payload")) + ": records[1].file: '" + name +
                             "' is the name of a device\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(fs::is_empty(out_dir));
    }
}
#endif

// Checks replace against the longer way of unpack, edit and pack, which must give the same bytes,
// then in place and on its faults. The original image is never written to, so each step starts
// from the same bytes.
TEST_F(RepackTool, ReplaceByTagsByIndexAndOverTheImageItself) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        const std::string image = Make(Awkward(enciphered), std::string("r-") + (enciphered ? "e" : "p") + ".img");
        const fs::path fresh = files.path() / "fresh.bin";
        // 1 << 20 is 1048576 bytes, the number the summary must show, and more than the 300000 it
        // replaces.
        const std::vector<uint8_t> bytes = Pattern(1u << 20, 5);
        WriteAll(fresh, std::string(bytes.begin(), bytes.end()));
        const std::string out = image + ".out";
        ChildResult r = Run({"replace", image, "MEDIA", "payload", fresh.string(), "-o", out});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_NE(r.out.find("record 1 (\"MEDIA\" \"payload\") replaced: 1048576 bytes"), std::string::npos) << r.out;
        // The same as unpack, edit, pack.
        const fs::path dir = Unpack(image, std::string("rep-") + (enciphered ? "e" : "p"));
        WriteAll(dir / "MEDIA.payload", std::string(bytes.begin(), bytes.end()));
        r = Run({"pack", dir.string(), "-o", out + ".packed"});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_TRUE(ReadAll(out) == ReadAll(out + ".packed"));
        // To standard output.
        r = Run({"replace", image, "MEDIA", "payload", fresh.string(), "-o", "-"});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_TRUE(r.out == ReadAll(out));
        EXPECT_NE(r.err.find("standard output: record 1 (\"MEDIA\" \"payload\") replaced"), std::string::npos) << r.err;
        // A dash means standard output and must not end up as a file of that name.
        EXPECT_FALSE(fs::exists("-"));
        // By index, over the image itself.
        const std::string copy = image + ".copy";
        fs::copy_file(image, copy);
        // No `--force` here: the output may exist because it is the image being read. Index 3 is
        // the record that its tags cannot reach, since record 2 has the same ones.
        r = Run({"replace", copy, "--index", "3", fresh.string(), "-o", copy});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        r = Run({"extract", copy, "--index", "3", "-o", copy + ".3"});
        EXPECT_TRUE(ReadAll(copy + ".3") == std::string(bytes.begin(), bytes.end()));
        size_t others = 0;
        // Adds 1 for each entry ending in `.tmp`, to show that writing over the image left no
        // temporary file beside it.
        for (const auto &entry : fs::directory_iterator(files.path())) others += entry.path().extension() == ".tmp";
        EXPECT_EQ(others, 0u);
        // Faults.
        EXPECT_EQ(Run({"replace", image, "NONE", "such", fresh.string(), "-o", image + ".x"}).exit_code, kNoItem);
        EXPECT_EQ(Run({"replace", image, "--index", "99", fresh.string(), "-o", image + ".x"}).exit_code, kNoItem);
        EXPECT_EQ(Run({"replace", image, "--index", "0", (files.path() / "gone").string(), "-o", image + ".x"}).exit_code,
                  kCannotOpen);
        // `out` exists from the first run and is not the image itself, so it is refused without
        // `--force`.
        EXPECT_EQ(Run({"replace", image, "--index", "0", fresh.string(), "-o", out}).exit_code, kCannotWrite);
        // Stands for the three failed runs that named this output.
        EXPECT_FALSE(fs::exists(image + ".x"));
    }
    (void)kFailure;
}

// unpack, pack and replace keep the tool's rules: every option once, no
// reader options (they read through the archive library alone), -q for
// errors only and -v for a line per record, singular counts, IMAGE "-".
TEST_F(RepackTool, CommandsKeepTheToolsRules) {
    const std::string image = Make(Awkward(true), "rules.img");
    ContainerBuilder one(false);
    one.add({"ALPHA", "settings", Pattern(1, 6)});
    const std::string single = Make(one, "one.img");
    const fs::path dir = Unpack(image, "rules");
    const std::string fresh = (files.path() / "fresh.bin").string();
    WriteAll(fresh, "x");
    const std::string out = (files.path() / "rules-out.img").string();

    struct Bad {
        std::vector<std::string> args;
        const char *says;
    } bad[] = {
        {{"unpack", image, "-d", dir.string(), "--dir", dir.string()}, "-d/--dir is given twice"},
        {{"unpack", image, "-d", dir.string(), "--force", "--force"}, "--force is given twice"},
        {{"pack", dir.string(), "-o", out, "--plain", "--plain"}, "--plain is given twice"},
        {{"pack", dir.string(), "-o", out, "--output", out}, "-o/--output is given twice"},
        {{"replace", image, "--index", "1", "--index", "2", fresh, "-o", out}, "--index is given twice ('1' and '2')"},
        {{"pack", dir.string(), "-o", out, "-q", "-v"}, "-q and -v exclude each other"},
        {{"unpack", image, "NOTES.*", "-d", dir.string()},
         "varnelo: extra argument for unpack: 'NOTES.*'\nTry 'varnelo help unpack'.\n"},
        {{"--plugin", "libvarnelo.so", "unpack", image, "-d", dir.string()},
         "varnelo: --plugin does not apply to unpack\nTry 'varnelo help unpack'.\n"},
        {{"unpack", image, "-d", dir.string(), "--plugin", "libvarnelo.so"},
         "varnelo: --plugin does not apply to unpack\nTry 'varnelo help unpack'.\n"},
        {{"--trace", "pack", dir.string(), "-o", out}, "varnelo: --trace does not apply to pack\nTry 'varnelo help pack'.\n"},
        {{"replace", image, "--index", "1", fresh, "-o", out, "--trace-raw"},
         "varnelo: --trace-raw does not apply to replace\nTry 'varnelo help replace'.\n"},
        {{"replace", image, "--index", "1", fresh, "-o", out, "--json"},
         "varnelo: --json does not apply to replace\nTry 'varnelo help replace'.\n"},
        {{"unpack", image, "-d", dir.string(), "--sha256"},
         "varnelo: --sha256 does not apply to unpack\nTry 'varnelo help unpack'.\n"},
        {{"unpack", image}, "varnelo: unpack needs -d DIR\nTry 'varnelo help unpack'.\n"},
        {{"unpack"}, "varnelo: unpack needs IMAGE\nTry 'varnelo help unpack'.\n"},
        {{"pack", dir.string()}, "varnelo: pack needs -o IMAGE\nTry 'varnelo help pack'.\n"},
        {{"replace", image, "OK", "item", "-o", out}, "varnelo: replace needs FILE\nTry 'varnelo help replace'.\n"},
        {{"replace", image, "--index", "1", "-o", out}, "varnelo: replace needs FILE\nTry 'varnelo help replace'.\n"},
    };
    for (const Bad &c : bad) {
        const ChildResult r = Run(c.args);
        EXPECT_EQ(r.exit_code, kUsage) << c.says;
        if (std::string_view(c.says).starts_with("varnelo: ")) EXPECT_EQ(r.err, c.says);
        else EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.says;
    }
    EXPECT_FALSE(fs::exists(out));

    // -q: nothing on standard output; -v: a line per record on standard error.
    const fs::path quiet = files.path() / "quiet";
    fs::create_directory(quiet);
    ChildResult r = Run({"unpack", image, "-d", quiet.string(), "-q"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    r = Run({"pack", quiet.string(), "-o", out, "-q"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(ReadAll(out) == ReadAll(image));
    r = Run({"unpack", image, "-d", quiet.string(), "--force", "-v"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_NE(r.err.find("record 1 (\"MEDIA\" \"payload\") -> 'MEDIA.payload': 300000 bytes\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("5 records, "), std::string::npos) << r.out;
    r = Run({"replace", image, "--index", "0", fresh, "-o", out, "--force", "-v"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_NE(r.err.find("record 0 (\"ALPHA\" \"settings\"): 1 byte at 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", changed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("record 1 (\"MEDIA\" \"payload\"): 300000 bytes at 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("replaced: 1 byte at offset 0x"), std::string::npos) << r.out;

    // Counts of one, and IMAGE "-" from a pipe and from a file.
    ChildSetup pipe;
    pipe.stdin_pipe = true;
    pipe.stdin_data = ReadAll(single);
    ChildSetup file;
    file.stdin_path = single;
    for (const ChildSetup *setup : {&pipe, &file}) {
        const fs::path into = files.path() / (setup == &pipe ? "from-pipe" : "from-file");
        fs::create_directory(into);
        r = RunChild(SiblingProgram("varnelo"), {"unpack", "-", "-d", into.string()}, scratch.path().string(), *setup);
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_NE(r.out.find("\n1 record, 1 byte, unpacked to "), std::string::npos) << r.out;
        r = Run({"pack", into.string(), "-o", (into / "back.img").string()});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_NE(r.out.find(": plain container, 1 item, "), std::string::npos) << r.out;
        EXPECT_TRUE(ReadAll(into / "back.img") == ReadAll(single));
    }
    // Messages name standard input '-', as the other commands do.
    ChildSetup junk;
    junk.stdin_pipe = true;
    junk.stdin_data = "abc";
    r = RunChild(SiblingProgram("varnelo"), {"replace", "-", "--index", "0", fresh, "-o", out, "--force"},
                 scratch.path().string(), junk);
    EXPECT_EQ(r.exit_code, kNotContainer);
    EXPECT_EQ(r.err.rfind("varnelo: '-' is not an image container: it is too short for a header (3 bytes", 0), 0u)
        << r.err;
}

} // namespace
