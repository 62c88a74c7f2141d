// Reading a container's header and item table, and telling why it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cipher/rc6.h"
#include "container/catalogue.h"
#include "reader_fixture.h"
#include "support/catalogue_file.h"

namespace {

using namespace varnelo::testing;
using varnelo::container::CatalogueDetail;
using varnelo::container::CatalogueStatus;
using varnelo::testing::Catalogue;
using varnelo::testing::FreeCatalogue;
using varnelo::testing::LoadCatalogue;

// Builds the container that the tests here load whole, cut short, alter or read under planned
// faults. The 80-byte header is followed by the table at 96, and two records of 1024 bytes end it
// at 96 + 2048 = 2144, figures that the failure cases rest on. Calling it again with the same flag
// describes the same items, so a test can take the expected table from a fresh builder.
ContainerBuilder TwoItems(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.table_at(96);
    b.add({"ALPHA", "settings", Bytes(40, 1)});
    b.add({"MEDIA", "payload", Bytes(300, 2)});
    b.header_byte(20, 0x5A).record_byte(1, 700, 0x77); // not interpreted, but kept
    return b;
}

// Truncation matters because one test reuses a single file name: without it a short case would
// keep the tail of a longer one before it. The stream closes on return, so the whole file is there
// for the load that follows.
void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Compares raw bytes, padding included, so a catalogue passes only when the whole struct has been
// cleared. The failure tests hand the loader a struct without an initialiser, so the zeros have to
// come from the library.
bool AllZero(const Catalogue &c) {
    Catalogue zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&c, &zero, sizeof c) == 0;
}

class CatalogueTest : public ::testing::TestWithParam<bool> {
protected:
    // Members are destroyed in reverse order, so the leak check ends while the directory still
    // exists.
    TempDir dir;
    LeakCheck leaks;
};

TEST_P(CatalogueTest, LoadsHeaderTableAndFileSize) {
    for (bool empty : {false, true}) {
        ContainerBuilder b = empty ? ContainerBuilder(GetParam()) : TwoItems(GetParam());
        const std::string path = dir.file("two.img");
        b.write(path);
        // Clears the counts left by the previous pass, so that the single Close expected below
        // belongs to this load.
        Faults::Reset();
        Catalogue c;
        CatalogueDetail why;
        ASSERT_EQ(LoadCatalogue(path.c_str(), &c, &why), CatalogueStatus::kOk) << empty;
        EXPECT_EQ(c.encrypted, GetParam() ? 1u : 0u);
        EXPECT_EQ(c.itemcount, empty ? 0u : 2u);
        EXPECT_EQ(why.itemcount, c.itemcount);
        EXPECT_EQ(why.tablebytes, c.itemcount * 1024u);
        EXPECT_EQ(c.filesize, b.bytes().size());
        EXPECT_EQ(std::vector<uint8_t>(c.header, c.header + 80), b.plain_header());
        // This holds for a table of no records too: success means a non-null table pointer even
        // where itemcount is 0.
        ASSERT_NE(c.itemtable, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(c.itemtable, c.itemtable + c.itemcount * 1024), b.plain_table());
        EXPECT_EQ(Faults::Calls(Op::Close), 1u) << "the file is closed once the catalogue is read";
        FreeCatalogue(&c);
        EXPECT_TRUE(AllZero(c));
        FreeCatalogue(&c); // twice is harmless
    }
    FreeCatalogue(nullptr);
}

// Each reason a file is not a readable container, with the figures that a
// message about it needs.
TEST_P(CatalogueTest, SaysWhyAFileIsNoContainer) {
    const std::vector<uint8_t> good = TwoItems(GetParam()).bytes();
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        CatalogueStatus status;
        CatalogueDetail detail;
    };
    // n must not exceed the size of good, as the end iterator is not checked.
    const auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    // Changes go through the builder, in terms of the plain header, so the same case works when
    // the file is enciphered; there, patching a raw byte would garble its whole 16-byte block on
    // deciphering.
    const auto with_header = [&](std::function<void(ContainerBuilder &)> change) {
        ContainerBuilder b = TwoItems(GetParam());
        change(b);
        return b.bytes();
    };
    // Least significant byte first: 0xFFFFFC00 at 60 puts 00, FC, FF and FF at offsets 60 to 63.
    const auto le32 = [](ContainerBuilder &b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.header_byte(at + i, static_cast<uint8_t>(v >> (8 * i)));
    };
    // The figures in each detail are file size, table offset, table bytes and item count. Some
    // cases sit where 32-bit arithmetic would mislead: offset 0xFFFFFC00 plus 2048 wraps to 1024,
    // which lies inside the file, and 2^22 records of 1024 bytes wrap to 0. Others sit one byte
    // off a limit, 79 against the 80 of the header and 2143 against the 2144 where the table ends.
    // A refused item count leaves the reported file size at 0.
    const std::vector<Case> cases = {
        {"empty file", {}, CatalogueStatus::kTooShort, {0, 0, 0, 0}},
        {"79 bytes", cut(79), CatalogueStatus::kTooShort, {79, 0, 0, 0}},
        {"80 bytes of text", std::vector<uint8_t>(80, 'x'), CatalogueStatus::kNoSignature, {}},
        {"first byte changed", [&] { auto v = good; v[0] ^= 0x20; return v; }(), CatalogueStatus::kNoSignature,
         {}},
        {"header only", cut(80), CatalogueStatus::kTableOutsideFile, {80, 96, 2048, 2}},
        {"table cut by one byte", cut(96 + 2048 - 1), CatalogueStatus::kTableOutsideFile,
         {96 + 2048 - 1, 96, 2048, 2}},
        {"more records than the file holds", with_header([&](ContainerBuilder &b) { b.item_count(9); }),
         CatalogueStatus::kTableOutsideFile, {good.size(), 96, 9 * 1024, 9}},
        {"table offset past the end", with_header([&](ContainerBuilder &b) { le32(b, 60, 0xFFFFFC00u); }),
         CatalogueStatus::kTableOutsideFile, {good.size(), 0xFFFFFC00u, 2048, 2}},
        {"2^22 records", with_header([&](ContainerBuilder &b) { b.item_count(0x400000); }),
         CatalogueStatus::kTooManyItems, {0, 96, uint64_t{1} << 32, 0x400000}},
        {"2^32 - 1 records", with_header([&](ContainerBuilder &b) { b.item_count(0xFFFFFFFFu); }),
         CatalogueStatus::kTooManyItems, {0, 96, uint64_t{0xFFFFFFFFu} * 1024, 0xFFFFFFFFu}},
    };
    for (const Case &c : cases) {
        const std::string path = dir.file("bad.img");
        WriteBytes(path, c.bytes);
        Catalogue out;
        CatalogueDetail why;
        EXPECT_EQ(LoadCatalogue(path.c_str(), &out, &why), c.status) << c.name;
        EXPECT_EQ(why.filesize, c.detail.filesize) << c.name;
        EXPECT_EQ(why.tableoffset, c.detail.tableoffset) << c.name;
        EXPECT_EQ(why.tablebytes, c.detail.tablebytes) << c.name;
        EXPECT_EQ(why.itemcount, c.detail.itemcount) << c.name;
        EXPECT_TRUE(AllZero(out)) << c.name;
        EXPECT_EQ(Img_Open(path.c_str()), nullptr) << c.name;
    }
}

TEST_P(CatalogueTest, FailuresOfTheSystemAndTheHeap) {
    const std::string path = dir.file("two.img");
    TwoItems(GetParam()).write(path);
    struct Case {
        const char *name;
        void (*plan)();
        CatalogueStatus status;
    };
    const Case cases[] = {
        {"contexts cannot be set up", [] { Faults::Fail(Op::Alloc, 2); }, CatalogueStatus::kOutOfMemory},
        {"open fails", [] { Faults::Fail(Op::Open, 1); }, CatalogueStatus::kCannotOpen},
        {"header read fails", [] { Faults::Fail(Op::Read, 1); }, CatalogueStatus::kReadFailed},
        {"size unknown", [] { Faults::Fail(Op::Size, 1); }, CatalogueStatus::kSizeUnknown},
        {"size unknown at the end", [] { Faults::Fail(Op::Size, 2); }, CatalogueStatus::kSizeUnknown},
        {"no table", [] { Faults::Fail(Op::Alloc, 4); }, CatalogueStatus::kOutOfMemory},
        {"no scratch copy", [] { Faults::Fail(Op::Alloc, 5); }, CatalogueStatus::kOutOfMemory},
        {"table read fails part of the way", [] { Faults::ShortRead(2, 1024, true); }, CatalogueStatus::kReadFailed},
        {"table read fails", [] { Faults::Fail(Op::Read, 2); }, CatalogueStatus::kReadFailed},
        {"table read short", [] { Faults::ShortRead(2, 2047); }, CatalogueStatus::kReadFailed},
    };
    const int64_t allocations = Faults::LiveAllocations();
    const int64_t files = Faults::OpenFiles();
    for (const Case &c : cases) {
        Faults::Reset();
        c.plan();
        Catalogue out;
        EXPECT_EQ(LoadCatalogue(path.c_str(), &out, nullptr), c.status) << c.name;
        EXPECT_TRUE(AllZero(out)) << c.name;
        EXPECT_EQ(Faults::LiveAllocations(), allocations) << c.name;
        EXPECT_EQ(Faults::OpenFiles(), files) << c.name;
    }
    Catalogue out;
    // Three schedules, the table and the scratch copy that the table is read
    // into and deciphered from; the copy is given back.
    Faults::Reset();
    ASSERT_EQ(LoadCatalogue(path.c_str(), &out, nullptr), CatalogueStatus::kOk);
    EXPECT_EQ(Faults::Calls(Op::Alloc), 5u);
    EXPECT_EQ(Faults::LiveAllocations(), allocations + 1) << "only the table is held";
    EXPECT_EQ(Faults::Calls(Op::Read), 2u);
    const std::vector<uint8_t> table = TwoItems(GetParam()).plain_table();
    EXPECT_TRUE(std::equal(table.begin(), table.end(), out.itemtable));
    FreeCatalogue(&out);
    Faults::Reset();
    EXPECT_EQ(LoadCatalogue(nullptr, &out, nullptr), CatalogueStatus::kCannotOpen);
    EXPECT_EQ(LoadCatalogue("", &out, nullptr), CatalogueStatus::kCannotOpen);
    EXPECT_EQ(LoadCatalogue(dir.file("missing.img").c_str(), &out, nullptr), CatalogueStatus::kCannotOpen);
}

// The library's RC6 decrypt under another address, so that runs of blocks
// reach it one block at a time; call number `failAt` (from 1) fails.
struct FailingDecrypt {
    // Static, because a decrypt pointer is a plain function that carries no state; both values
    // outlast a case and are set again before each read.
    static inline size_t calls = 0;
    static inline size_t failAt = 0;
    static int32_t Decrypt(const uint32_t *schedule, const uint8_t *in, uint8_t *out) {
        // The count goes up before the comparison, so the first call is 1 and a failAt of 0
        // matches no call. The failing call returns before it writes any output.
        if (++calls == failAt) return 9;
        return varnelo::cipher::decrypt(schedule, in, out);
    }
};

// Any block of the header or the table that fails to decipher fails the
// read, with nothing left allocated; so does a context without a schedule.
TEST(CatalogueDecipher, AFailingBlockFailsTheRead) {
    TempDir dir;
    LeakCheck leaks;
    const std::string path = dir.file("two.img");
    const ContainerBuilder b = TwoItems(true);
    b.write(path);
    namespace cipher = varnelo::cipher;
    cipher::CipherContext contexts[cipher::kContextCount] = {};
    ASSERT_TRUE(cipher::SetUpContexts(contexts));
    // The header has 80 / 16 = 5 blocks and each of the two records 1024 / 16 = 64, which makes
    // 133 in all: the first table block is call 6 and the last is call 133.
    constexpr size_t kHeaderBlocks = 5, kTableBlocks = 2 * 64;

    struct Case {
        const char *name;
        size_t failAt;       // 0: none
        int withoutSchedule; // -1: none
        CatalogueStatus status;
    };
    const Case cases[] = {
        {"every block deciphers", 0, -1, CatalogueStatus::kOk},
        {"first header block", 1, -1, CatalogueStatus::kDecipherFailed},
        {"last header block", kHeaderBlocks, -1, CatalogueStatus::kDecipherFailed},
        {"first table block", kHeaderBlocks + 1, -1, CatalogueStatus::kDecipherFailed},
        {"last table block", kHeaderBlocks + kTableBlocks, -1, CatalogueStatus::kDecipherFailed},
        {"header context without a schedule", 0, cipher::kHeaderContext, CatalogueStatus::kDecipherFailed},
        {"table context without a schedule", 0, cipher::kItemTableContext, CatalogueStatus::kDecipherFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cipher::CipherContext used[cipher::kContextCount];
        // A shallow copy: the schedules still belong to contexts, so a null put into used loses
        // nothing and the release at the end frees each one once.
        std::memcpy(used, contexts, sizeof used);
        if (c.withoutSchedule >= 0) {
            used[c.withoutSchedule].schedule = nullptr;
        } else {
            // With a schedule missing, the library's own decrypt stays in place and the call count
            // remains 0.
            for (cipher::CipherContext &ctx : used) ctx.decrypt = FailingDecrypt::Decrypt;
        }
        FailingDecrypt::calls = 0;
        FailingDecrypt::failAt = c.failAt;

        varnelo::platform::FileHandle file = varnelo::platform::OpenReadOnly(path.c_str());
        ASSERT_NE(file, nullptr);
        uint8_t header[80];
        Catalogue table;
        std::memset(&table, 0, sizeof table);
        EXPECT_EQ(varnelo::container::ReadCatalogue(file, used, header, &table.itemtable, &table.encrypted, nullptr),
                  c.status);
        // The handle stays the caller's to close, after success and failure alike.
        varnelo::platform::CloseFile(file);
        if (c.status == CatalogueStatus::kOk) {
            EXPECT_EQ(FailingDecrypt::calls, kHeaderBlocks + kTableBlocks);
            EXPECT_EQ(std::vector<uint8_t>(header, header + 80), b.plain_header());
            ASSERT_NE(table.itemtable, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(table.itemtable, table.itemtable + 2 * 1024), b.plain_table());
            // ReadCatalogue gets no pointer to the count, so it is set here to match the table
            // before the catalogue is freed.
            table.itemcount = 2;
            FreeCatalogue(&table);
        } else {
            if (c.failAt != 0) {
                EXPECT_EQ(FailingDecrypt::calls, c.failAt) << "deciphering stops at the failure";
            }
            // A failed read must not leave the pointer aimed at a table that has been given back.
            EXPECT_EQ(table.itemtable, nullptr);
        }
    }
    cipher::ReleaseContexts(contexts);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEnciphered, CatalogueTest, ::testing::Bool(),
                         [](const auto &param) { return param.param ? "Enciphered" : "Plain"; });

} // namespace
