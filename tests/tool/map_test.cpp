// varnelo map end to end, run as a child process on the test builder's
// containers: the SVG and the page parsed strictly, every region's rectangle
// checked against its offsets and the bar's one scale, shortened gaps,
// overlaps, records past the end, the entropy strip, escaping, the output
// rules; xmllint on both files, and one rendering in headless Chromium whose
// pixels show the extents' colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "names.h"
#include "support/builder.h"
#include "tool/child.h"
#include "tool/files.h"

namespace {

using varnelo::testing::ReadAll;
using varnelo::testing::WriteAll;
namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr int kOk = 0, kUsage = 2, kNotContainer = 4, kCannotWrite = 6;

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

std::vector<uint8_t> Text(size_t n) {
    static const char kWords[] = "the quick brown fox jumps over the lazy dog; colour=teal volume=7\n";
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(kWords[i % (sizeof kWords - 1)]);
    return v;
}

// ---- A strict reader of the XML that map writes --------------------------

struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::vector<Element> children;
    std::string text; // character data directly inside, entities resolved

    std::string Attr(const std::string &key) const {
        const auto it = attrs.find(key);
        return it == attrs.end() ? std::string() : it->second;
    }
    double Number(const std::string &key) const { return std::stod(Attr(key)); }
    uint64_t Bytes(const std::string &key) const { return std::stoull(Attr(key)); }
    bool HasClass(const std::string &cls) const {
        std::istringstream words(Attr("class"));
        for (std::string w; words >> w;)
            if (w == cls) return true;
        return false;
    }
    // The text of the <title> child; "" without one.
    std::string Title() const {
        for (const Element &c : children)
            if (c.name == "title") return c.text;
        return "";
    }
    // Every element below this one, in document order.
    void All(std::vector<const Element *> *out) const {
        for (const Element &c : children) {
            out->push_back(&c);
            c.All(out);
        }
    }
};

// Parses a whole XML document: an optional <!DOCTYPE ...>, one root element,
// elements, attributes in quotes, character data and the references &amp;
// &lt; &gt; &quot; &#39; and &#N;. Fails on anything else, on bytes that are
// not UTF-8, and on control characters other than tab and line ends.
class XmlReader {
  public:
    explicit XmlReader(const std::string &doc) : s_(doc) {}

    bool Parse(Element *root, std::string *why) {
        if (!CheckCharacters(why)) return false;
        Space();
        if (s_.compare(at_, 9, "<!DOCTYPE") == 0) {
            const size_t end = s_.find('>', at_);
            if (end == std::string::npos) return Error("an unclosed DOCTYPE", why);
            at_ = end + 1;
            Space();
        }
        if (!ElementAt(root, why)) return false;
        Space();
        if (at_ != s_.size()) return Error("text after the root element", why);
        return true;
    }

  private:
    bool Error(const std::string &what, std::string *why) {
        *why = what + " at byte " + std::to_string(at_);
        return false;
    }
    bool CheckCharacters(std::string *why) {
        for (size_t i = 0; i < s_.size();) {
            uint32_t cp = 0;
            const size_t n = varnelo::tool::NextCodePoint(s_, i, &cp);
            at_ = i;
            if (n == 0) return Error("a byte that is not UTF-8", why);
            if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF)
                return Error("a character that XML does not allow", why);
            i += n;
        }
        at_ = 0;
        return true;
    }
    void Space() {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
    }
    std::string Name() {
        const size_t from = at_;
        while (at_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_])) || s_[at_] == '-' ||
                                   s_[at_] == ':' || s_[at_] == '_' || s_[at_] == '.'))
            ++at_;
        return s_.substr(from, at_ - from);
    }
    bool Reference(std::string *out, std::string *why) {
        const size_t end = s_.find(';', at_);
        if (end == std::string::npos || end - at_ > 10) return Error("a bare '&'", why);
        const std::string ref = s_.substr(at_ + 1, end - at_ - 1);
        static const std::map<std::string, std::string> kNamed = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        if (kNamed.count(ref) != 0) {
            *out += kNamed.at(ref);
        } else if (ref.size() > 1 && ref[0] == '#' && std::all_of(ref.begin() + 1, ref.end(), ::isdigit)) {
            const unsigned long cp = std::stoul(ref.substr(1));
            if (cp >= 0x80 || (cp < 0x20 && cp != '\n' && cp != '\t')) return Error("an odd character reference", why);
            *out += static_cast<char>(cp);
        } else {
            return Error("an unknown reference &" + ref + ";", why);
        }
        at_ = end + 1;
        return true;
    }
    bool ElementAt(Element *e, std::string *why) {
        if (at_ >= s_.size() || s_[at_] != '<') return Error("no element", why);
        ++at_;
        e->name = Name();
        if (e->name.empty()) return Error("an element without a name", why);
        for (;;) {
            Space();
            if (at_ >= s_.size()) return Error("an unclosed tag", why);
            if (s_.compare(at_, 2, "/>") == 0) {
                at_ += 2;
                return true;
            }
            if (s_[at_] == '>') {
                ++at_;
                break;
            }
            const std::string key = Name();
            if (key.empty()) return Error("an attribute without a name", why);
            Space();
            if (at_ + 1 >= s_.size() || s_[at_] != '=') return Error("an attribute without a value", why);
            ++at_;
            Space();
            const char quote = s_[at_];
            if (quote != '"' && quote != '\'') return Error("a value not in quotes", why);
            ++at_;
            std::string value;
            while (at_ < s_.size() && s_[at_] != quote) {
                if (s_[at_] == '<') return Error("'<' in a value", why);
                if (s_[at_] == '&') {
                    if (!Reference(&value, why)) return false;
                } else {
                    value += s_[at_++];
                }
            }
            if (at_ >= s_.size()) return Error("an unclosed value", why);
            ++at_;
            if (!e->attrs.emplace(key, value).second) return Error("attribute " + key + " twice", why);
        }
        for (;;) {
            if (at_ >= s_.size()) return Error("<" + e->name + "> is not closed", why);
            if (s_.compare(at_, 2, "</") == 0) {
                at_ += 2;
                const std::string name = Name();
                if (name != e->name) return Error("</" + name + "> closes <" + e->name + ">", why);
                Space();
                if (at_ >= s_.size() || s_[at_] != '>') return Error("an unclosed end tag", why);
                ++at_;
                return true;
            }
            if (s_[at_] == '<') {
                e->children.emplace_back();
                if (!ElementAt(&e->children.back(), why)) return false;
            } else if (s_[at_] == '&') {
                if (!Reference(&e->text, why)) return false;
            } else if (s_[at_] == '>') {
                return Error("a bare '>'", why);
            } else {
                e->text += s_[at_++];
            }
        }
    }

    const std::string &s_;
    size_t at_ = 0;
};

// ---- The picture's geometry ----------------------------------------------

// What the SVG draws, by kind.
struct Picture {
    Element root;
    double bar_x = 0, bar_width = 0;
    uint64_t filesize = 0;
    std::vector<const Element *> all, regions, extents, breaks, overlaps, outside, missing, bits;
    const Element *entropy_label = nullptr;
};

void Read(const std::string &svg, Picture *p) {
    std::string why;
    ASSERT_TRUE(XmlReader(svg).Parse(&p->root, &why)) << why;
    ASSERT_EQ(p->root.name, "svg");
    EXPECT_EQ(p->root.Attr("xmlns"), "http://www.w3.org/2000/svg");
    p->bar_x = p->root.Number("data-bar-x");
    p->bar_width = p->root.Number("data-bar-width");
    p->filesize = p->root.Bytes("data-filesize");
    p->root.All(&p->all);
    for (const Element *e : p->all) {
        if (e->HasClass("header") || e->HasClass("table") || e->HasClass("extent")) p->regions.push_back(e);
        if (e->HasClass("extent")) p->extents.push_back(e);
        if (e->HasClass("break")) p->breaks.push_back(e);
        if (e->HasClass("overlap")) p->overlaps.push_back(e);
        if (e->HasClass("outside")) p->outside.push_back(e);
        if (e->HasClass("missing")) p->missing.push_back(e);
        if (e->HasClass("bits")) p->bits.push_back(e);
        if (e->HasClass("entropy")) p->entropy_label = &e->children.at(0);
    }
}

const Element *Extent(const Picture &p, uint32_t index) {
    for (const Element *e : p.extents)
        if (e->Attr("data-index") == std::to_string(index)) return e;
    return nullptr;
}

// The bar's geometry: byte 0 at the bar's start and the file's end at its
// end; the regions and the shortened gaps laid out in byte order, every
// shared edge at one x; each stretch between two edges as wide as its bytes
// at the one scale of the bar, except a shortened gap (36 wide) and a region
// drawn at the least width (3) because its bytes would make it narrower.
void CheckGeometry(const Picture &p) {
    struct Span {
        uint64_t from, to;
        double x0, x1;
        bool shortened;
    };
    std::vector<Span> spans;
    for (const Element *e : p.regions) {
        const uint64_t to = std::min(e->Bytes("data-to"), p.filesize);
        spans.push_back({e->Bytes("data-from"), to, e->Number("x"), e->Number("x") + e->Number("width"), false});
        EXPECT_LE(spans.back().x0, spans.back().x1);
    }
    for (const Element *b : p.breaks) {
        const Element &r = b->children.at(1);
        ASSERT_EQ(r.name, "rect");
        spans.push_back({b->Bytes("data-from"), b->Bytes("data-to"), r.Number("x"), r.Number("x") + r.Number("width"), true});
        EXPECT_NEAR(r.Number("width"), 36, 0.01);
    }
    // Every edge's x, from every span that has it; all must agree.
    std::map<uint64_t, double> edge;
    auto place = [&](uint64_t byte, double x) {
        const auto [it, added] = edge.emplace(byte, x);
        EXPECT_NEAR(it->second, x, 0.02) << "byte " << byte << " lies at two places";
    };
    place(0, p.bar_x);
    place(p.filesize, p.bar_x + p.bar_width);
    for (const Span &s : spans) {
        place(s.from, s.x0);
        place(s.to, s.x1);
    }
    // The scale: the widest stretch between neighbouring edges that no
    // shortened gap covers.
    auto shortened = [&](uint64_t a, uint64_t b) {
        return std::any_of(spans.begin(), spans.end(),
                           [&](const Span &s) { return s.shortened && s.from == a && s.to == b; });
    };
    double scale = 0;
    uint64_t widest = 0;
    for (auto it = edge.begin(); std::next(it) != edge.end(); ++it) {
        const auto next = std::next(it);
        EXPECT_LE(it->second, next->second + 0.01) << "bytes " << it->first << " and " << next->first << " out of order";
        if (!shortened(it->first, next->first) && next->first - it->first > widest) {
            widest = next->first - it->first;
            scale = (next->second - it->second) / static_cast<double>(widest);
        }
    }
    ASSERT_GT(scale, 0);
    for (auto it = edge.begin(); std::next(it) != edge.end(); ++it) {
        const auto next = std::next(it);
        if (shortened(it->first, next->first)) continue;
        const double want = static_cast<double>(next->first - it->first) * scale;
        const double got = next->second - it->second;
        // A region narrower than the least width is drawn at that width.
        if (want < 3 && std::abs(got - 3) < 0.02) continue;
        EXPECT_NEAR(got, want, 0.02 + want * 0.002) << "bytes " << it->first << " to " << next->first;
    }
}

// ---- The tests -----------------------------------------------------------

class Map : public ::testing::Test {
  protected:
    ChildResult Run(const std::vector<std::string> &args, const std::string &out = "") {
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string(), out);
    }
    std::string Path(const std::string &name) const { return (dir.path() / name).string(); }
    // The map of the image at `image` as `name` (.svg or .html), read back.
    std::string MapOf(const std::string &image, const std::string &name) {
        const ChildResult r = Run({"map", image, "-o", Path(name)});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        return ReadAll(Path(name));
    }

    TempDir scratch, dir;
};

// A small demo container: text, noise, zeros and a short note, on 16-byte
// boundaries.
ContainerBuilder Demo(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.align_items(16);
    b.add({"ALPHA", "settings", Text(20000)});
    b.add({"NOTES", "intro", Noise(65536, 1)});
    b.add({"MEDIA", "payload", std::vector<uint8_t>(262144, 0)});
    b.add({"NOTES", "readme", Text(37)});
    return b;
}

TEST_F(Map, DemoContainerEveryRegionWhereItsOffsetsPutIt) {
    std::string notes_fill;
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        const ContainerBuilder b = Demo(enciphered);
        const std::string image = Path(enciphered ? "demo-e.img" : "demo-p.img");
        b.write(image);
        Picture p;
        Read(MapOf(image, enciphered ? "demo-e.svg" : "demo-p.svg"), &p);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(p.filesize, fs::file_size(image));
        EXPECT_EQ(p.extents.size(), 4u);
        EXPECT_TRUE(p.breaks.empty());
        EXPECT_TRUE(p.overlaps.empty());
        EXPECT_TRUE(p.outside.empty() && p.missing.empty());
        CheckGeometry(p);

        for (uint32_t i = 0; i < 4; ++i) {
            const Element *e = Extent(p, i);
            ASSERT_NE(e, nullptr) << i;
            const uint64_t stored = enciphered ? (b.placed(i).storelen + 15u) / 16 * 16 : b.placed(i).storelen;
            EXPECT_EQ(e->Bytes("data-from"), b.placed(i).offset) << i;
            EXPECT_EQ(e->Bytes("data-to"), b.placed(i).offset + stored) << i;
        }
        // One colour per main type, the same in every picture, none of them
        // the header's or the table's.
        const std::string fill = Extent(p, 1)->Attr("fill");
        EXPECT_EQ(Extent(p, 3)->Attr("fill"), fill);
        EXPECT_NE(Extent(p, 0)->Attr("fill"), fill);
        EXPECT_NE(Extent(p, 2)->Attr("fill"), fill);
        if (!notes_fill.empty()) {
            EXPECT_EQ(fill, notes_fill);
        }
        notes_fill = fill;
        for (const Element *r : p.regions) {
            if (r->HasClass("extent")) continue;
            EXPECT_NE(r->Attr("fill"), fill);
            EXPECT_EQ(r->Bytes("data-from"), r->HasClass("header") ? 0u : 80u);
        }

        // The tooltip: the library's file name, the tags as list shows
        // them, the lengths and the offset.
        const std::string tip = Extent(p, 3)->Title();
        char offset[16];
        std::snprintf(offset, sizeof offset, "0x%08x", b.placed(3).offset);
        for (const std::string &part : {std::string("record 3: NOTES.readme\n"), std::string("\nmaintype NOTES\n"),
                                        std::string("\nsubtype readme\n"), std::string("filelen 37, storelen 37"),
                                        std::string("offset ") + offset})
            EXPECT_NE(tip.find(part), std::string::npos) << part << " not in " << tip;

        // The entropy of what a read gives: zeros stay at 0, also where the
        // stored bytes are enciphered; noise near 8, text in between.
        ASSERT_NE(p.entropy_label, nullptr);
        EXPECT_NE(p.entropy_label->text.find(enciphered ? "deciphered" : "stored plain"), std::string::npos)
            << p.entropy_label->text;
        std::map<std::string, std::vector<double>> bits;
        for (const Element *c : p.bits) bits[c->Attr("data-index")].push_back(c->Number("data-bits"));
        ASSERT_EQ(bits.size(), 4u);
        for (double v : bits["2"]) EXPECT_EQ(v, 0);
        for (double v : bits["1"]) EXPECT_GE(v, 7.9);
        for (double v : bits["0"]) EXPECT_TRUE(v > 3 && v < 5.5) << v;
        // The columns of each item lie within its extent.
        for (const Element *c : p.bits) {
            const Element *e = Extent(p, static_cast<uint32_t>(std::stoul(c->Attr("data-index"))));
            EXPECT_GE(c->Number("x"), e->Number("x") - 0.01);
            EXPECT_LE(c->Number("x") + c->Number("width"), e->Number("x") + e->Number("width") + 0.01);
        }
    }
}

// Overlaps, a record outside the file, one cut short by its end, tags that
// need escaping, and a gap of almost 4 GiB (a sparse file: nothing of it is
// written).
TEST_F(Map, HostileContainerShortensHugeGapsAndMarksWhatLiesOutside) {
    constexpr uint32_t kFar = 0xFFFF0000u;
    ContainerBuilder b(false);
    ItemDesc first{"ALPHA", "settings", Noise(3000, 2)}; // 0
    first.offset = 8192;
    b.add(first);
    ItemDesc over{"NOTES", "over", {}};           // 1: over the second half of record 0
    over.offset = 8192 + 1500;
    over.storelen = over.filelen = 2500;
    over.store = false;
    b.add(over);
    ItemDesc outside{"MEDIA", "gone", {}}; // 2: wholly past the end
    outside.offset = kFar + 10000;
    outside.storelen = outside.filelen = 500;
    outside.store = false;
    b.add(outside);
    ItemDesc far{"MEDIA", "far", {}}; // 3: after the gap
    far.offset = kFar;
    far.storelen = far.filelen = 1024;
    far.store = false;
    b.add(far);
    ItemDesc cut{"NOTES", "cut", {}}; // 4: the file ends inside it
    cut.offset = kFar + 1024;
    cut.storelen = cut.filelen = 4096;
    cut.store = false;
    b.add(cut);
    ItemDesc odd{std::string("<&\"'\x01\xff", 6), std::string("a\x7f<b>&amp;\xc3", 11), Text(100)}; // 5
    odd.offset = 12288;
    b.add(odd);
    const std::string image = Path("hostile&'.img");
    b.write(image);
    const uint64_t low_end = 12288 + 100; // the last region before the gap
    EXPECT_EQ(fs::file_size(image), low_end);
    fs::resize_file(image, uint64_t{kFar} + 2048);
    {
        std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(kFar);
        const std::vector<uint8_t> tail = Noise(2048, 3);
        f.write(reinterpret_cast<const char *>(tail.data()), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(f.good());
    }

    const std::string svg = MapOf(image, "hostile.svg");
    Picture p;
    Read(svg, &p);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(p.filesize, uint64_t{kFar} + 2048);
    CheckGeometry(p);

    // The one huge gap, from the low records' end to the far one, is a break
    // with its zig-zag and its size.
    ASSERT_EQ(p.breaks.size(), 1u);
    const Element &brk = *p.breaks[0];
    EXPECT_EQ(brk.Bytes("data-from"), low_end);
    EXPECT_EQ(brk.Bytes("data-to"), kFar);
    const double bx = brk.children.at(1).Number("x");
    int zigzags = 0;
    std::string label;
    for (const Element &c : brk.children) {
        if (c.name == "text") label = c.text;
        if (c.name != "path") continue;
        ++zigzags;
        std::istringstream d(c.Attr("d"));
        for (std::string step; d >> step;) {
            const double x = std::stod(step.substr(1, step.find(',') - 1));
            EXPECT_GT(x, bx);
            EXPECT_LT(x, bx + 36);
        }
    }
    EXPECT_EQ(zigzags, 2);
    EXPECT_EQ(label, "4.0 GiB");
    EXPECT_NE(brk.Title().find(std::to_string(kFar - low_end) + " bytes"), std::string::npos) << brk.Title();
    // The far record sits right after the break, at the bar's proportion.
    EXPECT_NEAR(Extent(p, 3)->Number("x"), bx + 36, 0.02);

    // Records 0 and 1 overlap over 1500 bytes, hatched.
    ASSERT_EQ(p.overlaps.size(), 1u);
    EXPECT_EQ(p.overlaps[0]->Bytes("data-from"), 8192u + 1500);
    EXPECT_EQ(p.overlaps[0]->Bytes("data-to"), 8192u + 3000);
    EXPECT_EQ(p.overlaps[0]->Attr("fill"), "url(#overlap)");

    // Past the end: record 2 wholly (drawn beside the bar only), record 4
    // cut short (on the bar up to the end, and beside it).
    EXPECT_EQ(Extent(p, 2), nullptr);
    ASSERT_EQ(p.outside.size(), 1u);
    EXPECT_EQ(p.outside[0]->Attr("data-index"), "2");
    EXPECT_NE(p.outside[0]->Title().find("outside"), std::string::npos);
    ASSERT_EQ(p.missing.size(), 1u);
    EXPECT_EQ(p.missing[0]->Attr("data-index"), "4");
    const Element *cut_rect = Extent(p, 4);
    ASSERT_NE(cut_rect, nullptr);
    EXPECT_TRUE(cut_rect->HasClass("cut"));
    EXPECT_NEAR(cut_rect->Number("x") + cut_rect->Number("width"), p.bar_x + p.bar_width, 0.02);
    EXPECT_NE(cut_rect->Title().find("cut short: the file ends after 1024 bytes of its 4096"), std::string::npos)
        << cut_rect->Title();
    for (const Element *e : {p.outside[0], p.missing[0]}) EXPECT_GE(e->Number("x"), p.bar_x + p.bar_width);

    // Tags of any bytes come out as list shows them, escaped: the reader
    // above took the references back and found only UTF-8.
    const std::string tip = Extent(p, 5)->Title();
    const auto *main5 = reinterpret_cast<const uint8_t *>("<&\"'\x01\xff\0\0");
    const auto *sub5 = reinterpret_cast<const uint8_t *>("a\x7f<b>&amp;\xc3\0\0\0\0\0");
    EXPECT_NE(tip.find("\nmaintype " + varnelo::tool::TagText(main5, 8) + "\n"), std::string::npos) << tip;
    EXPECT_NE(tip.find("\nsubtype " + varnelo::tool::TagText(sub5, 16) + "\n"), std::string::npos) << tip;
    EXPECT_NE(p.root.Title().find("hostile&'.img"), std::string::npos) << p.root.Title();
}

// An image name of any bytes (POSIX file names may hold bytes that are not
// UTF-8, and controls) comes out as UTF-8 without controls.
TEST_F(Map, ImageNameOfAnyBytesIsEscaped) {
    if (!VARNELO_MAP_NATIVE_TOOLS) GTEST_SKIP() << "a Windows build: its file names are UTF-16, never bytes that are not UTF-8";
    const std::string image = Path("bad\xff\x01<name>.img");
    Demo(false).write(image);
    for (const std::string &out : {std::string("bad.svg"), std::string("bad.html")}) {
        const std::string doc = MapOf(image, out);
        Element root;
        std::string why;
        ASSERT_TRUE(XmlReader(doc).Parse(&root, &why)) << out << ": " << why;
        const std::string title = root.name == "svg" ? root.Title() : root.children.at(0).children.at(1).text;
        EXPECT_NE(title.find("bad\xEF\xBF\xBD\xEF\xBF\xBD<name>.img"), std::string::npos) << out << ": " << title;
    }
}

// The page holds the same SVG and a row per record; both well-formed.
TEST_F(Map, PageHoldsThePictureAndATableOfTheRecords) {
    ContainerBuilder b = Demo(true);
    b.add({std::string("<x&\xfe", 4), "q\"'", Text(10)});
    b.add({"NOTES", "readme", Text(5)}); // hidden by record 3
    const std::string image = Path("demo.img");
    b.write(image);
    const std::string svg = MapOf(image, "demo.svg");
    const std::string page = MapOf(image, "demo.html");
    EXPECT_NE(page.find(svg), std::string::npos) << "the page does not hold the SVG as it is";
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
    Element root;
    std::string why;
    ASSERT_TRUE(XmlReader(page).Parse(&root, &why)) << why;
    std::vector<const Element *> all;
    root.All(&all);
    std::vector<const Element *> rows;
    for (const Element *e : all)
        if (e->name == "tr") rows.push_back(e);
    ASSERT_EQ(rows.size(), 7u); // the heading and six records
    const Element &last = *rows[5];
    ASSERT_EQ(last.children.size(), 10u);
    EXPECT_EQ(last.children[1].text, "4");
    EXPECT_EQ(last.children[3].text, varnelo::tool::TagText(reinterpret_cast<const uint8_t *>("<x&\xfe\0\0\0\0"), 8));
    EXPECT_EQ(last.children[5].text, "10");
    ASSERT_EQ(rows[6]->children.size(), 10u);
    EXPECT_EQ(rows[6]->children[2].text, "NOTES.readme~5");
    EXPECT_EQ(rows[6]->children[9].text, "inside the file; not reachable by its tags: record 3 has them");
}

TEST_F(Map, OutputRules) {
    const std::string image = Path("demo.img");
    Demo(false).write(image);
    const std::string svg = Path("m.svg");
    ASSERT_EQ(Run({"map", image, "-o", svg}).exit_code, kOk);
    const std::string first = ReadAll(svg);

    // An existing output stays unless --force.
    WriteAll(svg, "keep");
    ChildResult r = Run({"map", image, "-o", svg});
    EXPECT_EQ(r.exit_code, kCannotWrite);
    EXPECT_EQ(r.err, "varnelo: '" + svg + "' exists; nothing was written: --force replaces it\n");
    EXPECT_EQ(ReadAll(svg), "keep");
    EXPECT_EQ(Run({"map", image, "-o", svg, "--force"}).exit_code, kOk);
    EXPECT_EQ(ReadAll(svg), first);

    // "-": the SVG on standard output.
    const std::string out = Path("stdout.svg");
    WriteAll(out, "");
    r = Run({"map", image, "-o", "-"}, out);
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(ReadAll(out), first);

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"map", image}, kUsage, "varnelo: map needs -o FILE.svg|FILE.html\nTry 'varnelo help map'.\n"},
        {{"map", image, "-o", Path("m.png")}, kUsage,
         "varnelo: map writes FILE.svg or FILE.html (or - for SVG on standard output), not '" + Path("m.png") + "'\n"},
        {{"map", image, "-o", Path("m.svg"), "--plugin", "x"}, kUsage, ""},
        {{"map", image, "-o", image + ".svg", "-q"}, kUsage, ""},
        {{"map", Path("m.svg"), "-o", Path("n.svg")}, kNotContainer, ""},
        {{"map", image, "-o", Path("no-such-folder/m.svg")}, kCannotWrite, ""},
        {{"map", Path("image.svg"), "-o", Path("image.svg"), "--force"}, kCannotWrite,
         "varnelo: cannot write '" + Path("image.svg") + "': it is the image itself\n"},
    };
    fs::copy_file(image, Path("image.svg"));
    for (const Case &c : cases) {
        r = Run(c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.args.back() << ": " << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        }
    }
    EXPECT_FALSE(fs::exists(Path("n.svg")));
    EXPECT_FALSE(fs::exists(image + ".svg"));
    // Nothing but the outputs asked for is left in the folder.
    size_t files = 0;
    for (const auto &entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 4u); // the image and its copy, m.svg, stdout.svg
    EXPECT_EQ(ReadAll(Path("image.svg")), ReadAll(image));
}

// xmllint, Debian's libxml2-utils, finds both files well-formed.
TEST_F(Map, XmllintFindsBothFilesWellFormed) {
    if (!VARNELO_MAP_NATIVE_TOOLS) GTEST_SKIP() << "a Windows build: xmllint is a Linux program (the test's own reader checked the files)";
    const char *xmllint = "/usr/bin/xmllint";
    if (!fs::exists(xmllint)) GTEST_SKIP() << xmllint << " is missing (Debian's libxml2-utils, scripts/install-deps.sh)";
    const std::string image = Path("demo.img");
    Demo(true).write(image);
    MapOf(image, "demo.svg");
    MapOf(image, "demo.html");
    for (const std::string &args : {std::string("demo.svg"), std::string("demo.html")}) {
        const ChildResult r = RunChild(xmllint, {"--noout", Path(args)}, scratch.path().string());
        EXPECT_EQ(r.exit_code, 0) << args << ": " << r.err;
        EXPECT_EQ(r.err, "") << args;
    }
    const ChildResult r = RunChild(xmllint, {"--html", "--noout", Path("demo.html")}, scratch.path().string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Headless Chromium draws the SVG: the pixels at the middle of two extents
// have their colours.
TEST_F(Map, ChromiumDrawsTheExtentsInTheirColours) {
    if (!VARNELO_MAP_NATIVE_TOOLS) GTEST_SKIP() << "a Windows build: the rendering test drives Linux's Chromium";
    std::string browser;
    for (const char *candidate : {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium"})
        if (fs::exists(candidate)) {
            browser = candidate;
            break;
        }
    if (browser.empty())
        GTEST_SKIP() << "no Chromium: neither /usr/bin/chromium-headless-shell nor /usr/bin/chromium "
                        "(Debian's chromium-headless-shell, scripts/install-deps.sh)";
    const char *python = "/usr/bin/python3";
    if (!fs::exists(python)) GTEST_SKIP() << python << " is missing: it decodes the screenshot";

    const std::string image = Path("demo.img");
    Demo(true).write(image);
    Picture p;
    Read(MapOf(image, "demo.svg"), &p);
    ASSERT_FALSE(HasFatalFailure());
    const Element *a = Extent(p, 1), *c = Extent(p, 2);
    ASSERT_TRUE(a != nullptr && c != nullptr);
    ASSERT_NE(a->Attr("fill"), c->Attr("fill"));

    std::vector<std::string> args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                                     "--force-device-scale-factor=1", "--user-data-dir=" + Path("profile"),
                                     "--window-size=" + std::to_string(static_cast<int>(p.root.Number("width"))) + "," +
                                         std::to_string(static_cast<int>(p.root.Number("height"))),
                                     "--screenshot=" + Path("shot.png"),
                                     "file://" + Path("demo.svg")};
    const ChildResult id = RunChild("/usr/bin/id", {"-u"}, scratch.path().string());
    if (id.out == "0\n") args.insert(args.begin(), "--no-sandbox"); // root: Chromium's sandbox refuses to start
    const ChildResult shot = RunChild(browser, args, scratch.path().string());
    ASSERT_EQ(shot.exit_code, 0) << shot.err;
    ASSERT_TRUE(fs::exists(Path("shot.png"))) << shot.err;

    std::vector<std::string> spots = {Path("shot.png")};
    for (const Element *e : {a, c}) {
        const int x = static_cast<int>(e->Number("x") + e->Number("width") / 2);
        const int y = static_cast<int>(e->Number("y") + e->Number("height") / 2);
        spots.push_back(std::to_string(x) + "," + std::to_string(y));
    }
    std::vector<std::string> script = {VARNELO_PNG_PIXELS};
    script.insert(script.end(), spots.begin(), spots.end());
    const ChildResult r = RunChild(python, script, scratch.path().string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    for (const Element *e : {a, c}) {
        int red = -1, green = -1, blue = -1;
        lines >> red >> green >> blue;
        unsigned want = 0;
        ASSERT_EQ(std::sscanf(e->Attr("fill").c_str(), "#%x", &want), 1);
        EXPECT_NEAR(red, static_cast<int>(want >> 16), 3) << e->Attr("fill");
        EXPECT_NEAR(green, static_cast<int>((want >> 8) & 255), 3) << e->Attr("fill");
        EXPECT_NEAR(blue, static_cast<int>(want & 255), 3) << e->Attr("fill");
    }
}

} // namespace
