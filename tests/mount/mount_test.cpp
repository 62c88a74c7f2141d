// varnelo mount end to end: containers made by the test builder, mounted
// through FUSE by the built tool, read back with the system's own calls and
// held against extract-all's files, the builder's bytes and check's words.
// Every mount is undone by the test that made it, lazily when it must be.
// Where /dev/fuse is missing the tests say so and skip; where it is there
// they run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/builder.h"
#include "support/name_cases.h"
#include "tool/child.h"
#include "tool/files.h"

namespace {

using varnelo::testing::ReadAll;
namespace fs = std::filesystem;
using varnelo::testing::Child;
using varnelo::testing::ChildResult;
using varnelo::testing::ChildSetup;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::StartChild;
using varnelo::testing::TempDir;
using varnelo::testing::WaitChild;

constexpr int kOk = 0, kFailure = 1, kUsage = 2, kCannotOpen = 3, kNotContainer = 4, kCannotWrite = 6,
              kShortItem = 7;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 gen(seed);
    for (auto &b : v) b = static_cast<uint8_t>(gen());
    return v;
}

std::string Bytes(const std::vector<uint8_t> &v, size_t n) {
    return std::string(reinterpret_cast<const char *>(v.data()), std::min(n, v.size()));
}

// True when something is mounted at `dir`: its device differs from its
// parent's.
bool IsMounted(const fs::path &dir) {
    struct stat a {}, b {};
    if (stat(dir.c_str(), &a) != 0 || stat(dir.parent_path().c_str(), &b) != 0) return false;
    return a.st_dev != b.st_dev;
}

// Reads `length` bytes of the file at `path` from `at`: the count, or -errno.
ssize_t ReadAt(const fs::path &path, uint64_t at, size_t length, std::string *out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    out->assign(length, '\0');
    size_t done = 0;
    ssize_t result = 0;
    while (done < length) {
        const ssize_t n = pread(fd, out->data() + done, length - done, static_cast<off_t>(at + done));
        if (n < 0) {
            result = -errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (result < 0) return result;
    out->resize(done);
    return static_cast<ssize_t>(done);
}

std::string Xattr(const fs::path &path, const char *name) {
    const ssize_t n = getxattr(path.c_str(), name, nullptr, 0);
    if (n < 0) return "<errno " + std::to_string(errno) + ">";
    std::string value(static_cast<size_t>(n), '\0');
    const ssize_t got = getxattr(path.c_str(), name, value.data(), value.size());
    if (got < 0) return "<errno " + std::to_string(errno) + ">";
    value.resize(static_cast<size_t>(got));
    return value;
}

class Mount : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/dev/fuse", F_OK) != 0)
            GTEST_SKIP() << "/dev/fuse is missing (" << std::strerror(errno) << "): this system cannot mount with FUSE";
    }

    void TearDown() override {
        // A mount that a failed test left is undone: by the tool, and
        // lazily when a file inside is still held open.
        for (const fs::path &dir : mounts_) {
            if (!IsMounted(dir)) continue;
            Tool({"umount", dir.string()});
            if (IsMounted(dir)) RunChild("/usr/bin/env", {"fusermount3", "-u", "-z", dir.string()}, scratch.path().string());
            EXPECT_FALSE(IsMounted(dir)) << dir << " is still mounted";
        }
    }

    ChildResult Tool(const std::vector<std::string> &args) {
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string());
    }

    std::string Make(const ContainerBuilder &b, const std::string &name) {
        const std::string path = files.file(name);
        b.write(path);
        return path;
    }

    // A fresh, empty folder to mount on, which TearDown unmounts.
    fs::path MountPoint(const std::string &name) {
        const fs::path dir = files.path() / name;
        fs::create_directory(dir);
        mounts_.push_back(dir);
        return dir;
    }

    // Mounts `image` at a new folder; the test fails unless it worked.
    fs::path Mounted(const std::string &image, const std::string &name, std::vector<std::string> extra = {}) {
        const fs::path dir = MountPoint(name);
        std::vector<std::string> args = {"mount", image, dir.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const ChildResult r = Tool(args);
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(IsMounted(dir)) << "the command returned before the mount was there";
        return dir;
    }

    // Unmounts `dir` with the tool, which must work.
    void Unmount(const fs::path &dir) {
        const ChildResult r = Tool({"umount", dir.string()});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_FALSE(IsMounted(dir));
    }

    TempDir scratch;
    TempDir files;

private:
    std::vector<fs::path> mounts_;
};

class MountForms : public Mount, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Forms, MountForms, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "Enciphered" : "Plain"; });

// The hostile container of the tool's check tests: a record its tags cannot
// reach, one inside another's bytes, one stored shorter than its length,
// one outside the file, one cut short by the file's end; with awkward tags,
// an empty record and one stored longer than its length.
struct Hostile {
    ContainerBuilder builder;
    std::vector<uint8_t> bytes;
    uint32_t cut = 0;
};

Hostile HostileContainer(bool enciphered) {
    Hostile h{ContainerBuilder(enciphered), {}, 0};
    ContainerBuilder &b = h.builder;
    b.align_items(16);
    ItemDesc first{"ALPHA", "settings", Pattern(40, 91)};
    first.offset = 0x2000;
    b.add(first);                                          // 0 complete, overlaps 3
    ItemDesc shorter{"NOTES", "short", Pattern(20, 92)};
    shorter.filelen = 40;
    b.add(shorter);                                        // 1 stored shorter
    b.add({"ALPHA", "settings", Pattern(8, 93)});          // 2 hidden by 0
    ItemDesc twice{"MEDIA", "twice", Pattern(16, 94)};
    twice.offset = 0x2000;
    twice.store = false;
    b.add(twice);                                          // 3 inside record 0's bytes
    ItemDesc outside{"NOTES", "outside", {}};
    outside.offset = 1u << 20;
    outside.storelen = outside.filelen = 64;
    outside.store = false;
    b.add(outside);                                        // 4 past the end
    b.add({"a\\b", "x\x01\x7f\xff", Pattern(3000, 96)});   // 5 awkward tags
    b.add({"", "", {}});                                   // 6 empty
    ItemDesc longer{std::string("A\0B", 3), "sub", Pattern(100, 97)};
    longer.filelen = 90;
    b.add(longer);                                         // 7 storelen above filelen
    b.add({"MEDIA", "payload", Pattern(100000, 95)});      // 8 cut short below
    h.bytes = b.bytes();
    h.cut = b.placed(8).offset + 50008; // inside a 16-byte block
    h.bytes.resize(h.cut);
    return h;
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every record through the mount: the names extract-all gives, each file's
// bytes equal to extract-all's file, and where the image does not hold a
// record whole, the bytes it holds and EIO for any read that reaches past
// them; never a short file.
TEST_P(MountForms, EveryRecordAsExtractAllGivesIt) {
    const Hostile h = HostileContainer(GetParam());
    const std::string image = files.file("hostile.img");
    WriteBytes(image, h.bytes);
    const fs::path out = files.path() / "out";
    const ChildResult all = Tool({"extract-all", image, "-d", out.string()});
    ASSERT_EQ(all.exit_code, kShortItem) << all.err;
    const fs::path dir = Mounted(image, "m");

    std::set<std::string> mounted, extracted;
    for (const auto &e : fs::directory_iterator(dir)) mounted.insert(e.path().filename().string());
    for (const auto &e : fs::directory_iterator(out)) extracted.insert(e.path().filename().string());
    const std::set<std::string> names = {"ALPHA.settings", "NOTES.short", "ALPHA.settings~2", "MEDIA.twice",
                                         "NOTES.outside",  "a%5Cb.x%01%7F%FF", "_._", "A%00B.sub", "MEDIA.payload"};
    EXPECT_EQ(mounted.size(), 9u);
    for (const std::string &name : extracted) EXPECT_TRUE(mounted.count(name)) << name;
    for (const std::string &name : names) EXPECT_TRUE(mounted.count(name)) << name << " (names may have changed)";

    // Those that extract-all wrote whole read the same, by cat's way and by
    // one read of the whole.
    for (const std::string &name : extracted) {
        const std::string want = ReadAll(out / name);
        EXPECT_EQ(ReadAll(dir / name), want) << name;
        EXPECT_EQ(fs::file_size(dir / name), want.size()) << name;
    }
    // Those it did not: size filelen, the bytes held, then EIO.
    struct Short {
        const char *name;
        uint32_t index, filelen;
        uint64_t held;
    } shorts[] = {
        {"NOTES.short", 1, 40, 20},
        {"NOTES.outside", 4, 64, 0},
        {"MEDIA.payload", 8, 100000, GetParam() ? 50000u : 50008u},
    };
    for (const Short &s : shorts) {
        SCOPED_TRACE(s.name);
        EXPECT_FALSE(extracted.count(s.name));
        EXPECT_EQ(fs::file_size(dir / s.name), s.filelen);
        std::string got;
        if (s.held > 0) {
            ASSERT_EQ(ReadAt(dir / s.name, 0, s.held, &got), static_cast<ssize_t>(s.held));
            EXPECT_EQ(got, Bytes(h.builder.stored(s.index), s.held));
        }
        EXPECT_EQ(ReadAt(dir / s.name, 0, s.filelen, &got), -EIO);
        EXPECT_EQ(ReadAt(dir / s.name, s.held, 1, &got), -EIO);
        EXPECT_EQ(ReadAt(dir / s.name, s.filelen - 1, 1, &got), -EIO);
        // At or past the end: nothing, as any file.
        EXPECT_EQ(ReadAt(dir / s.name, s.filelen, 10, &got), 0);
        // cp fails rather than copying a cut file.
        const ChildResult cp = RunChild("/bin/cp", {(dir / s.name).string(), files.file("copy")},
                                        scratch.path().string());
        EXPECT_NE(cp.exit_code, 0);
    }
    Unmount(dir);
}

// The names of the tool's hostile tags, byte for byte as extract-all gives
// them, and each file's bytes.
TEST_P(MountForms, NamesOfOddTags) {
    ContainerBuilder b(GetParam());
    const auto cases = varnelo::testing::HostileNameCases();
    for (size_t i = 0; i < cases.size(); ++i) b.add({cases[i].main, cases[i].sub, Pattern(i * 37 + 1, uint32_t(i))});
    const std::string image = Make(b, "names.img");
    const fs::path dir = Mounted(image, "m");
    size_t seen = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        (void)e;
        ++seen;
    }
    EXPECT_EQ(seen, cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const fs::path file = dir / cases[i].name;
        EXPECT_EQ(ReadAll(file), Bytes(b.stored(i), i * 37 + 1)) << cases[i].name;
        EXPECT_EQ(Xattr(file, "user.varnelo.index"), std::to_string(i)) << cases[i].name;
    }
    std::string got;
    EXPECT_EQ(ReadAt(dir / "no-such-name", 0, 1, &got), -ENOENT);
    Unmount(dir);
}

// The extended attributes tell what list and check tell; the modes, owner
// and times are the image file's; statfs has its size and the record count.
TEST_P(MountForms, AttributesOfTheFilesAndTheFolder) {
    const Hostile h = HostileContainer(GetParam());
    const std::string image = files.file("attrs.img");
    WriteBytes(image, h.bytes);
    ASSERT_EQ(chmod(image.c_str(), 0640), 0);
    ASSERT_EQ(chown(image.c_str(), 1234, 5678), 0);
    const fs::path dir = Mounted(image, "m");

    struct stat img {}, st {};
    ASSERT_EQ(stat(image.c_str(), &img), 0);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0555));
    ASSERT_EQ(stat((dir / "MEDIA.payload").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0440));
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mtim.tv_sec, img.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, img.st_mtim.tv_nsec);
    EXPECT_EQ(st.st_size, 100000);

    struct statvfs fs_info {};
    ASSERT_EQ(statvfs(dir.c_str(), &fs_info), 0);
    EXPECT_EQ(static_cast<uint64_t>(fs_info.f_blocks) * fs_info.f_frsize, h.bytes.size());
    EXPECT_EQ(fs_info.f_files, 9u);
    EXPECT_TRUE(fs_info.f_flag & ST_RDONLY);

    const std::string held = GetParam() ? "50000" : "50008";
    struct Want {
        const char *name;
        std::string maintype, subtype, index, storelen, check;
    } wants[] = {
        {"ALPHA.settings", "ALPHA", "settings", "0", "40", "complete; overlaps record 3"},
        {"NOTES.short", "NOTES", "short", "1", "20", "stored shorter than its length: 20 of 40 bytes stored"},
        {"ALPHA.settings~2", "ALPHA", "settings", "2", "8", "complete; read by its index (its tags find record 0)"},
        {"MEDIA.twice", "MEDIA", "twice", "3", "16", "complete; overlaps record 0"},
        {"NOTES.outside", "NOTES", "outside", "4", "64",
         "outside the file: the data would start at 1048576, the file has " + std::to_string(h.cut) + " bytes"},
        {"a%5Cb.x%01%7F%FF", "a\\b", "x\x01\x7f\xff", "5", "3000", "complete"},
        {"_._", "", "", "6", "0", "complete"},
        {"A%00B.sub", std::string("A\0B", 3), "sub", "7", "100", "complete"},
        {"MEDIA.payload", "MEDIA", "payload", "8", "100000", "cut short: the file holds " + held + " of 100000 bytes"},
    };
    for (uint32_t i = 0; i < 9; ++i) {
        const Want &w = wants[i];
        SCOPED_TRACE(w.name);
        const fs::path file = dir / w.name;
        EXPECT_EQ(Xattr(file, "user.varnelo.maintype"), w.maintype);
        EXPECT_EQ(Xattr(file, "user.varnelo.subtype"), w.subtype);
        EXPECT_EQ(Xattr(file, "user.varnelo.index"), w.index);
        EXPECT_EQ(Xattr(file, "user.varnelo.storelen"), w.storelen);
        EXPECT_EQ(Xattr(file, "user.varnelo.offset"), std::to_string(h.builder.placed(i).offset));
        EXPECT_EQ(Xattr(file, "user.varnelo.check"), w.check);
        EXPECT_EQ(Xattr(file, "user.varnelo.other"), "<errno " + std::to_string(ENODATA) + ">");
        char list[512];
        const ssize_t n = listxattr(file.c_str(), list, sizeof list);
        ASSERT_GT(n, 0);
        std::string names;
        for (const char *name : {"maintype", "subtype", "index", "storelen", "offset", "check"})
            names += std::string("user.varnelo.") + name + '\0';
        EXPECT_EQ(std::string(list, static_cast<size_t>(n)), names);
        char tiny[2];
        EXPECT_EQ(getxattr(file.c_str(), "user.varnelo.check", tiny, sizeof tiny), -1);
        EXPECT_EQ(errno, ERANGE);
    }
    // The check words are check's own.
    const ChildResult check = Tool({"check", image});
    for (const Want &w : wants)
        EXPECT_NE(check.out.find("  " + w.check + "\n"), std::string::npos) << w.check << "\n" << check.out;
    Unmount(dir);
}

// The image's own read bits mask the files' mode.
TEST_F(Mount, ModeFollowsTheImagesReadBits) {
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", Pattern(10, 1)});
    const std::string image = Make(b, "mode.img");
    for (const mode_t mode : {0644u, 0600u, 0004u, 0755u}) {
        ASSERT_EQ(chmod(image.c_str(), mode), 0);
        const fs::path dir = Mounted(image, "m" + std::to_string(mode));
        struct stat st {};
        ASSERT_EQ(stat((dir / "NOTE.intro").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode & 0444) << std::oct << mode;
        Unmount(dir);
    }
}

// Every call that would change the folder or a file is refused with EROFS.
TEST_F(Mount, WritesAreRefused) {
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", Pattern(10, 1)});
    const std::string image = Make(b, "ro.img");
    const std::string before = ReadAll(image);
    const fs::path dir = Mounted(image, "m");
    const std::string file = (dir / "NOTE.intro").string();
    const std::string fresh = (dir / "fresh").string();
    struct Call {
        const char *what;
        std::function<int()> call;
    } calls[] = {
        {"open for writing", [&] { return open(file.c_str(), O_WRONLY); }},
        {"open for reading and writing", [&] { return open(file.c_str(), O_RDWR); }},
        {"open with O_TRUNC", [&] { return open(file.c_str(), O_RDONLY | O_TRUNC); }},
        {"create", [&] { return open(fresh.c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"mkdir", [&] { return mkdir(fresh.c_str(), 0755); }},
        {"mknod", [&] { return mknod(fresh.c_str(), S_IFIFO | 0644, 0); }},
        {"symlink", [&] { return symlink("x", fresh.c_str()); }},
        {"link", [&] { return link(file.c_str(), fresh.c_str()); }},
        {"rename", [&] { return rename(file.c_str(), fresh.c_str()); }},
        {"unlink", [&] { return unlink(file.c_str()); }},
        {"rmdir", [&] { return rmdir(dir.c_str()); }},
        {"truncate", [&] { return truncate(file.c_str(), 0); }},
        {"chmod", [&] { return chmod(file.c_str(), 0777); }},
        {"chown", [&] { return chown(file.c_str(), 1, 1); }},
        {"utimes", [&] { return utimensat(AT_FDCWD, file.c_str(), nullptr, 0); }},
        {"setxattr", [&] { return setxattr(file.c_str(), "user.varnelo.index", "9", 1, 0); }},
        {"removexattr", [&] { return removexattr(file.c_str(), "user.varnelo.index"); }},
    };
    for (const Call &c : calls) {
        errno = 0;
        const int result = c.call();
        if (result >= 0 && std::string(c.what).compare(0, 4, "open") == 0) close(result);
        EXPECT_EQ(result, -1) << c.what;
        // rmdir of a mount point is EBUSY before the file system is asked.
        if (std::string(c.what) == "rmdir") EXPECT_TRUE(errno == EROFS || errno == EBUSY) << std::strerror(errno);
        else EXPECT_EQ(errno, EROFS) << c.what << ": " << std::strerror(errno);
    }
    EXPECT_EQ(ReadAll(file), Bytes(b.stored(0), 10));
    Unmount(dir);
    EXPECT_EQ(ReadAll(image), before);
}

// The command returns once the mount answers: the first stat after it is
// the mount's, with no waiting.
TEST_P(MountForms, ReadyOnReturn) {
    ContainerBuilder b(GetParam());
    b.add({"NOTE", "intro", Pattern(123, 1)});
    const std::string image = Make(b, "ready.img");
    for (int round = 0; round < 5; ++round) {
        const fs::path dir = MountPoint("m" + std::to_string(round));
        const ChildResult r = Tool({"mount", image, dir.string()});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        struct stat st {};
        ASSERT_EQ(stat((dir / "NOTE.intro").c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_size, 123);
        Unmount(dir);
    }
}

// In the foreground, each of SIGINT, SIGTERM and SIGHUP unmounts and ends
// the mount with exit code 0.
TEST_F(Mount, SignalsUnmountAForegroundMount) {
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", Pattern(10, 1)});
    const std::string image = Make(b, "fg.img");
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        const fs::path dir = MountPoint("m" + std::to_string(signal));
        Child child;
        ASSERT_TRUE(StartChild(SiblingProgram("varnelo"), {"mount", image, dir.string(), "-f"}, scratch.path().string(),
                               ChildSetup{}, &child));
        // The foreground mount tells nothing when it is ready: look.
        for (int i = 0; i < 20000 && !IsMounted(dir); ++i) usleep(1000);
        ASSERT_TRUE(IsMounted(dir));
        EXPECT_EQ(ReadAll(dir / "NOTE.intro"), Bytes(b.stored(0), 10));
        ASSERT_EQ(kill(child.pid, signal), 0);
        const ChildResult r = WaitChild(&child);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_FALSE(IsMounted(dir));
    }
}

// The mount in the background ends cleanly on SIGTERM too.
TEST_F(Mount, SigtermUnmountsABackgroundMount) {
    ContainerBuilder b(true);
    b.add({"NOTE", "intro", Pattern(10, 1)});
    const std::string image = Make(b, "bg.img");
    const fs::path dir = Mounted(image, "m");
    // The serving process holds the image open: find it by that.
    pid_t server = -1;
    for (const auto &proc : fs::directory_iterator("/proc")) {
        const std::string pid = proc.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        for (const auto &fd : fs::directory_iterator(proc.path() / "fd", ec)) {
            std::error_code ec2;
            if (fs::read_symlink(fd.path(), ec2) == fs::path(image)) server = std::stoi(pid);
        }
    }
    ASSERT_GT(server, 0) << "no process holds the image";
    ASSERT_EQ(kill(server, SIGTERM), 0);
    for (int i = 0; i < 20000 && (IsMounted(dir) || kill(server, 0) == 0); ++i) usleep(1000);
    EXPECT_FALSE(IsMounted(dir));
    EXPECT_NE(kill(server, 0), 0) << "the server goes on";
}

// An image cut short while mounted: every read gives the bytes that were
// there or EIO; the mount goes on and the records still held read whole.
TEST_P(MountForms, ImageTruncatedWhileMounted) {
    ContainerBuilder b(GetParam());
    b.align_items(16);
    b.add({"NOTE", "first", Pattern(5000, 1)});
    b.add({"DATA", "big", Pattern(3u << 20, 2)});
    const std::string image = Make(b, "shrink.img");
    const fs::path dir = Mounted(image, "m");
    const std::string big = Bytes(b.stored(1), 3u << 20);
    // Some of it in the page cache first.
    std::string got;
    ASSERT_EQ(ReadAt(dir / "DATA.big", 0, 65536, &got), 65536);
    ASSERT_EQ(truncate(image.c_str(), b.placed(1).offset + (1u << 20)), 0);
    for (uint64_t at = 0; at < big.size(); at += 256 * 1024) {
        const ssize_t n = ReadAt(dir / "DATA.big", at, 256 * 1024, &got);
        if (n < 0) {
            EXPECT_EQ(n, -EIO) << at;
        } else {
            EXPECT_EQ(static_cast<size_t>(n), 256u * 1024) << at;
            EXPECT_TRUE(got == big.substr(at, got.size())) << "wrong bytes at " << at;
        }
    }
    EXPECT_EQ(ReadAll(dir / "NOTE.first"), Bytes(b.stored(0), 5000));
    struct stat st {};
    EXPECT_EQ(stat((dir / "DATA.big").c_str(), &st), 0);
    Unmount(dir);
}

// 16 threads read random ranges of several records at once, and every byte
// is checked.
TEST_P(MountForms, SixteenThreadsReadRandomRanges) {
    ContainerBuilder b(GetParam());
    b.align_items(16);
    std::vector<std::string> want;
    for (uint32_t i = 0; i < 6; ++i) {
        const size_t size = (i + 1) * 1000003u;
        b.add({"DATA", "part" + std::to_string(i), Pattern(size, 100 + i)});
    }
    const std::string image = Make(b, "threads.img");
    for (uint32_t i = 0; i < 6; ++i) want.push_back(Bytes(b.stored(i), (i + 1) * 1000003u));
    const fs::path dir = Mounted(image, "m");
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 gen(static_cast<uint64_t>(t) * 7919 + 1);
            for (int round = 0; round < 60; ++round) {
                const uint32_t i = static_cast<uint32_t>(gen() % 6);
                const std::string &w = want[i];
                const uint64_t at = gen() % w.size();
                const size_t length = static_cast<size_t>(1 + gen() % std::min<uint64_t>(w.size() - at, 3u << 20));
                std::string got;
                const ssize_t n = ReadAt(dir / ("DATA.part" + std::to_string(i)), at, length, &got);
                if (n != static_cast<ssize_t>(length)) ++failed;
                else if (got != w.substr(at, length)) ++wrong;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    Unmount(dir);
}

// The peak resident memory of a process, in bytes (VmHWM), or 0.
uint64_t PeakMemory(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// 100,000 records: every one listed, looked up and its check text asked,
// while the mount holds the table once and at most 64 MiB besides.
TEST_F(Mount, ManyRecordsInBoundedMemory) {
    constexpr uint32_t kRecords = 100000;
    ContainerBuilder b(false);
    const uint32_t base = 80 + kRecords * 1024;
    // Every tenth record lies where the one before it does.
    auto slot = [](uint32_t i) { return i % 10 == 9 ? i - 1 : i; };
    auto data = [&](uint32_t i) {
        return std::vector<uint8_t>{static_cast<uint8_t>(slot(i)), static_cast<uint8_t>(slot(i) >> 8)};
    };
    for (uint32_t i = 0; i < kRecords; ++i) {
        ItemDesc item{"PART", "n" + std::to_string(i), data(i)};
        item.offset = base + 2 * slot(i);
        item.store = slot(i) == i;
        b.add(item);
    }
    const std::string image = Make(b, "many.img");
    const fs::path dir = MountPoint("m");
    Child child;
    ASSERT_TRUE(StartChild(SiblingProgram("varnelo"), {"mount", image, dir.string(), "-f"}, scratch.path().string(),
                           ChildSetup{}, &child));
    for (int i = 0; i < 60000 && !IsMounted(dir); ++i) usleep(1000);
    ASSERT_TRUE(IsMounted(dir));
    uint32_t seen = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        ++seen;
        EXPECT_EQ(e.file_size(), 2u);
    }
    EXPECT_EQ(seen, kRecords);
    for (const uint32_t i : {0u, 8u, 9u, 54321u, kRecords - 1}) {
        const fs::path file = dir / ("PART.n" + std::to_string(i));
        EXPECT_EQ(Xattr(file, "user.varnelo.index"), std::to_string(i));
        EXPECT_EQ(Xattr(file, "user.varnelo.check"),
                  i % 10 == 8 ? "complete; overlaps record " + std::to_string(i + 1)
                  : i % 10 == 9 ? "complete; overlaps record " + std::to_string(i - 1)
                                : std::string("complete"));
        EXPECT_EQ(ReadAll(file), Bytes(data(i), 2));
    }
    const uint64_t peak = PeakMemory(child.pid);
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    const ChildResult r = WaitChild(&child);
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_GT(peak, 0u);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory would count too.
    EXPECT_LE(peak, uint64_t{kRecords} * 1024 + (64u << 20)) << "peak " << (peak >> 20) << " MiB";
#endif
    std::printf("peak resident memory of the mount with %u records: %llu MiB\n", kRecords,
                static_cast<unsigned long long>(peak >> 20));
}

// What is refused, with the tool's words and exit codes.
TEST_F(Mount, Refusals) {
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", Pattern(10, 1)});
    const std::string image = Make(b, "ok.img");
    const std::string junk = files.file("junk.img");
    WriteBytes(junk, std::vector<uint8_t>(100, 'x'));
    const fs::path full = files.path() / "full";
    fs::create_directory(full);
    WriteBytes((full / "there").string(), {1});
    const fs::path empty = MountPoint("empty");
    const std::string missing = files.file("missing.img");

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"mount", image, files.file("nowhere")}, kCannotWrite,
         "varnelo: cannot mount on '" + files.file("nowhere") + "': there is no such folder\n"},
        {{"mount", image, image}, kCannotWrite, "varnelo: cannot mount on '" + image + "': it is not a folder\n"},
        {{"mount", image, full.string()}, kCannotWrite,
         "varnelo: cannot mount on '" + full.string() + "': it is not empty\n"},
        {{"mount", image, empty.string(), "-o", "ro,exec"}, kUsage, ""},
        {{"mount", image, empty.string(), "-o", "rw"}, kUsage, ""},
        {{"mount", image, empty.string(), "--json"}, kUsage, ""},
        {{"mount", image}, kUsage, ""},
        {{"mount", "-", empty.string()}, kUsage, ""},
        {{"umount", empty.string()}, kFailure, "varnelo: cannot unmount '" + empty.string() + "': it is not a mount\n"},
        {{"umount"}, kUsage, ""},
        {{"umount", empty.string(), "-f"}, kUsage, ""},
    };
    for (const Case &c : cases) {
        const ChildResult r = Tool(c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.args.back() << ": " << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_FALSE(IsMounted(empty));
    }
    // An unknown option is named.
    ChildResult r = Tool({"mount", image, empty.string(), "-o", "allow_other,exec"});
    EXPECT_EQ(r.exit_code, kUsage);
    EXPECT_NE(r.err.find("unknown mount option 'exec'"), std::string::npos) << r.err;
    // The image's failures are told as list tells them, with its codes.
    for (const std::string &bad : {junk, missing, files.path().string()}) {
        const ChildResult list = Tool({"list", bad});
        r = Tool({"mount", bad, empty.string()});
        EXPECT_TRUE(r.exit_code == kCannotOpen || r.exit_code == kNotContainer) << r.err;
        EXPECT_EQ(r.exit_code, list.exit_code) << bad;
        EXPECT_EQ(r.err, list.err) << bad;
        EXPECT_FALSE(IsMounted(empty));
    }
}

// Without /dev/fuse (hidden in a mount namespace of its own) the mount
// says so.
TEST_F(Mount, WithoutTheFuseDevice) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", Pattern(10, 1)});
    const std::string image = Make(b, "nodev.img");
    const fs::path dir = MountPoint("m");
    const ChildResult r = RunChild("/usr/bin/unshare",
                                   {"-m", "/bin/sh", "-c", "mount -t tmpfs none /dev && exec \"$0\" mount \"$1\" \"$2\"",
                                    SiblingProgram("varnelo"), image, dir.string()},
                                   scratch.path().string());
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err, "varnelo: cannot mount: /dev/fuse is missing (this system offers no FUSE)\n");
}

} // namespace
