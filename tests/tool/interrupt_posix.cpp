// varnelo pack and replace interrupted while the writer fills its temporary
// file: the signal removes it and ends the tool as the signal would, so that
// neither the temporary file nor the output is left (POSIX).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

// The names in `dir`.
std::vector<std::string> Names(const fs::path &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

struct Interrupted {
    bool saw_temp = false; // a temporary file appeared in the output folder before the signal
    int status = 0;        // waitpid's status
};

// Starts varnelo with `args`, waits until a temporary file shows in `outdir`
// (or the tool ends), sends `sig` and waits for the tool.
Interrupted RunAndInterrupt(const std::vector<std::string> &args, const fs::path &outdir, int sig) {
    Interrupted result;
    const std::string program = SiblingProgram("varnelo");
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return result;
    // Until the file shows or the tool has ended, however long that takes.
    for (;;) {
        for (const std::string &name : Names(outdir))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) result.saw_temp = true;
        if (result.saw_temp || waitpid(pid, &result.status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (result.saw_temp) {
        kill(pid, sig);
        waitpid(pid, &result.status, 0);
    }
    return result;
}

// One small item unpacked, its file then made 3 GiB of holes, so that the
// writer is still filling its temporary file when the signal comes.
TEST(RepackInterrupt, PackAndReplaceLeaveNeitherTemporaryFileNorOutput) {
    TempDir files, scratch;
    ContainerBuilder b(false);
    b.add({"MEDIA", "payload", std::vector<uint8_t>(100, 7)});
    b.add({"ALPHA", "settings", std::vector<uint8_t>(21, 3)});
    const fs::path image = files.path() / "small.img";
    {
        const std::vector<uint8_t> bytes = b.bytes();
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    }
    const fs::path dir = files.path() / "unpacked";
    fs::create_directory(dir);
    const auto unpacked = RunChild(SiblingProgram("varnelo"), {"unpack", image.string(), "-d", dir.string()},
                                   scratch.path().string());
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    fs::path item;
    for (const std::string &name : Names(dir))
        if (name.find("payload") != std::string::npos) item = dir / name;
    ASSERT_FALSE(item.empty());
    constexpr uint64_t kLarge = uint64_t{3} << 30;
    fs::resize_file(item, kLarge);

    struct Case {
        const char *what;
        std::vector<std::string> args;
        int sig;
    };
    const fs::path out = files.path() / "out";
    fs::create_directory(out);
    const std::vector<Case> cases = {
        {"pack, SIGINT", {"pack", dir.string(), "-o", (out / "packed.img").string()}, SIGINT},
        {"pack, SIGTERM", {"pack", dir.string(), "-o", (out / "packed.img").string()}, SIGTERM},
        {"replace, SIGINT", {"replace", image.string(), "--index", "0", item.string(), "-o", (out / "r.img").string()},
         SIGINT},
        {"replace, SIGHUP", {"replace", image.string(), "--index", "0", item.string(), "-o", (out / "r.img").string()},
         SIGHUP},
    };
    for (const Case &c : cases) {
        const Interrupted r = RunAndInterrupt(c.args, out, c.sig);
        EXPECT_TRUE(r.saw_temp) << c.what << ": no temporary file was seen";
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.sig) << c.what << ": status " << r.status;
        EXPECT_TRUE(Names(out).empty()) << c.what << ": " << (Names(out).empty() ? "" : Names(out)[0]) << " was left";
        for (const std::string &name : Names(out)) fs::remove(out / name);
    }
}

} // namespace
