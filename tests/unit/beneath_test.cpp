// Reading beneath a folder (varnelo_folder_*): names that lead out, links
// by their owner, devices, FIFOs and foreign hard links, through openat2 and
// through the walk one part at a time that stands in where the kernel has
// none, each name giving the same verdict both ways.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/builder.h"
#include "varnelo_archive.h"

namespace {

namespace fs = std::filesystem;
using varnelo::testing::TempDir;

void WriteAll(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct Outcome {
    int32_t status = -1;
    VarneloBeneathDetail detail{};
    std::string bytes; // what the file reads, when it opened
};

Outcome OpenIn(const fs::path &dir, const std::string &name, uint32_t flags = 0) {
    Outcome o;
    VarneloFolder *folder = nullptr;
    EXPECT_EQ(varnelo_folder_open(dir.string().c_str(), &folder, nullptr), VARNELO_ARCHIVE_OK);
    VarneloFolderFile *file = nullptr;
    uint64_t size = 0;
    o.status = varnelo_folder_open_file(folder, name.c_str(), flags, &file, &size, &o.detail);
    if (o.status == VARNELO_ARCHIVE_OK) {
        o.bytes.resize(static_cast<size_t>(size) + 8);
        size_t got = 0;
        EXPECT_EQ(varnelo_folder_read(file, 0, o.bytes.data(), o.bytes.size(), &got, nullptr), VARNELO_ARCHIVE_OK);
        o.bytes.resize(got);
    } else {
        EXPECT_EQ(file, nullptr);
    }
    varnelo_folder_file_close(file);
    varnelo_folder_close(folder);
    return o;
}

struct Case {
    const char *name;      // opened beneath the folder
    uint32_t flags;
    int32_t status;
    uint32_t reason;
    const char *bytes;     // read when it opens
    const char *part;      // the part named in a refusal
    bool needs_root;       // it needs a file of another user
};

#ifndef _WIN32

// The folder: in/ is the folder read, out/ lies beside it.
class Beneath : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = ::geteuid() == 0;
        in_ = dir_.path() / "in";
        out_ = dir_.path() / "out";
        fs::create_directories(in_ / "sub");
        fs::create_directories(out_);
        WriteAll(in_ / "plain", "inside");
        WriteAll(in_ / "sub" / "deep", "deeper");
        WriteAll(out_ / "secret", "outside");
        fs::create_symlink("../out/secret", in_ / "mine");   // the caller's own link, out of the folder
        fs::create_symlink("../out", in_ / "minedir");
        fs::create_symlink("/dev/null", in_ / "null");
        fs::create_directory(in_ / "folder");
        ASSERT_EQ(::mkfifo((in_ / "fifo").c_str(), 0600), 0);
        if (root_) {
            fs::create_symlink("../out/secret", in_ / "theirs");
            ASSERT_EQ(::lchown((in_ / "theirs").c_str(), 65534, 65534), 0);
            fs::create_symlink("../out", in_ / "theirdir");
            ASSERT_EQ(::lchown((in_ / "theirdir").c_str(), 65534, 65534), 0);
            WriteAll(out_ / "shadow", "hashes");
            ASSERT_EQ(::chown((out_ / "shadow").c_str(), 65534, 65534), 0);
            ASSERT_EQ(::link((out_ / "shadow").c_str(), (in_ / "hard").c_str()), 0);
        }
    }
    TempDir dir_;
    fs::path in_, out_;
    bool root_ = false;
};

TEST_F(Beneath, EveryNameStaysInsideOrIsRefused) {
    constexpr int32_t kOk = VARNELO_ARCHIVE_OK, kOpen = VARNELO_ARCHIVE_E_CANNOT_OPEN,
                      kType = VARNELO_ARCHIVE_E_NOT_REGULAR;
    constexpr uint32_t kFollow = VARNELO_BENEATH_FOLLOW_LINKS;
    const Case cases[] = {
        {"plain", 0, kOk, VARNELO_BENEATH_OK, "inside", "", false},
        {"sub/deep", 0, kOk, VARNELO_BENEATH_OK, "deeper", "", false},
        {"./sub//deep", 0, kOk, VARNELO_BENEATH_OK, "deeper", "", false},
        {"../out/secret", 0, kOpen, VARNELO_BENEATH_LEAVES, nullptr, nullptr, false},
        {"sub/../../out/secret", 0, kOpen, VARNELO_BENEATH_LEAVES, nullptr, nullptr, false},
        {"/etc/hostname", 0, kOpen, VARNELO_BENEATH_LEAVES, nullptr, nullptr, false},
        {"mine", 0, kOk, VARNELO_BENEATH_OK, "outside", "", false},
        {"minedir/secret", 0, kOk, VARNELO_BENEATH_OK, "outside", "", false},
        {"null", 0, kType, VARNELO_BENEATH_DEVICE, nullptr, "", false},
        {"fifo", 0, kType, VARNELO_BENEATH_FIFO, nullptr, "", false},
        {"folder", 0, kType, VARNELO_BENEATH_NOT_FILE, nullptr, "", false},
        {"missing", 0, kOpen, VARNELO_BENEATH_SYSTEM, nullptr, "", false},
        {"theirs", 0, kOpen, VARNELO_BENEATH_LINK, nullptr, "theirs", true},
        {"theirdir/secret", 0, kOpen, VARNELO_BENEATH_LINK, nullptr, "theirdir", true},
        {"theirs", kFollow, kOk, VARNELO_BENEATH_OK, "outside", "", true},
        {"theirdir/secret", kFollow, kOk, VARNELO_BENEATH_OK, "outside", "", true},
        {"hard", 0, kOpen, VARNELO_BENEATH_HARD_LINK, nullptr, "", true},
        {"hard", kFollow, kOk, VARNELO_BENEATH_OK, "hashes", "", true},
    };
    for (const int walk : {0, 1}) {
        varnelo_folder_walk_only(walk);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (walk ? ", walked" : ", openat2 where there is one"));
            if (c.needs_root && !root_) {
                std::printf("skipped %s: a file of another user needs root\n", c.name);
                continue;
            }
            const Outcome o = OpenIn(in_, c.name, c.flags);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.detail.reason, c.reason);
            if (c.bytes != nullptr) {
                EXPECT_EQ(o.bytes, c.bytes);
            }
            if (c.part != nullptr) {
                EXPECT_STREQ(o.detail.part, c.part);
            }
            if (c.reason == VARNELO_BENEATH_LINK || c.reason == VARNELO_BENEATH_HARD_LINK) {
                EXPECT_EQ(o.detail.owner, 65534u);
                EXPECT_STREQ(o.detail.ownername, "nobody");
            }
            if (c.reason == VARNELO_BENEATH_HARD_LINK) {
                EXPECT_EQ(o.detail.links, 2u);
            }
            if (c.reason == VARNELO_BENEATH_SYSTEM) {
                EXPECT_NE(o.detail.syserror, 0);
            }
        }
    }
    EXPECT_EQ(varnelo_folder_walk_only(0), 1);
}

// A file that the folder's owner owns may have hard links: the owner put
// them there. One of the caller's own (root's, say /etc/shadow) linked into
// another user's folder is not read.
TEST_F(Beneath, HardLinksOnlyOfTheFoldersOwnerAreRead) {
    if (!root_) GTEST_SKIP() << "a folder of another user needs root";
    ASSERT_EQ(::chown(in_.c_str(), 65534, 65534), 0);
    Outcome o = OpenIn(in_, "hard");
    EXPECT_EQ(o.status, VARNELO_ARCHIVE_OK);
    EXPECT_EQ(o.bytes, "hashes");
    ASSERT_EQ(::link((out_ / "secret").c_str(), (in_ / "mine-hard").c_str()), 0);
    o = OpenIn(in_, "mine-hard");
    EXPECT_EQ(o.status, VARNELO_ARCHIVE_E_CANNOT_OPEN);
    EXPECT_EQ(o.detail.reason, VARNELO_BENEATH_HARD_LINK);
    EXPECT_EQ(o.detail.owner, 0u);
    EXPECT_STREQ(o.detail.ownername, "root");
    // A file of one link is the folder's own, whoever owns it.
    o = OpenIn(in_, "plain");
    EXPECT_EQ(o.status, VARNELO_ARCHIVE_OK);
}

#else

// Windows: a device's name is refused before anything is opened, whether
// or not a file of that name could exist.
TEST(Beneath, DeviceNamesAreRefusedBeforeTheyOpen) {
    TempDir dir;
    WriteAll(dir.path() / "plain", "inside");
    WriteAll(dir.path() / "COM10", "not a device");
    fs::create_directory(dir.path() / "sub");
    const Case cases[] = {
        {"plain", 0, VARNELO_ARCHIVE_OK, VARNELO_BENEATH_OK, "inside", "", false},
        {"COM10", 0, VARNELO_ARCHIVE_OK, VARNELO_BENEATH_OK, "not a device", "", false},
        {"COM1", 0, VARNELO_ARCHIVE_E_CANNOT_OPEN, VARNELO_BENEATH_DEVICE_NAME, nullptr, "COM1", false},
        {"com9.payload", 0, VARNELO_ARCHIVE_E_CANNOT_OPEN, VARNELO_BENEATH_DEVICE_NAME, nullptr, "com9.payload", false},
        {"Nul.txt", 0, VARNELO_ARCHIVE_E_CANNOT_OPEN, VARNELO_BENEATH_DEVICE_NAME, nullptr, "Nul.txt", false},
        {"sub/LPT3 .x", 0, VARNELO_ARCHIVE_E_CANNOT_OPEN, VARNELO_BENEATH_DEVICE_NAME, nullptr, "sub/LPT3 .x", false},
        {"CON", 0, VARNELO_ARCHIVE_E_CANNOT_OPEN, VARNELO_BENEATH_DEVICE_NAME, nullptr, "CON", false},
        {"aux", 0, VARNELO_ARCHIVE_E_CANNOT_OPEN, VARNELO_BENEATH_DEVICE_NAME, nullptr, "aux", false},
        {"PRN.settings", 0, VARNELO_ARCHIVE_E_CANNOT_OPEN, VARNELO_BENEATH_DEVICE_NAME, nullptr, "PRN.settings", false},
        {"../plain", 0, VARNELO_ARCHIVE_E_CANNOT_OPEN, VARNELO_BENEATH_LEAVES, nullptr, "..", false},
        {"C:plain", 0, VARNELO_ARCHIVE_E_CANNOT_OPEN, VARNELO_BENEATH_LEAVES, nullptr, nullptr, false},
        {"sub", 0, VARNELO_ARCHIVE_E_NOT_REGULAR, VARNELO_BENEATH_NOT_FILE, nullptr, "", false},
        {"missing", 0, VARNELO_ARCHIVE_E_CANNOT_OPEN, VARNELO_BENEATH_SYSTEM, nullptr, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = OpenIn(dir.path(), c.name, c.flags);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.detail.reason, c.reason);
        if (c.bytes != nullptr) {
            EXPECT_EQ(o.bytes, c.bytes);
        }
        if (c.part != nullptr) {
            EXPECT_STREQ(o.detail.part, c.part);
        }
    }
}

#endif

} // namespace
