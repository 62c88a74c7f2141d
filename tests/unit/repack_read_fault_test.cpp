// A record's bytes that the system fails to read while they are streamed
// out: the reason names the record, the byte where the bytes stopped and the
// system's words. The failure comes from a linker wrap of preadv() that,
// once armed, lets a set number of calls through and fails the next with a
// chosen errno (Linux builds only).
#include <gtest/gtest.h>

#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "repack/repack.h"
#include "support/builder.h"
#include "varnelo_archive.h"

namespace {

struct Plan {
    bool armed = false;
    int pass = 0;   // calls let through before the failing one
    int error = 0;  // errno of the failing call
};

Plan g_plan;

} // namespace

extern "C" ssize_t __real_preadv(int fd, const struct iovec *iov, int count, off_t offset);

extern "C" ssize_t __wrap_preadv(int fd, const struct iovec *iov, int count, off_t offset) {
    if (!g_plan.armed) return __real_preadv(fd, iov, count, offset);
    if (g_plan.pass > 0) {
        --g_plan.pass;
        return __real_preadv(fd, iov, count, offset);
    }
    errno = g_plan.error;
    return -1;
}

namespace {

namespace fs = std::filesystem;
namespace repack = varnelo::repack;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::TempDir;

// Arms the wrap for as long as it lives.
class Armed {
  public:
    Armed(int pass, int error) { g_plan = Plan{true, pass, error}; }
    ~Armed() { g_plan = Plan{}; }
};

// The reason that StreamRecord gives for record `index` of `archive`, or
// "" when it streamed the record whole.
std::string StreamFailure(const VarneloArchive *archive, uint32_t index, uint64_t size, uint64_t *delivered) {
    std::string why;
    uint64_t hash = 0;
    *delivered = 0;
    const bool ok = repack::StreamRecord(
        archive, index, size,
        [&](const uint8_t *, size_t length) {
            *delivered += length;
            return true;
        },
        &hash, &why);
    EXPECT_EQ(ok, why.empty()) << why;
    return why;
}

TEST(RepackReadFault, TheSystemsReasonFollowsTheRecordAndByte) {
    // 4 MiB and a bit: two chunks of the stream, so that the second read
    // can fail after the first has delivered.
    const size_t big = (size_t{4} << 20) + 100;
    TempDir dir;
    for (bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        ContainerBuilder b(enciphered);
        b.add({"DATA", "small", std::vector<uint8_t>(300, 7)});
        b.add({"DATA", "big", std::vector<uint8_t>(big, 9)});
        const std::string path = dir.file(enciphered ? "e.img" : "p.img");
        b.write(path);
        VarneloArchive *archive = nullptr;
        ASSERT_EQ(varnelo_archive_open(path.c_str(), &archive, nullptr), VARNELO_ARCHIVE_OK);
        VarneloRecord big_record{};
        ASSERT_EQ(varnelo_archive_record(archive, 1, &big_record), VARNELO_ARCHIVE_OK);

        struct Case {
            uint32_t index;
            int pass, error;
            std::string says;
            uint64_t delivered;
        } cases[] = {
            {0, 0, EIO, std::string("reading record 0 at byte 0: a read failed: ") + std::strerror(EIO), 0},
            {1, 1, ENXIO,
             "reading record 1 at byte 4194304: a read failed: " + std::string(std::strerror(ENXIO)), 4194304},
        };
        uint64_t delivered = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.says);
            VarneloRecord record{};
            ASSERT_EQ(varnelo_archive_record(archive, c.index, &record), VARNELO_ARCHIVE_OK);
            Armed armed(c.pass, c.error);
            EXPECT_EQ(StreamFailure(archive, c.index, record.held, &delivered), c.says);
            EXPECT_EQ(delivered, c.delivered);
        }
        // Disarmed, both stream whole.
        EXPECT_EQ(StreamFailure(archive, 1, big_record.held, &delivered), "");
        EXPECT_EQ(delivered, big_record.held);

        // A file that shrank is no failure of the system: no reason follows.
        fs::resize_file(path, big_record.offset + 1000);
        // (Enciphered, only the whole blocks that arrived count.)
        EXPECT_EQ(StreamFailure(archive, 1, big_record.held, &delivered),
                  std::string("reading record 1 at byte ") + (enciphered ? "992" : "1000") + ": a read failed");
        varnelo_archive_close(archive);
    }
}

} // namespace
