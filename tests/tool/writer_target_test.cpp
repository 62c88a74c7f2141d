// The tool's words for an output that the writer cannot start on: the
// system's reason, as the archive library's failure record gives it, in
// place of a status without a sentence; and the texts of a target that
// exists or is no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/builder.h"
#include "tool/child.h"
#include "varnelo_archive.h"

namespace {

namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr int kOk = 0, kCannotWrite = 6;

TEST(WriterTarget, PackAndReplaceSayWhyTheOutputCannotBeWritten) {
    TempDir scratch, files;
    ContainerBuilder b(false);
    b.add({"NOTE", "greeting", {'h', 'i'}});
    const std::string image = files.file("c.img");
    b.write(image);
    const fs::path dir = files.path() / "u";
    fs::create_directory(dir);
    const auto run = [&](const std::vector<std::string> &args) {
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string());
    };
    ASSERT_EQ(run({"unpack", image, "-d", dir.string()}).exit_code, kOk);
    const std::string text = files.file("a.txt");
    std::ofstream(text) << "text";

    // A path through a file: the system's reason, as the library words it.
    // POSIX tells it when the writer starts (ENOTDIR); Windows tells it as a
    // missing folder, which the writer meets when it makes its temporary
    // file: either way the tool's message is "cannot write 'PATH': " and the
    // system's words, as extract's and mkimage's are.
    const std::string through = text + "/x.img";
    VarneloWriter *writer = nullptr;
    VarneloFailure failure = VARNELO_FAILURE_INIT;
    const int32_t status = varnelo_writer_create_ex(through.c_str(), VARNELO_WRITE_PLAIN, &writer, &failure);
    std::string says;
    if (status == VARNELO_ARCHIVE_OK) {
        ASSERT_EQ(varnelo_writer_finish(writer), VARNELO_ARCHIVE_E_WRITE);
        says = std::string("varnelo: ") + varnelo_writer_message(writer) + "\n";
        EXPECT_EQ(says.rfind("varnelo: cannot write '" + through + "': ", 0), 0u) << says;
        varnelo_writer_free(writer);
    } else {
        ASSERT_EQ(status, VARNELO_ARCHIVE_E_WRITE);
        ASSERT_NE(failure.syserror, 0);
        EXPECT_NE(std::string(failure.message), varnelo_archive_strerror(VARNELO_ARCHIVE_E_WRITE));
        says = "varnelo: cannot write '" + through + "': " + failure.message + "\n";
    }
    EXPECT_EQ(says.find("unknown status"), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"pack", dir.string(), "-o", through}, says},
        {{"replace", image, "NOTE", "greeting", text, "-o", through}, says},
        {{"pack", dir.string(), "-o", text},
         "varnelo: '" + text + "' exists; nothing was written: --force replaces it\n"},
        {{"pack", dir.string(), "-o", dir.string(), "--force"},
         "varnelo: cannot write '" + dir.string() + "': the path is not a regular file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " -o " + c.args.back());
        const ChildResult r = run(c.args);
        EXPECT_EQ(r.exit_code, kCannotWrite);
        EXPECT_EQ(r.err, c.says);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(dir / "x.img"));
}

// varnelo-mkimage names the system's reason too, where the writer's status
// alone once gave "a write failed", with the tool's exit code.
TEST(WriterTarget, MkimageSaysWhyTheOutputCannotBeWritten) {
    TempDir scratch, files;
    const std::string manifest = files.file("m.txt");
    std::ofstream(manifest) << "enciphered no\n";
    const std::string text = files.file("a.txt");
    std::ofstream(text) << "text";
    const std::string through = text + "/x.img";

    // What the library tells of the target, where it tells it (see above).
    VarneloWriter *writer = nullptr;
    VarneloFailure failure = VARNELO_FAILURE_INIT;
    const int32_t status = varnelo_writer_create_ex(through.c_str(), VARNELO_WRITE_REPLACE, &writer, &failure);
    std::string says;
    if (status == VARNELO_ARCHIVE_OK) {
        ASSERT_EQ(varnelo_writer_finish(writer), VARNELO_ARCHIVE_E_WRITE);
        says = std::string("varnelo-mkimage: ") + varnelo_writer_message(writer) + "\n";
        varnelo_writer_free(writer);
    } else {
        ASSERT_EQ(status, VARNELO_ARCHIVE_E_WRITE);
        ASSERT_NE(failure.syserror, 0);
        says = "varnelo-mkimage: cannot write '" + through + "': " + failure.message + "\n";
    }
    EXPECT_EQ(says.find(varnelo_archive_strerror(VARNELO_ARCHIVE_E_WRITE)), std::string::npos) << says;

    struct Case {
        std::string output;
        std::string says;
    };
    const Case cases[] = {
        {through, says},
        {files.path().string(), "varnelo-mkimage: cannot write '" + files.path().string() +
                                    "': the path is not a regular file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        const ChildResult r = RunChild(SiblingProgram("varnelo-mkimage"), {manifest, c.output},
                                       scratch.path().string());
        EXPECT_EQ(r.exit_code, kCannotWrite);
        // varnelo-mkimage's standard error is in text mode: "\r\n" on Windows.
        std::string err = r.err;
        if (err.size() >= 2 && err.compare(err.size() - 2, 2, "\r\n") == 0) err.erase(err.size() - 2, 1);
        EXPECT_EQ(err, c.says);
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
