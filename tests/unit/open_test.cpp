// Opening and closing images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "reader_fixture.h"
#include "support/capture.h"
#include "support/linked.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace {

using namespace varnelo::testing;

// Gives the tests a table of known size: three records take 3 * 1024 = 3072 bytes from table_at
// on, and the items hold 40, 100 and 7 bytes. The odd bytes set at the end lie in the header and
// in a record, so a test that compares the opened handle with plain_header() and plain_table()
// also catches an open that drops or rewrites fields it has no use for.
ContainerBuilder ThreeItems(bool enciphered, uint32_t table_at) {
    ContainerBuilder b(enciphered);
    b.table_at(table_at);
    b.add({"MAIN0001", "SUB0", Bytes(40, 1)});
    b.add({"MAIN0002", "SUB1", Bytes(100, 2)});
    b.add({"MAIN0003", "SUB2", Bytes(7, 3)});
    b.header_byte(10, 0x5A).header_byte(70, 0xC3).record_byte(1, 600, 0x77); // not interpreted, but kept
    return b;
}

// Puts raw bytes on disk without going through the builder, for files that a builder would not
// produce. Truncation matters because FilesThatAreNotContainers writes its cases to one name, and
// a shorter case must not keep the tail of the one before it.
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every open of these tests, failed or not, is silent on the debug channel;
// the closes send their traces, which Silent() leaves out.
class OpenTest : public ::testing::TestWithParam<bool> {
protected:
    // Runs after the test body but before the members are destroyed, so the capture still holds
    // its texts. A test that makes calls with traces of their own, such as Img_OpenItem, has to
    // clear the capture before it ends or this check fails.
    void TearDown() override { EXPECT_EQ(Silent(), std::vector<std::string>{}) << "Img_Open sent text"; }

    // The texts sent so far that are not Img_Close's traces.
    std::vector<std::string> Silent() const {
        // The two close traces are dropped by exact comparison, so a close trace whose wording
        // changes counts as unexpected text.
        std::vector<std::string> other;
        for (const std::string &t : capture.texts())
            if (t != "Closing image now! \n" && t != "CloseImage OK \n") other.push_back(t);
        return other;
    }

    // Members are destroyed in reverse order, so the directory declared here outlasts both the
    // leak check and the capture.
    TempDir dir;
    LeakCheck leaks;
    DebugCapture capture{LinkedListener()};
};

// Fixes the I/O pattern of an open as well as its result: two reads whatever the item count, so
// 100 records mean one request of 102400 bytes and not 100 small ones.
TEST_P(OpenTest, HeaderAndTableAreReadInOneReadEach) {
    for (uint32_t count : {1u, 3u, 100u}) {
        ContainerBuilder b(GetParam());
        // The header ends at 80, so a table at 88 leaves a gap of 8 bytes. The second read has to
        // start at the offset stored in the header, not where the first one stopped.
        b.table_at(88);
        for (uint32_t i = 0; i < count; ++i) b.add({"MAIN" + std::to_string(i), "SUB", Bytes(i % 40, 5)});
        const std::string path = dir.file("many.img");
        b.write(path);
        // Clears what earlier rounds left behind before the log starts. The container is already
        // written, and the log is fetched before the close, so it covers the open alone.
        Faults::Reset();
        Faults::StartLog();
        ImageHandle *image = Img_Open(path.c_str());
        ASSERT_NE(image, nullptr) << count;
        const std::vector<ReadRecord> reads = Faults::Reads();
        ASSERT_EQ(reads.size(), 2u) << count;
        EXPECT_EQ(reads[0].offset, 0u) << "the header, from the start";
        EXPECT_EQ(reads[0].requested, 80u);
        EXPECT_EQ(reads[0].delivered, 80u);
        EXPECT_EQ(reads[1].offset, 88u) << "the table, at its offset";
        EXPECT_EQ(reads[1].requested, count * 1024u) << "the whole table at once";
        EXPECT_EQ(reads[1].delivered, count * 1024u);
        EXPECT_EQ(std::vector<uint8_t>(image->itemtable, image->itemtable + count * 1024), b.plain_table());
        Img_Close(image);
    }
}

TEST_P(OpenTest, HeaderAndTableArriveInPlainForm) {
    // 88: the table's blocks do not line up with the file's 16-byte grid.
    for (uint32_t table_at : {80u, 88u, 5000u}) {
        // 80 puts the table directly behind the header, while 88 and 5000 both leave 8 when
        // divided by 16. A decipher step that counted its blocks from the start of the file would
        // garble the table in those two cases.
        ContainerBuilder b = ThreeItems(GetParam(), table_at);
        const std::string path = dir.file("three.img");
        b.write(path);
        ImageHandle *image = Img_Open(path.c_str());
        ASSERT_NE(image, nullptr) << table_at;
        EXPECT_NE(image->filehandle, nullptr);
        EXPECT_EQ(image->encrypted, GetParam() ? 1u : 0u);
        EXPECT_EQ(std::vector<uint8_t>(image->header, image->header + 80), b.plain_header());
        ASSERT_NE(image->itemtable, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(image->itemtable, image->itemtable + 3 * 1024), b.plain_table());
        // The schedules are expected in plain images too: they are set up before the file is
        // opened, when it is not yet known whether the contents are enciphered.
        for (const auto &ctx : image->contexts) EXPECT_NE(ctx.schedule, nullptr);
        Img_Close(image);
    }
}

TEST_P(OpenTest, EmptyTableOpens) {
    ContainerBuilder b(GetParam());
    // Offset 0xFFFFFFFF lies far past the end of this small file, so an open that checked or read
    // the table despite a count of zero would fail here.
    for (size_t at = 60; at < 64; ++at) b.header_byte(at, 0xFF); // the table offset is never looked at
    const std::string path = dir.file("empty.img");
    b.write(path);
    Faults::StartLog();
    ImageHandle *image = Img_Open(path.c_str());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(varnelo::container::ItemCount(*image), 0u);
    EXPECT_EQ(Faults::Reads().size(), 1u); // the header only
    // Checked here as well as in TearDown, because the clear at the end of the test would also
    // throw away any text the open had sent.
    EXPECT_EQ(Silent(), std::vector<std::string>{});
    EXPECT_EQ(Img_OpenItem(image, Main("ANY").c_str(), Sub("").c_str()), nullptr);
    Img_Close(image);
    capture.clear(); // the lookup's traces
}

// Only the count in the header is changed, the file keeps its three records. 4 is the nearest
// count that no longer matches, and 0x3FFFFF is the largest whose table size still fits 32 bits:
// 0x3FFFFF * 1024 = 0xFFFFFC00.
TEST_P(OpenTest, TableThatRunsPastTheEndIsRefusedBeforeItIsAllocated) {
    for (uint32_t count : {4u, 0x3FFFFFu}) {
        ContainerBuilder b = ThreeItems(GetParam(), 80);
        b.item_count(count);
        const std::string path = dir.file("long.img");
        b.write(path);
        Faults::Reset();
        EXPECT_EQ(Img_Open(path.c_str()), nullptr) << count;
        // The table would be the fifth allocation, so a count of 4 shows that a header cannot make
        // the open request almost 4 GiB before the size of the file is considered.
        EXPECT_EQ(Faults::Calls(Op::Alloc), 4u) << "handle and three schedules only";
    }
}

TEST_P(OpenTest, TablesOf4GiBOrMoreAreRefused) {
    // In 32 bits these table sizes wrap: 0x400000 * 1024 becomes 0 and 0x400001 * 1024 becomes
    // 1024, which this file could easily hold. The refusal must therefore come from the count or
    // from a wider product.
    for (uint32_t count : {0x400000u, 0x400001u, 0xFFFFFFFFu}) {
        ContainerBuilder b = ThreeItems(GetParam(), 80);
        b.item_count(count);
        const std::string path = dir.file("huge.img");
        b.write(path);
        Faults::Reset();
        Faults::Fail(Op::Size, 1, true); // even when the size cannot be told
        EXPECT_EQ(Img_Open(path.c_str()), nullptr) << count;
        EXPECT_EQ(Faults::Calls(Op::Alloc), 4u);
    }
}

// Walks the failure through the allocations of an open one by one. The live counters are checked
// in each round, so a leak is reported with the number of the allocation that caused it.
TEST_P(OpenTest, EveryAllocationFailureGivesNullAndLeavesNothing) {
    ContainerBuilder b = ThreeItems(GetParam(), 88);
    const std::string path = dir.file("three.img");
    b.write(path);
    // 1 handle, 2-4 the three schedules, 5 the table, 6 the scratch buffer.
    for (uint64_t nth = 1; nth <= 6; ++nth) {
        Faults::Reset();
        Faults::Fail(Op::Alloc, nth);
        EXPECT_EQ(Img_Open(path.c_str()), nullptr) << nth;
        // If one of the first four allocations fails, no file has been opened yet and none needs
        // closing. From the fifth on, the failure path also has to close the file, which the
        // OpenFiles() check below covers.
        EXPECT_EQ(Faults::Calls(Op::Open), nth <= 4 ? 0u : 1u) << "the file is opened after the schedules";
        EXPECT_EQ(Faults::LiveAllocations(), 0) << nth;
        EXPECT_EQ(Faults::OpenFiles(), 0) << nth;
    }
    Faults::Reset();
    ImageHandle *image = Img_Open(path.c_str());
    // Ties the loop above to the code: if an open made a seventh allocation, the loop would not
    // try its failure, and this count would fail as a reminder to extend it.
    EXPECT_EQ(Faults::Calls(Op::Alloc), 6u);
    Img_Close(image);
}

TEST_P(OpenTest, ShortAndFailedReadsFailTheOpen) {
    ContainerBuilder b = ThreeItems(GetParam(), 88);
    const std::string path = dir.file("three.img");
    b.write(path);
    // Each plan is a lambda without captures, so it converts to a plain function pointer. The
    // short reads stop one byte early, at 79 of 80 and 3071 of 3072, where a check for "some bytes
    // arrived" would still pass.
    struct Fault {
        const char *what;
        void (*plan)();
    } faults[] = {
        {"header read fails", [] { Faults::Fail(Op::Read, 1); }},
        {"header read short", [] { Faults::ShortRead(1, 79); }},
        {"table read fails", [] { Faults::Fail(Op::Read, 2); }},
        {"table read short", [] { Faults::ShortRead(2, 3 * 1024 - 1); }},
        {"table read fails part of the way", [] { Faults::ShortRead(2, 1024, true); }},
    };
    for (const Fault &f : faults) {
        // Reset comes before the plan: it sets the call counters back, so "read 1" and "read 2"
        // mean the header and table reads of this open and not those of an earlier round.
        Faults::Reset();
        f.plan();
        EXPECT_EQ(Img_Open(path.c_str()), nullptr) << f.what;
        EXPECT_EQ(Faults::LiveAllocations(), 0) << f.what;
        EXPECT_EQ(Faults::OpenFiles(), 0) << f.what;
    }
}

// Runs each OpenTest case twice, with GetParam() false and then true; the lambda turns that value
// into a readable suffix of the test name.
INSTANTIATE_TEST_SUITE_P(PlainAndEnciphered, OpenTest, ::testing::Bool(),
                         [](const auto &param) { return param.param ? "Enciphered" : "Plain"; });

TEST(Open, FilesThatAreNotContainers) {
    LeakCheck leaks;
    TempDir dir;
    DebugCapture capture(LinkedListener());
    ContainerBuilder good(false);
    good.add({"M", "S", Bytes(16, 0)});
    std::vector<uint8_t> header = good.bytes();
    // Cuts a valid container down to its header, so the cases below start from correct bytes and
    // differ in one respect.
    header.resize(80);

    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    // The two truncated cases bracket the header: 8 bytes carry the whole signature and nothing
    // else, 79 lack just the last byte. The last case has the full length and differs from the
    // good header in its first byte.
    std::vector<Case> cases = {
        {"empty file", {}},
        {"text file", std::vector<uint8_t>(std::begin("Hello, this is just a text file.\nNothing more.\n"),
                                           std::end("Hello, this is just a text file.\nNothing more.\n"))},
        {"79 bytes of a header", std::vector<uint8_t>(header.begin(), header.begin() + 79)},
        {"8 bytes of signature", std::vector<uint8_t>(header.begin(), header.begin() + 8)},
        {"lower-case signature", [&] { auto h = header; h[0] = 'i'; return h; }()},
    };
    for (const Case &c : cases) {
        const std::string path = dir.file("not.img");
        WriteFile(path, c.bytes);
        EXPECT_EQ(Img_Open(path.c_str()), nullptr) << c.name;
    }
    // A plain signature makes the file plain, whatever follows.
    std::vector<uint8_t> odd = header;
    // Keeps bytes 0 to 7, the signature, and 56 to 63, the record count and table offset; the rest
    // becomes 0xEE. The count is then zeroed, so the open needs no table and its success depends
    // on the signature alone.
    for (size_t i = 8; i < 80; ++i)
        if (i < 56 || i >= 64) odd[i] = 0xEE;
    odd[56] = odd[57] = odd[58] = odd[59] = 0; // no records
    WriteFile(dir.file("odd.img"), odd);
    ImageHandle *image = Img_Open(dir.file("odd.img").c_str());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->encrypted, 0u);
    // Has to stand before the close, which sends traces of its own.
    EXPECT_TRUE(capture.texts().empty()) << "Img_Open sent text";
    Img_Close(image);
}

TEST(Open, NullEmptyAndMissingPaths) {
    LeakCheck leaks;
    TempDir dir;
    DebugCapture capture(LinkedListener());
    EXPECT_EQ(Img_Open(nullptr), nullptr);
    EXPECT_EQ(Img_Open(""), nullptr);
    // Counted before the two opens below, which do allocate: the schedules are made before the
    // file is tried. Null and empty paths are thus turned away before any work is done.
    EXPECT_EQ(Faults::Calls(Op::Alloc), 0u);
    EXPECT_EQ(Faults::Calls(Op::Open), 0u);
    EXPECT_EQ(Img_Open(dir.file("missing.img").c_str()), nullptr);
    EXPECT_EQ(Img_Open(dir.path().string().c_str()), nullptr); // a folder
    EXPECT_TRUE(capture.texts().empty()) << "Img_Open sent text";
}

// Anything but a regular file is refused at once, never waited on or read:
// a FIFO without a writer would hold a blocking open forever, a device would
// be read from.
TEST(Open, PipesAndDevicesAreRefusedWithoutWaiting) {
    LeakCheck leaks;
    TempDir dir;
    DebugCapture capture(LinkedListener());
    std::vector<std::string> paths;
#if defined(_WIN32)
    // The process id keeps the pipe name apart from that of another run of this test at the same
    // time.
    const std::string pipe = "\\\\.\\pipe\\varnelo-open-test-" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                     0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    paths = {pipe, "NUL", "CONIN$"};
#else
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    paths = {fifo, "/dev/null", "/dev/zero"};
    // Should the open wait for a writer, one comes after five seconds and
    // leaves at once, so that the test fails instead of hanging.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false, unblocked = false;
    // Nothing between here and the join may leave the test early, since destroying a thread that
    // is still joinable ends the process. The checks in the loop below are therefore EXPECT and
    // not ASSERT.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (done.wait_for(lock, std::chrono::seconds(5), [&] { return finished; })) return;
        // Opening a FIFO for writing with O_NONBLOCK fails when no reader has it open or is
        // waiting to open it. A valid descriptor thus proves that Img_Open was stuck, and its
        // arrival also releases that open.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        unblocked = writer >= 0;
        if (writer >= 0) ::close(writer);
    });
#endif
    for (const std::string &path : paths) {
        Faults::Reset();
        EXPECT_EQ(Img_Open(path.c_str()), nullptr) << path;
        // Without this check a device could be opened, read and then refused for its contents:
        // /dev/zero delivers as many bytes as are asked for, and the result would be null all the
        // same.
        EXPECT_EQ(Faults::Calls(Op::Read), 0u) << path;
    }
#if defined(_WIN32)
    CloseHandle(server);
#else
    {
        // Set under the mutex, so the change cannot fall between the watchdog's test of the flag
        // and its wait, where the notification would be lost and the join would take the full five
        // seconds.
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_one();
    watchdog.join();
    // Read without the lock, which is fine after the join: the watchdog has ended and its write is
    // visible here.
    EXPECT_FALSE(unblocked) << "the open of the FIFO waited for a writer";
#endif
    EXPECT_TRUE(capture.texts().empty()) << "Img_Open sent text";
}

TEST(Close, TracesForNullAndOpenImages) {
    LeakCheck leaks;
    TempDir dir;
    ContainerBuilder b(true);
    b.add({"M", "S", Bytes(16, 0)});
    b.write(dir.file("one.img"));
    ImageHandle *image = Img_Open(dir.file("one.img").c_str());
    ASSERT_NE(image, nullptr);

    // Created after the open, so the texts compared below come from the closes alone. Closing null
    // sends the first line and stops; the second appears when there was an image to close.
    DebugCapture capture(LinkedListener());
    Img_Close(nullptr);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Closing image now! \n"});
    capture.clear();
    Img_Close(image);
    const std::vector<std::string> both = {"Closing image now! \n", "CloseImage OK \n"};
    EXPECT_EQ(capture.texts(), both);
}

TEST(Close, WipesTheHandleBeforeItIsFreed) {
    for (bool enciphered : {false, true}) {
        LeakCheck leaks;
        TempDir dir;
        ContainerBuilder b = ThreeItems(enciphered, 88);
        b.write(dir.file("three.img"));
        // Switched on before the open, so that the contents of the blocks released by the close
        // can be looked at afterwards.
        Faults::KeepFreedBlocks();
        ImageHandle *image = Img_Open(dir.file("three.img").c_str());
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->encrypted, enciphered ? 1u : 0u); // a handle with something in it
        // The pointer dangles after the close. The address is kept for comparison with the
        // recorded blocks and is not read through.
        const void *address = image;
        Img_Close(image);
        const std::vector<FreedBlock> freed = Faults::FreedBlocks();
        const auto handle = std::find_if(freed.begin(), freed.end(),
                                         [&](const FreedBlock &f) { return f.address == address; });
        ASSERT_NE(handle, freed.end()) << "the handle went back to the heap";
        EXPECT_EQ(handle->bytes.size(), sizeof(ImageHandle));
        EXPECT_EQ(handle->bytes, std::vector<uint8_t>(sizeof(ImageHandle), 0)) << "wiped before it was freed";
        // The handle holds the pointers to the table and the schedules, so it has to go after
        // them. Together with the check above this fixes the order: free the parts, wipe the
        // handle, free the handle.
        EXPECT_EQ(handle, freed.end() - 1) << "freed last";
    }
}

#if defined(_WIN32)
// Share modes exist only on Windows.
TEST(OpenSharing, OthersMayReadRenameOrDeleteButNotWrite) {
    LeakCheck leaks;
    TempDir dir;
    ContainerBuilder b(false);
    b.add({"M", "S", Bytes(64, 9)});
    const std::string path = dir.file("shared.img");
    b.write(path);
    ImageHandle *image = Img_Open(path.c_str());
    ASSERT_NE(image, nullptr);

    // These handles share everything themselves, so a refusal can only come from the share mode
    // that the open image asked for.
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);

    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

    const std::string renamed = dir.file("renamed.img");
    // Windows allows a rename or a delete of an open file when its handles share
    // FILE_SHARE_DELETE, so this succeeds only if Img_Open granted that.
    EXPECT_TRUE(MoveFileA(path.c_str(), renamed.c_str()));
    Img_Close(image);

    // A share mode of 0 asks for exclusive access, which fails while another handle is open on the
    // file. Success shows that the close really gave its handle back.
    writer = CreateFileA(renamed.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "writable again after the close";
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

    image = Img_Open(renamed.c_str());
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(DeleteFileA(renamed.c_str()));
    Img_Close(image);
    // Checked after the close because a deleted file may keep its name until the last handle on it
    // is gone.
    EXPECT_EQ(GetFileAttributesA(renamed.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The mirror of the test above: the writer shares everything, so the refusal comes from Img_Open,
// which does not tolerate a writer that is already there. The second open shows that the writer,
// and nothing about the file, was the reason.
TEST(OpenSharing, FileOpenForWritingCannotBeOpened) {
    LeakCheck leaks;
    TempDir dir;
    ContainerBuilder b(false);
    b.add({"M", "S", Bytes(64, 9)});
    const std::string path = dir.file("busy.img");
    b.write(path);
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Img_Open(path.c_str()), nullptr);
    CloseHandle(writer);
    ImageHandle *image = Img_Open(path.c_str());
    EXPECT_NE(image, nullptr);
    Img_Close(image);
}
#endif

} // namespace
