// The archive code built into this program on the test build's platform
// layer (support/fault.h), so that its every allocation can be made to fail:
// each failing open gives NO_MEMORY, leaves the archive null and gives back
// every block and file it took; a whole open and close gives back all.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reader_fixture.h"
#include "varnelo_archive.h"

namespace {

using namespace varnelo::testing;

// Open descriptors of this process on Linux; -1 elsewhere (under Wine,
// /proc/self is the Wine process's, whose descriptors come and go).
int OpenDescriptors() {
#if !defined(__linux__)
    return -1;
#endif
    std::error_code error;
    const std::filesystem::path fds = "/proc/self/fd";
    if (!std::filesystem::exists(fds, error)) return -1;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(fds, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++n;
    return n;
}

TEST(ArchiveFaults, EveryAllocationFailureGivesNoMemoryAndLeavesNothing) {
    TempDir dir;
    for (bool enciphered : {false, true}) {
        ContainerBuilder b(enciphered);
        b.add({"DATA", "one", Bytes(100, 1)});
        b.add({"DATA", "one", Bytes(10, 2)}); // a name met twice
        b.add({"VIDEZOR ", "two", Bytes(33, 3)});
        const std::string path = dir.file(enciphered ? "e.img" : "p.img");
        b.write(path);
        const std::vector<uint8_t> bytes = b.bytes();
        for (bool memory : {false, true}) {
            SCOPED_TRACE(std::string(enciphered ? "enciphered" : "plain") + (memory ? ", memory" : ", file"));
            const int64_t blocks = Faults::LiveAllocations();
            const int descriptors = OpenDescriptors();
            bool opened = false;
            for (uint64_t nth = 1; nth < 100 && !opened; ++nth) {
                Faults::Reset();
                Faults::Fail(Op::Alloc, nth);
                VarneloArchive *archive = nullptr;
                const int32_t status = memory ? varnelo_archive_open_memory(bytes.data(), bytes.size(), &archive, nullptr)
                                              : varnelo_archive_open(path.c_str(), &archive, nullptr);
                if (status == VARNELO_ARCHIVE_OK) {
                    opened = true;
                    EXPECT_GT(nth, 4u) << "the archive and three schedules at least";
                    char name[64];
                    EXPECT_EQ(varnelo_archive_file_name(archive, 1, name, sizeof name, nullptr), VARNELO_ARCHIVE_OK);
                    EXPECT_STREQ(name, "DATA.one~1");
                    varnelo_archive_close(archive);
                } else {
                    EXPECT_EQ(status, VARNELO_ARCHIVE_E_NO_MEMORY) << "allocation " << nth;
                    EXPECT_EQ(archive, nullptr);
                }
                EXPECT_EQ(Faults::LiveAllocations(), blocks) << "allocation " << nth;
                EXPECT_EQ(OpenDescriptors(), descriptors) << "allocation " << nth;
            }
            EXPECT_TRUE(opened);
            Faults::Reset();
        }
    }
}

} // namespace
