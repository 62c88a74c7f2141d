// varnelo map: a picture of how a container lies in its file, as SVG, or as
// one HTML page that holds the same SVG and a table of the records. The bar
// runs from byte 0 to the file's end: the header, the item table and every
// record's stored bytes, coloured by main type; the bytes that nothing
// claims; overlaps hatched; what lies past the end beside it. A strip below
// shows the entropy of the items' bytes as a read gives them (deciphered).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "names.h"
#include "os.h"
#include "output.h"
#include "repack_cli.h"
#include "varnelo_archive.h"

namespace varnelo::tool {
namespace {

// The picture's geometry, in SVG user units (pixels at scale 1).
constexpr double kWidth = 1180;
constexpr double kBarX = 20;          // byte 0
constexpr double kBarWidth = 1000;    // byte 0 to the file's end
constexpr double kZoneX = kBarX + kBarWidth + 16; // what lies past the end
constexpr double kZoneWidth = 120;
constexpr double kBarY = 52;
constexpr double kBarHeight = 56;
constexpr double kFormY = 112;        // enciphered or plain
constexpr double kFormHeight = 10;
constexpr double kBreakLabelY = 138;  // the sizes of shortened gaps
constexpr double kEntropyY = 160;     // 0 bits a byte at kEntropyY + kEntropyHeight, 8 at kEntropyY
constexpr double kEntropyHeight = 48;
constexpr double kLegendY = 236;
constexpr double kBreakWidth = 36;    // a shortened gap, at most
constexpr double kMinRegionWidth = 3; // a claimed stretch, at least (while they all fit)
constexpr uint64_t kEntropyBlock = 4096;
constexpr uint64_t kBreakFactor = 32; // a gap is shortened past 32 x the median region and 1/32 of the file
constexpr size_t kLegendTypes = 24;   // main types named in the legend

constexpr const char *kHeaderColour = "#4d4d4d";
constexpr const char *kTableColour = "#8f8f8f";
constexpr const char *kGapColour = "#ececec";
constexpr const char *kPalette[] = {"#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f", "#edc948",
                                    "#b07aa1", "#ff9da7", "#9c755f", "#17becf", "#bcbd22", "#1a5e3a",
                                    "#a0cbe8", "#6b4c9a"};

// A main type's colour: FNV-1a over its 8 bytes into the palette, so that
// a main type has the same colour in every picture.
const char *TypeColour(const uint8_t maintype[8]) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < 8; ++i) h = (h ^ maintype[i]) * 16777619u;
    return kPalette[h % (sizeof kPalette / sizeof kPalette[0])];
}

// `text` for XML character data or an attribute value: & < > " ' as
// references; a byte that is not UTF-8, and a character that does not
// display plainly (controls, format characters, noncharacters), as U+FFFD;
// line ends kept when `lines`.
std::string Xml(std::string_view text, bool lines = false) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        const size_t n = NextCodePoint(text, at, &cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        if (!(lines && cp == '\n') && !DisplaysPlainly(cp)) {
            out += "\xEF\xBF\xBD";
        } else if (cp == '&') {
            out += "&amp;";
        } else if (cp == '<') {
            out += "&lt;";
        } else if (cp == '>') {
            out += "&gt;";
        } else if (cp == '"') {
            out += "&quot;";
        } else if (cp == '\'') {
            out += "&#39;";
        } else {
            out.append(text.substr(at, n));
        }
        at += n;
    }
    return out;
}

// A coordinate: two decimals, no locale.
std::string Num(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08" PRIx64, v);
    return text;
}

// "512 bytes", "4.0 KiB", "12.3 MiB", "4.0 GiB".
std::string Size(uint64_t n) {
    if (n < 1024) return Counted(n, "byte", "bytes");
    static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n) / 1024;
    size_t unit = 0;
    while (v >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        v /= 1024;
        ++unit;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.1f %s", v, kUnits[unit]);
    return text;
}

// How a record's stored bytes lie against the file.
enum class Place { kEmpty, kInside, kCutShort, kOutside };

struct Item {
    VarneloRecord r{};
    uint64_t stored = 0; // bytes from offset on: storelen, whole blocks when enciphered
    Place place = Place::kEmpty;
    bool overlaps = false;
    uint64_t end() const { return uint64_t{r.offset} + stored; }
};

// A stretch of the bar between two boundaries of regions.
struct Segment {
    uint64_t from = 0, to = 0;
    uint32_t cover = 0;     // how many regions claim it
    bool shortened = false; // a huge gap, drawn at a fixed width
    double x = 0, width = 0;
};

// One run of the entropy strip: blocks of one record at one level.
struct Column {
    double x0 = 0, x1 = 0;
    uint32_t record = 0;
    uint64_t from = 0, to = 0; // the item's bytes
    int level = 0;             // eighths of a bit a byte, 0 to 64
};

class Map {
  public:
    explicit Map(VarneloArchive *archive) : archive_(archive) {}

    // Reads the records and the items' bytes. Returns kOk; otherwise the
    // exit code, with the reason in `*why`.
    int Load(std::string *why);

    // Writes the SVG (or the page) through `put`.
    template <class Put> void Svg(const std::string &name, Put &&put) const;
    template <class Put> void Page(const std::string &name, Put &&put) const;

  private:
    void Lay();
    double XAt(uint64_t byte) const;
    std::string FileName(uint32_t index) const;
    std::string Tooltip(uint32_t index) const;
    std::string StateText(const Item &item) const;
    int Entropy(std::string *why);

    VarneloArchive *archive_;
    VarneloArchiveInfo info_{};
    uint64_t table_end_ = 0;
    std::vector<Item> items_;
    std::vector<Segment> segments_;
    std::vector<uint32_t> overlapped_before_; // per segment: overlapped segments before it
    std::vector<Column> columns_;
    std::vector<uint32_t> beyond_; // cut short and outside records, in table order
    size_t shortened_ = 0;
};

int Map::Load(std::string *why) {
    varnelo_archive_info(archive_, &info_);
    items_.resize(info_.itemcount);
    for (uint32_t i = 0; i < info_.itemcount; ++i) {
        Item &item = items_[i];
        varnelo_archive_record(archive_, i, &item.r);
        item.stored = info_.enciphered != 0 ? (uint64_t{item.r.storelen} + 15) / 16 * 16 : item.r.storelen;
        if (item.stored == 0) item.place = Place::kEmpty;
        else if (item.r.offset >= info_.filesize) item.place = Place::kOutside;
        else if (item.end() > info_.filesize) item.place = Place::kCutShort;
        else item.place = Place::kInside;
        if (item.place == Place::kCutShort || item.place == Place::kOutside) beyond_.push_back(i);
    }
    table_end_ = uint64_t{info_.itemoffset} + uint64_t{info_.itemcount} * 1024;
    Lay();
    return Entropy(why);
}

// Splits the file at every region's ends, counts the regions over each
// stretch, picks the gaps to shorten and gives every stretch its place.
void Map::Lay() {
    const uint64_t size = info_.filesize;
    struct Edge {
        uint64_t at;
        int delta;
    };
    std::vector<Edge> edges;
    std::vector<uint64_t> lengths;
    auto region = [&](uint64_t from, uint64_t to) {
        to = std::min(to, size);
        if (from >= to) return;
        edges.push_back({from, +1});
        edges.push_back({to, -1});
        lengths.push_back(to - from);
    };
    region(0, 80);
    region(info_.itemoffset, table_end_);
    for (const Item &item : items_) region(item.r.offset, item.end());
    edges.push_back({0, 0});
    edges.push_back({size, 0});
    std::sort(edges.begin(), edges.end(), [](const Edge &a, const Edge &b) { return a.at < b.at; });

    int cover = 0;
    for (size_t i = 0; i < edges.size();) {
        const uint64_t at = edges[i].at;
        while (i < edges.size() && edges[i].at == at) cover += edges[i++].delta;
        if (i == edges.size() || at >= size) break;
        segments_.push_back({at, edges[i].at, static_cast<uint32_t>(cover)});
    }

    std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2), lengths.end());
    const uint64_t median = lengths[lengths.size() / 2];
    for (Segment &s : segments_) {
        const uint64_t n = s.to - s.from;
        s.shortened = s.cover == 0 && n / kBreakFactor > median && n > size / kBreakFactor;
        if (s.shortened) ++shortened_;
    }

    // Shortened gaps take a fixed width (less when there are many: half the
    // bar at most). The rest of the bar is in proportion to the bytes, every
    // claimed stretch at least kMinRegionWidth wide while they all fit: a
    // stretch that its bytes would make narrower gets that width, and the
    // others share what is left.
    const double breaks = shortened_ == 0 ? 0 : std::min(kBreakWidth, kBarWidth / 2 / static_cast<double>(shortened_));
    const double room = kBarWidth - breaks * static_cast<double>(shortened_);
    double least = kMinRegionWidth;
    size_t claimed = 0;
    for (const Segment &s : segments_) claimed += s.cover > 0 ? 1 : 0;
    if (static_cast<double>(claimed) * least >= room / 2) least = 0;
    std::vector<bool> fixed(segments_.size(), false);
    double scale = 0;
    for (;;) {
        double bytes = 0, taken = 0;
        for (size_t i = 0; i < segments_.size(); ++i) {
            const Segment &s = segments_[i];
            if (s.shortened) continue;
            if (fixed[i]) taken += least;
            else bytes += static_cast<double>(s.to - s.from);
        }
        scale = bytes > 0 ? (room - taken) / bytes : 0;
        bool more = false;
        for (size_t i = 0; i < segments_.size(); ++i) {
            const Segment &s = segments_[i];
            if (s.shortened || fixed[i] || s.cover == 0) continue;
            if (static_cast<double>(s.to - s.from) * scale < least) fixed[i] = more = true;
        }
        if (!more) break;
    }
    double x = kBarX;
    overlapped_before_.assign(segments_.size() + 1, 0);
    for (size_t i = 0; i < segments_.size(); ++i) {
        Segment &s = segments_[i];
        s.x = x;
        s.width = s.shortened ? breaks : fixed[i] ? least : static_cast<double>(s.to - s.from) * scale;
        x += s.width;
        overlapped_before_[i + 1] = overlapped_before_[i] + (s.cover > 1 ? 1 : 0);
    }
    // The last stretch ends at the bar's end exactly.
    if (!segments_.empty()) segments_.back().width = kBarX + kBarWidth - segments_.back().x;

    auto first_segment = [&](uint64_t byte) {
        return static_cast<size_t>(std::upper_bound(segments_.begin(), segments_.end(), byte,
                                                    [](uint64_t b, const Segment &s) { return b < s.from; }) -
                                   segments_.begin()) - 1;
    };
    for (Item &item : items_) {
        if (item.place != Place::kInside && item.place != Place::kCutShort) continue;
        const size_t a = first_segment(item.r.offset);
        const size_t b = first_segment(std::min(item.end(), size) - 1);
        item.overlaps = overlapped_before_[b + 1] - overlapped_before_[a] > 0;
    }
}

// The x of file byte `byte` (0 to the file's size): in proportion within
// its stretch.
double Map::XAt(uint64_t byte) const {
    if (segments_.empty() || byte >= info_.filesize) return kBarX + kBarWidth;
    const auto it = std::upper_bound(segments_.begin(), segments_.end(), byte,
                                     [](uint64_t b, const Segment &s) { return b < s.from; }) - 1;
    return it->x + it->width * static_cast<double>(byte - it->from) / static_cast<double>(it->to - it->from);
}

// log2(n) for 1 <= n <= kEntropyBlock, to better than 1e-12: the tool links
// no maths library (its dependencies are the SDK's), so the logarithm is
// the series ln m = 2 (z + z^3/3 + z^5/5 + ...), z = (m - 1) / (m + 1), of
// the mantissa m in [1, 2).
double Log2(uint32_t n) {
    static const std::vector<double> table = [] {
        std::vector<double> t(kEntropyBlock + 1, 0);
        for (uint32_t i = 1; i <= kEntropyBlock; ++i) {
            int exponent = 0;
            double m = i;
            while (m >= 2) {
                m /= 2;
                ++exponent;
            }
            const double z = (m - 1) / (m + 1), z2 = z * z;
            double term = z, ln = 0;
            for (int k = 1; k < 60; k += 2) {
                ln += term / k;
                term *= z2;
            }
            t[i] = exponent + 2 * ln / 0.69314718055994530942;
        }
        return t;
    }();
    return table[n];
}

// Shannon entropy of `n` bytes at `data` (n at most kEntropyBlock), in bits
// a byte: log2 n - (sum of c log2 c) / n over the byte counts c.
double BitsPerByte(const uint8_t *data, size_t n) {
    if (n == 0) return 0;
    uint32_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[data[i]];
    double sum = 0;
    for (const uint32_t c : count)
        if (c > 1) sum += c * Log2(c);
    const double bits = Log2(static_cast<uint32_t>(n)) - sum / static_cast<double>(n);
    return bits < 0 ? 0 : bits;
}

// Reads every item's bytes that the file holds, through the library (so
// deciphered), and makes the strip's columns: 4 KiB blocks, gathered into
// runs at least a pixel wide (their mean), and runs of one level joined.
int Map::Entropy(std::string *why) {
    std::vector<uint8_t> buffer(size_t{64} * kEntropyBlock);
    for (uint32_t i = 0; i < items_.size(); ++i) {
        const Item &item = items_[i];
        if (item.place != Place::kInside && item.place != Place::kCutShort) continue;
        const uint64_t held = std::min<uint64_t>(item.r.held, info_.filesize - item.r.offset);
        double sum = 0;
        size_t blocks = 0;
        uint64_t run_from = 0;
        const size_t first = columns_.size();
        auto flush = [&](uint64_t to) {
            const int level = static_cast<int>(sum / static_cast<double>(blocks) * 8 + 0.5);
            const double x0 = XAt(item.r.offset + run_from), x1 = XAt(item.r.offset + to);
            if (columns_.size() > first && columns_.back().level == level) {
                columns_.back().x1 = x1;
                columns_.back().to = to;
            } else {
                columns_.push_back({x0, x1, i, run_from, to, level});
            }
            sum = 0;
            blocks = 0;
            run_from = to;
        };
        for (uint64_t at = 0; at < held;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), held - at));
            size_t got = 0;
            const int32_t status = varnelo_archive_read(archive_, i, at, buffer.data(), want, &got);
            if (status != VARNELO_ARCHIVE_OK || got < want) {
                *why = "record " + std::to_string(i) + " cannot be read at byte " + std::to_string(at + got) + ": " +
                       (status != VARNELO_ARCHIVE_OK ? varnelo_archive_strerror(status) : "the file has shrunk");
                return kCannotOpen;
            }
            for (size_t b = 0; b < got; b += kEntropyBlock) {
                const size_t n = std::min<size_t>(kEntropyBlock, got - b);
                sum += BitsPerByte(buffer.data() + b, n);
                ++blocks;
                const uint64_t to = at + b + n;
                if (to == held || XAt(item.r.offset + to) - XAt(item.r.offset + run_from) >= 1) flush(to);
            }
            at += got;
        }
    }
    return kOk;
}

std::string Map::FileName(uint32_t index) const {
    size_t length = 0;
    varnelo_archive_file_name(archive_, index, nullptr, 0, &length);
    std::string name(length + 1, '\0');
    if (varnelo_archive_file_name(archive_, index, name.data(), name.size(), &length) != VARNELO_ARCHIVE_OK) return "";
    name.resize(length);
    return name;
}

std::string Map::StateText(const Item &item) const {
    const uint64_t filesize = info_.filesize;
    std::string text;
    switch (item.place) {
    case Place::kEmpty: text = "no stored bytes"; break;
    case Place::kInside: text = "inside the file"; break;
    case Place::kCutShort:
        text = "cut short: the file ends after " + Counted(filesize - item.r.offset, "byte", "bytes") + " of its " +
               std::to_string(item.stored);
        break;
    case Place::kOutside: text = "outside: it starts past the file's end (" + Counted(filesize, "byte", "bytes") + ")"; break;
    }
    if (item.r.check == VARNELO_RECORD_STORED_SHORT) text += "; stored short: storelen is less than filelen";
    if (item.overlaps) text += "; overlaps other bytes";
    if (item.r.found != static_cast<uint32_t>(&item - items_.data()))
        text += "; not reachable by its tags: record " + std::to_string(item.r.found) + " has them";
    return text;
}

std::string Map::Tooltip(uint32_t index) const {
    const Item &item = items_[index];
    return "record " + std::to_string(index) + ": " + FileName(index) +
           "\nmaintype " + TagText(item.r.maintype, kMainTypeBytes) +
           "\nsubtype " + TagText(item.r.subtype, kSubTypeBytes) +
           "\nfilelen " + std::to_string(item.r.filelen) + ", storelen " + std::to_string(item.r.storelen) +
           (info_.enciphered != 0 ? ", " + std::to_string(item.stored) + " stored in whole blocks" : std::string()) +
           "\noffset " + Hex(item.r.offset) + " to " + Hex(item.end()) + "\n" + StateText(item);
}

template <class Put> void Map::Svg(const std::string &name, Put &&put) const {
    const bool enciphered = info_.enciphered != 0;
    // The legend's entries: the fixed ones, then the main types in order of
    // first use.
    struct Key {
        std::string label, fill, stroke;
    };
    std::vector<Key> keys = {{"header", kHeaderColour, ""},
                             {"item table", kTableColour, ""},
                             {"claimed by no record", kGapColour, "#b0b0b0"},
                             {"overlap (bytes claimed twice)", "url(#overlap)", "#000000"},
                             {"past the file's end", "#ffffff", "#cc0000"},
                             {enciphered ? "stored enciphered" : "stored plain", enciphered ? "url(#cipher)" : "#d9e8d2", ""}};
    std::vector<std::string> seen;
    size_t more = 0;
    for (const Item &item : items_) {
        const std::string type(reinterpret_cast<const char *>(item.r.maintype), 8);
        if (std::find(seen.begin(), seen.end(), type) != seen.end()) continue;
        seen.push_back(type);
        if (seen.size() > kLegendTypes) {
            ++more;
            continue;
        }
        keys.push_back({"main type " + TagText(item.r.maintype, kMainTypeBytes), TypeColour(item.r.maintype), ""});
    }
    if (more > 0) keys.push_back({"and " + std::to_string(more) + " more main types", "#ffffff", "#ffffff"});
    constexpr size_t kPerRow = 4;
    const double height = kLegendY + 20 * static_cast<double>((keys.size() + kPerRow - 1) / kPerRow) + 8;

    put("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(kWidth) + "\" height=\"" + Num(height) +
        "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) +
        "\" font-family=\"sans-serif\" font-size=\"12\" data-bar-x=\"" + Num(kBarX) + "\" data-bar-width=\"" +
        Num(kBarWidth) + "\" data-filesize=\"" + std::to_string(info_.filesize) + "\">\n");
    const std::string summary = std::string(enciphered ? "enciphered" : "plain") + " container, " +
                                Counted(info_.itemcount, "record", "records") + ", " +
                                Counted(info_.filesize, "byte", "bytes");
    put("<title>" + Xml(name) + ": " + summary + "</title>\n");
    put("<defs>\n"
        "<pattern id=\"overlap\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
        "patternTransform=\"rotate(45)\"><rect width=\"2\" height=\"6\" fill=\"#000000\"/></pattern>\n"
        "<pattern id=\"cipher\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\"><rect width=\"4\" "
        "height=\"4\" fill=\"#3b3b52\"/><rect width=\"2\" height=\"2\" fill=\"#8a8aa8\"/></pattern>\n"
        "</defs>\n");
    put("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n");
    put("<text x=\"" + Num(kBarX) + "\" y=\"22\" font-size=\"14\">" + Xml(name) + ": " + summary + "</text>\n");
    put("<text x=\"" + Num(kBarX) + "\" y=\"46\">0</text>\n");
    put("<text x=\"" + Num(kBarX + kBarWidth) + "\" y=\"46\" text-anchor=\"end\">" +
        Counted(info_.filesize, "byte", "bytes") + "</text>\n");

    // The bar: the unclaimed bytes as its ground, the regions over it.
    put("<g class=\"bar\">\n<rect class=\"ground\" x=\"" + Num(kBarX) + "\" y=\"" + Num(kBarY) + "\" width=\"" +
        Num(kBarWidth) + "\" height=\"" + Num(kBarHeight) + "\" fill=\"" + kGapColour +
        "\" stroke=\"#b0b0b0\"><title>bytes claimed by no record</title></rect>\n");
    auto rect = [&](const char *cls, uint64_t from, uint64_t to, const std::string &fill, const std::string &attrs,
                    const std::string &title) {
        const double x0 = XAt(from), x1 = XAt(std::min<uint64_t>(to, info_.filesize));
        put(std::string("<rect class=\"") + cls + "\" data-from=\"" + std::to_string(from) + "\" data-to=\"" +
            std::to_string(to) + "\"" + attrs + " x=\"" + Num(x0) + "\" y=\"" + Num(kBarY) + "\" width=\"" +
            Num(x1 - x0) + "\" height=\"" + Num(kBarHeight) + "\" fill=\"" + fill +
            "\" stroke=\"#ffffff\" stroke-width=\"0.5\"><title>" + Xml(title, true) +
            "</title></rect>\n");
    };
    rect("header", 0, 80, kHeaderColour, "", "header: 80 bytes at 0x00000000" + std::string(enciphered ? ", enciphered" : ""));
    if (info_.itemcount > 0)
        rect("table", info_.itemoffset, table_end_, kTableColour, "",
             "item table: " + Counted(info_.itemcount, "record", "records") + ", " +
                 Counted(table_end_ - info_.itemoffset, "byte", "bytes") + " at " + Hex(info_.itemoffset));
    for (uint32_t i = 0; i < items_.size(); ++i) {
        const Item &item = items_[i];
        if (item.place != Place::kInside && item.place != Place::kCutShort) continue;
        const bool cut = item.place == Place::kCutShort;
        rect(cut ? "extent cut" : "extent", item.r.offset, item.end(), TypeColour(item.r.maintype),
             " data-index=\"" + std::to_string(i) + "\"", Tooltip(i));
        if (cut) { // torn at the file's end
            std::string d = "M" + Num(kBarX + kBarWidth - 1) + "," + Num(kBarY);
            for (int k = 1; k <= 8; ++k)
                d += " L" + Num(kBarX + kBarWidth - (k % 2 == 1 ? 5 : 1)) + "," + Num(kBarY + kBarHeight * k / 8);
            put("<path class=\"torn\" d=\"" + d + "\" fill=\"none\" stroke=\"#cc0000\" stroke-width=\"2\"><title>" +
                Xml("record " + std::to_string(i) + " is cut short by the file's end") + "</title></path>\n");
        }
    }
    // Bytes claimed more than once, hatched over whatever is there.
    for (const Segment &s : segments_) {
        if (s.cover < 2) continue;
        put("<rect class=\"overlap\" data-from=\"" + std::to_string(s.from) + "\" data-to=\"" + std::to_string(s.to) +
            "\" x=\"" + Num(s.x) + "\" y=\"" + Num(kBarY) + "\" width=\"" + Num(s.width) + "\" height=\"" +
            Num(kBarHeight) + "\" fill=\"url(#overlap)\"><title>" +
            Xml("overlap: " + std::to_string(s.cover) + " regions claim the " + Counted(s.to - s.from, "byte", "bytes") +
                " at " + Hex(s.from)) + "</title></rect>\n");
    }
    // Shortened gaps: a fixed width, a zig-zag break and their size.
    for (const Segment &s : segments_) {
        if (!s.shortened) continue;
        std::string zig = "M" + Num(s.x + s.width * 0.35) + "," + Num(kBarY - 4);
        std::string zag = "M" + Num(s.x + s.width * 0.65) + "," + Num(kBarY - 4);
        for (int k = 1; k <= 8; ++k) {
            const double y = kBarY - 4 + (kBarHeight + 8) * k / 8;
            const double dx = (k % 2 == 1 ? 0.12 : -0.12) * s.width;
            zig += " L" + Num(s.x + s.width * 0.35 + dx) + "," + Num(y);
            zag += " L" + Num(s.x + s.width * 0.65 + dx) + "," + Num(y);
        }
        put("<g class=\"break\" data-from=\"" + std::to_string(s.from) + "\" data-to=\"" + std::to_string(s.to) +
            "\"><title>" +
            Xml("a gap of " + Counted(s.to - s.from, "byte", "bytes") + " (" + Hex(s.from) + " to " + Hex(s.to) +
                "), drawn shortened") +
            "</title>\n<rect x=\"" + Num(s.x) + "\" y=\"" + Num(kBarY) + "\" width=\"" + Num(s.width) + "\" height=\"" +
            Num(kBarHeight) + "\" fill=\"#ffffff\"/>\n<path d=\"" + zig + "\" fill=\"none\" stroke=\"#555555\"/>\n<path d=\"" +
            zag + "\" fill=\"none\" stroke=\"#555555\"/>\n<text x=\"" + Num(s.x + s.width / 2) + "\" y=\"" +
            Num(kBreakLabelY) + "\" text-anchor=\"middle\" font-size=\"10\">" + Size(s.to - s.from) + "</text>\n</g>\n");
    }
    put("</g>\n");

    // How the regions are stored: enciphered or plain; the gaps as they are.
    put("<g class=\"form\">\n");
    for (const Segment &s : segments_) {
        if (s.cover == 0) continue;
        put("<rect x=\"" + Num(s.x) + "\" y=\"" + Num(kFormY) + "\" width=\"" + Num(s.width) + "\" height=\"" +
            Num(kFormHeight) + "\" fill=\"" + (enciphered ? "url(#cipher)" : "#d9e8d2") + "\"/>\n");
    }
    put("</g>\n");

    // Past the file's end: every record cut short or outside, one slot each.
    if (!beyond_.empty()) {
        const double slot = std::min(24.0, kZoneWidth / static_cast<double>(beyond_.size()));
        put("<g class=\"beyond\">\n<rect x=\"" + Num(kZoneX) + "\" y=\"" + Num(kBarY) + "\" width=\"" + Num(kZoneWidth) +
            "\" height=\"" + Num(kBarHeight) + "\" fill=\"#ffffff\" stroke=\"#cc0000\" stroke-dasharray=\"4 3\"/>\n");
        put("<text x=\"" + Num(kZoneX) + "\" y=\"46\">past the end</text>\n");
        for (size_t k = 0; k < beyond_.size(); ++k) {
            const uint32_t i = beyond_[k];
            const Item &item = items_[i];
            put(std::string("<rect class=\"") + (item.place == Place::kOutside ? "outside" : "missing") +
                "\" data-index=\"" + std::to_string(i) + "\" x=\"" + Num(kZoneX + slot * static_cast<double>(k)) +
                "\" y=\"" + Num(kBarY + 8) + "\" width=\"" + Num(slot) + "\" height=\"" + Num(kBarHeight - 16) +
                "\" fill=\"" + TypeColour(item.r.maintype) + "\" fill-opacity=\"0.5\" stroke=\"#cc0000\" "
                "stroke-dasharray=\"3 2\"><title>" + Xml(Tooltip(i), true) + "</title></rect>\n");
        }
        put("</g>\n");
    }

    // The entropy strip.
    put("<g class=\"entropy\">\n<text x=\"" + Num(kBarX) + "\" y=\"" + Num(kEntropyY - 6) + "\">" +
        (enciphered ? "entropy of the items' deciphered bytes" : "entropy of the items' bytes (stored plain)") +
        ", per 4 KiB block: 0 to 8 bits a byte</text>\n");
    put("<rect x=\"" + Num(kBarX) + "\" y=\"" + Num(kEntropyY) + "\" width=\"" + Num(kBarWidth) + "\" height=\"" +
        Num(kEntropyHeight) + "\" fill=\"#fafafa\" stroke=\"#d0d0d0\"/>\n");
    for (const Column &c : columns_) {
        const double h = kEntropyHeight * c.level / 64.0;
        put("<rect class=\"bits\" data-index=\"" + std::to_string(c.record) + "\" data-bits=\"" + Num(c.level / 8.0) +
            "\" x=\"" + Num(c.x0) + "\" y=\"" + Num(kEntropyY + kEntropyHeight - h) + "\" width=\"" + Num(c.x1 - c.x0) +
            "\" height=\"" + Num(h) + "\" fill=\"#3465a4\"><title>" +
            Xml("record " + std::to_string(c.record) + ", bytes " + std::to_string(c.from) + " to " +
                std::to_string(c.to) + ": " + Num(c.level / 8.0) + " bits a byte") +
            "</title></rect>\n");
    }
    put("<text x=\"" + Num(kBarX + kBarWidth + 4) + "\" y=\"" + Num(kEntropyY + 8) + "\" font-size=\"10\">8</text>\n");
    put("<text x=\"" + Num(kBarX + kBarWidth + 4) + "\" y=\"" + Num(kEntropyY + kEntropyHeight) +
        "\" font-size=\"10\">0</text>\n</g>\n");

    put("<g class=\"legend\">\n");
    for (size_t k = 0; k < keys.size(); ++k) {
        const double x = kBarX + static_cast<double>(k % kPerRow) * 285;
        const double y = kLegendY + static_cast<double>(k / kPerRow) * 20;
        put("<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"14\" height=\"14\" fill=\"" + keys[k].fill + "\"" +
            (keys[k].stroke.empty() ? std::string() : " stroke=\"" + keys[k].stroke + "\"") + "/>\n<text x=\"" +
            Num(x + 20) + "\" y=\"" + Num(y + 11) + "\">" + Xml(keys[k].label) + "</text>\n");
    }
    put("</g>\n</svg>\n");
}

template <class Put> void Map::Page(const std::string &name, Put &&put) const {
    put("<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
        "<title>" + Xml(name) + " - varnelo map</title>\n"
        "<style>\nbody { font-family: sans-serif; margin: 16px; }\n"
        "table { border-collapse: collapse; font-size: 13px; }\n"
        "th, td { border: 1px solid #ccc; padding: 2px 6px; text-align: left; vertical-align: top; }\n"
        "td.n { text-align: right; font-variant-numeric: tabular-nums; }\n"
        "span.key { display: inline-block; width: 12px; height: 12px; }\n</style>\n</head>\n<body>\n");
    put("<h1>" + Xml(name) + "</h1>\n<p>" + (info_.enciphered != 0 ? "enciphered" : "plain") + " container, " +
        Counted(info_.itemcount, "record", "records") + ", " + Counted(info_.filesize, "byte", "bytes") +
        "; item table at " + Hex(info_.itemoffset) + "</p>\n<div>\n");
    Svg(name, put);
    put("</div>\n<table>\n<thead><tr><th></th><th>index</th><th>file</th><th>maintype</th><th>subtype</th>"
        "<th>filelen</th><th>storelen</th><th>offset</th><th>end</th><th>where</th></tr></thead>\n<tbody>\n");
    for (uint32_t i = 0; i < items_.size(); ++i) {
        const Item &item = items_[i];
        put(std::string("<tr><td><span class=\"key\" style=\"background: ") + TypeColour(item.r.maintype) +
            "\"></span></td><td class=\"n\">" + std::to_string(i) + "</td><td>" + Xml(FileName(i)) + "</td><td>" +
            Xml(TagText(item.r.maintype, kMainTypeBytes)) + "</td><td>" + Xml(TagText(item.r.subtype, kSubTypeBytes)) +
            "</td><td class=\"n\">" + std::to_string(item.r.filelen) + "</td><td class=\"n\">" +
            std::to_string(item.r.storelen) + "</td><td>" + Hex(item.r.offset) + "</td><td>" + Hex(item.end()) +
            "</td><td>" + Xml(StateText(item)) + "</td></tr>\n");
    }
    put("</tbody>\n</table>\n</body>\n</html>\n");
}

// True when `path` ends in `suffix`, letter case ignored.
bool EndsWith(const std::string &path, const char *suffix) {
    const size_t n = std::strlen(suffix);
    if (path.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != suffix[i]) return false;
    return true;
}

} // namespace

int RunMap(const Options &opt) {
    const char *path = opt.args[0].c_str();
    const char *image = opt.image_name.c_str();
    const std::string target = opt.output;
    const bool to_stdout = target == "-";
    const bool page = EndsWith(target, ".html") || EndsWith(target, ".htm");
    if (!to_stdout && !page && !EndsWith(target, ".svg"))
        return Usage("map writes FILE.svg or FILE.html (or - for SVG on standard output), not '" + target + "'");

    VarneloArchive *archive = nullptr;
    if (const int code = OpenArchive(path, image, &archive); code != kOk) return code;
    Map map(archive);
    std::string why;
    if (const int code = map.Load(&why); code != kOk) {
        varnelo_archive_close(archive);
        return Fail(code, "cannot read '%s': %s", image, why.c_str());
    }

    os::Output out;
    if (!to_stdout) {
        bool opened = false;
        if (os::SameFile(path, opt.output)) why = "it is the image itself";
        // Without --force nothing is replaced, not even what takes the name
        // while the picture is written.
        else opened = os::OpenOutput(opt.output, &out, &why, false, !opt.force);
        if (!opened) {
            varnelo_archive_close(archive);
            if (out.name_taken)
                return Fail(kCannotWrite, "'%s' exists; nothing was written: --force replaces it", opt.output);
            return Fail(kCannotWrite, "cannot write '%s': %s", opt.output, why.c_str());
        }
    }
    std::FILE *stream = to_stdout ? stdout : out.stream;
    bool written = true;
    auto put = [&](const std::string &text) {
        if (written && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) written = false;
    };
    const std::string name = opt.image_name == "-" ? std::string("standard input") : opt.image_name;
    if (page) map.Page(name, put);
    else map.Svg(name, put);
    varnelo_archive_close(archive);
    if (to_stdout) return FinishStdout(kOk);
    if (!written) {
        why = std::strerror(errno);
        os::AbandonOutput(&out);
        return Fail(kCannotWrite, "cannot write '%s': %s", opt.output, why.c_str());
    }
    if (!os::CommitOutput(&out, &why)) {
        if (out.name_taken)
            return Fail(kCannotWrite, "'%s' exists; nothing was written: --force replaces it", opt.output);
        return Fail(kCannotWrite, "cannot write '%s': %s", opt.output, why.c_str());
    }
    return kOk;
}

} // namespace varnelo::tool
