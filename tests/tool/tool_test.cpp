// The reference host end to end: varnelo and varnelo-mkimage run as child
// processes on containers made by the test builder, plain and enciphered,
// with the built-in reader and with the built plug-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
#include <windows.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "support/builder.h"
#include "tool/child.h"
#include "tool/json_bytes.h"

namespace {

namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ChildSetup;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::PluginPathForChild;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::SystemSha256;
using varnelo::testing::TempDir;

// Exit codes of varnelo.
constexpr int kOk = 0, kUsage = 2, kCannotOpen = 3, kNotContainer = 4, kNoItem = 5, kCannotWrite = 6,
              kShortItem = 7, kNoPlugin = 8, kLeftOut = 9;

// Bytes that differ from item to item and from place to place, with plenty
// of '\n' and '\r' so that any text-mode translation shows.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const uint8_t b = static_cast<uint8_t>(x >> 24);
        v[i] = (b & 7) == 0 ? '\n' : (b & 7) == 1 ? '\r' : b;
    }
    return v;
}

std::string Bytes(const std::vector<uint8_t> &v, size_t n) {
    return std::string(reinterpret_cast<const char *>(v.data()), std::min(n, v.size()));
}

std::string ReadAll(const std::string &path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(fs::u8path(path), std::ios::binary);
    out << text;
}

// A path as a JSON string (ASCII paths only), with the "image_hex" member
// that follows it.
std::string JsonText(const std::string &text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : text) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return out + "\",\n  \"image_hex\": \"" + hex + "\"";
}

#if !defined(_WIN32)
// Reads the FIFO at `path` on a thread of its own while a child writes it.
// The reading end is opened at once, without waiting for a writer, so that
// the child's open finds a reader; Finish(), once the child has ended,
// takes what is left and gives all that came. The thread waits for bytes or
// for Finish(), never for a time.
class FifoReader {
  public:
    explicit FifoReader(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(pipe2(wake_, O_CLOEXEC), 0);
        if (fd_ >= 0 && wake_[0] >= 0) thread_ = std::thread([this] { Loop(); });
    }
    ~FifoReader() { Finish(); }
    std::string Finish() {
        if (wake_[1] >= 0) {
            EXPECT_EQ(write(wake_[1], "", 1), 1);
            if (thread_.joinable()) thread_.join();
            for (int fd : {wake_[0], wake_[1], fd_})
                if (fd >= 0) close(fd);
            wake_[0] = wake_[1] = fd_ = -1;
        }
        return got_;
    }

  private:
    // Reads what is there; returns false at the end (no writer holds it).
    bool Take() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) got_.append(buffer, static_cast<size_t>(n));
            else if (n < 0 && errno == EINTR) continue;
            else return n < 0 && errno == EAGAIN;
        }
    }
    void Loop() {
        // A FIFO that no writer has opened yet reports nothing, so this waits
        // for the child's bytes; once its writer has gone, only for Finish().
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents != 0) break;
            if (p[0].revents != 0 && !Take()) p[0].fd = -1;
        }
        if (fd_ >= 0) Take(); // the child has ended: what it left in the FIFO
    }
    int fd_;
    int wake_[2] = {-1, -1};
    std::string got_;
    std::thread thread_;
};
#endif

// The names in `dir`, as UTF-8 (the bytes themselves on POSIX).
std::set<std::string> Listing(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::u8string name = entry.path().filename().u8string();
        names.insert(std::string(name.begin(), name.end()));
    }
    return names;
}

// `dir` / `name`, with `name` taken as UTF-8, as a path string that ReadAll
// and WriteText take.
std::string InDir(const fs::path &dir, const std::string &name) {
    const std::u8string whole = (dir / fs::u8path(name)).u8string();
    return std::string(whole.begin(), whole.end());
}

class Tool : public ::testing::Test {
protected:
    // varnelo with `args`; with the built plug-in when `plugin` is set.
    ChildResult Run(std::vector<std::string> args, bool plugin = false) {
        if (plugin) args.insert(args.begin(), {"--plugin", PluginPathForChild()});
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string());
    }
    ChildResult Run(const std::vector<std::string> &args, const ChildSetup &setup) {
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string(), setup);
    }
    std::string Make(const ContainerBuilder &b, const std::string &name) {
        const std::string path = files.file(name);
        b.write(path);
        return path;
    }

    TempDir scratch; // the children's captured output
    TempDir files;   // containers and what comes out of them
};

// One container for listing: awkward tags, an empty item, storelen above
// filelen. Item data on 16-byte boundaries, so that the plain and the
// enciphered forms lay out the same.
ContainerBuilder ListingContainer(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.align_items(16);
    b.add({"MEADOW  ", "settings-full-16", Pattern(40, 1)});
    b.add({"NOTE", "intro", Pattern(1000, 2)});
    b.add({"a\\b", "x\x01\x7f\xff", Pattern(3, 3)});
    b.add({"", "", {}});
    ItemDesc longer{std::string("A\0B", 3), "sub", Pattern(100, 4)};
    longer.filelen = 90;
    b.add(longer);
    return b;
}

class ToolForms : public Tool, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Forms, ToolForms, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "Enciphered" : "Plain"; });

TEST_P(ToolForms, ListShowsFormCountAndEveryRecord) {
    const std::string image = Make(ListingContainer(GetParam()), "list.img");
    for (bool plugin : {false, true}) {
        const ChildResult r = Run({"list", image}, plugin);
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "image:  " + image + "\n" + "form:   " + (GetParam() ? "enciphered" : "plain") +
                             "\n"
                             "items:  5\n"
                             "\n"
                             "index  maintype        subtype           filelen  storelen  offset      name\n"
                             "    0  MEADOW\\x20\\x20  settings-full-16       40        40  0x00001450  "
                             "MEADOW.settings-full-16\n"
                             "    1  NOTE            intro                1000      1000  0x00001480  NOTE.intro\n"
                             "    2  a\\\\b            x\\x01\\x7f\\xff           3         3  0x00001870  "
                             "a%5Cb.x%01%7F%FF\n"
                             "    3  \\0              \\0                      0         0  0x00001880  _._\n"
                             "    4  A\\0B            sub                    90       100  0x00001880  A%00B.sub\n")
            << (plugin ? "with the plug-in" : "built-in");
    }
}

TEST_P(ToolForms, ListAsJson) {
    const std::string image = Make(ListingContainer(GetParam()), "list.img");
    const ChildResult r = Run({"list", "--json", image});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\n  \"image\": " + JsonText(image) + ",\n  \"form\": \"" + (GetParam() ? "enciphered" : "plain") +
                  "\",\n"
                  "  \"itemcount\": 5,\n"
                  "  \"items\": [\n"
                  "    {\"index\": 0, \"maintype\": \"MEADOW\\\\x20\\\\x20\", \"subtype\": \"settings-full-16\", "
                  "\"maintype_hex\": \"4d4541444f572020\", \"subtype_hex\": \"73657474696e67732d66756c6c2d3136\", "
                  "\"filelen\": 40, \"storelen\": 40, \"offset\": 5200, \"reachable\": true, \"tags_find\": 0, \"name\": \"MEADOW.settings-full-16\"},\n"
                  "    {\"index\": 1, \"maintype\": \"NOTE\", \"subtype\": \"intro\", "
                  "\"maintype_hex\": \"4e4f544500000000\", \"subtype_hex\": \"696e74726f0000000000000000000000\", "
                  "\"filelen\": 1000, \"storelen\": 1000, \"offset\": 5248, \"reachable\": true, \"tags_find\": 1, \"name\": \"NOTE.intro\"},\n"
                  "    {\"index\": 2, \"maintype\": \"a\\\\\\\\b\", \"subtype\": \"x\\\\x01\\\\x7f\\\\xff\", "
                  "\"maintype_hex\": \"615c620000000000\", \"subtype_hex\": \"78017fff000000000000000000000000\", "
                  "\"filelen\": 3, \"storelen\": 3, \"offset\": 6256, \"reachable\": true, \"tags_find\": 2, \"name\": \"a%5Cb.x%01%7F%FF\"},\n"
                  "    {\"index\": 3, \"maintype\": \"\\\\0\", \"subtype\": \"\\\\0\", "
                  "\"maintype_hex\": \"0000000000000000\", \"subtype_hex\": \"00000000000000000000000000000000\", "
                  "\"filelen\": 0, \"storelen\": 0, \"offset\": 6272, \"reachable\": true, \"tags_find\": 3, \"name\": \"_._\"},\n"
                  "    {\"index\": 4, \"maintype\": \"A\\\\0B\", \"subtype\": \"sub\", "
                  "\"maintype_hex\": \"4100420000000000\", \"subtype_hex\": \"73756200000000000000000000000000\", "
                  "\"filelen\": 90, \"storelen\": 100, \"offset\": 6272, \"reachable\": true, \"tags_find\": 4, \"name\": \"A%00B.sub\"}\n"
                  "  ]\n"
                  "}\n");
}

TEST_P(ToolForms, ListOfAnEmptyContainer) {
    const std::string image = Make(ContainerBuilder(GetParam()), "empty.img");
    ChildResult r = Run({"list", image});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out, "image:  " + image + "\nform:   " + (GetParam() ? "enciphered" : "plain") + "\nitems:  0\n");
    r = Run({"list", "--json", image});
    EXPECT_EQ(r.out, "{\n  \"image\": " + JsonText(image) + ",\n  \"form\": \"" + (GetParam() ? "enciphered" : "plain") +
                         "\",\n  \"itemcount\": 0,\n  \"items\": []\n}\n");
}

// Records that their tags cannot reach: a later duplicate, and a later
// "VIDEZOR " record. list shows every record and marks those, with either
// reader; --index reads them with the built-in reader and refuses them with
// a plug-in.
ContainerBuilder HiddenContainer(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.align_items(16);
    b.add({"ALPHA", "settings", Pattern(10, 81)});
    b.add({"VIDEZOR ", "one", Pattern(20, 82)});
    b.add({"ALPHA", "settings", Pattern(30, 83)});
    b.add({"VIDEZOR ", "two", Pattern(40, 84)});
    b.add({"MEDIA", "payload", Pattern(50, 85)});
    return b;
}

TEST_P(ToolForms, ListMarksRecordsTheirTagsCannotReach) {
    const std::string image = Make(HiddenContainer(GetParam()), "hidden.img");
    for (bool plugin : {false, true}) {
        ChildResult r = Run({"list", image}, plugin);
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.out.substr(r.out.find("\n\n") + 2),
                  "index  maintype     subtype   filelen  storelen  offset      name              note\n"
                  "    0  ALPHA        settings       10        10  0x00001450  ALPHA.settings\n"
                  "    1  VIDEZOR\\x20  one            20        20  0x00001460  VIDEZOR.one\n"
                  "    2  ALPHA        settings       30        30  0x00001480  ALPHA.settings~2  not reachable by its "
                  "tags (they find record 0)\n"
                  "    3  VIDEZOR\\x20  two            40        40  0x000014a0  VIDEZOR.two       not reachable by its "
                  "tags (they find record 1)\n"
                  "    4  MEDIA        payload        50        50  0x000014d0  MEDIA.payload\n")
            << (plugin ? "plug-in" : "built-in");
        r = Run({"list", "--json", image}, plugin);
        EXPECT_NE(r.out.find("\"offset\": 5248, \"reachable\": false, \"tags_find\": 0, \"name\": \"ALPHA.settings~2\"}"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"offset\": 5280, \"reachable\": false, \"tags_find\": 1, \"name\": \"VIDEZOR.two\"}"), std::string::npos) << r.out;
    }
}

TEST_P(ToolForms, ExtractByIndexReachesEveryRecord) {
    const std::string image = Make(HiddenContainer(GetParam()), "hidden.img");
    const uint32_t sizes[] = {10, 20, 30, 40, 50};
    for (bool plugin : {false, true}) {
        for (uint32_t i = 0; i < 5; ++i) {
            const std::string out = files.file("item" + std::to_string(i));
            const ChildResult r = Run({"extract", image, "--index", std::to_string(i), "-o", out}, plugin);
            const bool hidden = i == 2 || i == 3;
            if (plugin && hidden) {
                EXPECT_EQ(r.exit_code, kLeftOut) << i;
                EXPECT_EQ(r.err, "varnelo: record " + std::to_string(i) +
                                     (i == 2 ? " (\"ALPHA\" \"settings\") is not reachable through the plug-in: "
                                               "its tags find record 0\n"
                                             : " (\"VIDEZOR\\x20\" \"two\") is not reachable through the plug-in: "
                                               "its tags find record 1\n"));
                EXPECT_FALSE(fs::exists(out)) << i;
                continue;
            }
            EXPECT_EQ(r.exit_code, kOk) << i << ": " << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(ReadAll(out) == Bytes(Pattern(sizes[i], 81 + i), sizes[i]))
                << i << (plugin ? " with the plug-in" : "");
            fs::remove(out);
        }
    }
    const ChildResult r = Run({"extract", image, "--index", "5"});
    EXPECT_EQ(r.exit_code, kNoItem);
    EXPECT_EQ(r.err, "varnelo: no record 5 in '" + image + "': it has 5\n");
}

// check reads every record and tells each: plain and enciphered, built-in
// and through the plug-in.
TEST_P(ToolForms, CheckTellsEveryRecord) {
    ContainerBuilder b(GetParam());
    b.align_items(16);
    ItemDesc first{"ALPHA", "settings", Pattern(40, 91)};
    first.offset = 0x2000;                                           // 0 complete
    b.add(first);
    ItemDesc shorter{"NOTES", "short", Pattern(20, 92)};
    shorter.filelen = 40;                                            // 1 stored shorter
    b.add(shorter);
    b.add({"ALPHA", "settings", Pattern(8, 93)});                    // 2 hidden by 0
    ItemDesc twice{"MEDIA", "twice", Pattern(16, 94)};
    twice.offset = 0x2000;                                           // 3 inside record 0's bytes
    twice.store = false;
    b.add(twice);
    ItemDesc outside{"NOTES", "outside", {}};
    outside.offset = 1u << 20;                                       // 4 past the end
    outside.storelen = outside.filelen = 64;
    outside.store = false;
    b.add(outside);
    b.add({"MEDIA", "payload", Pattern(100, 95)});                   // 5 cut short below
    const std::string image = files.file("check.img");
    std::vector<uint8_t> bytes = b.bytes();
    const uint32_t cut = b.placed(5).offset + 50;
    bytes.resize(cut);
    {
        std::ofstream out(fs::path(image), std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string held = GetParam() ? "48" : "50";
    const std::string rows_head = "image:  " + image + "\nform:   " + (GetParam() ? "enciphered" : "plain") +
                                  "\nitems:  6\n\n"
                                  "index  maintype  subtype   filelen  result\n";
    const std::string row0 = "    0  ALPHA     settings       40  complete; overlaps record 3\n";
    const std::string row1 = "    1  NOTES     short          40  stored shorter than its length: 20 of 40 bytes "
                             "stored\n";
    const std::string row3 = "    3  MEDIA     twice          16  complete; overlaps record 0\n";
    const std::string row4 = "    4  NOTES     outside        64  outside the file: the data would start at "
                             "1048576, the file has " + std::to_string(cut) + " bytes\n";
    const std::string row5 = "    5  MEDIA     payload       100  cut short: the file holds " + held +
                             " of 100 bytes\n";

    ChildResult r = Run({"check", image});
    EXPECT_EQ(r.exit_code, kShortItem) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, rows_head + row0 + row1 +
                         "    2  ALPHA     settings        8  complete; read by its index (its tags find record 0)\n" +
                         row3 + row4 + row5 +
                         "\n6 records: 3 present and readable, 1 cut short, 1 outside the file, 1 stored "
                         "shorter than its length; 2 overlap another record\n");

    r = Run({"check", image}, true);
    EXPECT_EQ(r.exit_code, kShortItem) << r.err;
    EXPECT_EQ(r.err, "varnelo: records left out: not reachable through the plug-in: 2\n");
    EXPECT_EQ(r.out, rows_head + row0 + row1 +
                         "    2  ALPHA     settings        8  not reachable by its tags: left out (they find record "
                         "0)\n" +
                         row3 + row4 + row5 +
                         "\n6 records: 2 present and readable, 1 cut short, 1 outside the file, 1 stored "
                         "shorter than its length, 1 left out: not reachable through the plug-in; 2 overlap "
                         "another record\n");

    r = Run({"check", "--json", image});
    EXPECT_EQ(r.exit_code, kShortItem);
    for (const std::string &part :
         {std::string("\"result\": \"stored-short\", \"read\": 20, \"held\": 20, \"by_index\": false, \"overlaps\": "
                      "null"),
          std::string("\"result\": \"complete\", \"read\": 8, \"held\": 8, \"by_index\": true, \"overlaps\": null"),
          std::string("\"result\": \"cut-short\", \"read\": ") + held + ", \"held\": " + held,
          std::string("\"summary\": {\"records\": 6, \"complete\": 3, \"cut_short\": 1, \"outside\": 1, "
                      "\"stored_short\": 1, \"read_errors\": 0, \"left_out\": 0, \"overlapping\": 2, \"whole\": "
                      "false, ")})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

// Exit 0 only when every record reads whole; 9 when the plug-in left some
// out and everything else read whole.
TEST_P(ToolForms, CheckExitCodes) {
    const std::string whole = Make(ListingContainer(GetParam()), "whole.img");
    const std::string hidden = Make(HiddenContainer(GetParam()), "hidden.img");
    const std::string empty = Make(ContainerBuilder(GetParam()), "empty.img");
    struct Case {
        const std::string *image;
        bool plugin;
        int code;
        const char *summary;
    } cases[] = {
        {&whole, false, kOk, "5 records: 5 present and readable\n"},
        {&whole, true, kOk, "5 records: 5 present and readable\n"},
        {&hidden, false, kOk, "5 records: 5 present and readable\n"},
        {&hidden, true, kLeftOut,
         "5 records: 3 present and readable, 2 left out: not reachable through the plug-in\n"},
        {&empty, false, kOk, "0 records: 0 present and readable\n"},
    };
    for (const Case &c : cases) {
        const ChildResult r = Run({"check", *c.image}, c.plugin);
        EXPECT_EQ(r.exit_code, c.code) << *c.image << " " << c.plugin << ": " << r.err;
        const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        EXPECT_EQ(last, c.summary) << *c.image << " " << c.plugin;
    }
}

// The cells of the table row that begins with record `index` in `out`, split
// at spaces (the tags of these containers hold none); empty when there is
// no such row.
std::vector<std::string> RowCells(const std::string &out, uint32_t index) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> cells;
        for (std::string w; words >> w;) cells.push_back(w);
        if (!cells.empty() && cells[0] == std::to_string(index)) return cells;
    }
    return {};
}

// The JSON object of item `index` in `out`, on its one line, without the
// comma after it.
std::string JsonItem(const std::string &out, uint32_t index) {
    const std::string start = "    {\"index\": " + std::to_string(index) + ", ";
    const size_t at = out.find(start);
    if (at == std::string::npos) return "";
    std::string object = out.substr(at, out.find('\n', at) - at);
    if (!object.empty() && object.back() == ',') object.pop_back();
    return object;
}

// list --sha256 and check --sha256 give each record's SHA-256 of its filelen
// bytes, the same digest as the system's own tool gives of the extracted
// item; "-" (JSON null) for a record whose filelen bytes cannot all be read.
// Through the plug-in, a record that its tags cannot reach is not read: "-".
TEST_P(ToolForms, Sha256OfEveryRecord) {
    ContainerBuilder b(GetParam());
    b.align_items(16);
    struct Case {
        ItemDesc item;
        bool readable;         // its filelen bytes can all be read (built-in)
        bool reachable = true; // by its tags
        const char *known;     // its digest, published, when the data is one of the standard messages
    };
    ItemDesc longer{"LONG", "stored-more", Pattern(100, 131)};
    longer.filelen = 90; // the first 90 bytes count
    ItemDesc shorter{"SHORT", "stored-less", Pattern(20, 132)};
    shorter.filelen = 40;
    std::vector<Case> cases = {
        // Past the tool's 8 MiB reads and the library's 10 MiB chunk.
        {{"BIG", "data", Pattern((10u << 20) + 33, 133)}, true},
        {{"ABC", "abc", {'a', 'b', 'c'}},
         true,
         true,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{"EMPTY", "none", {}}, true, true, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {{"MILLION", "a", std::vector<uint8_t>(1000000, 'a')},
         true,
         true,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {longer, true},
        {shorter, false},
        {{"ABC", "abc", Pattern(64, 134)}, true, false}, // its tags find record 1
        {{"CUT", "tail", Pattern(5000, 135)}, false},    // the file ends inside it
    };
    for (const Case &c : cases) b.add(c.item);
    std::vector<uint8_t> bytes = b.bytes();
    bytes.resize(b.placed(cases.size() - 1).offset + 1000);
    const std::string image = files.file("digests.img");
    {
        std::ofstream out(fs::path(image), std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // What the digest must be: the system's of each extracted item.
    std::vector<std::string> want;
    for (uint32_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].readable) {
            want.push_back("-");
            continue;
        }
        const std::string item = files.file("item" + std::to_string(i));
        const ChildResult r = Run({"extract", image, "--index", std::to_string(i), "-o", item});
        ASSERT_EQ(r.exit_code, kOk) << i << ": " << r.err;
        want.push_back(SystemSha256(item, scratch.path().string()));
        ASSERT_EQ(want.back().size(), 64u) << i;
        if (cases[i].known != nullptr) {
            EXPECT_EQ(want.back(), cases[i].known) << i;
        }
    }

    for (bool plugin : {false, true}) {
        const std::string reader = plugin ? "with the plug-in" : "built-in";
        ChildResult listed = Run({"list", "--sha256", image}, plugin);
        EXPECT_EQ(listed.exit_code, kOk) << reader << ": " << listed.err;
        EXPECT_NE(listed.out.find("  offset      sha256"), std::string::npos) << listed.out;
        ChildResult checked = Run({"check", image, "--sha256"}, plugin);
        EXPECT_EQ(checked.exit_code, kShortItem) << reader << ": " << checked.err;
        EXPECT_NE(checked.out.find("  filelen  sha256"), std::string::npos) << checked.out;
        const ChildResult listed_json = Run({"list", "--json", "--sha256", image}, plugin);
        EXPECT_EQ(listed_json.exit_code, kOk) << reader;
        const ChildResult checked_json = Run({"check", "--sha256", "--json", image}, plugin);
        for (uint32_t i = 0; i < cases.size(); ++i) {
            const std::string digest = plugin && !cases[i].reachable ? "-" : want[i];
            const std::vector<std::string> list_row = RowCells(listed.out, i);
            const std::vector<std::string> check_row = RowCells(checked.out, i);
            ASSERT_GE(list_row.size(), 7u) << reader << " " << i << "\n" << listed.out;
            ASSERT_GE(check_row.size(), 6u) << reader << " " << i << "\n" << checked.out;
            EXPECT_EQ(list_row[6], digest) << reader << " " << i;
            EXPECT_EQ(check_row[4], digest) << reader << " " << i;
            const std::string json = digest == "-" ? "null" : "\"" + digest + "\"";
            for (const ChildResult *r : {&listed_json, &checked_json}) {
                const std::string object = JsonItem(r->out, i);
                const std::string end = ", \"sha256\": " + json + "}";
                EXPECT_TRUE(object.size() > end.size() &&
                            object.compare(object.size() - end.size(), end.size(), end) == 0)
                    << reader << " " << i << ": " << object;
            }
        }
    }

    // Without --sha256 nothing is read for list, and nothing changes.
    const ChildResult plain = Run({"list", image});
    EXPECT_EQ(plain.out.find("sha256"), std::string::npos) << plain.out;
    EXPECT_EQ(RowCells(plain.out, 0).size(), 7u) << plain.out;
}

// Every item comes out byte for byte, filelen bytes of it, to a file and to
// standard output: one past the library's 10 MiB chunk and the tool's 8 MiB
// buffer, odd lengths, stored bytes beyond filelen, an empty item.
TEST_P(ToolForms, ExtractIsByteExact) {
    ContainerBuilder b(GetParam());
    struct Want {
        const char *main, *sub;
        std::vector<uint8_t> data;
        size_t filelen;
    };
    std::vector<Want> wants = {
        {"BIG", "data", Pattern((10u << 20) + 33, 11), (10u << 20) + 33},
        {"ODD", "x", Pattern(37, 12), 37},
        {"LONG", "y", Pattern(100, 13), 90},
        {"EMPTY", "z", {}, 0},
        {"NL", "crlf", std::vector<uint8_t>{'\r', '\n', '\n', 0x1a, '\r', 'x', '\n'}, 7},
    };
    for (const Want &w : wants) {
        ItemDesc desc{w.main, w.sub, w.data};
        desc.filelen = static_cast<uint32_t>(w.filelen);
        b.add(desc);
    }
    const std::string image = Make(b, "extract.img");
    for (bool plugin : {false, true}) {
        for (const Want &w : wants) {
            const std::string out = files.file(std::string(w.main) + ".out");
            ChildResult r = Run({"extract", image, w.main, w.sub, "-o", out}, plugin);
            EXPECT_EQ(r.exit_code, kOk) << w.main << ": " << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(ReadAll(out) == Bytes(w.data, w.filelen)) << w.main << (plugin ? " with the plug-in" : "");

            r = Run({"extract", image, w.main, w.sub}, plugin);
            EXPECT_EQ(r.exit_code, kOk) << w.main << ": " << r.err;
            EXPECT_TRUE(r.out == Bytes(w.data, w.filelen)) << w.main << " on standard output, " << r.out.size()
                                                          << " bytes";
        }
    }
}

// extract -o replaces FILE as cp does, but only once the item was read
// whole: a failure leaves FILE as it was, and no temporary file stays in
// its folder either way.
TEST_F(Tool, ExtractOutputIsReplacedAtomically) {
    ContainerBuilder b(true);
    b.add({"ALPHA", "settings", Pattern(5000, 101)});
    ItemDesc shorter{"NOTES", "short", Pattern(20, 102)};
    shorter.filelen = 40;
    b.add(shorter);
    const std::string image = Make(b, "replace.img");
    const std::string want = Bytes(Pattern(5000, 101), 5000);
    TempDir out_dir;
    const fs::path target = out_dir.path() / "target.bin";

    struct Case {
        const char *what;
        bool exists;
        const char *tags[2];
        int code;
        bool replaced;
    } cases[] = {
        {"new file", false, {"ALPHA", "settings"}, kOk, true},
        {"existing file", true, {"ALPHA", "settings"}, kOk, true},
        {"failed read, existing file", true, {"NOTES", "short"}, kShortItem, false},
        {"failed read, no file", false, {"NOTES", "short"}, kShortItem, false},
        {"no such item", true, {"NOTES", "none"}, kNoItem, false},
    };
    for (const Case &c : cases) {
        fs::remove(target);
        if (c.exists) WriteText(target.string(), "old contents");
        const ChildResult r = Run({"extract", image, c.tags[0], c.tags[1], "-o", target.string()});
        EXPECT_EQ(r.exit_code, c.code) << c.what << ": " << r.err;
        if (c.replaced) {
            EXPECT_TRUE(ReadAll(target.string()) == want) << c.what;
        } else if (c.exists) {
            EXPECT_EQ(ReadAll(target.string()), "old contents") << c.what;
        } else {
            EXPECT_FALSE(fs::exists(target)) << c.what;
        }
        const std::set<std::string> there = c.exists || c.replaced ? std::set<std::string>{"target.bin"}
                                                                   : std::set<std::string>{};
        EXPECT_EQ(Listing(out_dir.path()), there) << c.what;
    }
}

// A device or a FIFO as FILE is written in place, never replaced, and no
// temporary file is made beside it: the device stays a device, the FIFO a
// FIFO, and their folders hold what they held. (On Windows NUL has no
// folder, so a temporary file would land in the current one.)
TEST_F(Tool, ExtractToADeviceWritesInPlace) {
    ContainerBuilder b(false);
    b.add({"ALPHA", "settings", Pattern(3000, 111)});
    const std::string image = Make(b, "device.img");
    const std::string want = Bytes(Pattern(3000, 111), 3000);
    TempDir cwd;
#if defined(_WIN32)
    const char *device = "NUL";
#else
    const char *device = "/dev/null";
    // The names in /dev that a temporary file beside /dev/null could take.
    auto hidden = [] {
        std::set<std::string> names;
        for (const std::string &name : Listing("/dev"))
            if (name[0] == '.') names.insert(name);
        return names;
    };
    const std::set<std::string> hidden_before = hidden();
#endif
    ChildResult r = RunChild(SiblingProgram("varnelo"), {"extract", image, "ALPHA", "settings", "-o", device},
                             scratch.path().string(), "", cwd.path().string());
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Listing(cwd.path()), std::set<std::string>{});
    EXPECT_EQ(Listing(files.path()), std::set<std::string>{"device.img"});
#if !defined(_WIN32)
    EXPECT_TRUE(fs::is_character_file(device));
    EXPECT_EQ(hidden(), hidden_before);

    // The FIFO's reading end is opened first, without waiting for a writer,
    // so that the tool's open for writing finds a reader at once; the item
    // fits in the FIFO's buffer, so the tool never waits on it either, and
    // what it wrote is read back once it has ended.
    const fs::path fifo = cwd.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    r = Run({"extract", image, "ALPHA", "settings", "-o", fifo.string()});
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(Listing(cwd.path()), std::set<std::string>{"fifo"});
#endif
}

#if !defined(_WIN32)
// A link as FILE: the file it points to is replaced (also when it does not
// exist yet) and the link stays; its permission bits are kept. A FIFO is
// written in place.
TEST_F(Tool, ExtractOutputFollowsLinksAndWritesDevicesInPlace) {
    ContainerBuilder b(false);
    b.add({"ALPHA", "settings", Pattern(3000, 111)});
    const std::string image = Make(b, "links.img");
    const std::string want = Bytes(Pattern(3000, 111), 3000);
    TempDir dir;
    const fs::path real = dir.path() / "sub" / "real.bin";
    fs::create_directory(dir.path() / "sub");
    WriteText(real.string(), "old");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("sub/real.bin", dir.path() / "link");
    fs::create_symlink("link", dir.path() / "link2");
    fs::create_symlink("sub/later.bin", dir.path() / "dangling");

    for (const char *name : {"link", "link2"}) {
        WriteText(real.string(), "old");
        const ChildResult r = Run({"extract", image, "ALPHA", "settings", "-o", (dir.path() / name).string()});
        EXPECT_EQ(r.exit_code, kOk) << name << ": " << r.err;
        EXPECT_TRUE(fs::is_symlink(dir.path() / name)) << name;
        EXPECT_TRUE(ReadAll(real.string()) == want) << name;
        EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
            << name;
    }
    ChildResult r = Run({"extract", image, "ALPHA", "settings", "-o", (dir.path() / "dangling").string()});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
    EXPECT_TRUE(ReadAll((dir.path() / "sub" / "later.bin").string()) == want);
    EXPECT_EQ(Listing(dir.path() / "sub"), (std::set<std::string>{"later.bin", "real.bin"}));
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"dangling", "link", "link2", "sub"}));

    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FifoReader reader(fifo.string());
    r = Run({"extract", image, "ALPHA", "settings", "-o", fifo.string()});
    const std::string got = reader.Finish();
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_TRUE(got == want) << got.size() << " bytes came";
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// Item data goes to a terminal only when asked for with -o -.
TEST_F(Tool, ExtractRefusesATerminalWithoutDashO) {
    ContainerBuilder b(false);
    b.add({"ALPHA", "settings", std::vector<uint8_t>{'h', 'i', '\n'}});
    const std::string image = Make(b, "tty.img");
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);

    ChildResult r = RunChild(SiblingProgram("varnelo"), {"extract", image, "ALPHA", "settings"},
                             scratch.path().string(), terminal);
    EXPECT_EQ(r.exit_code, kCannotWrite);
    EXPECT_EQ(r.err, "varnelo: item data is not written to a terminal: give -o FILE, or -o - to write it anyway\n");
    r = RunChild(SiblingProgram("varnelo"), {"extract", image, "ALPHA", "settings", "-o", "-"},
                 scratch.path().string(), terminal);
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    char echo[64] = {};
    const ssize_t n = read(master, echo, sizeof echo);
    EXPECT_GE(n, 2);
    EXPECT_EQ(std::string(echo, 2), "hi");
    close(master);
}

// --json stays valid UTF-8 whatever bytes the path holds; image_hex keeps
// them exactly.
TEST_F(Tool, JsonOfAPathThatIsNotUtf8) {
    const std::string image = files.file(std::string("bad\xff\xfe-name.img"));
    ContainerBuilder(false).write(image);
    for (const char *command : {"list", "check"}) {
        const ChildResult r = Run({command, "--json", image});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        const std::string dir = files.path().string();
        EXPECT_NE(r.out.find("\"image\": \"" + dir + "/bad\xef\xbf\xbd\xef\xbf\xbd-name.img\""), std::string::npos)
            << r.out;
        std::string hex;
        for (unsigned char ch : image) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[ch >> 4];
            hex += digits[ch & 15];
        }
        EXPECT_NE(r.out.find("\"image_hex\": \"" + hex + "\""), std::string::npos) << r.out;
        // The raw bytes themselves, not their replacement, end the value.
        EXPECT_NE(r.out.find("fffe2d6e616d652e696d67\""), std::string::npos) << r.out;
    }
}

// Tags of UTF-8 that displays plainly are shown as text: in list's table,
// whose columns line up by what the terminal shows (a wide character takes
// two), in messages and in --json, where they are real strings beside the
// exact bytes in hex. Any other tag is shown byte by byte, as before; a tag
// given in either form finds its record.
TEST_F(Tool, Utf8TagsShowAsText) {
    ContainerBuilder b(false);
    b.add({"gr\xc3\xbc\xc3\x9f" "e", "\xe6\x96\x87\xe4\xbb\xb6", Pattern(16, 61)}); // grüße 文件
    b.add({"PLAIN", "caf\xc3\xa9 ", Pattern(16, 62)});                               // a trailing space
    b.add({"PLAIN", "a\xe2\x80\xae" "b", Pattern(16, 63)});                             // U+202E
    const std::string image = Make(b, "utf8.img");

    ChildResult r = Run({"list", image});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_NE(r.out.find("index  maintype  subtype          filelen  storelen  offset      name\n"
                         "    0  gr\xc3\xbc\xc3\x9f" "e     \xe6\x96\x87\xe4\xbb\xb6" + std::string(18, ' ') +
                         "16        16  0x00000c50  gr\xc3\xbc\xc3\x9f" "e.\xe6\x96\x87\xe4\xbb\xb6\n"
                         "    1  PLAIN     caf\\xc3\\xa9\\x20       16        16  0x00000c60  PLAIN.caf\xc3\xa9\n"
                         "    2  PLAIN     a\\xe2\\x80\\xaeb        16        16  0x00000c70  PLAIN.a%E2%80%AEb\n"),
              std::string::npos)
        << r.out;

    r = Run({"list", "--json", image});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_NE(r.out.find("\"maintype\": \"gr\xc3\xbc\xc3\x9f" "e\", \"subtype\": \"\xe6\x96\x87\xe4\xbb\xb6\", "
                         "\"maintype_hex\": \"6772c3bcc39f6500\", "
                         "\"subtype_hex\": \"e69687e4bbb600000000000000000000\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"subtype\": \"caf\\\\xc3\\\\xa9\\\\x20\""), std::string::npos) << r.out;

    const std::string out = files.file("out");
    r = Run({"extract", image, "gr\xc3\xbc\xc3\x9f" "e", "\xe6\x96\x87\xe4\xbb\xb6", "-o", out});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    r = Run({"extract", image, "gr\\xc3\\xbc\\xc3\\x9f" "e", "\\xe6\\x96\\x87\\xe4\\xbb\\xb6", "-o", out});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    r = Run({"extract", image, "gr\xc3\xbc\xc3\x9f" "e", "none", "-o", out});
    EXPECT_EQ(r.exit_code, kNoItem);
    EXPECT_NE(r.err.find("no item \"gr\xc3\xbc\xc3\x9f" "e\" \"none\""), std::string::npos) << r.err;
}

// Every byte but '/' (and NUL) in the image's file name, sixteen to a name:
// --json of list and check stays valid UTF-8 with every control character
// escaped, and image_hex holds the path's bytes.
TEST_F(Tool, JsonOfPathsWithEveryByte) {
    static const char digits[] = "0123456789abcdef";
    for (int first = 1; first < 256; first += 16) {
        std::string name = "p";
        for (int b = first; b < first + 16 && b < 256; ++b)
            if (b != '/') name += static_cast<char>(b);
        const std::string image = files.file(name + ".img");
        ContainerBuilder builder(false);
        builder.add({"ALPHA", "settings", Pattern(10, 121)});
        builder.write(image);
        std::string hex;
        for (unsigned char ch : image) {
            hex += digits[ch >> 4];
            hex += digits[ch & 15];
        }
        for (const char *command : {"list", "check"}) {
            const ChildResult r = Run({command, "--json", image});
            EXPECT_EQ(r.exit_code, kOk) << command << " " << first << ": " << r.err;
            EXPECT_EQ(varnelo::testing::JsonBytesFault(r.out), "") << command << " " << first << ": " << r.out;
            EXPECT_NE(r.out.find("\"image_hex\": \"" + hex + "\""), std::string::npos) << command << " " << first;
        }
    }
}
#endif

// Every byte value in either tag: --json of list and check stays valid
// UTF-8 with no raw control character, and the hex members hold the bytes.
TEST_P(ToolForms, JsonOfEveryTagByte) {
    ContainerBuilder b(GetParam());
    for (int v = 0; v < 256; ++v) {
        const char c = static_cast<char>(v);
        b.add({std::string{c, 'm', c}, std::string("s") + c + std::string(14, c), Pattern(3, 130 + v)});
    }
    const std::string image = Make(b, "tags.img");
    for (const char *command : {"list", "check"}) {
        const ChildResult r = Run({command, "--json", image});
        EXPECT_EQ(r.exit_code, kOk) << command << ": " << r.err;
        EXPECT_EQ(varnelo::testing::JsonBytesFault(r.out), "") << command << ": " << r.out;
        EXPECT_NE(r.out.find("\"maintype_hex\": \"1f6d1f0000000000\", \"subtype_hex\": "
                             "\"731f1f1f1f1f1f1f1f1f1f1f1f1f1f1f\""),
                  std::string::npos)
            << command;
        size_t records = 0;
        for (size_t at = r.out.find("\"index\": "); at != std::string::npos; at = r.out.find("\"index\": ", at + 1))
            ++records;
        EXPECT_EQ(records, 256u) << command;
    }
}

// Paths outside the ANSI code page: on Windows the tools' manifest makes it
// UTF-8, so Img_Open's ANSI path reaches the file.
TEST_F(Tool, PathsInUtf8) {
    const std::string name = "caf\xc3\xa9-\xce\xa9\xe2\x82\xac-\xe6\x96\x87.img"; // é, Ω, €, 文
#if defined(_WIN32)
    const std::string sep = "\\";
#else
    const std::string sep = "/";
#endif
    const std::string image = files.path().string() + sep + name;
    ContainerBuilder b(true);
    b.add({"ALPHA", "settings", Pattern(33, 121)});
    {
        const std::vector<uint8_t> bytes = b.bytes();
        std::ofstream out(fs::u8path(image), std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ChildResult r = Run({"list", image});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out.rfind("image:  " + image + "\n", 0), 0u) << r.out;
    const std::string out = files.path().string() + sep + "out-\xce\xa9.bin";
    r = Run({"extract", image, "ALPHA", "settings", "-o", out});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    std::ifstream in(fs::u8path(out), std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) ==
                Bytes(Pattern(33, 121), 33));
    r = Run({"check", image}, true);
    EXPECT_EQ(r.exit_code, kOk) << r.err;
}

// --plugin with a bare name loads the plug-in from the current folder.
TEST_F(Tool, PluginByNameFromTheCurrentFolder) {
    TempDir here;
    const fs::path built = PluginPathForChild();
    fs::copy_file(built, here.path() / built.filename());
    const ChildResult r = RunChild(SiblingProgram("varnelo"), {"--plugin", built.filename().string(), "info"},
                                   scratch.path().string(), "", here.path().string());
    EXPECT_EQ(r.exit_code, kOk) << r.err;
#if defined(_WIN32)
    EXPECT_EQ(r.out.rfind("reader:     .\\" + built.filename().string() + "\n", 0), 0u) << r.out;
#else
    EXPECT_EQ(r.out.rfind("reader:     ./" + built.filename().string() + "\n", 0), 0u) << r.out;
#endif
}

TEST_F(Tool, BothToolsTellTheirVersion) {
    ChildResult r = Run({"--version"});
    EXPECT_EQ(r.exit_code, kOk);
    EXPECT_EQ(r.out, "varnelo " VARNELO_TOOL_VERSION " (reader interface A336E328-2BDB-425e-8B34-5385B5747264)\n");
    r = RunChild(SiblingProgram("varnelo-mkimage"), {"--version"}, scratch.path().string());
    EXPECT_EQ(r.exit_code, 0);
    if (r.out.size() >= 2 && r.out.compare(r.out.size() - 2, 2, "\r\n") == 0) r.out.erase(r.out.size() - 2, 1);
    EXPECT_EQ(r.out, "varnelo-mkimage " VARNELO_TOOL_VERSION "\n");
}

// The tool's commands, from its own table (tools/commands.h), and the
// options that each takes, as its help must name them. Those that read
// through a reader take --plugin and --trace before them (the overview tells
// those, and --trace-raw).
struct CommandOptions {
    std::string command;
    std::vector<std::string> options;
    bool reader;
    std::string help; // the table's text, which help prints byte for byte
};
std::vector<CommandOptions> ToolCommands() {
    namespace tool = varnelo::tool;
    static constexpr auto kInfos = tool::CommandInfos();
    std::vector<CommandOptions> commands;
    for (const tool::CommandInfo &info : kInfos) {
        CommandOptions c{info.name, {}, info.reader, std::string(info.help)};
        for (const tool::OptionRow &o : tool::kOptions) {
            if (info.options == tool::kAnyOption || (info.options & o.bit) == 0 || (tool::kReader & o.bit) != 0)
                continue;
            // list takes -v, as every command with -q does, and prints
            // nothing more for it; its help leaves it out.
            if (c.command == "list" && o.bit == tool::kVerbose) continue;
            c.options.push_back(o.name);
            if (o.short_name != nullptr) c.options.push_back(o.short_name);
        }
        commands.push_back(c);
    }
    return commands;
}
const std::vector<CommandOptions> kCommands = ToolCommands();

// True when `token` stands in `text` as a word of its own: at the start or
// after a space or one of [(|," and at the end or before anything but a
// letter, a digit or '-'.
bool HasToken(const std::string &text, const std::string &token) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
        const bool starts = at == 0 || std::string(" \t\n[(|,\"").find(text[at - 1]) != std::string::npos;
        const size_t end = at + token.size();
        const bool ends =
            end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-');
        if (starts && ends) return true;
    }
    return false;
}

// varnelo --help, -h and help print the overview and the command list;
// varnelo help COMMAND and COMMAND --help (before or after its arguments)
// print that command's help alone, with the options it takes.
TEST_F(Tool, HelpOfTheToolAndOfEachCommand) {
    const ChildResult overview = Run({"--help"});
    ASSERT_EQ(overview.exit_code, kOk) << overview.err;
    EXPECT_EQ(overview.err, "");
    EXPECT_EQ(overview.out.rfind("usage: varnelo [--plugin PATH] [--trace] COMMAND ...\n", 0), 0u) << overview.out;
    for (const char *part : {"\nCommands:\n", "\nOptions:\n", "\nExit codes:\n", "\n  9  records left out",
                             "\n  --plugin PATH ", "\n  --version "})
        EXPECT_NE(overview.out.find(part), std::string::npos) << part;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-h"}, std::vector<std::string>{"help"},
          std::vector<std::string>{"--trace", "--help"}}) {
        const ChildResult r = Run(args);
        EXPECT_EQ(r.exit_code, kOk) << args[0];
        EXPECT_EQ(r.out, overview.out) << args[0];
    }

    std::set<std::string> texts = {overview.out};
    for (const CommandOptions &c : kCommands) {
        const std::string command = c.command;
        EXPECT_NE(overview.out.find("\n  " + command + " "), std::string::npos) << command << " is not listed";
        const ChildResult help = Run({"help", command});
        ASSERT_EQ(help.exit_code, kOk) << command << ": " << help.err;
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out, c.help) << command;
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{command, "--help"}, std::vector<std::string>{command, "-h"},
              std::vector<std::string>{command, "sample.img", "--help"}}) {
            const ChildResult r = Run(args);
            EXPECT_EQ(r.exit_code, kOk) << command << " " << args[1];
            EXPECT_EQ(r.out, help.out) << command << " " << args[1];
        }
        // The command's usage comes first, no other command's follows, and
        // the tool's list of exit codes stays in the overview.
        const std::string usage =
            !c.reader ? "usage: varnelo " + command : "usage: varnelo [--plugin PATH] [--trace] " + command;
        EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
        EXPECT_TRUE(help.out.size() > usage.size() && std::isspace(static_cast<unsigned char>(help.out[usage.size()])))
            << help.out;
        for (const CommandOptions &other : kCommands) {
            if (other.command == command) continue;
            EXPECT_EQ(help.out.find("] " + other.command + " "), std::string::npos)
                << command << " shows " << other.command;
        }
        EXPECT_EQ(help.out.find("Exit codes:"), std::string::npos) << command;
        for (const std::string &option : c.options) EXPECT_TRUE(HasToken(help.out, option)) << command << " " << option;
        EXPECT_TRUE(texts.insert(help.out).second) << command << " prints a text that another one prints";
    }
}

#if !defined(_WIN32)
// A manual page as man shows it in a window `width` columns wide: plain
// ASCII, neither hyphenated nor justified.
ChildResult ShowManPage(const std::string &program, int width, const std::string &scratch) {
    return RunChild("/usr/bin/env",
                    {"MANWIDTH=" + std::to_string(width), "man", "--nh", "--nj", "-E", "ascii", "-l",
                     std::string(VARNELO_MAN_DIR) + "/" + program + ".1"},
                    scratch);
}

// `text` with every run of white space made one space.
std::string OneSpaced(const std::string &text) {
    std::string out;
    for (char ch : text) {
        if (std::isspace(static_cast<unsigned char>(ch))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
    }
    return out;
}

// The options that `help` names: words that start with '-' or "--" and a
// letter, and "--" alone.
std::set<std::string> OptionsIn(const std::string &help) {
    std::set<std::string> options;
    for (size_t at = 0; (at = help.find('-', at)) != std::string::npos;) {
        size_t end = at + 1;
        while (end < help.size() && (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-')) ++end;
        const std::string word = help.substr(at, end - at);
        const bool starts = at == 0 || std::string(" \t\n[(|,\"").find(help[at - 1]) != std::string::npos;
        const size_t letter = word.compare(0, 2, "--") == 0 ? 2 : 1;
        const bool named = word.size() > letter && std::isalpha(static_cast<unsigned char>(word[letter]));
        if (starts && (word == "--" || named)) options.insert(word);
        at = end;
    }
    return options;
}

// The lines "  N  meaning" of the help's exit codes, as N and the meaning.
std::vector<std::pair<std::string, std::string>> ExitCodesIn(const std::string &help) {
    std::vector<std::pair<std::string, std::string>> codes;
    std::istringstream lines(help.substr(std::min(help.size(), help.find("\nExit codes:\n"))));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line) && line.size() > 5 && line.compare(0, 2, "  ") == 0 &&
           std::isdigit(static_cast<unsigned char>(line[2])) && line.compare(3, 2, "  ") == 0)
        codes.emplace_back(line.substr(2, 1), line.substr(5));
    return codes;
}

// The man pages tell every option and every exit code that the help texts
// name: the overview's, each command's, and varnelo-mkimage's.
TEST_F(Tool, ManPagesTellEveryOptionAndExitCodeOfTheHelp) {
    struct Page {
        const char *program;
        std::vector<std::vector<std::string>> helps; // the command lines that print help
        size_t exit_codes;                           // how many the first help lists
    } pages[] = {
        {"varnelo", {{"--help"}}, 10},
        {"varnelo-mkimage", {{"--help"}}, 5},
    };
    for (const CommandOptions &c : kCommands) pages[0].helps.push_back({"help", c.command});
    for (const Page &page : pages) {
        const ChildResult man = ShowManPage(page.program, 80, scratch.path().string());
        ASSERT_EQ(man.exit_code, 0) << page.program << ": " << man.err;
        const std::string text = " " + OneSpaced(man.out) + " ";
        for (const std::vector<std::string> &args : page.helps) {
            const ChildResult help = RunChild(SiblingProgram(page.program), args, scratch.path().string());
            ASSERT_EQ(help.exit_code, 0) << page.program << " " << args.back();
            const std::set<std::string> options = OptionsIn(help.out);
            for (const std::string &option : options)
                EXPECT_TRUE(HasToken(text, option)) << page.program << "(1) lacks " << option << " of " << args.back();
            const auto codes = ExitCodesIn(help.out);
            if (&args == &page.helps.front()) {
                EXPECT_EQ(codes.size(), page.exit_codes) << page.program;
                EXPECT_TRUE(options.count("--help") && options.count("--version")) << page.program;
            }
            for (const auto &[code, meaning] : codes)
                EXPECT_NE(text.find(" " + code + " " + OneSpaced(meaning) + " "), std::string::npos)
                    << page.program << "(1) lacks exit code " << code << ": " << meaning;
        }
    }
}

// The man pages fill the window, whatever its width: at 60 columns no line
// is wider, at 120 the text takes the room. NAME is one line, and the
// sections come in their order.
TEST_F(Tool, ManPagesReflowToTheWindow) {
    // varnelo(1) has a section for each command, in the order of the tool's
    // table.
    std::vector<std::string> tool_sections = {"NAME", "SYNOPSIS", "DESCRIPTION"};
    for (const CommandOptions &c : kCommands) {
        std::string section = c.command;
        for (char &ch : section) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        tool_sections.push_back(section);
    }
    for (const char *section : {"OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) tool_sections.push_back(section);
    struct Page {
        const char *program;
        std::vector<std::string> sections;
        std::vector<std::string> examples; // parts of lines in EXAMPLES
    } pages[] = {
        {"varnelo",
         tool_sections,
         {"varnelo list sample.img", "varnelo check sample.img", "varnelo extract sample.img NOTES intro -o ",
          "varnelo extract sample.img NOTES intro | ", "varnelo extract-all sample.img -d out 'NOTES.*'",
          "varnelo unpack sample.img -d parts", "varnelo pack parts -o edited.img", "varnelo map sample.img -o sample.html"}},
        {"varnelo-mkimage",
         {"NAME", "SYNOPSIS", "DESCRIPTION", "MANIFEST", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"},
         {"varnelo-mkimage sample.manifest sample.img"}},
    };
    for (const Page &page : pages) {
        const ChildResult narrow = ShowManPage(page.program, 60, scratch.path().string());
        ASSERT_EQ(narrow.exit_code, 0) << page.program << ": " << narrow.err;
        EXPECT_EQ(narrow.err, "") << page.program;
        std::vector<std::string> lines;
        std::istringstream in(narrow.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_GT(lines.size(), 20u) << page.program;
        std::vector<std::string> sections;
        std::string section, examples;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_LE(lines[i].size(), 60u) << page.program << " line " << i + 1 << ": " << lines[i];
            // The first and the last line are the page's header and footer.
            if (i == 0 || i + 1 == lines.size()) continue;
            if (!lines[i].empty() && lines[i][0] != ' ') {
                section = lines[i];
                sections.push_back(section);
                if (section == "NAME") {
                    ASSERT_LT(i + 2, lines.size());
                    EXPECT_EQ(lines[i + 1].rfind("       " + std::string(page.program) + " - ", 0), 0u) << lines[i + 1];
                    EXPECT_EQ(lines[i + 2], "") << page.program << ": NAME is more than one line";
                }
            } else if (section == "EXAMPLES") {
                examples += lines[i] + "\n";
            }
        }
        EXPECT_EQ(sections, page.sections) << page.program;
        for (const std::string &example : page.examples)
            EXPECT_NE(examples.find(example), std::string::npos) << page.program << ": " << example;

        const ChildResult wide = ShowManPage(page.program, 120, scratch.path().string());
        ASSERT_EQ(wide.exit_code, 0) << page.program;
        size_t widest = 0;
        std::istringstream wide_in(wide.out);
        for (std::string line; std::getline(wide_in, line);) widest = std::max(widest, line.size());
        EXPECT_GT(widest, 90u) << page.program << " does not fill a wide window";
        EXPECT_LE(widest, 120u) << page.program;
    }
}
#endif

// Tags on the command line use the escapes and the NUL padding; the lookup
// is the reader's own, "VIDEZOR " rule included.
TEST_F(Tool, ExtractTakesEscapedTags) {
    ContainerBuilder b(true);
    b.add({std::string("A\0B", 3), "t\\x", Pattern(20, 21)});
    b.add({std::string("A\0C", 3), "t\\x", Pattern(20, 22)});
    b.add({"SP  ", std::string("\x01\xff", 2), Pattern(20, 23)});
    b.add({"VIDEZOR ", "one", Pattern(20, 24)});
    b.add({"VIDEZOR ", "two", Pattern(20, 25)});
    const std::string image = Make(b, "tags.img");
    struct Case {
        const char *main, *sub;
        int seed; // whose data comes out; 0: none
    } cases[] = {
        {"A\\0B", "t\\\\x", 21},
        {"A\\0C", "t\\\\x", 22},
        {"A\\x00C", "t\\x5cx", 22},
        {"SP\\x20\\x20", "\\x01\\xFF", 23},
        {"SP  ", "\\x01\\xff\\0", 23},
        {"VIDEZOR\\x20", "two", 24}, // main type alone: the first such record
        {"VIDEZOR\\x20", "none", 24},
        {"A", "t\\\\x", 0},          // A and NULs is not A\0B
        {"SP", "\\x01\\xff", 0},     // the spaces count
        {"VIDEZOR", "one", 0},       // without the space an ordinary tag
    };
    for (const Case &c : cases) {
        const ChildResult r = Run({"extract", image, c.main, c.sub});
        if (c.seed == 0) {
            EXPECT_EQ(r.exit_code, kNoItem) << c.main << " " << c.sub;
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.exit_code, kOk) << c.main << " " << c.sub << ": " << r.err;
            EXPECT_TRUE(r.out == Bytes(Pattern(20, static_cast<uint32_t>(c.seed)), 20)) << c.main << " " << c.sub;
        }
    }
}

// Hostile tags: separators, dot-dots, NULs, control bytes, device names,
// duplicates, names that meet only in letter case, and records that only
// the in-memory table reaches. Every record gets its own safe file inside
// DIR with its own bytes, and nothing is written anywhere else.
TEST_P(ToolForms, ExtractAllMakesSafeDistinctNamesInsideDir) {
    struct Case {
        std::string main, sub;
        const char *name;
    };
    const std::vector<Case> cases = {
        {"NOTE", "intro", "NOTE.intro"},
        {"../..", "etc/pass", "%2E%2E%2F%2E%2E.etc%2Fpass"},
        {"..\\..", "..\\x", "%2E%2E%5C%2E%2E.%2E%2E%5Cx"},
        {"..", ".", "%2E%2E.%2E"},
        {"/abs", "C:\\w", "%2Fabs.C%3A%5Cw"},
        {std::string("A\0B", 3), std::string("\0\0c", 3), "A%00B.%00%00c"},
        {"x\x01\n\x1b", "\x7f\xff\t", "x%01%0A%1B.%7F%FF%09"},
        {"CON", "", "_CON._"},
        {"nul", "txt", "_nul.txt"},
        {"COM1", "y", "_COM1.y"},
        {"lpt1 ", "z. ", "_lpt1.z%2E"},
        {"trail. ", "dots..", "trail%2E.dots%2E%2E"},
        {"", "", "_._"},
        {"NOTE", "intro", "NOTE.intro~13"},
        {"note", "INTRO", "note.INTRO~14"},
        {"NOTE", "intro", "NOTE.intro~15"},
        {"VIDEZOR ", "one", "VIDEZOR.one"},
        {"VIDEZOR ", "two", "VIDEZOR.two"},
        {"50%", "a~b", "50%25.a%7Eb"},
        {"caf\xc3\xa9", "a b", "caf\xc3\xa9.a b"},   // UTF-8 and a space inside, kept
        {"\xc3\x9c", "\xce\xa3", "\xc3\x9c.\xce\xa3"}, // capitals, and
        {"\xc3\xbc", "\xcf\x82", "\xc3\xbc.\xcf\x82~21"}, // their simple case folding: the same name
    };
    ContainerBuilder b(GetParam());
    for (size_t i = 0; i < cases.size(); ++i)
        b.add({cases[i].main, cases[i].sub, Pattern(50 + 17 * i, static_cast<uint32_t>(100 + i))});
    const std::string image = Make(b, "hostile.img");
    TempDir out_parent;
    const fs::path dir = out_parent.path() / "out";
    fs::create_directory(dir);

    const ChildResult r = Run({"extract-all", image, "-d", dir.string()}, false);
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::to_string(cases.size()) + " of " + std::to_string(cases.size()) + " items"),
              std::string::npos)
        << r.out;

    EXPECT_EQ(Listing(out_parent.path()), std::set<std::string>{"out"});
    std::set<std::string> expected;
    for (const Case &c : cases) expected.insert(c.name);
    ASSERT_EQ(Listing(dir), expected);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::vector<uint8_t> data = Pattern(50 + 17 * i, static_cast<uint32_t>(100 + i));
        // The name is UTF-8, which a path made from it must keep.
        std::ifstream in(dir / fs::u8path(cases[i].name), std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == Bytes(data, data.size())) << cases[i].name;
        EXPECT_NE(r.out.find(cases[i].name), std::string::npos) << cases[i].name;
    }

    // The plug-in writes the same files, except for the records that their
    // tags cannot reach: those it names, leaves out, and ends with 9.
    const fs::path dir2 = out_parent.path() / "out2";
    fs::create_directory(dir2);
    const ChildResult p = Run({"extract-all", image, "-d", dir2.string()}, true);
    EXPECT_EQ(p.exit_code, kLeftOut) << p.err;
    EXPECT_EQ(p.err, "varnelo: item 13 (\"NOTE\" \"intro\"): not reachable by its tags: left out (they find "
                     "record 0)\n"
                     "varnelo: item 15 (\"NOTE\" \"intro\"): not reachable by its tags: left out (they find "
                     "record 0)\n"
                     "varnelo: item 17 (\"VIDEZOR\\x20\" \"two\"): not reachable by its tags: left out (they "
                     "find record 16)\n");
    EXPECT_NE(p.out.find("19 of 22 items, "), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("; 3 left out: not reachable through the plug-in\n"), std::string::npos) << p.out;
    std::set<std::string> reachable = expected;
    for (const char *name : {"NOTE.intro~13", "NOTE.intro~15", "VIDEZOR.two"}) reachable.erase(name);
    EXPECT_EQ(Listing(dir2), reachable);
    for (const std::string &name : reachable)
        EXPECT_EQ(ReadAll((dir2 / name).string()), ReadAll((dir / name).string())) << name;
}

// What extract-all does with names that are already in DIR: by default the
// first one stops the run before anything is written; --skip-existing
// leaves them and writes the rest; --force replaces them, a link by a file
// (never what it points to). Nothing is ever written outside DIR.
TEST_F(Tool, ExtractAllPolicyForExistingNames) {
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", Pattern(30, 31)});
    b.add({"KEEP", "me", Pattern(30, 32)});
    b.add({"LINK", "out", Pattern(30, 33)});
    const std::string image = Make(b, "taken.img");
#if defined(_WIN32)
    const bool links = false;
#else
    const bool links = true;
#endif
    struct Case {
        const char *policy; // "" for the default
        int code;
        const char *err;    // standard error, in full
        const char *last;   // the summary line
        bool note_written, keep_replaced, link_replaced;
    } cases[] = {
        {"", kCannotWrite,
         "varnelo: 'KEEP.me' is already in 'DIR' (record 1, \"KEEP\" \"me\"); nothing was written: --force replaces "
         "existing files, --skip-existing skips them\n",
         nullptr, false, false, false},
        {"--skip-existing", kOk, "", "1 of 3 items, 30 bytes, written to DIR; 2 skipped (already there)\n", true,
         false, false},
        {"--force", kOk, "", "3 of 3 items, 90 bytes, written to DIR\n", true, true, true},
    };
    for (const Case &c : cases) {
        TempDir parent;
        const fs::path dir = parent.path() / "out";
        fs::create_directory(dir);
        WriteText((dir / "KEEP.me").string(), "keep");
        const fs::path outside = parent.path() / "outside";
        WriteText(outside.string(), "outside");
        if (links) {
            fs::create_symlink("../outside", dir / "LINK.out");
        } else {
            WriteText((dir / "LINK.out").string(), "link");
        }
        std::vector<std::string> args = {"extract-all", image, "-d", dir.string()};
        if (c.policy[0] != '\0') args.push_back(c.policy);
        const ChildResult r = Run(args);
        auto with_dir = [&](std::string text) {
            for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.string());
            return text;
        };
        EXPECT_EQ(r.exit_code, c.code) << c.policy << ": " << r.err;
        EXPECT_EQ(r.err, with_dir(c.err)) << c.policy;
        if (c.last != nullptr) {
            EXPECT_GE(r.out.size(), with_dir(c.last).size());
            EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), with_dir(c.last).size())), with_dir(c.last))
                << c.policy << ": " << r.out;
        } else {
            EXPECT_EQ(r.out, "") << c.policy;
        }
        EXPECT_EQ(fs::exists(dir / "NOTE.intro"), c.note_written) << c.policy;
        EXPECT_EQ(ReadAll((dir / "KEEP.me").string()), c.keep_replaced ? Bytes(Pattern(30, 32), 30) : "keep")
            << c.policy;
        EXPECT_EQ(ReadAll(outside.string()), "outside") << c.policy;
        if (c.link_replaced) {
            EXPECT_FALSE(fs::is_symlink(dir / "LINK.out")) << c.policy;
            EXPECT_TRUE(ReadAll((dir / "LINK.out").string()) == Bytes(Pattern(30, 33), 30)) << c.policy;
        } else {
            EXPECT_EQ(fs::is_symlink(dir / "LINK.out"), links) << c.policy;
        }
        // No temporary file is left behind.
        std::set<std::string> names = {"KEEP.me", "LINK.out"};
        if (c.note_written) names.insert("NOTE.intro");
        EXPECT_EQ(Listing(dir), names) << c.policy;
    }

    // A record that the plug-in leaves out is never written, so a file with
    // its name does not stop the plug-in's run; the built-in reader, which
    // writes that record, stops at it.
    ContainerBuilder twice(false);
    twice.add({"NOTE", "intro", Pattern(30, 34)});
    twice.add({"NOTE", "intro", Pattern(30, 35)});
    const std::string twice_image = Make(twice, "twice.img");
    for (bool plugin : {true, false}) {
        TempDir parent;
        const std::string dir = (parent.path() / "out").string();
        fs::create_directory(dir);
        const std::string stale = (fs::path(dir) / "NOTE.intro~1").string();
        WriteText(stale, "stale");
        const ChildResult r = Run({"extract-all", twice_image, "-d", dir}, plugin);
        if (plugin) {
            EXPECT_EQ(r.exit_code, kLeftOut) << r.err;
            EXPECT_EQ(r.err, "varnelo: item 1 (\"NOTE\" \"intro\"): not reachable by its tags: left out (they find "
                             "record 0)\n");
            const std::string last =
                "1 of 2 items, 30 bytes, written to " + dir + "; 1 left out: not reachable through the plug-in\n";
            EXPECT_TRUE(r.out.size() >= last.size() && r.out.substr(r.out.size() - last.size()) == last) << r.out;
            EXPECT_TRUE(ReadAll((fs::path(dir) / "NOTE.intro").string()) == Bytes(Pattern(30, 34), 30));
            EXPECT_EQ(Listing(dir), (std::set<std::string>{"NOTE.intro", "NOTE.intro~1"}));
        } else {
            EXPECT_EQ(r.exit_code, kCannotWrite) << r.err;
            EXPECT_EQ(r.err, "varnelo: 'NOTE.intro~1' is already in '" + dir +
                                 "' (record 1, \"NOTE\" \"intro\"); nothing was written: --force replaces existing "
                                 "files, --skip-existing skips them\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(Listing(dir), std::set<std::string>{"NOTE.intro~1"});
        }
        EXPECT_EQ(ReadAll(stale), "stale") << plugin;
    }

    // --force replaces a file only with an item read in full: one whose
    // data ends early leaves the old file as it was, and no temporary file.
    ContainerBuilder short_one(true);
    ItemDesc shorter{"SHORT", "item", Pattern(20, 36)};
    shorter.filelen = 40;
    short_one.add(shorter);
    short_one.add({"OK", "item", Pattern(20, 37)});
    const std::string short_image = Make(short_one, "short.img");
    for (bool plugin : {false, true}) {
        TempDir parent;
        const std::string dir = (parent.path() / "out").string();
        fs::create_directory(dir);
        const std::string old = (fs::path(dir) / "SHORT.item").string();
        WriteText(old, "old");
        const ChildResult r = Run({"extract-all", short_image, "-d", dir, "--force"}, plugin);
        EXPECT_EQ(r.exit_code, kShortItem) << r.err;
        EXPECT_EQ(r.err, "varnelo: item 0 (\"SHORT\" \"item\") -> 'SHORT.item': stored shorter than its length: "
                         "20 of 40 bytes stored\n")
            << plugin;
        const std::string last = "1 of 2 items, 20 bytes, written to " + dir + "\n";
        EXPECT_TRUE(r.out.size() >= last.size() && r.out.substr(r.out.size() - last.size()) == last) << r.out;
        EXPECT_EQ(ReadAll(old), "old") << plugin;
        EXPECT_TRUE(ReadAll((fs::path(dir) / "OK.item").string()) == Bytes(Pattern(20, 37), 20)) << plugin;
        EXPECT_EQ(Listing(dir), (std::set<std::string>{"OK.item", "SHORT.item"})) << plugin;
    }
}

// extract-all makes its folder, and the parents that are missing, when it is
// not there, and writes into the current folder without -d. What is in the
// way (a file where a folder should be) stops it before anything is written.
TEST_F(Tool, ExtractAllMakesItsFolder) {
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", Pattern(30, 31)});
    const std::string image = Make(b, "one.img");
    const std::vector<uint8_t> data = Pattern(30, 31);

    const fs::path nested = files.path() / "new" / "and" / "deeper";
    ChildResult r = Run({"extract-all", image, "-d", nested.string()});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_TRUE(ReadAll((nested / "NOTE.intro").string()) == Bytes(data, data.size()));
    EXPECT_NE(r.out.find("1 of 1 item, 30 bytes, written to " + nested.string() + "\n"), std::string::npos) << r.out;

    // An existing folder is taken as it is, with the policy for names there.
    r = Run({"extract-all", image, "-d", nested.string()});
    EXPECT_EQ(r.exit_code, kCannotWrite);
    EXPECT_NE(r.err.find("'NOTE.intro' is already in"), std::string::npos) << r.err;

    const fs::path here = files.path() / "here";
    fs::create_directory(here);
    ChildSetup in_here;
    in_here.cwd = here.string();
    r = Run({"extract-all", image}, in_here);
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_TRUE(ReadAll((here / "NOTE.intro").string()) == Bytes(data, data.size()));
    EXPECT_NE(r.out.find("1 of 1 item, 30 bytes, written to .\n"), std::string::npos) << r.out;

    const std::string file = files.file("a-file");
    WriteText(file, "x");
    for (const std::string &dir : {file, (fs::path(file) / "below").string()}) {
        r = Run({"extract-all", image, "-d", dir});
        EXPECT_EQ(r.exit_code, kCannotWrite) << dir;
        EXPECT_EQ(r.err.rfind("varnelo: cannot write into '" + dir + "': cannot make '" + file + "': ", 0), 0u)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(ReadAll(file), "x");
}

// Patterns after IMAGE pick the records that list, check and extract-all
// take, by file name or by tags as list shows them; one that picks nothing
// is named, exit 5, before anything is written. -q keeps to the errors, -v
// tells every record tested or written on standard error.
TEST_F(Tool, PatternsAndVerbosity) {
    ContainerBuilder b(false);
    b.add({"NOTES", "readme", Pattern(16, 71)});
    b.add({"NOTES", "intro", Pattern(16, 72)});
    b.add({"MEDIA", "payload", Pattern(32, 73)});
    const std::string image = Make(b, "picks.img");

    ChildResult r = Run({"list", image, "NOTES.*"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_NE(r.out.find("    0  NOTES     readme"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    1  NOTES     intro"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MEDIA"), std::string::npos) << r.out;

    r = Run({"check", image, "MEDIA payload", "*.intro"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out.find("readme"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n2 records: 2 present and readable\n"), std::string::npos) << r.out;

    r = Run({"list", "--json", image, "*payload"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_NE(r.out.find("\"items\": [\n    {\"index\": 2,"), std::string::npos) << r.out;

    const fs::path out = files.path() / "picked";
    r = Run({"extract-all", image, "-d", out.string(), "notes*", "NOTES.readme", "none"});
    EXPECT_EQ(r.exit_code, kNoItem);
    EXPECT_EQ(r.err, "varnelo: no record matches 'notes*'\nvarnelo: no record matches 'none'\n");
    EXPECT_FALSE(fs::exists(out));
    r = Run({"extract-all", image, "-d", out.string(), "NOTES.readme", "-v"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(Listing(out), std::set<std::string>{"NOTES.readme"});
    EXPECT_EQ(r.err, "record 0 (\"NOTES\" \"readme\") -> 'NOTES.readme': 16 bytes\n");
    EXPECT_NE(r.out.find("1 of 1 item, 16 bytes"), std::string::npos) << r.out;

    // -q: errors only.
    r = Run({"extract-all", image, "-d", out.string(), "-q", "--skip-existing"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Listing(out), (std::set<std::string>{"NOTES.readme", "NOTES.intro", "MEDIA.payload"}));
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"list", image, "-q"}, {"check", image, "-q"}, {"extract", image, "MEDIA", "payload", "-q", "-o",
                                                             files.file("q.bin")}}) {
        r = Run(args);
        EXPECT_EQ(r.exit_code, kOk) << args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
    r = Run({"check", "-q", files.file("missing.img")});
    EXPECT_EQ(r.exit_code, kCannotOpen);
    EXPECT_NE(r.err, "");

    r = Run({"check", image, "-v", "NOTES*"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "record 0 (\"NOTES\" \"readme\"): complete\nrecord 1 (\"NOTES\" \"intro\"): complete\n");
    r = Run({"extract", image, "--index", "2", "-v", "-o", files.file("v.bin")});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "record 2 (\"MEDIA\" \"payload\") -> '" + files.file("v.bin") + "': 32 bytes\n");

    // list has nothing to test or write: -v prints the very rows that a
    // plain list prints, in every form, and -q none of them.
    const struct {
        std::vector<std::string> args;
        const char *row; // a line that the plain list prints
    } lists[] = {
        {{"list", image}, "    2  MEDIA     payload       32        32  0x"},
        {{"list", image, "NOTES*"}, "    1  NOTES     intro         16        16  0x"},
        {{"list", "--json", image}, "    {\"index\": 2, \"maintype\": \"MEDIA\", \"subtype\": \"payload\","},
        {{"list", image, "MEDIA payload"}, "    2  MEDIA     payload       32        32  0x"},
    };
    for (const auto &[args, row] : lists) {
        const ChildResult plain = Run(args);
        ASSERT_EQ(plain.exit_code, kOk) << plain.err;
        EXPECT_NE(plain.out.find(row), std::string::npos) << plain.out;
        std::vector<std::string> loud = args, quiet = args;
        loud.insert(loud.begin() + 1, "-v");
        quiet.push_back("-q");
        r = Run(loud);
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.out, plain.out) << args.back();
        EXPECT_EQ(r.err, "") << args.back();
        r = Run(quiet);
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.out, "") << args.back();
        EXPECT_EQ(r.err, "") << args.back();
    }
}

TEST_F(Tool, InfoShowsTheIdentity) {
    ChildResult r = Run({"info"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    const std::string identity = "type:       A336E328-2BDB-425e-8B34-5385B5747264\n"
                                 "name:       varnelo\n"
                                 "version:    256 (0x100)\n"
                                 "author:     varnelo developers\n"
                                 "interface:  A336E328-2BDB-425e-8B34-5385B5747264, 6 operations\n";
    EXPECT_EQ(r.out, "reader:     built-in\n" + identity);
    r = Run({"info"}, true);
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out, "reader:     " + PluginPathForChild() + "\n" + identity);
}

class ToolTrace : public Tool, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Readers, ToolTrace, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "Plugin" : "BuiltIn"; });

// --trace copies the debug channel to standard error as it is sent, from the
// built-in reader (Linux listener, or the debug-print exceptions on Windows)
// and from the plug-in.
TEST_P(ToolTrace, ShowsTheDebugChannel) {
    ContainerBuilder b(true);
    b.add({"NOTE", "intro", Pattern(64, 41)});
    ItemDesc shorter{"SHORT", "item", Pattern(20, 42)};
    shorter.filelen = 40; // stored shorter than its length
    b.add(shorter);
    const std::string image = Make(b, "trace.img");
    const std::string closing = "trace: Closing image now! \ntrace: CloseImage OK \n";

    ChildResult r = Run({"--trace", "extract", image, "NOTE", "intro", "-o", files.file("o")}, GetParam());
    EXPECT_EQ(r.exit_code, kOk);
    EXPECT_EQ(r.err, "trace: Img_OpenItem now! \ntrace: Img_OpenItem[NOTE][intro]\n" + closing);

    r = Run({"--trace", "extract", image, "NOTE", "nope"}, GetParam());
    EXPECT_EQ(r.exit_code, kNoItem);
    EXPECT_EQ(r.err, "trace: Img_OpenItem now! \ntrace: Img_OpenItem[NOTE][nope]\n"
                     "trace: Img_OpenItem: cannot find item NOTE nope\n" +
                         closing + "varnelo: no item \"NOTE\" \"nope\" in '" + image + "'\n");

    // 20 bytes arrive, then the position is off the 16-byte grid: the
    // alignment notice, and the item cannot be read in full. The notice is
    // GBK: escaped, in UTF-8 where the locale's character set is UTF-8
    // (always on Windows), and its bytes as they are with --trace-raw.
    const std::string escaped = "\\xc7\\xeb\\xb0\\xb4\\xd5\\xd5\\xb6\\xd4\\xc6\\xeb\\xb9\\xe6\\xd4\\xf2\\xc0\\xb4\\xb4"
                                "\\xa6\\xc0\\xed\\xa3\\xa1";
    const std::string utf8 = "\u8BF7\u6309\u7167\u5BF9\u9F50\u89C4\u5219\u6765\u5904\u7406\uFF01";
    const std::string gbk = "\xC7\xEB\xB0\xB4\xD5\xD5\xB6\xD4\xC6\xEB\xB9\xE6\xD4\xF2\xC0\xB4\xB4\xA6\xC0\xED\xA3\xA1";
    struct NoticeCase {
        const char *option;
        const char *locale; // LC_ALL (POSIX)
        std::string notice;
    };
    std::vector<NoticeCase> notices = {{"--trace-raw", "C", gbk}, {"--trace-raw", "C.UTF-8", gbk}};
#if defined(_WIN32)
    notices.push_back({"--trace", "C", utf8});
#else
    notices.push_back({"--trace", "C", escaped});
    notices.push_back({"--trace", "POSIX", escaped});
    notices.push_back({"--trace", "C.UTF-8", utf8});
#endif
    for (const NoticeCase &c : notices) {
        ChildSetup setup;
        setup.env = {std::string("LC_ALL=") + c.locale};
        std::vector<std::string> args = {c.option, "extract", image, "SHORT", "item"};
        if (GetParam()) args.insert(args.begin(), {"--plugin", PluginPathForChild()});
        r = Run(args, setup);
        EXPECT_EQ(r.exit_code, kShortItem) << c.option << " " << c.locale;
        EXPECT_EQ(r.err, "trace: Img_OpenItem now! \ntrace: Img_OpenItem[SHORT][item]\ntrace: " + c.notice + "\n" +
                             closing +
                             "varnelo: cannot read the item \"SHORT\" \"item\" in full: its data ends after 20 of 40 "
                             "bytes\n")
            << c.option << " " << c.locale;
    }

    // list reads the header and the table itself: no reader is involved.
    r = Run({"--trace", "list", image}, GetParam());
    EXPECT_EQ(r.exit_code, kOk);
    EXPECT_EQ(r.err, "");
}

// Every failure has its own exit code and one clear line on standard error.
TEST_F(Tool, ExitCodes) {
    ContainerBuilder b(true);
    ItemDesc shorter{"SHORT", "item", Pattern(20, 51)};
    shorter.filelen = 40;
    b.add(shorter);
    b.add({"OK", "item", Pattern(20, 52)});
    const std::string image = Make(b, "codes.img");
    const std::string text = files.file("notes.txt");
    WriteText(text, "These are notes, not a container. They are long enough for a header: 80 bytes or more.\n");
    const std::string empty = files.file("empty");
    WriteText(empty, "");
    const std::string missing = files.file("missing.img");
    const std::string folder = files.path().string();
    const std::string no_dir = files.file("no-such-folder");
    const std::string in_missing = (fs::path(no_dir) / "x").string();
    const std::string in_image = (fs::path(files.file("codes.img")) / "x").string(); // below a file
    // Room for two records at 96, a file that ends after the first: 96 +
    // 1024 + 10 bytes.
    ContainerBuilder cut(false);
    cut.table_at(96).item_count(2);
    cut.add({"OK", "item", Pattern(10, 53)});
    const std::string table_cut = Make(cut, "table-cut.img");
    // 0x400000 records would need a table of 4 GiB.
    const std::string too_many = Make(ContainerBuilder(false).item_count(0x400000), "too-many.img");
    const std::string cut_says =
        "varnelo: '" + table_cut + "' is not an image container: the item table needs 2048 bytes at offset 96 and "
        "the file has 1130";
    const std::string twice_a = files.file("twice-a"), twice_b = files.file("twice-b");
    const std::string many_says = "varnelo: '" + too_many +
                                  "' is not an image container: its item count 4194304 is too large (a table of "
                                  "4 GiB or more)";

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says; // a part of the first line on standard error; all of it when it starts "varnelo: "
        // A usage error's second line, when the first argument that is no
        // option is not the command whose help it points to.
        std::string pointer = {};
    } cases[] = {
        {{}, kUsage, "no command given"},
        {{"bogus"}, kUsage, "varnelo: unknown command 'bogus'"},
        {{"lsit", image}, kUsage, "varnelo: unknown command 'lsit'; did you mean 'list'?"},
        {{"extract_all", image}, kUsage, "varnelo: unknown command 'extract_all'; did you mean 'extract-all'?"},
        {{"chek", image}, kUsage, "varnelo: unknown command 'chek'; did you mean 'check'?"},
        {{"--bogus", "list", image}, kUsage, "varnelo: unknown option --bogus", "Try 'varnelo --help'."},
        {{"list", image, "--bogus"}, kUsage, "varnelo: unknown option --bogus"},
        {{"list"}, kUsage, "varnelo: list needs IMAGE"},
        {{"list", image, "more"}, kNoItem, "varnelo: no record matches 'more'"},
        {{"check", image, "OK*", "none?"}, kNoItem, "varnelo: no record matches 'none?'"},
        {{"extract", image, "OK", "item", "more"}, kUsage, "varnelo: extra argument for extract: 'more'"},
        {{"extract", image, "OK", "item", "a", "b"}, kUsage, "varnelo: extra arguments for extract: 'a', 'b'"},
        {{"check", image, "-q", "-v"}, kUsage, "varnelo: -q and -v exclude each other"},
        {{"info", "-q"}, kUsage, "varnelo: -q does not apply to info"},
        {{"info", "--quiet"}, kUsage, "varnelo: --quiet does not apply to info"},
        {{"list", image, "-o", "x"}, kUsage, "varnelo: -o does not apply to list"},
        {{"list", image, "--output=x"}, kUsage, "varnelo: --output does not apply to list"},
        {{"extract"}, kUsage, "varnelo: extract needs IMAGE NAME"},
        {{"extract", image}, kUsage, "varnelo: extract needs NAME"},
        {{"extract", image, "--index"}, kUsage, "varnelo: --index needs a value"},
        {{"extract", image, "OK", "item", "--json"}, kUsage, "varnelo: --json does not apply to extract"},
        {{"extract", image, "A\\q", "item"}, kUsage, "unknown escape \\q"},
        {{"extract", image, "123456789", "item"}, kUsage, "longer than 8 bytes"},
        {{"extract", image, "OK", "12345678901234567"}, kUsage, "longer than 16 bytes"},
        {{"extract-all", image, "--index", "1"}, kUsage, "varnelo: --index does not apply to extract-all"},
        {{"extract-all", image, "-d"}, kUsage, "-d needs a value"},
        {{"--plugin"}, kUsage, "--plugin needs a value"},
        {{"list", missing}, kCannotOpen, "cannot open"},
        {{"list", folder}, kCannotOpen, "varnelo: '" + folder + "' is not a regular file (a folder)"},
        {{"extract-all", missing, "-d", no_dir}, kCannotOpen, "cannot open"},
        {{"list", text}, kNotContainer, "is not an image container: no signature, plain or enciphered"},
        {{"list", empty}, kNotContainer, "is not an image container: it is too short for a header (0 bytes"},
        {{"extract", text, "OK", "item"}, kNotContainer, "is not an image container: no signature"},
        {{"check", empty}, kNotContainer, "is not an image container: it is too short for a header"},
        {{"list", table_cut}, kNotContainer, cut_says},
        {{"check", table_cut}, kNotContainer, cut_says},
        {{"list", too_many}, kNotContainer, many_says},
        {{"extract-all", too_many, "-d", folder}, kNotContainer, many_says},
        {{"extract", image, "OK", "none", "-o", files.file("never")}, kNoItem, "no item \"OK\" \"none\" in"},
        {{"extract", image, "--index", "2"}, kNoItem, "no record 2 in '"},
        {{"extract", image, "--index", "-1"}, kUsage, "--index needs a record number, not '-1'"},
        {{"extract", image, "--index", "1x"}, kUsage, "--index needs a record number"},
        {{"extract", image, "--index", "4294967296"}, kUsage, "--index needs a record number"},
        {{"extract", image, "OK", "item", "--index", "1"}, kUsage, "varnelo: extra arguments for extract: 'OK', 'item'"},
        {{"list", image, "--index", "1"}, kUsage, "varnelo: --index does not apply to list"},
        {{"extract", image, "OK", "item", "--force"}, kUsage, "varnelo: --force does not apply to extract"},
        {{"extract", image, "OK", "item", "--sha256"}, kUsage, "varnelo: --sha256 does not apply to extract"},
        {{"info", "--sha256"}, kUsage, "varnelo: --sha256 does not apply to info"},
        {{"info", "extra"}, kUsage, "varnelo: extra argument for info: 'extra'"},
        {{"extract-all", image, "-d", folder, "--force", "--skip-existing"}, kUsage, "exclude each other"},
        {{"check"}, kUsage, "varnelo: check needs IMAGE"},
        {{"check", image, "-d", folder}, kUsage, "varnelo: -d does not apply to check"},
        {{"list", image, "NOTHING"}, kNoItem, "varnelo: no record matches 'NOTHING'"},
        {{"list", image, "OK"}, kNoItem, "varnelo: no record matches 'OK'; did you mean 'OK *'?"},
        {{"check", image, "SH*T"}, kNoItem, "varnelo: no record matches 'SH*T'; did you mean 'SH*T *'?"},
        {{"extract", image, "OK"}, kNoItem, "varnelo: no record matches 'OK'; did you mean 'OK *'?"},
        {{"extract", image, "*item"}, kUsage,
         "varnelo: '*item' matches 2 records: 'SHORT.item' (record 0), 'OK.item' (record 1); extract takes one"},
        {{"check", missing}, kCannotOpen, "cannot open"},
        {{"extract-all", image, "-d", in_image}, kCannotWrite, "cannot write into"},
        {{"extract", image, "OK", "item", "-o", in_missing}, kCannotWrite, "cannot write"},
        {{"extract", image, "OK", "item", "-o", image}, kCannotWrite, "cannot write"}, // the image stays
        {{"extract-all", image, "-d", text}, kCannotWrite, "cannot write into"},
        {{"extract", image, "SHORT", "item", "-o", files.file("short")}, kShortItem, "cannot read the item \"SHORT\" \"item\" in full"},
        {{"--plugin", files.file("no-plugin.so"), "list", image}, kNoPlugin, "cannot load the plug-in"},
        {{"--plugin", text, "info"}, kNoPlugin, "cannot load the plug-in"},
        // Each option once, whichever of its forms is used.
        {{"extract", image, "--index", "0", "--index", "1"}, kUsage, "varnelo: --index is given twice ('0' and '1')"},
        {{"extract", image, "--index=0", "--index", "0"}, kUsage, "varnelo: --index is given twice ('0' and '0')"},
        {{"extract", image, "OK", "item", "-o", twice_a, "-o", twice_b}, kUsage,
         "varnelo: -o/--output is given twice ('" + twice_a + "' and '" + twice_b + "')"},
        {{"extract", image, "OK", "item", "--output=" + twice_a, "--output", twice_b}, kUsage,
         "varnelo: -o/--output is given twice ('" + twice_a + "' and '" + twice_b + "')"},
        {{"extract-all", image, "-d", twice_a, "--dir=" + twice_b}, kUsage,
         "varnelo: -d/--dir is given twice ('" + twice_a + "' and '" + twice_b + "')"},
        {{"--plugin", "a.so", "--plugin=b.so", "info"}, kUsage, "varnelo: --plugin is given twice ('a.so' and 'b.so')"},
        {{"list", image, "--json", "--json"}, kUsage, "varnelo: --json is given twice"},
        {{"--trace", "check", image, "--trace"}, kUsage, "varnelo: --trace is given twice"},
        {{"extract-all", image, "-d", folder, "--force", "--force"}, kUsage, "varnelo: --force is given twice"},
        {{"help", "bogus"}, kUsage, "varnelo: unknown command 'bogus'", "Try 'varnelo --help'."},
        {{"help", "unpak"}, kUsage, "varnelo: unknown command 'unpak'; did you mean 'unpack'?", "Try 'varnelo --help'."},
        {{"bogus", "--help"}, kUsage, "varnelo: unknown command 'bogus'"},
        {{"help", "list", "check"}, kUsage, "varnelo: extra argument for help: 'check'"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " " + a;
        const ChildResult r = Run(c.args);
        EXPECT_EQ(r.exit_code, c.code) << shown << "\n" << r.err;
        const std::string first = r.err.substr(0, r.err.find('\n'));
        EXPECT_EQ(first.rfind("varnelo: ", 0), 0u) << shown << ": " << r.err;
        if (c.says.rfind("varnelo: ", 0) == 0) {
            EXPECT_EQ(first, c.says) << shown;
        } else {
            EXPECT_NE(first.find(c.says), std::string::npos) << shown << ": " << r.err;
        }
        // One line; a usage error adds the pointer to the command's help, or
        // to the tool's when there is no command.
        std::string pointer = c.pointer;
        if (pointer.empty()) {
            pointer = "Try 'varnelo --help'.";
            for (const std::string &a : c.args) {
                if (a[0] == '-') continue;
                for (const CommandOptions &command : kCommands)
                    if (command.command == a) pointer = "Try 'varnelo help " + a + "'.";
                break;
            }
        }
        EXPECT_EQ(r.err.substr(first.size()), c.code == kUsage ? "\n" + pointer + "\n" : "\n") << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    const ChildResult still = Run({"extract", image, "OK", "item"});
    EXPECT_EQ(still.exit_code, kOk) << "the image was harmed: " << still.err;
    // Failed extractions leave no output file behind.
    EXPECT_FALSE(fs::exists(files.file("never")));
    EXPECT_FALSE(fs::exists(files.file("short")));
    // Nor does a command line that names an output twice.
    EXPECT_FALSE(fs::exists(twice_a));
    EXPECT_FALSE(fs::exists(twice_b));
}

// A library that is not this kind of plug-in is refused by its identity.
TEST_F(Tool, PluginWithoutTheIdentityIsRefused) {
#if defined(_WIN32)
    const std::string other = "kernel32.dll";
#else
    const std::string other = "libc.so.6";
#endif
    const ChildResult r = Run({"--plugin", other, "info"});
    EXPECT_EQ(r.exit_code, kNoPlugin);
    EXPECT_NE(r.err.find("an identity export is missing"), std::string::npos) << r.err;
}

#if !defined(_WIN32)
TEST_F(Tool, StandardOutputThatRefusesIsAWriteError) {
    ContainerBuilder b(false);
    b.add({"OK", "item", Pattern(20, 61)});
    const std::string image = Make(b, "full.img");
    struct Case {
        const char *program;
        std::vector<std::string> args;
    } cases[] = {
        {"varnelo", {"list", image}},
        {"varnelo", {"extract", image, "OK", "item"}},
        {"varnelo", {"--help"}},
        {"varnelo", {"help"}},
        {"varnelo", {"help", "extract"}},
        {"varnelo", {"check", "--help"}},
        {"varnelo", {"--version"}},
        {"varnelo-mkimage", {"--help"}},
        {"varnelo-mkimage", {"--version"}},
    };
    for (const Case &c : cases) {
        const std::string shown = std::string(c.program) + " " + c.args[0] + " " + c.args.back();
        const ChildResult r = RunChild(SiblingProgram(c.program), c.args, scratch.path().string(), "/dev/full");
        EXPECT_EQ(r.exit_code, kCannotWrite) << shown;
        EXPECT_EQ(r.err.rfind(std::string(c.program) + ": cannot write", 0), 0u) << shown << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << ": " << r.err;
    }
}
#endif

// Counts of one take the singular: items, records and bytes, wherever the
// tools print a count.
TEST_F(Tool, CountsOfOneAreSingular) {
    ContainerBuilder one(false);
    one.add({"ONE", "byte", std::vector<uint8_t>{'x'}});
    const std::string image = Make(one, "one.img");
    ContainerBuilder unstored(false);
    ItemDesc none{"NONE", "stored", {}};
    none.filelen = 1; // and nothing stored
    none.offset = 80; // inside the file
    unstored.add(none);
    const std::string short_image = Make(unstored, "unstored.img");
    const std::string tiny = files.file("tiny");
    WriteText(tiny, "x");
    TempDir out1, out2;
    const std::string dir1 = out1.path().string(), dir2 = out2.path().string();

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says; // a whole line of standard output, or of standard error when it starts "varnelo: "
    } cases[] = {
        {{"check", image}, kOk, "1 record: 1 present and readable"},
        {{"extract-all", image, "-d", dir1}, kOk, "1 of 1 item, 1 byte, written to " + dir1},
        {{"check", short_image}, kShortItem,
         "    0  NONE      stored         1  stored shorter than its length: 0 of 1 byte stored"},
        {{"extract-all", short_image, "-d", dir2}, kShortItem,
         "varnelo: item 0 (\"NONE\" \"stored\") -> 'NONE.stored': stored shorter than its length: 0 of 1 byte stored"},
        {{"extract-all", short_image, "-d", dir2}, kShortItem, "0 of 1 item, 0 bytes, written to " + dir2},
        {{"extract", short_image, "NONE", "stored", "-o", files.file("o")}, kShortItem,
         "varnelo: cannot read the item \"NONE\" \"stored\" in full: its data ends after 0 of 1 byte"},
        {{"list", tiny}, kNotContainer,
         "varnelo: '" + tiny + "' is not an image container: it is too short for a header (1 byte; a header is 80)"},
    };
    for (const Case &c : cases) {
        const ChildResult r = Run(c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.args[0] << " " << c.args[1] << ": " << r.err;
        const std::string &text = c.says.rfind("varnelo: ", 0) == 0 ? r.err : r.out;
        EXPECT_NE(("\n" + text).find("\n" + c.says + "\n"), std::string::npos) << c.says << "\nin:\n" << text;
    }

    WriteText(files.file("one.bin"), "x");
    WriteText(files.file("m.txt"), "item ONE byte one.bin\n");
    const std::string made = files.file("made.img");
    ChildResult r = RunChild(SiblingProgram("varnelo-mkimage"), {files.file("m.txt"), made}, scratch.path().string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (r.out.size() >= 2 && r.out.compare(r.out.size() - 2, 2, "\r\n") == 0) r.out.erase(r.out.size() - 2, 1);
    EXPECT_EQ(r.out, made + ": plain container, 1 item, " + std::to_string(fs::file_size(made)) + " bytes\n");
}

// extract-all tells a record that does not read whole in the words that
// check uses for it, with the built-in reader and through the plug-in.
TEST_P(ToolForms, ExtractAllTellsFailuresInTheWordsOfCheck) {
    ContainerBuilder b(GetParam());
    b.align_items(16);
    b.add({"ALPHA", "settings", Pattern(40, 131)});
    ItemDesc shorter{"NOTES", "short", Pattern(20, 132)};
    shorter.filelen = 40;
    b.add(shorter);
    ItemDesc outside{"NOTES", "outside", {}};
    outside.offset = 1u << 20;
    outside.storelen = outside.filelen = 64;
    outside.store = false;
    b.add(outside);
    b.add({"ALPHA", "settings", Pattern(8, 133)});
    b.add({"MEDIA", "payload", Pattern(100, 134)});
    std::vector<uint8_t> bytes = b.bytes();
    const uint32_t cut = b.placed(4).offset + 50;
    bytes.resize(cut);
    const std::string image = files.file("words.img");
    {
        std::ofstream out(fs::path(image), std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string held = GetParam() ? "48" : "50";
    struct Case {
        uint32_t index;
        const char *tags, *name;
        std::string words;
        bool plugin_only; // only the plug-in cannot read it
    } cases[] = {
        {1, "(\"NOTES\" \"short\")", "NOTES.short", "stored shorter than its length: 20 of 40 bytes stored", false},
        {2, "(\"NOTES\" \"outside\")", "NOTES.outside",
         "outside the file: the data would start at 1048576, the file has " + std::to_string(cut) + " bytes", false},
        {3, "(\"ALPHA\" \"settings\")", nullptr, "not reachable by its tags: left out (they find record 0)", true},
        {4, "(\"MEDIA\" \"payload\")", "MEDIA.payload", "cut short: the file holds " + held + " of 100 bytes", false},
    };
    for (bool plugin : {false, true}) {
        TempDir out;
        const ChildResult check = Run({"check", image}, plugin);
        const ChildResult all = Run({"extract-all", image, "-d", out.path().string()}, plugin);
        EXPECT_EQ(check.exit_code, kShortItem) << check.err;
        EXPECT_EQ(all.exit_code, kShortItem) << all.err;
        std::string want_err;
        for (const Case &c : cases) {
            if (c.plugin_only && !plugin) continue;
            EXPECT_NE(check.out.find("  " + c.words + "\n"), std::string::npos) << c.words << "\n" << check.out;
            want_err += "varnelo: item " + std::to_string(c.index) + " " + c.tags +
                        (c.name != nullptr ? std::string(" -> '") + c.name + "'" : std::string()) + ": " + c.words +
                        "\n";
        }
        EXPECT_EQ(all.err, want_err) << (plugin ? "plug-in" : "built-in");
        const std::string last = std::string(plugin ? "1" : "2") + " of 5 items, " + (plugin ? "40" : "48") +
                                 " bytes, written to " + out.path().string() +
                                 (plugin ? "; 1 left out: not reachable through the plug-in\n" : "\n");
        EXPECT_TRUE(all.out.size() >= last.size() && all.out.substr(all.out.size() - last.size()) == last)
            << all.out;
    }
}

// varnelo-mkimage makes what its manifest says; varnelo reads it back.
TEST_F(Tool, MkimageMakesTheManifestsContainer) {
    const std::vector<uint8_t> big = Pattern(3u << 20, 71);
    {
        std::ofstream out(fs::path(files.file("big.bin")), std::ios::binary);
        out.write(reinterpret_cast<const char *>(big.data()), static_cast<std::streamsize>(big.size()));
    }
    WriteText(files.file("small.txt"), "small\n");
    WriteText(files.file("m.txt"), "# a sample\n"
                                   "enciphered yes\n"
                                   "align 16\n"
                                   "item MEADOW\\x20\\x20 settings-full-16 small.txt\n"
                                   "\n"
                                   "item A\\0B t\\\\x big.bin\n");
    const std::string image = files.file("made.img");
    ChildResult r = RunChild(SiblingProgram("varnelo-mkimage"), {files.file("m.txt"), image},
                             scratch.path().string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A text-only tool: on Windows its lines end in CR LF.
    if (r.out.size() >= 2 && r.out.compare(r.out.size() - 2, 2, "\r\n") == 0) r.out.erase(r.out.size() - 2, 1);
    EXPECT_EQ(r.out, image + ": enciphered container, 2 items, " + std::to_string(fs::file_size(image)) +
                         " bytes\n");

    r = Run({"list", image});
    EXPECT_NE(r.out.find("form:   enciphered\nitems:  2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    0  MEADOW\\x20\\x20  settings-full-16        6         6  0x00000850  MEADOW.settings-full-16\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    1  A\\0B            t\\\\x              3145728   3145728  0x00000860  A%00B.t%5Cx\n"),
              std::string::npos)
        << r.out;
    r = Run({"extract", image, "A\\0B", "t\\\\x"});
    EXPECT_TRUE(r.out == Bytes(big, big.size()));

    struct Bad {
        std::string manifest;
        int code;
        const char *says;
    } bad[] = {
        {"enciphered maybe\n", 2, "m.txt:1: enciphered yes or no"},
        {"\nfrobnicate\n", 2, "m.txt:2: unknown directive 'frobnicate'"},
        {"item A\n", 2, "item MAINTYPE SUBTYPE FILE"},
        {"item 123456789 s small.txt\n", 2, "longer than 8 bytes"},
        {"align 0\n", 2, "align needs one number above 0"},
        {"item A B nothing-here.bin\n", 3, "nothing-here.bin': No such file or directory"},
        {"item A B huge.bin\n", 1,
         "cannot make the container: record 0: its 5368709120 bytes are more than the 4294967295 that a length can hold"},
        {"item A B half.bin\nitem A C half.bin\n", 1,
         "cannot make the container: record 1 (\"A\" \"C\"): its data would end at byte 6442453072, past the first 4 GiB"},
    };
    // Sparse where the file system allows: nothing needs to be written, and
    // the limits are told before anything is.
    {
        std::ofstream(fs::path(files.file("huge.bin")), std::ios::binary).put('x');
        fs::resize_file(files.file("huge.bin"), uint64_t{5} << 30);
        std::ofstream(fs::path(files.file("half.bin")), std::ios::binary).put('x');
        fs::resize_file(files.file("half.bin"), uint64_t{3} << 30);
    }
    for (const Bad &c : bad) {
        WriteText(files.file("m.txt"), c.manifest);
        r = RunChild(SiblingProgram("varnelo-mkimage"), {files.file("m.txt"), files.file("bad.img")},
                     scratch.path().string());
        EXPECT_EQ(r.exit_code, c.code) << c.manifest;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.manifest << r.err;
        EXPECT_FALSE(fs::exists(files.file("bad.img"))) << c.manifest;
    }
    // Past the 256 MiB that it once made in memory: streamed, with holes.
    {
        std::ofstream(fs::path(files.file("large.bin")), std::ios::binary).put('x');
        fs::resize_file(files.file("large.bin"), (256u << 20) + 1);
    }
    WriteText(files.file("m.txt"), "enciphered no\nitem A B large.bin\n");
    r = RunChild(SiblingProgram("varnelo-mkimage"), {files.file("m.txt"), files.file("large.img")},
                 scratch.path().string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::file_size(files.file("large.img")), 80u + 1024u + (256u << 20) + 1);
    fs::remove(files.file("large.img"));
    r = RunChild(SiblingProgram("varnelo-mkimage"), {files.file("no-manifest.txt"), files.file("bad.img")},
                 scratch.path().string());
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("no-manifest.txt': No such file or directory"), std::string::npos) << r.err;
}

// extract-all never replaces the image it reads: with --force the item
// fails, without it the run stops before anything is written, and
// --skip-existing skips it; the image stays whole every time.
TEST_F(Tool, ExtractAllNeverReplacesTheImage) {
    ContainerBuilder b(false);
    b.add({"fw", "img", Pattern(15, 151)});
    b.add({"NOTE", "intro", Pattern(40, 152)});
    TempDir self;
    const std::string image = self.file("fw.img");
    b.write(image);
    const std::string before = ReadAll(image);
    struct Case {
        const char *policy;
        int code;
        std::string err;
    } cases[] = {
        {"--force", kCannotWrite, "varnelo: item 0 (\"fw\" \"img\") -> 'fw.img': it is the image itself\n"},
        {"", kCannotWrite,
         "varnelo: item 0 (\"fw\" \"img\") -> 'fw.img': it is the image itself; nothing was written\n"},
        {"--skip-existing", kOk, ""},
    };
    for (const Case &c : cases) {
        fs::remove(self.path() / "NOTE.intro");
        std::vector<std::string> args = {"extract-all", image, "-d", self.path().string()};
        if (c.policy[0] != '\0') args.push_back(c.policy);
        const ChildResult r = Run(args);
        EXPECT_EQ(r.exit_code, c.code) << c.policy << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.policy;
        EXPECT_TRUE(ReadAll(image) == before) << c.policy << ": the image was replaced";
        const bool rest_written = c.code == kOk || std::string(c.policy) == "--force";
        const std::set<std::string> there = rest_written ? std::set<std::string>{"NOTE.intro", "fw.img"}
                                                         : std::set<std::string>{"fw.img"};
        EXPECT_EQ(Listing(self.path()), there) << c.policy;
    }
}

// What is not a regular file is refused at once, with what it is, instead of
// being opened and waited on: the image of every command, and a --plugin
// path. A regression that waits hangs the test until ctest's TIMEOUT ends
// it: a run that ends in time decides nothing here.
TEST_F(Tool, WhatIsNotARegularFileIsRefusedAtOnce) {
    const std::string folder = files.path().string();
    const std::string out = files.file("out");
    fs::create_directory(out);
#if defined(_WIN32)
    const std::string device = "NUL";
    const std::string fifo;
#else
    const std::string device = "/dev/null";
    const std::string fifo = files.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socket_path = files.file("sock");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<const struct sockaddr *>(&address), sizeof address), 0);
#endif
    auto says = [](const std::string &path, const char *kind) {
        return "varnelo: '" + path + "' is not a regular file (" + kind + ")\n";
    };
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    std::vector<Case> cases = {
        {{"list", device}, kCannotOpen, says(device, "a character device")},
        {{"check", device}, kCannotOpen, says(device, "a character device")},
        {{"list", folder}, kCannotOpen, says(folder, "a folder")},
        {{"--plugin", folder, "info"}, kNoPlugin, says(folder, "a folder")},
    };
#if !defined(_WIN32)
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list", fifo}, {"list", "--json", fifo}, {"check", fifo},
          {"extract", fifo, "A", "B", "-o", files.file("x")}, {"extract-all", fifo, "-d", out}})
        cases.push_back({args, kCannotOpen, says(fifo, "a FIFO")});
    cases.push_back({{"--plugin", fifo, "info"}, kNoPlugin, says(fifo, "a FIFO")});
    cases.push_back({{"list", socket_path}, kCannotOpen, says(socket_path, "a socket")});
#endif
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " " + a;
        const ChildResult r = Run(c.args);
        EXPECT_EQ(r.exit_code, c.code) << shown << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    EXPECT_TRUE(fs::is_empty(out));
#if !defined(_WIN32)
    close(sock);
#endif
}

#if !defined(_WIN32)
// A write that fails when the item is committed, past a file-size limit:
// an item small enough to sit in the stream's buffer until the commit, and
// one that fails on the way. The limit is a write error (EFBIG), not a
// signal that kills the tool: exit 6, the old file as it was, no temporary
// file.
TEST_F(Tool, WriteThatFailsAtCommitLeavesTheOldFile) {
    struct Item {
        const char *main;
        size_t size;
    } items[] = {{"SMALL", 3000}, {"LARGE", 300000}};
    for (const Item &item : items) {
        ContainerBuilder b(true);
        b.add({item.main, "item", Pattern(item.size, 161)});
        const std::string image = Make(b, std::string(item.main) + ".img");
        const std::string name = std::string(item.main) + ".item";
        for (bool force : {false, true}) {
            TempDir dir;
            const std::string old = dir.file(name);
            WriteText(old, "old contents");
            std::vector<std::string> args = force ? std::vector<std::string>{"extract-all", image, "-d",
                                                                             dir.path().string(), "--force"}
                                                  : std::vector<std::string>{"extract", image, item.main, "item",
                                                                             "-o", old};
            ChildSetup limited;
            limited.file_size_limit = 1024;
            const ChildResult r = Run(args, limited);
            const std::string what = std::string(item.main) + (force ? " --force" : " -o");
            EXPECT_EQ(r.signal, 0) << what << ": the tool died of signal " << r.signal;
            EXPECT_EQ(r.exit_code, kCannotWrite) << what << ": " << r.err;
            const std::string want = force ? "varnelo: item 0 (\"" + std::string(item.main) + "\" \"item\") -> '" +
                                                 name + "': File too large\n"
                                           : "varnelo: cannot write '" + old + "': File too large\n";
            EXPECT_EQ(r.err, want) << what;
            EXPECT_TRUE(ReadAll(old) == "old contents") << what << ": the old file was replaced";
            EXPECT_EQ(Listing(dir.path()), std::set<std::string>{name}) << what;
        }
    }
}

// A reader that delivers nothing although the file holds the bytes is not a
// short item: with too little memory for the reader's staging block, the
// item fails with exit 1 and says what happened, while an item whose data
// the file lacks stays exit 7. The memory limit is found as the least under
// which `list` (which reads no item) still runs, plus less than the staging
// block.
TEST_F(Tool, ReaderThatDeliversNothingIsNotAShortItem) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#else
    ContainerBuilder b(false);
    b.add({"BIG", "item", Pattern(70001, 201)});
    const std::string image = Make(b, "memory.img");
    auto run_under = [&](uint64_t limit, const std::vector<std::string> &args) {
        ChildSetup setup;
        setup.memory_limit = limit;
        return Run(args, setup);
    };
    uint64_t low = 1u << 20, high = 4096ull << 20; // list fails at low and runs at high
    ASSERT_EQ(run_under(high, {"list", image}).exit_code, kOk);
    while (high - low > (256u << 10)) {
        const uint64_t mid = low + (high - low) / 2;
        (run_under(mid, {"list", image}).exit_code == kOk ? high : low) = mid;
    }
    const uint64_t limit = high + (4u << 20); // the staging block is 10 MiB
    TempDir dir;
    const std::string target = dir.file("BIG.item");
    const std::string says = "the reader delivered nothing at byte 0 of 70001 although the file holds them (out of "
                             "memory or a read error)";
    ChildResult r = run_under(limit, {"extract", image, "BIG", "item", "-o", target});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "varnelo: cannot read the item \"BIG\" \"item\" in full: " + says + "\n");
    r = run_under(limit, {"extract-all", image, "-d", dir.path().string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "varnelo: item 0 (\"BIG\" \"item\") -> 'BIG.item': " + says + "\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // With memory enough, it reads whole.
    r = run_under(limit + (16u << 20), {"extract", image, "BIG", "item", "-o", target});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
#endif
}

// Where the file system has no rename that never replaces (EINVAL), or the
// kernel none at all (ENOSYS), extract-all without --force makes a hard
// link and removes the temporary name; where it makes no hard links either
// (EPERM), the item fails with exit 6 and nothing of it stays.
TEST_F(Tool, ExtractAllWithoutARenameThatNeverReplaces) {
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", Pattern(900, 211)});
    const std::string image = Make(b, "fallback.img");
    struct Case {
        const char *linkat; // the shim's linkat: "" real, "EPERM" refused
        int code;
        std::string err;
        const char *renameat2 = "EINVAL"; // how the shim's renameat2 fails
    } cases[] = {
        {"", kOk, ""},
        {"", kOk, "", "ENOSYS"},
        {"EPERM", kCannotWrite,
         "varnelo: item 0 (\"NOTE\" \"intro\") -> 'NOTE.intro': this file system can neither rename a file "
         "without replacing another nor link it (Operation not permitted)\n"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        ChildSetup setup;
        // AddressSanitizer wants to be the first library; the shim comes first here.
        setup.env = {std::string("LD_PRELOAD=") + VARNELO_PUBLISH_SHIM, std::string("VARNELO_SHIM_LINKAT=") + c.linkat,
                     std::string("VARNELO_SHIM_RENAMEAT2=") + c.renameat2,
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1"};
        const ChildResult r = Run({"extract-all", image, "-d", dir.path().string()}, setup);
        EXPECT_EQ(r.exit_code, c.code) << c.linkat << " " << c.renameat2 << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.linkat << " " << c.renameat2;
        if (c.code == kOk) {
            EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"NOTE.intro"}) << c.linkat;
            EXPECT_TRUE(ReadAll(dir.file("NOTE.intro")) == Bytes(Pattern(900, 211), 900)) << c.linkat;
        } else {
            EXPECT_TRUE(fs::is_empty(dir.path())) << c.linkat;
        }
    }
}

// The permission bits of new and replaced files, under a fixed umask: a new
// file gets 0666 less the umask; a replaced file keeps its bits only when the
// caller owns it, and never its set-user-ID, set-group-ID or sticky bit. The
// rows with another user's file need root (to give the file away).
TEST_F(Tool, ModesOfNewAndReplacedFiles) {
    ContainerBuilder b(false);
    b.add({"MODE", "item", Pattern(500, 171)});
    const std::string image = Make(b, "modes.img");
    const std::string want = Bytes(Pattern(500, 171), 500);
    struct Case {
        const char *what;
        int umask;
        int old_mode;     // -1: no old file
        bool other_owner; // the old file belongs to another user
        int mode;
    } cases[] = {
        {"new file", 022, -1, false, 0644},
        {"new file, umask 027", 027, -1, false, 0640},
        {"new file, umask 002", 002, -1, false, 0664},
        {"own file keeps its bits", 022, 0640, false, 0640},
        {"own file keeps bits the umask would clear", 077, 0755, false, 0755},
        {"own set-id file loses set-id", 022, 06755, false, 0755},
        {"own sticky file loses sticky", 022, 01600, false, 0600},
        {"another user's file: a new file's bits", 022, 0640, true, 0644},
        {"another user's set-id file: a new file's bits", 022, 06755, true, 0644},
        {"another user's file, umask 077", 077, 0666, true, 0600},
    };
    std::vector<std::string> skipped;
    for (const Case &c : cases) {
        if (c.other_owner && geteuid() != 0) {
            skipped.push_back(c.what);
            continue;
        }
        for (const char *how : {"-o", "--force", "extract-all"}) {
            const bool plain_all = std::string(how) == "extract-all";
            if (plain_all && c.old_mode >= 0) continue; // it would stop at the existing name
            TempDir dir;
            const std::string target = dir.file("MODE.item");
            if (c.old_mode >= 0) {
                WriteText(target, "old");
                ASSERT_EQ(chmod(target.c_str(), static_cast<mode_t>(c.old_mode)), 0);
                if (c.other_owner) {
                    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
                }
            }
            std::vector<std::string> args = {"extract-all", image, "-d", dir.path().string()};
            if (std::string(how) == "-o") args = {"extract", image, "MODE", "item", "-o", target};
            if (std::string(how) == "--force") args.push_back("--force");
            ChildSetup setup;
            setup.umask = c.umask;
            const ChildResult r = Run(args, setup);
            const std::string shown = std::string(c.what) + ", " + how;
            EXPECT_EQ(r.exit_code, kOk) << shown << ": " << r.err;
            struct stat st {};
            ASSERT_EQ(stat(target.c_str(), &st), 0) << shown;
            EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode)) << shown << std::oct << ": mode 0"
                                                                       << (st.st_mode & 07777);
            EXPECT_EQ(st.st_uid, geteuid()) << shown;
            EXPECT_TRUE(ReadAll(target) == want) << shown;
            EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"MODE.item"}) << shown;
        }
    }
    if (!skipped.empty()) {
        std::string which;
        for (const std::string &w : skipped) which += (which.empty() ? "" : "; ") + w;
        GTEST_SKIP() << "rows that need root (another user's file) not run: " << which;
    }
}

// extract -o follows a link in a sticky, world-writable folder (such as
// /tmp) only when the link is the caller's or the folder owner's: anyone
// can plant one there. Elsewhere links are followed. Rows that need another
// user's link or folder run as root only.
TEST_F(Tool, LinksInStickyFoldersAreFollowedOnlyFromTheirOwners) {
    ContainerBuilder b(false);
    b.add({"ALPHA", "settings", Pattern(700, 181)});
    const std::string image = Make(b, "sticky.img");
    const std::string want = Bytes(Pattern(700, 181), 700);
    const uid_t me = geteuid(), other = 65534;
    struct Case {
        const char *what;
        bool sticky;
        bool folder_other, link_other; // owned by another user
        bool followed;
    } cases[] = {
        {"own link in a sticky folder", true, false, false, true},
        {"another user's link in an own sticky folder", true, false, true, false},
        {"the folder owner's link in a sticky folder", true, true, true, true},
        {"own link in another user's sticky folder", true, true, false, true},
        {"another user's link in an ordinary shared folder", false, false, true, true},
    };
    std::vector<std::string> skipped;
    for (const Case &c : cases) {
        if ((c.folder_other || c.link_other) && me != 0) {
            skipped.push_back(c.what);
            continue;
        }
        TempDir protected_dir, shared;
        const std::string victim = protected_dir.file("victim.txt");
        WriteText(victim, "precious");
        const std::string link = shared.file("out.bin");
        fs::create_symlink(victim, link);
        ASSERT_EQ(chmod(shared.path().c_str(), c.sticky ? 01777 : 0777), 0);
        if (c.folder_other) {
            ASSERT_EQ(chown(shared.path().c_str(), other, other), 0);
        }
        if (c.link_other) {
            ASSERT_EQ(lchown(link.c_str(), other, other), 0);
        }
        const ChildResult r = Run({"extract", image, "ALPHA", "settings", "-o", link});
        EXPECT_TRUE(fs::is_symlink(link)) << c.what;
        EXPECT_EQ(Listing(shared.path()), std::set<std::string>{"out.bin"}) << c.what;
        if (c.followed) {
            EXPECT_EQ(r.exit_code, kOk) << c.what << ": " << r.err;
            EXPECT_TRUE(ReadAll(victim) == want) << c.what;
        } else {
            EXPECT_EQ(r.exit_code, kCannotWrite) << c.what;
            EXPECT_EQ(r.err, "varnelo: cannot write '" + link + "': '" + link +
                                 "' is a symbolic link that another user (uid 65534) owns in a sticky, "
                                 "world-writable folder, where anyone can plant one: it is not followed\n")
                << c.what;
            EXPECT_EQ(ReadAll(victim), "precious") << c.what;
        }
        EXPECT_EQ(Listing(protected_dir.path()), std::set<std::string>{"victim.txt"}) << c.what;
    }
    if (!skipped.empty()) {
        std::string which;
        for (const std::string &w : skipped) which += (which.empty() ? "" : "; ") + w;
        GTEST_SKIP() << "rows that need root (another user's link or folder) not run: " << which;
    }
}

// A signal while a large item is written: the tool removes its temporary
// file and dies of that very signal, and the target is as it was (absent
// for a plain extract-all, which writes through a temporary file as well).
// The child is stopped as soon as its temporary file is seen, so that the
// signal surely comes while the item is being written.
TEST_F(Tool, SignalDuringAnItemLeavesNoTemporaryFile) {
    ContainerBuilder b(true);
    b.add({"BIG", "item", Pattern(64u << 20, 191)});
    const std::string image = Make(b, "big.img");
    struct Signal {
        int number;
        const char *name;
    } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGPIPE, "SIGPIPE"}};
    for (const char *how : {"-o", "--force", "extract-all"}) {
        const bool has_old = std::string(how) != "extract-all";
        for (const Signal &sig : signals) {
            const std::string shown = std::string(how) + ", " + sig.name;
            bool caught = false;
            for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
                TempDir dir;
                const std::string target = dir.file("BIG.item");
                if (has_old) WriteText(target, "old");
                std::vector<std::string> args = {"extract-all", image, "-d", dir.path().string()};
                if (std::string(how) == "-o") args = {"extract", image, "BIG", "item", "-o", target};
                if (std::string(how) == "--force") args.push_back("--force");
                varnelo::testing::Child child;
                ASSERT_TRUE(varnelo::testing::StartChild(SiblingProgram("varnelo"), args, scratch.path().string(),
                                                         ChildSetup{}, &child));
                auto temp_there = [&] {
                    for (const std::string &name : Listing(dir.path()))
                        if (name.rfind(".BIG.item.", 0) == 0) return true;
                    return false;
                };
                while (!temp_there() && !varnelo::testing::ChildEnded(child)) {
                }
                kill(child.pid, SIGSTOP);
                // Until it has stopped (or ended), without reaping it.
                siginfo_t info = {};
                waitid(P_PID, static_cast<id_t>(child.pid), &info, WSTOPPED | WEXITED | WNOWAIT);
                // Stopped with its temporary file there: the item is still
                // being written. Otherwise it was done already: again.
                caught = info.si_code == CLD_STOPPED && temp_there();
                if (caught) kill(child.pid, sig.number);
                kill(child.pid, SIGCONT);
                const ChildResult r = WaitChild(&child);
                if (!caught) continue;
                EXPECT_EQ(r.signal, sig.number) << shown << ": exit " << r.exit_code << ", " << r.err;
                EXPECT_EQ(Listing(dir.path()), has_old ? std::set<std::string>{"BIG.item"} : std::set<std::string>{})
                    << shown;
                if (has_old) {
                    EXPECT_EQ(ReadAll(target), "old") << shown;
                }
            }
            EXPECT_TRUE(caught) << shown << ": the item was always written before it could be stopped";
        }
    }
}
#endif

#if defined(_WIN32)
// Ctrl+C while a large item is written: the console control handler removes
// the temporary file before the process ends, and the target is as it was.
// The event needs a console that the child shares. ctest runs this test
// once more on a pseudo-terminal, where Wine makes one, with
// VARNELO_CONSOLE_TEST set; there a missing console is a failure, elsewhere
// a skip.
TEST_F(Tool, CtrlCDuringAnItemLeavesNoTemporaryFile) {
    if (GetConsoleWindow() == nullptr) {
        if (std::getenv("VARNELO_CONSOLE_TEST") != nullptr) FAIL() << "no console, although one was asked for";
        GTEST_SKIP() << "no console to send Ctrl+C in (ctest runs this test on a terminal as well)";
    }
    ContainerBuilder b(true);
    b.add({"BIG", "item", Pattern(64u << 20, 191)});
    const std::string image = Make(b, "big.img");
    // This process lives through the Ctrl+C that it sends, by a handler: the
    // plain "ignore Ctrl+C" would be inherited by the child.
    const PHANDLER_ROUTINE survive = [](DWORD) -> BOOL { return TRUE; };
    SetConsoleCtrlHandler(survive, TRUE);
    for (const char *how : {"-o", "--force", "extract-all"}) {
        const bool has_old = std::string(how) != "extract-all";
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            TempDir dir;
            const std::string target = dir.file("BIG.item");
            if (has_old) WriteText(target, "old");
            std::vector<std::string> args = {"extract-all", image, "-d", dir.path().string()};
            if (std::string(how) == "-o") args = {"extract", image, "BIG", "item", "-o", target};
            if (std::string(how) == "--force") args.push_back("--force");
            varnelo::testing::Child child;
            ASSERT_TRUE(varnelo::testing::StartChild(SiblingProgram("varnelo"), args, scratch.path().string(),
                                                     ChildSetup{}, &child));
            auto temp_there = [&] {
                for (const std::string &name : Listing(dir.path()))
                    if (name.rfind(".BIG.item.", 0) == 0) return true;
                return false;
            };
            while (!temp_there() && !varnelo::testing::ChildEnded(child)) {
            }
            // Wine runs the handler through a thread of the child's own, so
            // the child cannot be held still as on POSIX: the event goes at
            // once, and a child that wrote the item whole before it came
            // does not count.
            EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << how << ": error " << GetLastError();
            const ChildResult r = WaitChild(&child);
            caught = !(fs::exists(target) && fs::file_size(target) == (64u << 20));
            if (!caught) continue;
            EXPECT_EQ(Listing(dir.path()), has_old ? std::set<std::string>{"BIG.item"} : std::set<std::string>{})
                << how << ": " << r.err;
            if (has_old) {
                EXPECT_EQ(ReadAll(target), "old") << how;
            }
        }
        EXPECT_TRUE(caught) << how << ": the item was always written before it could be stopped";
    }
    SetConsoleCtrlHandler(survive, FALSE);
}
#endif

#if !defined(_WIN32)
// IMAGE "-" is standard input: a regular file is read in place, a pipe is
// copied into a temporary file (in TMPDIR), which is gone once the tool
// ends, by a signal too. Through a shell, which is what gives a child a
// pipe or a file on its standard input.
TEST_F(Tool, ImageFromStandardInput) {
    ContainerBuilder b(false);
    b.add({"NOTES", "readme", Pattern(40, 81)});
    const std::string image = Make(b, "stdin.img");
    const std::string varnelo = SiblingProgram("varnelo");
    TempDir tmp;
    ChildSetup setup;
    setup.env = {"TMPDIR=" + tmp.path().string()};
    auto shell = [&](const std::string &command) {
        return RunChild("/bin/sh", {"-c", command}, scratch.path().string(), setup);
    };

    ChildResult r = shell("cat '" + image + "' | '" + varnelo + "' list -");
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_NE(r.out.find("    0  NOTES     readme        40"), std::string::npos) << r.out;
    EXPECT_TRUE(Listing(tmp.path()).empty());

    r = shell("'" + varnelo + "' check - < '" + image + "'");
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out.rfind("image:  -\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("1 record: 1 present and readable"), std::string::npos) << r.out;

    const std::string out = files.file("from-stdin");
    r = shell("cat '" + image + "' | '" + varnelo + "' extract - NOTES readme -o '" + out + "'");
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    const std::vector<uint8_t> data = Pattern(40, 81);
    EXPECT_TRUE(ReadAll(out) == Bytes(data, data.size()));

    r = shell("printf abc | '" + varnelo + "' list -");
    EXPECT_EQ(r.exit_code, kNotContainer);
    EXPECT_EQ(r.err, "varnelo: '-' is not an image container: it is too short for a header (3 bytes; a header is 80)\n");
    EXPECT_TRUE(Listing(tmp.path()).empty());

    // A pipe that does not end: the copy is there while the tool waits, and
    // SIGTERM removes it.
    const std::string fifo = files.file("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    varnelo::testing::Child child;
    ASSERT_TRUE(varnelo::testing::StartChild("/bin/sh", {"-c", "exec '" + varnelo + "' list - < '" + fifo + "'"},
                                             scratch.path().string(), setup, &child));
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "IMAGEWTY", 8), 8);
    bool there = false;
    while (!(there = !Listing(tmp.path()).empty()) && !varnelo::testing::ChildEnded(child))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(there) << "no copy of standard input in TMPDIR";
    kill(child.pid, SIGTERM);
    r = WaitChild(&child);
    close(writer);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_TRUE(Listing(tmp.path()).empty());
}
#endif


// Tags of plain UTF-8 are shown as that text in list, check, messages and
// JSON (a real JSON string, the bytes in hex as before); anything else, or
// anything ambiguous, keeps the escaping. The text, typed as it is shown,
// finds the item; extract-all's names keep it too.
TEST_P(ToolForms, Utf8TagsAreShownAsText) {
    ContainerBuilder b(GetParam());
    b.align_items(16);
    b.add({"TEXT", "gr\xc3\xbc\xc3\x9f" "e", Pattern(5, 201)});
    b.add({"\xe6\x96\x87\xe5\xad\x97", "\xce\xa9 \xe2\x82\xac", Pattern(6, 202)});
    b.add({"\xc3\xbc ", "x\\y", Pattern(7, 203)});             // a trailing space; a backslash
    b.add({"gr\xff", "a\xe2\x80\x8b" "b", Pattern(8, 204)});     // not UTF-8; a zero-width space
    b.add({"\xc3\x9c", "x", Pattern(9, 205)});
    b.add({"\xc3\xbc", "X", Pattern(10, 206)});
    const std::string image = Make(b, "utf8.img");

    ChildResult r = Run({"list", image});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find("\n\n") + 2),
              "index  maintype      subtype         filelen  storelen  offset      name\n"
              "    0  TEXT          gr\xc3\xbc\xc3\x9f" "e                 5         5  0x00001850  TEXT.gr\xc3\xbc\xc3\x9f" "e\n"
              "    1  \xe6\x96\x87\xe5\xad\x97          \xce\xa9 \xe2\x82\xac                   6         6  0x00001860  "
              "\xe6\x96\x87\xe5\xad\x97.\xce\xa9 \xe2\x82\xac\n"
              "    2  \\xc3\\xbc\\x20  x\\\\y                  7         7  0x00001870  \xc3\xbc.x%5Cy\n"
              "    3  gr\\xff        a\\xe2\\x80\\x8bb        8         8  0x00001880  gr%FF.a%E2%80%8Bb\n"
              "    4  \xc3\x9c             x                     9         9  0x00001890  \xc3\x9c.x\n"
              "    5  \xc3\xbc             X                    10        10  0x000018a0  \xc3\xbc.X~5\n");

    r = Run({"check", image});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_NE(r.out.find("    0  TEXT          gr\xc3\xbc\xc3\x9f" "e                 5  complete\n"),
              std::string::npos)
        << r.out;

    r = Run({"list", "--json", image});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(varnelo::testing::JsonBytesFault(r.out), "") << r.out;
    for (const char *part :
         {"\"maintype\": \"TEXT\", \"subtype\": \"gr\xc3\xbc\xc3\x9f" "e\", \"maintype_hex\": \"5445585400000000\", "
          "\"subtype_hex\": \"6772c3bcc39f65000000000000000000\"",
          "\"maintype\": \"\xe6\x96\x87\xe5\xad\x97\", \"subtype\": \"\xce\xa9 \xe2\x82\xac\"",
          "\"maintype\": \"\\\\xc3\\\\xbc\\\\x20\", \"subtype\": \"x\\\\\\\\y\"",
          "\"maintype\": \"gr\\\\xff\", \"subtype\": \"a\\\\xe2\\\\x80\\\\x8bb\""})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;

    // The shown text, typed as it is, gives the item; messages show it too.
    const std::string out = files.file("o");
    for (const auto &[main, sub, seed, size] :
         {std::tuple<std::string, std::string, uint32_t, size_t>{"TEXT", "gr\xc3\xbc\xc3\x9f" "e", 201, 5},
          {"\xe6\x96\x87\xe5\xad\x97", "\xce\xa9 \xe2\x82\xac", 202, 6},
          {"\\xc3\\xbc\\x20", "x\\\\y", 203, 7},
          {"gr\\xff", "a\\xe2\\x80\\x8bb", 204, 8}}) {
        r = Run({"extract", image, main, sub, "-o", out});
        EXPECT_EQ(r.exit_code, kOk) << main << ": " << r.err;
        EXPECT_TRUE(ReadAll(out) == Bytes(Pattern(size, seed), size)) << main;
    }
    r = Run({"extract", image, "TEXT", "gr\xc3\xbc\xc3\x9f" "x", "-o", out});
    EXPECT_EQ(r.exit_code, kNoItem);
    EXPECT_EQ(r.err, "varnelo: no item \"TEXT\" \"gr\xc3\xbc\xc3\x9f" "x\" in '" + image + "'\n");

    TempDir dir;
    r = Run({"extract-all", image, "-d", dir.path().string()});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(Listing(dir.path()),
              (std::set<std::string>{"TEXT.gr\xc3\xbc\xc3\x9f" "e", "\xe6\x96\x87\xe5\xad\x97.\xce\xa9 \xe2\x82\xac",
                                     "\xc3\xbc.x%5Cy", "gr%FF.a%E2%80%8Bb", "\xc3\x9c.x", "\xc3\xbc.X~5"}));
    EXPECT_NE(r.out.find("    5          10  \xc3\xbc.X~5\n"), std::string::npos) << r.out;
}

// IMAGE "-" is standard input: a pipe is copied to a temporary file that is
// gone once the tool has ended, a regular file is read where it is. Every
// command reads it as it reads a path, with either reader: the same rows,
// the same items and files.
TEST_P(ToolForms, StandardInputForEveryCommand) {
    ContainerBuilder b(GetParam());
    b.add({"ALPHA", "one", Pattern(40, 231)});
    b.add({"NOTES", "two", Pattern((1u << 20) + 7, 232)}); // more than a pipe holds
    const std::string image = Make(b, "stdin.img");
    const std::string bytes = ReadAll(image);
    TempDir tmp;
    const std::string out = files.file("item.out");
    for (bool pipe : {true, false}) {
        for (bool plugin : {false, true}) {
            const std::string shown = std::string(pipe ? "pipe" : "file") + (plugin ? ", plug-in" : "");
            ChildSetup setup;
            setup.stdin_pipe = pipe;
            setup.stdin_data = bytes;
            if (!pipe) setup.stdin_path = image;
#if !defined(_WIN32)
            setup.env = {"TMPDIR=" + tmp.path().string()};
#endif
            auto run = [&](std::vector<std::string> args) {
                if (plugin) args.insert(args.begin(), {"--plugin", PluginPathForChild()});
                return Run(args, setup);
            };
            for (const char *command : {"list", "check"}) {
                const ChildResult from_file = run({command, image});
                ChildResult r = run({command, "-"});
                EXPECT_EQ(r.exit_code, kOk) << command << ", " << shown << ": " << r.err;
                EXPECT_EQ(r.err, "") << command << ", " << shown;
                // The same, but for the line that names the image: "-",
                // not the file that was read.
                ASSERT_EQ(from_file.out.rfind("image:  " + image + "\n", 0), 0u) << from_file.out;
                EXPECT_EQ(r.out, "image:  -" + from_file.out.substr(from_file.out.find('\n')))
                    << command << ", " << shown;
                r = run({command, "--json", "-"});
                EXPECT_EQ(r.exit_code, kOk) << command << ", " << shown << ": " << r.err;
                EXPECT_EQ(r.out.rfind("{\n  \"image\": \"-\",\n  \"image_hex\": \"2d\",\n", 0), 0u) << r.out;
            }
            // Messages about the file name it "-" too.
            const struct {
                std::vector<std::string> args;
                const char *err;
            } failures[] = {
                {{"extract", "-", "--index", "9", "-o", out}, "varnelo: no record 9 in '-': it has 2\n"},
                {{"extract", "-", "NONE", "such", "-o", out}, "varnelo: no item \"NONE\" \"such\" in '-'\n"},
            };
            for (const auto &[args, err] : failures) {
                const ChildResult r = run(args);
                EXPECT_EQ(r.exit_code, kNoItem) << shown << ": " << r.err;
                EXPECT_EQ(r.err, err) << shown;
            }
            ChildResult r = run({"extract", "-", "NOTES", "two", "-o", out});
            EXPECT_EQ(r.exit_code, kOk) << shown << ": " << r.err;
            EXPECT_TRUE(ReadAll(out) == Bytes(Pattern((1u << 20) + 7, 232), (1u << 20) + 7)) << shown;
            TempDir dir;
            r = run({"extract-all", "-", "-d", dir.path().string(), "ALPHA*"});
            EXPECT_EQ(r.exit_code, kOk) << shown << ": " << r.err;
            EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"ALPHA.one"}) << shown;
            EXPECT_TRUE(ReadAll(InDir(dir.path(), "ALPHA.one")) == Bytes(Pattern(40, 231), 40)) << shown;
#if !defined(_WIN32)
            EXPECT_EQ(Listing(tmp.path()), std::set<std::string>{}) << shown << ": the copy stayed";
#endif
        }
    }
    // Nothing on the pipe is no container; nor is an empty standard input
    // that is no pipe (/dev/null, NUL).
    ChildSetup empty;
    empty.stdin_pipe = true;
    for (const ChildSetup &setup : {empty, ChildSetup{}}) {
        const ChildResult r = Run({"list", "-"}, setup);
        EXPECT_EQ(r.exit_code, kNotContainer) << r.err;
        EXPECT_EQ(r.err, "varnelo: '-' is not an image container: it is too short for a header (0 bytes; a header is "
                         "80)\n");
    }
}

} // namespace
