// What a newcomer reaches for first: extract by the file name that list
// shows, check -q telling the records that failed, and varnelo-mkimage's
// refusals of an OUTPUT that is its own manifest or input, or that exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"
#include "tool/files.h"

namespace {

using varnelo::testing::ReadAll;
namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr int kOk = 0, kUsage = 2, kNoItem = 5, kCannotWrite = 6, kShortItem = 7;

std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }

void WriteAll(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lines end in LF on every system: a Windows program's CR LF made LF.
std::string Lf(std::string text) {
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

class Frictions : public ::testing::Test {
protected:
    ChildResult Run(const std::vector<std::string> &args, const std::string &out = "") {
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string(), out);
    }
    ChildResult Mkimage(const std::vector<std::string> &args) {
        ChildResult r = RunChild(SiblingProgram("varnelo-mkimage"), args, scratch.path().string());
        r.out = Lf(r.out);
        r.err = Lf(r.err);
        return r;
    }
    std::string Path(const std::string &name) { return (files.path() / name).string(); }

    TempDir scratch;
    TempDir files;
};

// extract IMAGE NAME takes the record whose file name is NAME before any
// that NAME matches as a pattern ("a[1].x" is a name here, and as a pattern
// it would match "a1.x"); a pattern that matches one record takes it; one
// that matches several is refused with their names, and one that matches
// none gets the maintype hint. The tags form and --index stay.
TEST_F(Frictions, ExtractTakesTheNameThatListShows) {
    ContainerBuilder b(true);
    b.add({"a[1]", "x", Bytes("bracketed")});
    b.add({"a1", "x", Bytes("plain one")});
    b.add({"NOTES", "readme", Bytes("read me")});
    b.add({"NOTES", "todo", Bytes("to do")});
    const std::string image = Path("names.img");
    b.write(image);

    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"a[1].x"}, "bracketed"},
        {{"a1.x"}, "plain one"},
        {{"NOTES.todo"}, "to do"},
        {{"*readme"}, "read me"},
        {{"NOTES t*"}, "to do"},
        {{"NOTES", "readme"}, "read me"},
        {{"--index", "1"}, "plain one"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"extract", image};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const fs::path out = Path("out.bin");
        args.insert(args.end(), {"-o", out.string()});
        const ChildResult r = Run(args);
        EXPECT_EQ(r.exit_code, kOk) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(ReadAll(out), c.out) << c.args[0];
        fs::remove(out);
    }

    ChildResult r = Run({"extract", image, "NOTES.*", "-o", Path("never")});
    EXPECT_EQ(r.exit_code, kUsage);
    EXPECT_EQ(Lf(r.err), "varnelo: 'NOTES.*' matches 2 records: 'NOTES.readme' (record 2), 'NOTES.todo' (record 3); "
                         "extract takes one\nTry 'varnelo help extract'.\n");
    r = Run({"extract", image, "NOTES", "-o", Path("never")});
    EXPECT_EQ(r.exit_code, kNoItem);
    EXPECT_EQ(Lf(r.err), "varnelo: no record matches 'NOTES'; did you mean 'NOTES *'?\n");
    r = Run({"extract", image, "nothing", "-o", Path("never")});
    EXPECT_EQ(r.exit_code, kNoItem);
    EXPECT_EQ(Lf(r.err), "varnelo: no record matches 'nothing'\n");
    EXPECT_FALSE(fs::exists(Path("never")));

    // list shows the names that extract takes, and --json gives them too.
    r = Run({"list", image});
    EXPECT_NE(r.out.find("  offset      name\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  a[1].x\n"), std::string::npos) << r.out;
    r = Run({"list", image, "--json", "NOTES *"});
    EXPECT_NE(r.out.find("\"tags_find\": 3, \"name\": \"NOTES.todo\"}"), std::string::npos) << r.out;
}

// unpack of a folder (perhaps one that unpack made) says what it takes and
// which command takes a folder, and makes nothing.
TEST_F(Frictions, UnpackOfAFolderPointsToPack) {
    const fs::path dir = files.path() / "unpacked";
    fs::create_directory(dir);
    const ChildResult r = Run({"unpack", dir.string(), "-d", Path("out")});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(Lf(r.err), "varnelo: '" + dir.string() + "' is a folder: unpack takes a container file; varnelo pack " +
                             dir.string() + " -o IMAGE makes one from a folder made by unpack\n");
    EXPECT_FALSE(fs::exists(Path("out")));
}

// check -q prints nothing for a whole container, and a line on standard
// error for each record that does not read whole, with its name.
TEST_F(Frictions, QuietCheckTellsTheRecordsThatFail) {
    ContainerBuilder b(false);
    b.add({"OK", "item", Bytes("0123456789")});
    b.add({"CUT", "item", Bytes("abcdefghij")});
    const std::string image = Path("whole.img");
    b.write(image);
    ChildResult r = Run({"check", "-q", image});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out + r.err, "");

    std::string bytes = ReadAll(image);
    bytes.resize(bytes.size() - 4);
    const std::string cut = Path("cut.img");
    WriteAll(cut, bytes);
    r = Run({"check", "-q", cut});
    EXPECT_EQ(r.exit_code, kShortItem);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lf(r.err), "varnelo: record 1 (\"CUT\" \"item\", 'CUT.item'): cut short: the file holds 6 of 10 bytes\n");
    r = Run({"check", "-q", cut, "OK*"});
    EXPECT_EQ(r.exit_code, kOk);
    EXPECT_EQ(r.out + r.err, "");
}

// varnelo-mkimage never writes over its manifest or an item's file, by any
// name (a hard link is the same file), replaces an existing OUTPUT only with
// --force, and tells a file that is no text that it is no manifest,
// without echoing its bytes.
TEST_F(Frictions, MkimageRefusesItsOwnInputsAndExistingOutputs) {
    WriteAll(Path("data.txt"), "payload");
    const std::string manifest = Path("m.txt");
    WriteAll(manifest, "item DATA one data.txt\n");
    const std::string image = Path("out.img");
    ChildResult r = Mkimage({manifest, image});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    const std::string made = ReadAll(image);

    r = Mkimage({manifest, image});
    EXPECT_EQ(r.exit_code, kCannotWrite);
    EXPECT_EQ(r.err, "varnelo-mkimage: '" + image + "' exists; nothing was written: --force replaces it\n");
    WriteAll(Path("data.txt"), "changed");
    r = Mkimage({manifest, image, "--force"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_NE(ReadAll(image), made);

    std::error_code ec;
    fs::create_hard_link(manifest, Path("linked.txt"), ec);
    const bool linked = !ec;
    struct Case {
        std::string output;
        std::string says;
    } cases[] = {
        {manifest, "cannot write '" + manifest + "': it is the manifest itself"},
        {Path("data.txt"), "cannot write '" + Path("data.txt") + "': it is the item file of " + manifest + ":1"},
        {linked ? Path("linked.txt") : manifest, "cannot write '" + (linked ? Path("linked.txt") : manifest) +
                                                     "': it is the manifest itself"},
    };
    for (const Case &c : cases) {
        const std::string before = ReadAll(c.output);
        for (bool force : {false, true}) {
            std::vector<std::string> args = {manifest, c.output};
            if (force) args.push_back("--force");
            r = Mkimage(args);
            EXPECT_EQ(r.exit_code, kCannotWrite) << c.output;
            EXPECT_EQ(r.err, "varnelo-mkimage: " + c.says + "\n");
            EXPECT_EQ(ReadAll(c.output), before) << c.output;
        }
    }

    // A container given as the manifest: no bytes of it in the message.
    r = Mkimage({image, Path("other.img")});
    EXPECT_EQ(r.exit_code, kUsage);
    EXPECT_EQ(r.err, "varnelo-mkimage: '" + image +
                         "' is not a manifest: its line 1 holds bytes that are not text (a manifest is lines of "
                         "UTF-8 text)\n");
    EXPECT_FALSE(fs::exists(Path("other.img")));
    r = Mkimage({manifest});
    EXPECT_EQ(r.exit_code, kUsage);
    EXPECT_EQ(r.err, "varnelo-mkimage: usage: varnelo-mkimage MANIFEST OUTPUT [--force] (--help for more)\n");
}

} // namespace
