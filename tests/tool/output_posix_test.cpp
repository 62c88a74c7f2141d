// The files varnelo writes, on POSIX: the standard stream names, links to
// what is not a regular file, links of other users anywhere in a path, the
// stale temporary files of runs that were killed, a full standard output,
// and what is flushed to the disk. The rows that need another user's files
// run as root, which can give files away; elsewhere they say why they skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ChildSetup;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr int kOk = 0, kCannotWrite = 6;
constexpr uid_t kOtherUser = 65534; // nobody

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::set<std::string> Listing(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// What a child run with its standard output on an anonymous pipe gives.
struct Piped {
    int exit_code = -1;
    std::string out, err;
};

// Runs varnelo with `args`, standard output a pipe that this process reads
// to its end (as `varnelo ... | cat` would), standard error caught in a file
// of `scratch`.
Piped RunPiped(const std::vector<std::string> &args, const std::string &scratch, const char *tool = "varnelo") {
    Piped result;
    const std::string program = SiblingProgram(tool);
    const std::string err_path = scratch + "/piped.err";
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return result;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) result.out.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.err = ReadAll(err_path);
    return result;
}

class Outputs : public ::testing::Test {
protected:
    void SetUp() override {
        ContainerBuilder b(false);
        b.add({"NOTE", "intro", std::vector<uint8_t>(item.begin(), item.end())});
        b.add({"SET", "main", std::vector<uint8_t>(300, 7)});
        image = files.file("image.img");
        b.write(image);
        bytes = ReadAll(image);
    }
    ChildResult Run(const std::vector<std::string> &args, const ChildSetup &setup = {}) {
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string(), setup);
    }
    // An unpack folder of the image, for pack.
    std::string Unpacked() {
        const std::string dir = files.file("unpacked");
        if (!fs::exists(dir)) {
            const ChildResult r = Run({"unpack", image, "-d", dir, "-q"});
            EXPECT_EQ(r.exit_code, kOk) << r.err;
        }
        return dir;
    }

    const std::string item = "the item's bytes\n";
    std::string image, bytes;
    TempDir scratch, files;
};

// "/dev/stdout", "/dev/fd/1" and "/proc/self/fd/1" are the open standard
// output, written in place as "-" is, also when it is a pipe (whose /proc
// link names no file); pack and replace tell their summary on standard
// error then, and the system's link stays.
TEST_F(Outputs, StandardStreamNamesAreTheOpenDescriptor) {
    const std::string dir = Unpacked();
    const std::string packed_file = files.file("packed.img");
    ASSERT_EQ(Run({"pack", dir, "-o", packed_file, "-q"}).exit_code, kOk);
    const std::string packed = ReadAll(packed_file);
    const std::string replacement = files.file("replacement.bin");
    WriteText(replacement, "new bytes");
    ASSERT_EQ(Run({"replace", image, "--index", "0", replacement, "-o", files.file("replaced.img"), "-q"}).exit_code,
              kOk);
    const std::string replaced = ReadAll(files.file("replaced.img"));
    for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "//dev/stdout", "/dev/./stdout"}) {
        Piped r = RunPiped({"extract", image, "NOTE", "intro", "-o", name}, scratch.path().string());
        EXPECT_EQ(r.exit_code, kOk) << name << ": " << r.err;
        EXPECT_EQ(r.out, item) << name;
        EXPECT_EQ(r.err, "") << name;
        for (const char *force : {"--force", ""}) {
            std::vector<std::string> args{"pack", dir, "-o", name};
            if (force[0] != '\0') args.push_back(force);
            r = RunPiped(args, scratch.path().string());
            EXPECT_EQ(r.exit_code, kOk) << name << " " << force << ": " << r.err;
            EXPECT_TRUE(r.out == packed) << name << " " << force << ": " << r.out.size() << " bytes";
            EXPECT_EQ(r.err, "standard output: plain container, 2 items, " + std::to_string(packed.size()) +
                                 " bytes; 0 changed\n")
                << name;
        }
        r = RunPiped({"replace", image, "--index", "0", replacement, "-o", name, "--force"}, scratch.path().string());
        EXPECT_EQ(r.exit_code, kOk) << name << ": " << r.err;
        EXPECT_TRUE(r.out == replaced) << name;
        EXPECT_NE(r.err.find("standard output: record 0 (\"NOTE\" \"intro\") replaced"), std::string::npos) << r.err;
    }
    struct stat st {};
    ASSERT_EQ(lstat("/dev/stdout", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the system's link was replaced";
    // Standard error too, in place.
    const Piped r = RunPiped({"extract", image, "--index", "0", "-o", "/dev/stderr"}, scratch.path().string());
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, item);
}

// A link whose target is a descriptor's name ("/proc/self/fd/1",
// "/dev/fd/1", as the system's /dev/stdout is), reached however the path is
// spelt ("FOLDER/../FOLDER/out"), is that open descriptor too, with standard
// output a regular file: the bytes go there, in place, and the link stays.
// Here a private copy of such a link, never the system's.
TEST_F(Outputs, ALinkToADescriptorNameIsThatDescriptor) {
    const std::string dir = Unpacked();
    const std::string packed_file = files.file("packed.img");
    ASSERT_EQ(Run({"pack", dir, "-o", packed_file, "-q"}).exit_code, kOk);
    const std::string packed = ReadAll(packed_file);
    const std::string folder = files.file("links");
    fs::create_directory(folder);
    const std::string link = folder + "/../links/out";
    for (const char *target : {"/proc/self/fd/1", "/dev/fd/1"}) {
        SCOPED_TRACE(target);
        fs::remove(folder + "/out");
        fs::create_symlink(target, folder + "/out");
        ChildResult r = Run({"pack", dir, "-o", link, "--force"});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_TRUE(r.out == packed) << r.out.size() << " bytes";
        EXPECT_EQ(r.err, "standard output: plain container, 2 items, " + std::to_string(packed.size()) +
                             " bytes; 0 changed\n");
        r = Run({"extract", image, "NOTE", "intro", "-o", link});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.out, item);
        EXPECT_TRUE(fs::is_symlink(folder + "/out")) << "the link was replaced";
        EXPECT_EQ(fs::read_symlink(folder + "/out"), target);
        EXPECT_EQ(Listing(folder), std::set<std::string>{"out"});
    }
}

// varnelo-mkimage writes the same names in place, and its summary then goes
// to standard error, never after the container's bytes.
TEST_F(Outputs, MkimageOnAStandardStreamNameKeepsItsSummaryOff) {
    const std::string data = files.file("data.bin");
    WriteText(data, "some item bytes");
    const std::string manifest = files.file("m.txt");
    WriteText(manifest, "item NOTE intro data.bin\n");
    const std::string made = files.file("made.img");
    ASSERT_EQ(RunChild(SiblingProgram("varnelo-mkimage"), {manifest, made}, scratch.path().string()).exit_code, kOk);
    const std::string container = ReadAll(made);
    ASSERT_FALSE(container.empty());
    for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        const Piped r = RunPiped({manifest, name}, scratch.path().string(), "varnelo-mkimage");
        EXPECT_EQ(r.exit_code, kOk) << name << ": " << r.err;
        EXPECT_TRUE(r.out == container) << name << ": " << r.out.size() << " bytes, not " << container.size();
        EXPECT_EQ(r.err, "standard output: plain container, 1 item, " + std::to_string(container.size()) + " bytes\n")
            << name;
    }
}

// A link whose target is not a regular file (a device, a FIFO, a folder) is
// never written through, with or without --force; the link stays, and a
// FIFO gets nothing. A FIFO or device named directly is written in place by
// extract, as ever.
TEST_F(Outputs, LinksToWhatIsNotARegularFileAreRefused) {
    const std::string dir = Unpacked();
    const std::string fifo = files.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that never blocks the writer's open and sees what arrives.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string folder = files.file("folder");
    fs::create_directory(folder);
    struct Target {
        std::string path, kind;
    } targets[] = {{"/dev/null", "a character device"}, {fifo, "a FIFO"}, {folder, "a folder"}};
    const std::string replacement = files.file("replacement.bin");
    WriteText(replacement, "new bytes");
    for (const Target &t : targets) {
        const std::string link = files.file("link");
        fs::remove(link);
        fs::create_symlink(t.path, link);
        const std::string refused = "varnelo: cannot write '" + link + "': '" + link +
                                    "' is a symbolic link to something that is not a regular file (" + t.kind +
                                    "): it is not written through\n";
        ChildResult r = Run({"extract", image, "NOTE", "intro", "-o", link});
        EXPECT_EQ(r.exit_code, kCannotWrite) << t.kind;
        EXPECT_EQ(r.err, refused);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"pack", dir, "-o", link, "--force"}, {"pack", dir, "-o", link},
              {"replace", image, "--index", "0", replacement, "-o", link, "--force"}}) {
            r = Run(args);
            EXPECT_EQ(r.exit_code, kCannotWrite) << t.kind << " " << args[0];
            EXPECT_EQ(r.err, "varnelo: cannot write '" + link + "': the path is not a regular file\n") << t.kind;
        }
        EXPECT_TRUE(fs::is_symlink(link)) << t.kind;
        EXPECT_EQ(fs::read_symlink(link), t.path) << t.kind;
    }
    char got[16];
    EXPECT_LE(read(reader, got, sizeof got), 0) << "the FIFO was written through a link";
    close(reader);
    EXPECT_TRUE(fs::is_empty(folder));
    // Named directly, extract writes a device in place.
    const ChildResult r = Run({"extract", image, "NOTE", "intro", "-o", "/dev/null"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
}

// A link that another user owns in a sticky, world-writable folder is not
// followed wherever it stands in the path: extract -o, extract-all -d,
// unpack -d and pack -o refuse it, naming the link, and nothing reaches the
// folder it points to. The caller's own link there, the folder owner's, and
// another user's link in a sticky folder that is not world-writable (01755)
// are followed.
TEST_F(Outputs, AnotherUsersLinkIsNotFollowedInAnyPartOfThePath) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
    const std::string dir = Unpacked();
    struct Case {
        const char *what;
        mode_t folder_mode;
        uid_t folder_owner, link_owner;
        bool followed;
    } cases[] = {
        {"another user's link, sticky world-writable folder", 01777, 0, kOtherUser, false},
        {"the caller's own link there", 01777, 0, 0, true},
        {"the folder owner's link", 01777, kOtherUser, kOtherUser, true},
        {"another user's link, sticky folder not world-writable", 01755, 0, kOtherUser, true},
        {"another user's link, world-writable folder not sticky", 0777, 0, kOtherUser, true},
    };
    for (const Case &c : cases) {
        TempDir base;
        const std::string shared = base.file("shared"), victim = base.file("victim");
        fs::create_directory(shared);
        fs::create_directory(victim);
        ASSERT_EQ(chmod(shared.c_str(), c.folder_mode), 0);
        ASSERT_EQ(chown(shared.c_str(), c.folder_owner, 0), 0);
        const std::string link = shared + "/mdir";
        fs::create_symlink(victim, link);
        ASSERT_EQ(lchown(link.c_str(), c.link_owner, 0), 0);
        const std::string refused = "'" + link + "' is a symbolic link that another user (uid " +
                                    std::to_string(kOtherUser) +
                                    ") owns in a sticky, world-writable folder, where anyone can plant one: it is "
                                    "not followed\n";
        struct Command {
            std::vector<std::string> args;
            std::string message; // before the reason
            std::string made;    // what it makes in the victim folder
        } commands[] = {
            {{"extract", image, "NOTE", "intro", "-o", link + "/target"}, "cannot write '" + link + "/target': ",
             "target"},
            {{"extract-all", image, "-d", link + "/all", "-q"}, "cannot write into '" + link + "/all': ", "all"},
            {{"extract-all", image, "-d", link, "-q"}, "cannot write into '" + link + "': ", "NOTE.intro"},
            {{"unpack", image, "-d", link + "/unpacked", "-q"}, "cannot write into '" + link + "/unpacked': ",
             "unpacked"},
            {{"pack", dir, "-o", link + "/packed.img", "-q"}, "cannot write '" + link + "/packed.img': ",
             "packed.img"},
            {{"replace", image, "--index", "0", image, "-o", link + "/replaced.img", "-q"},
             "cannot write '" + link + "/replaced.img': ", "replaced.img"},
        };
        for (const Command &command : commands) {
            const ChildResult r = Run(command.args);
            if (c.followed) {
                EXPECT_EQ(r.exit_code, kOk) << c.what << ": " << command.args[0] << ": " << r.err;
                EXPECT_TRUE(fs::exists(victim + "/" + command.made)) << c.what << ": " << command.args[0];
            } else {
                EXPECT_EQ(r.exit_code, kCannotWrite) << c.what << ": " << command.args[0];
                EXPECT_EQ(r.err, "varnelo: " + command.message + refused) << c.what;
            }
        }
        if (!c.followed) {
            EXPECT_TRUE(fs::is_empty(victim)) << c.what;
        }
    }
}

// A run that was killed leaves its temporary file; the next run into the
// same folder removes those of its own name pattern that the caller owns
// and no process holds, and says so. A file held (its lock taken), a name
// of another pattern and another user's file stay.
TEST_F(Outputs, StaleTemporaryFilesAreRemovedByTheNextRun) {
    TempDir out;
    const std::string stale = ".NOTE.intro.4242-1a2b.tmp", held = ".SET.main.4243-00ff.tmp",
                      other_pattern = ".NOTE.intro.tmp", others = ".NOTE.intro.4244-abcd.tmp";
    for (const std::string &name : {stale, held, other_pattern}) WriteText(out.file(name), "left");
    // Another user's file: as root only, which can give it away.
    const bool root = geteuid() == 0;
    if (root) {
        WriteText(out.file(others), "left");
        ASSERT_EQ(chown(out.file(others).c_str(), kOtherUser, 0), 0);
    }
    const int lock = open(out.file(held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    ChildResult r = Run({"extract-all", image, "-d", out.path().string(), "-q"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "varnelo: removed '" + out.file(stale) + "': a temporary file that an earlier run left behind\n");
    std::set<std::string> want{held, other_pattern, "NOTE.intro", "SET.main"};
    if (root) want.insert(others);
    EXPECT_EQ(Listing(out.path()), want);
    close(lock);

    // extract -o and pack -o: the temporary files of their own target only.
    WriteText(out.file(stale), "left");
    WriteText(out.file(".x.img.77-beef.tmp"), "left");
    r = Run({"extract", image, "NOTE", "intro", "-o", out.file("NOTE.intro")});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "varnelo: removed '" + out.file(stale) + "': a temporary file that an earlier run left behind\n");
    r = Run({"pack", Unpacked(), "-o", out.file("x.img"), "-q"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err,
              "varnelo: removed '" + out.file(".x.img.77-beef.tmp") + "': a temporary file that an earlier run left behind\n");
    EXPECT_FALSE(fs::exists(out.file(".x.img.77-beef.tmp")));
    EXPECT_TRUE(fs::exists(out.file(held))) << "a file of another target's pattern";
}

// Without --force a name that another program takes while the output is
// written stays theirs: the publish gives the name only when nothing has
// it (the shim makes their file just before each rename).
TEST_F(Outputs, ANameTakenMeanwhileIsNotReplacedWithoutForce) {
    const std::string dir = Unpacked();
    struct Case {
        std::vector<std::string> args; // the output last
        std::string says;
    };
    const std::string out = files.file("taken");
    fs::create_directory(out);
    const std::string svg = out + "/layout.svg", img = out + "/packed.img";
    const Case cases[] = {
        {{"map", image, "-o", svg}, "varnelo: '" + svg + "' exists; nothing was written: --force replaces it\n"},
        {{"pack", dir, "-o", img}, "varnelo: '" + img + "' exists; nothing was written: --force replaces it\n"},
        {{"replace", image, "--index", "0", image, "-o", img},
         "varnelo: '" + img + "' exists; nothing was written: --force replaces it\n"},
    };
    ChildSetup setup;
    setup.env = {std::string("LD_PRELOAD=") + VARNELO_PUBLISH_SHIM, "VARNELO_SHIM_RENAMEAT2=real",
                 "VARNELO_SHIM_TAKE_NAME=theirs",
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1"};
    for (const Case &c : cases) {
        const std::string &target = c.args.back();
        ChildResult r = Run(c.args, setup);
        EXPECT_EQ(r.exit_code, kCannotWrite) << c.args[0];
        EXPECT_EQ(r.err, c.says) << c.args[0];
        EXPECT_EQ(ReadAll(target), "theirs") << c.args[0];
        fs::remove(target);
        std::vector<std::string> forced = c.args;
        forced.push_back("--force");
        r = Run(forced, setup);
        EXPECT_EQ(r.exit_code, kOk) << c.args[0] << ": " << r.err;
        EXPECT_NE(ReadAll(target), "theirs") << c.args[0];
        fs::remove(target);
    }
    EXPECT_EQ(Listing(out), std::set<std::string>{}) << "a temporary file was left";
}

// pack -o - and replace -o - into a full device give the error alone: no
// summary that claims the container was written.
TEST_F(Outputs, AFullStandardOutputGetsTheErrorOnly) {
    const std::string replacement = files.file("replacement.bin");
    WriteText(replacement, "new bytes");
    ChildSetup setup;
    setup.stdout_path = "/dev/full";
    for (const std::vector<std::string> &args : {std::vector<std::string>{"pack", Unpacked(), "-o", "-"},
                                                 {"replace", image, "--index", "0", replacement, "-o", "-"}}) {
        const ChildResult r = Run(args, setup);
        EXPECT_EQ(r.exit_code, kCannotWrite) << args[0];
        EXPECT_EQ(r.err, "varnelo: cannot write the output: No space left on device\n") << args[0];
    }
    // The same words when the device refuses a write in the middle (an
    // item larger than the stream's buffer), not only at the last flush.
    ContainerBuilder b(false);
    b.add({"BIG", "item", std::vector<uint8_t>(200000, 0x5a)});
    const std::string big = files.file("big.img");
    b.write(big);
    const std::string dir = files.file("big.unpacked");
    ASSERT_EQ(Run({"unpack", big, "-d", dir, "-q"}).exit_code, kOk);
    const std::string big_replacement = files.file("big.bin");
    WriteText(big_replacement, std::string(150000, 'r'));
    for (const std::vector<std::string> &args : {std::vector<std::string>{"pack", dir, "-o", "-"},
                                                 {"replace", big, "--index", "0", big_replacement, "-o", "-"}}) {
        const ChildResult r = Run(args, setup);
        EXPECT_EQ(r.exit_code, kCannotWrite) << args[0];
        EXPECT_EQ(r.err, "varnelo: cannot write the output: No space left on device\n") << args[0];
    }
}

// What is flushed to the disk before it is renamed (and its folder after):
// a file that replaces another, every container pack writes, and the new
// files of extract and extract-all only with --sync. The preloaded shim
// notes each fsync.
TEST_F(Outputs, FlushedFilesAreThoseThatReplaceOthersOrAreAskedFor) {
    const std::string dir = Unpacked();
    struct Case {
        const char *what;
        std::vector<std::string> args; // {OUT} is the output folder
        bool existing;                 // the output's files are there before
        std::set<std::string> flushed; // the names flushed, temporary ones as NAME.tmp; "." the folder
    } cases[] = {
        {"extract, new file", {"extract", image, "NOTE", "intro", "-o", "{OUT}/NOTE.intro"}, false, {}},
        {"extract, replacing", {"extract", image, "NOTE", "intro", "-o", "{OUT}/NOTE.intro"}, true,
         {"NOTE.intro.tmp", "."}},
        {"extract --sync", {"extract", image, "NOTE", "intro", "-o", "{OUT}/NOTE.intro", "--sync"}, false,
         {"NOTE.intro.tmp", "."}},
        {"extract-all, new files", {"extract-all", image, "-d", "{OUT}", "-q"}, false, {}},
        {"extract-all --sync", {"extract-all", image, "-d", "{OUT}", "-q", "--sync"}, false,
         {"NOTE.intro.tmp", "SET.main.tmp", "."}},
        {"extract-all --force, replacing", {"extract-all", image, "-d", "{OUT}", "-q", "--force"}, true,
         {"NOTE.intro.tmp", "SET.main.tmp", "."}},
        {"pack, new container", {"pack", dir, "-o", "{OUT}/new.img", "-q"}, false, {"new.img.tmp", "."}},
    };
    for (const Case &c : cases) {
        TempDir out;
        if (c.existing)
            for (const char *name : {"NOTE.intro", "SET.main"}) WriteText(out.file(name), "old");
        const std::string log = scratch.file("fsync.log");
        fs::remove(log);
        ChildSetup setup;
        setup.env = {std::string("LD_PRELOAD=") + VARNELO_PUBLISH_SHIM, "VARNELO_SHIM_RENAMEAT2=real",
                     "VARNELO_SHIM_FSYNC_LOG=" + log,
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1"};
        std::vector<std::string> args = c.args;
        for (std::string &a : args)
            if (a.compare(0, 5, "{OUT}") == 0) a = out.path().string() + a.substr(5);
        const ChildResult r = Run(args, setup);
        EXPECT_EQ(r.exit_code, kOk) << c.what << ": " << r.err;
        std::set<std::string> flushed;
        std::istringstream lines(ReadAll(log));
        for (std::string line; std::getline(lines, line);) {
            if (line == out.path().string()) {
                flushed.insert(".");
                continue;
            }
            const std::string name = fs::path(line).filename().string();
            // ".NAME.PID-XXXX.tmp" is noted as "NAME.tmp".
            const size_t dot = name.rfind('.', name.size() - 5);
            flushed.insert(name.size() > 1 && name[0] == '.' && dot != std::string::npos
                               ? name.substr(1, dot - 1) + ".tmp"
                               : name);
        }
        EXPECT_EQ(flushed, c.flushed) << c.what;
    }
}

} // namespace
