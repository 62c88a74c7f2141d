// The archive library's words for its failures, through the shared library
// as a host links it: a sentence for every status that the header names,
// the open-failure sentences with their numbers, the failure records of the
// calls that keep the system's error, and the version the header and the
// library give.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/builder.h"
#include "varnelo_archive.h"

namespace {

using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::TempDir;

// Every status code the header defines, by name, read from the header's text
// itself so that a code added later is walked too.
std::map<std::string, int32_t> HeaderStatuses() {
    std::ifstream in(VARNELO_ARCHIVE_HEADER);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::map<std::string, int32_t> codes;
    const std::regex define(R"(#define (VARNELO_ARCHIVE_(?:OK|E_[A-Z_]+)) +(-?[0-9]+))");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), define); it != std::sregex_iterator(); ++it)
        codes[(*it)[1]] = std::stoi((*it)[2]);
    return codes;
}

TEST(ArchiveStatus, EveryNamedStatusHasItsOwnSentence) {
    const std::map<std::string, int32_t> codes = HeaderStatuses();
    ASSERT_GE(codes.size(), 19u) << "the header's status codes were not found in " << VARNELO_ARCHIVE_HEADER;
    // The parse sees the codes the compiler sees.
    EXPECT_EQ(codes.at("VARNELO_ARCHIVE_E_ARGUMENT"), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(codes.at("VARNELO_ARCHIVE_E_EXISTS"), VARNELO_ARCHIVE_E_EXISTS);
    EXPECT_EQ(codes.at("VARNELO_ARCHIVE_E_STOPPED"), VARNELO_ARCHIVE_E_STOPPED);

    std::set<int32_t> named;
    std::map<std::string, std::string> seen; // sentence -> the status that has it
    for (const auto &[name, code] : codes) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(named.insert(code).second) << "the number " << code << " is named twice";
        const std::string sentence = varnelo_archive_strerror(code);
        EXPECT_NE(sentence, "unknown status");
        EXPECT_GE(sentence.size(), 5u) << sentence;
        EXPECT_EQ(sentence.find_first_of("\r\n"), std::string::npos) << sentence;
        const auto [at, fresh] = seen.emplace(sentence, name);
        EXPECT_TRUE(fresh) << "'" << sentence << "' is also the sentence of " << at->second;
    }
    // Numbers the header does not name, on either side and between.
    for (int32_t code = -3; code <= 300; ++code) {
        if (named.count(code) == 0) {
            EXPECT_STREQ(varnelo_archive_strerror(code), "unknown status") << code;
        }
    }
    for (const int32_t code : {INT32_MIN, INT32_MAX})
        EXPECT_STREQ(varnelo_archive_strerror(code), "unknown status") << code;
}

TEST(ArchiveStatus, HeaderAndLibraryGiveTheProjectVersion) {
    const std::string text = std::to_string(VARNELO_ARCHIVE_VERSION_MAJOR) + "." +
                             std::to_string(VARNELO_ARCHIVE_VERSION_MINOR) + "." +
                             std::to_string(VARNELO_ARCHIVE_VERSION_PATCH);
    EXPECT_EQ(text, VARNELO_ARCHIVE_TEST_VERSION) << "the header's version macros differ from the project's version";
    EXPECT_STREQ(varnelo_archive_version(), VARNELO_ARCHIVE_TEST_VERSION);
    EXPECT_EQ(VARNELO_ARCHIVE_VERSION_NUMBER, VARNELO_ARCHIVE_VERSION_MAJOR * 10000 +
                                                  VARNELO_ARCHIVE_VERSION_MINOR * 100 + VARNELO_ARCHIVE_VERSION_PATCH);
    EXPECT_EQ(varnelo_archive_version_number(), uint32_t{VARNELO_ARCHIVE_VERSION_NUMBER});
    // Usable in #if, as a caller compares it.
#if VARNELO_ARCHIVE_VERSION_NUMBER < 10300
    ADD_FAILURE() << "a version number below 1.3.0's";
#endif
}

std::string OpenMessage(int32_t status, const VarneloOpenDetail *detail, const char *shown) {
    size_t length = 0;
    EXPECT_EQ(varnelo_archive_open_message(status, detail, shown, nullptr, 0, &length), VARNELO_ARCHIVE_E_BUFFER);
    std::string text(length + 1, '\x7f');
    size_t again = 0;
    EXPECT_EQ(varnelo_archive_open_message(status, detail, shown, text.data(), text.size(), &again),
              VARNELO_ARCHIVE_OK);
    EXPECT_EQ(again, length);
    EXPECT_EQ(text[length], '\0');
    text.resize(length);
    return text;
}

// The bytes of memory that an open refuses say why, with their numbers, in
// the words the tool prints; without a name, the reason alone.
TEST(ArchiveStatus, OpenFailuresAreWordedWithTheirNumbers) {
    ContainerBuilder three(false);
    for (int i = 0; i < 3; ++i) three.add({"ITEM", "n" + std::to_string(i), std::vector<uint8_t>(10, 1)});
    std::vector<uint8_t> outside = three.bytes();
    outside.resize(80 + 1024); // the table needs 3072 bytes at 80
    ContainerBuilder huge(false);
    huge.item_count(4194304);
    std::vector<uint8_t> unsigned_bytes(200, 0x55);

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int32_t status;
        std::string reason;
        std::string lead; // before the reason, for "'x'"
    };
    const std::string not_container = "'x' is not an image container: ";
    const std::vector<Case> cases = {
        {"empty", {}, VARNELO_ARCHIVE_E_TOO_SHORT, "it is too short for a header (0 bytes; a header is 80)",
         not_container},
        {"one byte", {1}, VARNELO_ARCHIVE_E_TOO_SHORT, "it is too short for a header (1 byte; a header is 80)",
         not_container},
        {"79 bytes", std::vector<uint8_t>(79, 0), VARNELO_ARCHIVE_E_TOO_SHORT,
         "it is too short for a header (79 bytes; a header is 80)", not_container},
        {"no signature", unsigned_bytes, VARNELO_ARCHIVE_E_NO_SIGNATURE, "no signature, plain or enciphered",
         not_container},
        {"too many items", huge.bytes(), VARNELO_ARCHIVE_E_TOO_MANY_ITEMS,
         "its item count 4194304 is too large (a table of 4 GiB or more)", not_container},
        {"table outside", outside, VARNELO_ARCHIVE_E_TABLE_OUTSIDE,
         "the item table needs 3072 bytes at offset 80 and the file has 1104", not_container},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VarneloArchive *archive = nullptr;
        VarneloOpenDetail detail;
        const uint8_t none = 0;
        ASSERT_EQ(varnelo_archive_open_memory(c.bytes.empty() ? &none : c.bytes.data(), c.bytes.size(), &archive,
                                              &detail),
                  c.status);
        EXPECT_EQ(OpenMessage(c.status, &detail, "'x'"), c.lead + c.reason);
        EXPECT_EQ(OpenMessage(c.status, &detail, nullptr), c.reason);
    }

    // The statuses that are not the bytes' own.
    VarneloOpenDetail zero = {};
    EXPECT_EQ(OpenMessage(VARNELO_ARCHIVE_E_NO_MEMORY, &zero, "'x'"), "cannot read 'x': out of memory");
    EXPECT_EQ(OpenMessage(VARNELO_ARCHIVE_E_NO_MEMORY, nullptr, nullptr), "out of memory");
    EXPECT_EQ(OpenMessage(VARNELO_ARCHIVE_E_READ, &zero, "'x'"),
              "cannot read 'x': a read of its header or item table failed");
    EXPECT_EQ(OpenMessage(VARNELO_ARCHIVE_E_NOT_REGULAR, &zero, "'x'"), "'x' is not a regular file");
    EXPECT_EQ(OpenMessage(VARNELO_ARCHIVE_E_NOT_REGULAR, &zero, nullptr), "it is not a regular file");
    EXPECT_EQ(OpenMessage(VARNELO_ARCHIVE_E_CANNOT_OPEN, &zero, "'x'"),
              "cannot open 'x': it cannot be opened for reading");
    EXPECT_EQ(OpenMessage(VARNELO_ARCHIVE_E_ARGUMENT, &zero, "'x'"),
              std::string("cannot open 'x': ") + varnelo_archive_strerror(VARNELO_ARCHIVE_E_ARGUMENT));
    // A read the system failed gives the system's words after the sentence.
    VarneloOpenDetail failed = {};
    failed.syserror = 5;
    const std::string read = OpenMessage(VARNELO_ARCHIVE_E_READ, &failed, "'x'");
    const std::string lead = "cannot read 'x': a read of its header or item table failed: ";
    EXPECT_EQ(read.rfind(lead, 0), 0u) << read;
    EXPECT_GT(read.size(), lead.size()) << read;

    // A missing file: the system's words for the open's code.
    TempDir dir;
    const std::string missing = dir.file("missing.img");
    VarneloArchive *archive = nullptr;
    VarneloOpenDetail detail;
    ASSERT_EQ(varnelo_archive_open(missing.c_str(), &archive, &detail), VARNELO_ARCHIVE_E_CANNOT_OPEN);
    ASSERT_NE(detail.syserror, 0);
    EXPECT_EQ(OpenMessage(VARNELO_ARCHIVE_E_CANNOT_OPEN, &detail, "'m'"),
              std::string("cannot open 'm': ") + std::strerror(ENOENT));
}

TEST(ArchiveStatus, OpenMessageKeepsTheBufferRules) {
    VarneloOpenDetail detail = {};
    detail.filesize = 12;
    const std::string whole = "'x' is not an image container: it is too short for a header (12 bytes; a header is 80)";
    char buffer[128];
    size_t length = 0;
    std::memset(buffer, 'q', sizeof buffer);
    EXPECT_EQ(varnelo_archive_open_message(VARNELO_ARCHIVE_E_TOO_SHORT, &detail, "'x'", buffer, whole.size(), &length),
              VARNELO_ARCHIVE_E_BUFFER);
    EXPECT_EQ(length, whole.size());
    EXPECT_EQ(buffer[0], '\0'); // no part of the text
    EXPECT_EQ(buffer[1], 'q');
    EXPECT_EQ(varnelo_archive_open_message(VARNELO_ARCHIVE_E_TOO_SHORT, &detail, "'x'", buffer, whole.size() + 1,
                                           nullptr),
              VARNELO_ARCHIVE_OK);
    EXPECT_EQ(buffer, whole);
    EXPECT_EQ(varnelo_archive_open_message(VARNELO_ARCHIVE_OK, &detail, "'x'", buffer, sizeof buffer, &length),
              VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_open_message(VARNELO_ARCHIVE_E_TOO_SHORT, &detail, "'x'", nullptr, 5, &length),
              VARNELO_ARCHIVE_E_ARGUMENT);
}

// A failure record: checked for its size, zero-filled up to the size its
// caller gives (a later release's larger record too), and filled whatever
// the result.
TEST(ArchiveStatus, ReadsFillTheirFailureRecord) {
    ContainerBuilder b(false);
    b.add({"DATA", "blob", std::vector<uint8_t>(5000, 7)});
    TempDir dir;
    const std::string path = dir.file("c.img");
    b.write(path);
    VarneloArchive *archive = nullptr;
    ASSERT_EQ(varnelo_archive_open(path.c_str(), &archive, nullptr), VARNELO_ARCHIVE_OK);
    std::vector<uint8_t> buffer(6000);
    size_t count = 99;

    VarneloFailure small = VARNELO_FAILURE_INIT;
    small.size = sizeof(VarneloFailure) - 1;
    small.syserror = 1234;
    EXPECT_EQ(varnelo_archive_read_ex(archive, 0, 0, buffer.data(), 10, &count, &small), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(small.syserror, 1234); // untouched

    struct Later {
        VarneloFailure failure;
        uint8_t more[16];
    } later;
    std::memset(&later, 0xAB, sizeof later);
    later.failure.size = sizeof later;
    EXPECT_EQ(varnelo_archive_read_ex(archive, 0, 100, buffer.data(), 10, &count, &later.failure), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(later.failure.size, sizeof later);
    EXPECT_EQ(later.failure.status, VARNELO_ARCHIVE_OK);
    EXPECT_EQ(later.failure.syserror, 0);
    EXPECT_STREQ(later.failure.message, "");
    for (const uint8_t byte : later.more) EXPECT_EQ(byte, 0);

    VarneloFailure failure = VARNELO_FAILURE_INIT;
    EXPECT_EQ(varnelo_archive_read_ex(archive, 1, 0, buffer.data(), 10, &count, &failure), VARNELO_ARCHIVE_E_RANGE);
    EXPECT_EQ(failure.status, VARNELO_ARCHIVE_E_RANGE);
    EXPECT_STREQ(failure.message, varnelo_archive_strerror(VARNELO_ARCHIVE_E_RANGE));
    EXPECT_EQ(varnelo_archive_read_ex(archive, 0, 0, buffer.data(), 10, &count, nullptr), VARNELO_ARCHIVE_OK);
    varnelo_archive_close(archive);
}

// The file shrinks under the open archive: the read stops where the file
// now ends and says so.
TEST(ArchiveStatus, ReadOfAFileThatShrankSaysSo) {
    ContainerBuilder b(false);
    b.add({"DATA", "blob", std::vector<uint8_t>(5000, 7)});
    TempDir dir;
    const std::string path = dir.file("c.img");
    b.write(path);
    VarneloArchive *archive = nullptr;
    ASSERT_EQ(varnelo_archive_open(path.c_str(), &archive, nullptr), VARNELO_ARCHIVE_OK);
    std::vector<uint8_t> buffer(6000);
    size_t count = 99;
    std::error_code error;
    std::filesystem::resize_file(path, b.placed(0).offset + 1000, error);
    if (error) {
        varnelo_archive_close(archive);
        GTEST_SKIP() << "this system keeps an open file from shrinking: " << error.message();
    }
    VarneloFailure failure = VARNELO_FAILURE_INIT;
    EXPECT_EQ(varnelo_archive_read_ex(archive, 0, 200, buffer.data(), 4000, &count, &failure), VARNELO_ARCHIVE_E_READ);
    EXPECT_EQ(count, 800u);
    EXPECT_EQ(failure.status, VARNELO_ARCHIVE_E_READ);
    EXPECT_EQ(failure.syserror, 0);
    EXPECT_EQ(failure.position, 1000u);
    EXPECT_STREQ(failure.message, "the file has shrunk since it was opened");
    varnelo_archive_close(archive);
}

// A writer that cannot look at its target keeps the system's words: a path
// through a file is no "write failed" without a reason. (Windows tells such
// a path as a missing folder, which the finish meets.)
TEST(ArchiveStatus, WriterStartTellsTheSystemsReason) {
    TempDir dir;
    const std::string file = dir.file("a.txt");
    std::ofstream(file) << "text";
    const std::string through = file + "/x.img";
    VarneloWriter *writer = reinterpret_cast<VarneloWriter *>(&dir);
    VarneloFailure failure = VARNELO_FAILURE_INIT;
    const int32_t status = varnelo_writer_create_ex(through.c_str(), VARNELO_WRITE_PLAIN, &writer, &failure);
    EXPECT_EQ(failure.status, status);
    if (status == VARNELO_ARCHIVE_OK) {
        EXPECT_STREQ(failure.message, "");
        EXPECT_EQ(varnelo_writer_finish(writer), VARNELO_ARCHIVE_E_WRITE);
        EXPECT_NE(std::string(varnelo_writer_message(writer)).find(through), std::string::npos);
        varnelo_writer_free(writer);
    } else {
        ASSERT_EQ(status, VARNELO_ARCHIVE_E_WRITE);
        EXPECT_EQ(writer, nullptr);
        EXPECT_EQ(failure.syserror, ENOTDIR);
        EXPECT_STREQ(failure.message, std::strerror(ENOTDIR));
        // The call of 1.2.0 gives the same status.
        EXPECT_EQ(varnelo_writer_create(through.c_str(), VARNELO_WRITE_PLAIN, &writer), VARNELO_ARCHIVE_E_WRITE);
    }

    // A failure record too small for the fields of 1.3.0 refuses the call.
    VarneloFailure small = VARNELO_FAILURE_INIT;
    small.size = 8;
    writer = reinterpret_cast<VarneloWriter *>(&dir);
    EXPECT_EQ(varnelo_writer_create_ex(file.c_str(), VARNELO_WRITE_REPLACE, &writer, &small),
              VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(writer, nullptr);
    EXPECT_EQ(small.size, 8u);

    failure = VARNELO_FAILURE_INIT;
    EXPECT_EQ(varnelo_writer_create_ex(file.c_str(), VARNELO_WRITE_PLAIN, &writer, &failure), VARNELO_ARCHIVE_E_EXISTS);
    EXPECT_EQ(failure.syserror, 0);
    EXPECT_STREQ(failure.message, varnelo_archive_strerror(VARNELO_ARCHIVE_E_EXISTS));

    failure = VARNELO_FAILURE_INIT;
    ASSERT_EQ(varnelo_writer_create_ex(file.c_str(), VARNELO_WRITE_REPLACE, &writer, &failure), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(failure.status, VARNELO_ARCHIVE_OK);
    EXPECT_STREQ(failure.message, "");
    EXPECT_EQ(varnelo_writer_finish(writer), VARNELO_ARCHIVE_OK);
    varnelo_writer_free(writer);
    VarneloArchive *archive = nullptr;
    EXPECT_EQ(varnelo_archive_open(file.c_str(), &archive, nullptr), VARNELO_ARCHIVE_OK);
    varnelo_archive_close(archive);
}

} // namespace
