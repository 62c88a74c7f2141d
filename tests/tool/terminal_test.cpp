// The progress bar in a real terminal: tmux runs varnelo in a pane of a
// given width, and what the pane shows is read back with capture-pane while
// the tool runs and once it has ended. The tool writes its item into a FIFO
// that this test drains, so the test decides when the tool may go on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"

namespace {

namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr const char *kTmux = "/usr/bin/tmux";

// A tmux server of its own, on the socket `name` in `dir` (one per server:
// a server that was just ended may still hold its socket), with one
// detached session; the server is ended with the object.
class Tmux {
public:
    Tmux(const TempDir &dir, const std::string &name, const TempDir &scratch)
        : socket_(dir.file(name)), scratch_(scratch) {}
    ~Tmux() { Run({"kill-server"}); }

    // Runs tmux with `args` on this server, outside any tmux the test runs in.
    ChildResult Run(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {"-u", "TMUX", kTmux, "-S", socket_, "-f", "/dev/null"};
        all.insert(all.end(), args.begin(), args.end());
        return RunChild("/usr/bin/env", all, scratch_.path().string());
    }

    // The pane's lines as they are shown now, trailing spaces left out.
    std::vector<std::string> Lines() const {
        const ChildResult r = Run({"capture-pane", "-p", "-t", "bar"});
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

    // Polls the pane until a line satisfies `wanted`, however long that
    // takes (a pane that never shows it is ended with the test by ctest's
    // TIMEOUT). Returns that line; "" once the tool has ended without it.
    template <typename Wanted> std::string WaitForLine(Wanted wanted) const {
        for (;;) {
            bool ended = false;
            for (const std::string &line : Lines()) {
                if (wanted(line)) return line;
                ended = ended || line.rfind("exit ", 0) == 0;
            }
            if (ended) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The pane's title.
    std::string Title() const {
        std::string title = Run({"display-message", "-p", "-t", "bar", "#{pane_title}"}).out;
        while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
        return title;
    }

    // True once the tool has ended: the shell's "exit N" is in the pane.
    bool Ended() const {
        for (const std::string &line : Lines())
            if (line.rfind("exit ", 0) == 0) return true;
        return false;
    }

private:
    std::string socket_;
    const TempDir &scratch_;
};

// Reads `count` bytes from `fd` (the test's own end of the tool's FIFO,
// open for reading and writing, so that it never ends), however long they
// take, or until the tool has ended. Returns the count that came.
size_t Drain(int fd, size_t count, const Tmux &tmux) {
    std::vector<char> chunk(1 << 16);
    size_t got = 0;
    while (got < count) {
        pollfd p{fd, POLLIN, 0};
        // The second is how often the pane is looked at, not a limit.
        const int ready = poll(&p, 1, 1000);
        if (ready == 0 && tmux.Ended()) break;
        if (ready <= 0) continue;
        const ssize_t n = read(fd, chunk.data(), std::min(chunk.size(), count - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// Two of the tool's 8 MiB reads: the bar is drawn after the first, and the
// tool then waits on the FIFO until the test reads on.
constexpr size_t kItem = 16u << 20;

// Writes a plain container holding one item of kItem bytes into `files`.
// Returns its path.
std::string BigImage(const TempDir &files) {
    ContainerBuilder b(false);
    b.add({"MEDIA", "payload", std::vector<uint8_t>(kItem, 0x5a)});
    const std::string image = files.file("big.img");
    b.write(image);
    return image;
}

// At both widths the line shows the record, the percentage and a bar that
// takes the width the other parts leave, in the columns there are less the
// last; once the tool has ended, nothing of it is left on the screen.
TEST(Terminal, ProgressBarShowsWhileItRunsAndNothingAfter) {
    ASSERT_TRUE(fs::exists(kTmux)) << "tmux is needed (scripts/install-deps.sh installs it)";
    TempDir files, scratch;
    const std::string image = BigImage(files);
    const std::string fifo = files.file("fifo");

    struct Case {
        int width;
        std::vector<const char *> parts; // in the line, in this order
    } cases[] = {
        {120, {"record 0  50% [", "#.", ".]   8.0 of 16.0 MiB  ", " MiB/s  ", " left"}},
        {40, {"record 0  50% [", "#.", ".]  ", " left"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Read and write ends both, so neither the tool's open nor this one
        // waits for the other.
        struct Fd {
            int fd;
            ~Fd() {
                if (fd >= 0) close(fd);
            }
        } reader{open(fifo.c_str(), O_RDWR)};
        const int fd = reader.fd;
        ASSERT_GE(fd, 0);
        Tmux tmux(files, "tmux-" + std::to_string(c.width), scratch);
        const std::string command = "'" + SiblingProgram("varnelo") + "' extract '" + image + "' --index 0 -o '" +
                                    fifo + "'; echo \"exit $?\"; sleep 600";
        const ChildResult started = tmux.Run(
            {"new-session", "-d", "-s", "bar", "-x", std::to_string(c.width), "-y", "8", command});
        ASSERT_EQ(started.exit_code, 0) << started.err;

        // The first bytes come once the bar exists; it is drawn no sooner
        // than 300 ms later, on the first 8 MiB.
        ASSERT_EQ(Drain(fd, 1, tmux), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(Drain(fd, (8u << 20) - 1, tmux), (8u << 20) - 1);

        const std::string line =
            tmux.WaitForLine([](const std::string &l) { return l.find("50% [") != std::string::npos; });
        ASSERT_NE(line, "") << "no bar in the pane";
        EXPECT_EQ(static_cast<int>(line.size()), c.width - 1) << line;
        size_t at = 0;
        for (const char *part : c.parts) {
            at = line.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << " in: " << line;
        }
        EXPECT_EQ(line.rfind("record 0", 0), 0u) << line;
        EXPECT_EQ(line.compare(line.size() - 5, 5, " left"), 0) << line;

        // The rest, then the tool ends and its line is wiped: the shell's
        // next words are alone in the pane.
        EXPECT_EQ(Drain(fd, kItem - (8u << 20), tmux), kItem - (8u << 20));
        const std::string end = tmux.WaitForLine([](const std::string &l) { return l.find("exit ") == 0; });
        EXPECT_EQ(end, "exit 0");
        for (const std::string &shown : tmux.Lines()) {
            EXPECT_TRUE(shown.empty() || shown == "exit 0") << "left on the screen: " << shown;
        }
    }
}

// -q and -v draw no bar, on a terminal too: halfway through the item the
// pane shows nothing of one; -v then tells the item once it is written.
TEST(Terminal, QuietAndVerboseDrawNoBar) {
    ASSERT_TRUE(fs::exists(kTmux)) << "tmux is needed (scripts/install-deps.sh installs it)";
    TempDir files, scratch;
    const std::string image = BigImage(files);
    const std::string fifo = files.file("fifo");
    for (const char *option : {"-q", "-v"}) {
        SCOPED_TRACE(option);
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        struct Fd {
            int fd;
            ~Fd() {
                if (fd >= 0) close(fd);
            }
        } reader{open(fifo.c_str(), O_RDWR)};
        ASSERT_GE(reader.fd, 0);
        Tmux tmux(files, std::string("tmux") + option, scratch);
        const std::string command = "'" + SiblingProgram("varnelo") + "' extract '" + image + "' --index 0 " +
                                    option + " -o '" + fifo + "'; echo \"exit $?\"; sleep 600";
        const ChildResult started =
            tmux.Run({"new-session", "-d", "-s", "bar", "-x", "200", "-y", "8", command});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        ASSERT_EQ(Drain(reader.fd, 1, tmux), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(Drain(reader.fd, (8u << 20) - 1, tmux), (8u << 20) - 1);
        // Past the bar's first drawing, had there been one.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (const std::string &shown : tmux.Lines()) EXPECT_EQ(shown.find("% ["), std::string::npos) << shown;
        EXPECT_EQ(Drain(reader.fd, kItem - (8u << 20), tmux), kItem - (8u << 20));
        EXPECT_EQ(tmux.WaitForLine([](const std::string &l) { return l.find("exit ") == 0; }), "exit 0");
        if (std::string(option) == "-v") {
            const std::string told =
                tmux.WaitForLine([](const std::string &l) { return l.find("record 0 (") == 0; });
            EXPECT_EQ(told.rfind("record 0 (\"MEDIA\" \"payload\") -> '", 0), 0u) << told;
        } else {
            for (const std::string &shown : tmux.Lines()) {
                EXPECT_TRUE(shown.empty() || shown == "exit 0") << "more than errors: " << shown;
            }
        }
    }
}

// A command held by the gate shim: the test lets it go on from one gate to
// the next. Its control folder is `ctl`.
class Gates {
public:
    explicit Gates(const TempDir &ctl) : ctl_(ctl) {}

    // The environment that holds a tool at byte 4 MiB and 12 MiB of the
    // files directly in `watched`, for a shell command line.
    std::string Env(const std::string &watched) const {
        // A sanitized build's runtime lets the shim come first.
        return "env ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1 LD_PRELOAD='" +
               std::string(VARNELO_GATE_SHIM) + "' VARNELO_SHIM_GATE_DIR='" + watched +
               "' VARNELO_SHIM_GATE_CTL='" + ctl_.path().string() + "' VARNELO_SHIM_GATE_AT=4194304,12582912 ";
    }

    // Waits until the tool is held at gate `n` and the pane shows all that
    // it wrote before (the shim's title), however long that takes, or until
    // it has ended. Returns its process id; 0 once it has ended without.
    pid_t Reached(int n, const Tmux &tmux) const {
        const fs::path reached = ctl_.path() / ("reached-" + std::to_string(n));
        while (!fs::exists(reached) || tmux.Title() != "held-" + std::to_string(n)) {
            if (tmux.Ended()) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(reached);
        long pid = 0;
        in >> pid;
        return static_cast<pid_t>(pid);
    }

    void Go(int n) const { std::ofstream(ctl_.path() / ("go-" + std::to_string(n))).put('\n'); }

private:
    const TempDir &ctl_;
};

// The tools' names for their one record, and the files they read and write.
struct Inputs {
    TempDir files, scratch;
    std::string image, dir, replacement, manifest, two;

    Inputs() {
        image = BigImage(files);
        // An unpack folder of the image, for pack; a file of the same size,
        // for replace; a manifest that names it, for varnelo-mkimage.
        dir = files.file("unpacked");
        const ChildResult unpacked =
            RunChild(SiblingProgram("varnelo"), {"unpack", image, "-d", dir, "-q"}, scratch.path().string());
        EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
        replacement = files.file("payload.bin");
        std::ofstream(replacement, std::ios::binary) << std::string(kItem, 'r');
        manifest = files.file("order.txt");
        std::ofstream(manifest) << "item MEDIA payload payload.bin\n";
        // A container whose big record comes second, for remove.
        two = files.file("two.img");
        const std::string note = files.file("note.txt");
        std::ofstream(note) << "a note\n";
        const ChildResult made = RunChild(SiblingProgram("varnelo"),
                                          {"create", "-o", two, "-q", "EXTRA", "note", note, "MEDIA", "payload", replacement},
                                          scratch.path().string());
        EXPECT_EQ(made.exit_code, 0) << made.err;
    }
};

struct BarCase {
    const char *what;
    std::string command;  // after the program's path
    std::string watched;  // the folder whose file the gates hold
    const char *program;  // "varnelo" or "varnelo-mkimage"
    const char *label;    // the record's name, first on the bar's line
};

// Each command that reads or writes records with a bar: unpack, pack,
// replace and varnelo-mkimage as they write, check and list --sha256 as
// they read, create, add, remove and rename as they write (the names of
// the table they make).
std::vector<BarCase> BarCases(const Inputs &s, const TempDir &out) {
    const std::string o = out.path().string();
    const std::string images = s.files.path().string();
    return {
        {"unpack", "unpack '" + s.image + "' -d '" + o + "/u'", o + "/u", "varnelo", "MEDIA.payload"},
        {"pack", "pack '" + s.dir + "' -o '" + o + "/packed.img'", o, "varnelo", "MEDIA.payload"},
        {"replace", "replace '" + s.image + "' MEDIA payload '" + s.replacement + "' -o '" + o + "/replaced.img'", o,
         "varnelo", "MEDIA.payload"},
        {"mkimage", "'" + s.manifest + "' '" + o + "/made.img'", o, "varnelo-mkimage", "payload.bin"},
        {"check", "check '" + s.image + "'", images, "varnelo", "MEDIA.payload"},
        {"list --sha256", "list '" + s.image + "' --sha256", images, "varnelo", "MEDIA.payload"},
        {"create", "create -o '" + o + "/created.img' MEDIA payload '" + s.replacement + "'", o, "varnelo",
         "MEDIA.payload"},
        {"add", "add '" + s.image + "' MEDIA payload '" + s.replacement + "' -o '" + o + "/added.img'", o, "varnelo",
         "MEDIA.payload"},
        {"remove", "remove '" + s.two + "' EXTRA note -o '" + o + "/removed.img'", o, "varnelo", "MEDIA.payload"},
        {"rename", "rename '" + s.image + "' MEDIA payload MEDIA renamed -o '" + o + "/renamed.img'", o, "varnelo",
         "MEDIA.renamed"},
    };
}

// Starts the case's command in a pane 100 columns wide, held at its first
// gate, lets it go on to the second after the bar's delay, and returns the
// tool's process id there (0 when it got there not).
pid_t StartHeld(const BarCase &c, const Gates &gates, const Tmux &tmux) {
    const std::string command = gates.Env(c.watched) + "'" + SiblingProgram(c.program) + "' " + c.command +
                                "; echo \"exit $?\"; sleep 600";
    const ChildResult started = tmux.Run({"new-session", "-d", "-s", "bar", "-x", "100", "-y", "12", command});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    if (gates.Reached(1, tmux) == 0) return 0;
    // Past the bar's delay: it is drawn on the next bytes, then the tool is
    // held again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    gates.Go(1);
    return gates.Reached(2, tmux);
}

// The bar's line in the pane now, or "".
std::string BarLine(const Tmux &tmux) {
    for (const std::string &line : tmux.Lines())
        if (line.find("% [") != std::string::npos) return line;
    return "";
}

// While each command runs, the bar names the record, fills the width less
// the last column and tells the rate and the time left; once it has ended,
// nothing of the bar is left.
TEST(Terminal, EveryCommandThatReadsOrWritesRecordsShowsTheRecordsName) {
    ASSERT_TRUE(fs::exists(kTmux)) << "tmux is needed (scripts/install-deps.sh installs it)";
    Inputs s;
    for (size_t n = 0;; ++n) {
        TempDir out, ctl;
        const std::vector<BarCase> cases = BarCases(s, out);
        if (n == cases.size()) break;
        const BarCase &c = cases[n];
        SCOPED_TRACE(c.what);
        Gates gates(ctl);
        Tmux tmux(s.files, "tmux-bar-" + std::to_string(n), s.scratch);
        ASSERT_NE(StartHeld(c, gates, tmux), 0) << "the tool ended before its second gate";
        const std::string line = BarLine(tmux);
        ASSERT_NE(line, "") << "no bar in the pane";
        EXPECT_EQ(line.rfind(std::string(c.label) + "  ", 0), 0u) << line;
        EXPECT_EQ(line.size(), 99u) << line;
        EXPECT_NE(line.find(" MiB/s  "), std::string::npos) << line;
        EXPECT_EQ(line.compare(line.size() - 5, 5, " left"), 0) << line;
        gates.Go(2);
        EXPECT_EQ(tmux.WaitForLine([](const std::string &l) { return l.find("exit ") == 0; }), "exit 0");
        for (const std::string &shown : tmux.Lines())
            EXPECT_EQ(shown.find("% ["), std::string::npos) << "left on the screen: " << shown;
    }
}

// An interrupt while the bar is drawn wipes it and says so on a line of its
// own, then ends the tool as the signal does, leaving no temporary file.
TEST(Terminal, InterruptWipesTheBarAndSaysSo) {
    ASSERT_TRUE(fs::exists(kTmux)) << "tmux is needed (scripts/install-deps.sh installs it)";
    Inputs s;
    struct Case {
        size_t command; // in BarCases
        int signal;
        const char *said;
    } cases[] = {
        {1, SIGINT, "varnelo: interrupted"},           // pack
        {1, SIGTERM, "varnelo: interrupted"},          // pack
        {3, SIGHUP, "varnelo-mkimage: interrupted"},   // mkimage
        {4, SIGINT, "varnelo: interrupted"},           // check
    };
    int n = 0;
    for (const Case &k : cases) {
        TempDir out, ctl;
        const BarCase c = BarCases(s, out)[k.command];
        SCOPED_TRACE(std::string(c.what) + " " + strsignal(k.signal));
        Gates gates(ctl);
        Tmux tmux(s.files, "tmux-int-" + std::to_string(n++), s.scratch);
        const pid_t pid = StartHeld(c, gates, tmux);
        ASSERT_NE(pid, 0) << "the tool ended before its second gate";
        ASSERT_NE(BarLine(tmux), "") << "no bar in the pane";
        ASSERT_EQ(kill(pid, k.signal), 0);
        const std::string end = tmux.WaitForLine([](const std::string &l) { return l.find("exit ") == 0; });
        EXPECT_EQ(end, "exit " + std::to_string(128 + k.signal));
        const std::vector<std::string> lines = tmux.Lines();
        std::vector<std::string> shown;
        for (const std::string &l : lines)
            if (!l.empty()) shown.push_back(l);
        // The line, then what the shell says of the signal, if anything.
        const auto said = std::find(shown.begin(), shown.end(), k.said);
        EXPECT_NE(said, shown.end()) << ::testing::PrintToString(shown);
        if (said != shown.end()) {
            ASSERT_NE(said + 1, shown.end());
            const std::string &next = *(said + 1);
            EXPECT_TRUE(next == end || next == "Terminated" || next.rfind("bash: ", 0) == 0)
                << ::testing::PrintToString(shown);
        }
        for (const std::string &l : lines) EXPECT_EQ(l.find("% ["), std::string::npos) << "left on the screen: " << l;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(out.path()))
            EXPECT_EQ(e.path().extension(), ".img") << "left behind: " << e.path();
    }
}

} // namespace
