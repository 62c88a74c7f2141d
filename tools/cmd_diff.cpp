// varnelo diff: what differs between two containers, record by record.
// Records are matched by their tags, and among records with equal tags by
// their order; the bytes of both are read and compared, never their
// lengths alone. Its exit codes are those of diff and cmp: 0 the same, 1
// different, 2 trouble (a usage error, a file that cannot be opened or is
// no container, a read that fails, an output that refuses).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "digest.h"
#include "json_writer.h"
#include "names.h"
#include "os.h"
#include "output.h"
#include "repack_cli.h"
#include "varnelo_archive.h"

namespace varnelo::tool {
namespace {

// diff's exit codes.
constexpr int kSame = 0;
constexpr int kDiffer = 1;
constexpr int kTrouble = 2;

constexpr size_t kPiece = 65536;

// The header's bytes that the format interprets past the signature: the
// item count and the table's offset, which added or removed records and a
// moved table change; they are not compared as header bytes.
bool HeaderByteCompared(size_t at) {
    return at < VARNELO_HEADER_ITEMCOUNT_AT || at >= VARNELO_HEADER_ITEMOFFSET_AT + 4;
}

// True for the bytes of a record outside the fields the format interprets
// (the tags, storelen, filelen and offset).
bool RecordByteUninterpreted(size_t at) {
    if (at >= VARNELO_ITEM_MAINTYPE_AT && at < VARNELO_ITEM_SUBTYPE_AT + VARNELO_SUBTYPE_SIZE) return false;
    if (at >= VARNELO_ITEM_STORELEN_AT && at < VARNELO_ITEM_OFFSET_AT + 4) return false;
    return true;
}

// One open container and what diff needs of it.
struct Side {
    const char *shown = nullptr; // as messages name it
    VarneloArchive *archive = nullptr;
    VarneloArchiveInfo info{};
    std::vector<VarneloRecord> records;

    ~Side() { varnelo_archive_close(archive); }

    std::string Name(uint32_t index) const {
        std::string name(64, '\0');
        size_t length = 0;
        int32_t status = varnelo_archive_file_name(archive, index, name.data(), name.size() + 1, &length);
        if (status == VARNELO_ARCHIVE_E_BUFFER) {
            name.assign(length, '\0');
            status = varnelo_archive_file_name(archive, index, name.data(), name.size() + 1, &length);
        }
        if (status != VARNELO_ARCHIVE_OK) return "record " + std::to_string(index);
        name.resize(length);
        return name;
    }
};

// Opens `path` into `*side`. Returns kSame; kTrouble with the reason told.
int OpenSide(const char *path, const char *shown, Side *side) {
    side->shown = shown;
    if (OpenArchive(path, shown, &side->archive) != kOk) return kTrouble;
    if (varnelo_archive_info(side->archive, &side->info) != VARNELO_ARCHIVE_OK)
        return Fail(kTrouble, "cannot read '%s'", shown);
    side->records.resize(side->info.itemcount);
    for (uint32_t i = 0; i < side->info.itemcount; ++i)
        if (varnelo_archive_record(side->archive, i, &side->records[i]) != VARNELO_ARCHIVE_OK)
            return Fail(kTrouble, "cannot read record %" PRIu32 " of '%s'", i, shown);
    return kSame;
}

// Bytes of two runs that differ: how many, and the first.
struct ByteDiff {
    uint64_t count = 0;
    uint64_t first = 0;
};

// How a record's bytes read: how many arrived, and their digest.
struct Read {
    uint64_t readable = 0;
    std::string sha256;
};

// One record's reading, a piece at a time.
class Reader {
public:
    Reader(const Side &side, uint32_t index, bool digest) : side_(side), index_(index), digest_(digest) {}

    // Makes bytes available unless the record has ended. Returns true;
    // false with the reason told (a failed read, a digest refused).
    bool Fill() {
        if (at_ < have_ || ended_) return true;
        if (buffer_.empty()) {
            buffer_.resize(kPiece);
            if (digest_ && !sha_.Start()) return Refused();
        }
        size_t count = 0;
        VarneloFailure failure = VARNELO_FAILURE_INIT;
        const int32_t status =
            varnelo_archive_read_ex(side_.archive, index_, position_, buffer_.data(), kPiece, &count, &failure);
        if (status != VARNELO_ARCHIVE_OK) {
            Fail(kTrouble, "cannot read %s of '%s' at byte %" PRIu64 ": %s", side_.Name(index_).c_str(),
                 side_.shown, position_ + count,
                 failure.message[0] != '\0' ? failure.message : varnelo_archive_strerror(status));
            return false;
        }
        if (count == 0) {
            ended_ = true;
            if (digest_) {
                result_.sha256 = sha_.Finish();
                if (result_.sha256.empty()) return Refused();
            }
            return true;
        }
        if (digest_ && !sha_.Add(buffer_.data(), count)) return Refused();
        at_ = 0;
        have_ = count;
        position_ += count;
        result_.readable = position_;
        return true;
    }
    bool ended() const { return ended_ && at_ == have_; }
    size_t available() const { return have_ - at_; }
    const uint8_t *data() const { return buffer_.data() + at_; }
    void Take(size_t n) { at_ += n; }
    // Reads the rest. Returns true; false with the reason told.
    bool Drain() {
        while (!ended()) {
            at_ = have_;
            if (!Fill()) return false;
        }
        return true;
    }
    const Read &result() const { return result_; }

private:
    bool Refused() {
        Fail(kTrouble, "cannot compute the SHA-256 of %s of '%s'", side_.Name(index_).c_str(), side_.shown);
        return false;
    }

    const Side &side_;
    uint32_t index_;
    bool digest_;
    Sha256 sha_;
    std::vector<uint8_t> buffer_;
    size_t at_ = 0, have_ = 0;
    uint64_t position_ = 0;
    bool ended_ = false;
    Read result_;
};

// Reads one record whole. Returns true; false with the reason told.
bool ReadOne(const Side &side, uint32_t index, bool digest, Read *read) {
    Reader r(side, index, digest);
    if (!r.Fill() || !r.Drain()) return false;
    *read = r.result();
    return true;
}

// Reads record `ia` of `a` and `ib` of `b` side by side and compares
// their bytes as far as both go. Returns true with `*content` (the bytes
// that differ within the shorter) and both reads; false with the reason
// told. With `stop_early`, stops at the first difference.
bool ComparePair(const Side &a, uint32_t ia, const Side &b, uint32_t ib, bool digest, bool stop_early,
                 ByteDiff *content, Read *ra, Read *rb) {
    Reader x(a, ia, digest), y(b, ib, digest);
    uint64_t compared = 0;
    for (;;) {
        if (!x.Fill() || !y.Fill()) return false;
        if (x.ended() || y.ended()) break;
        const size_t n = std::min(x.available(), y.available());
        const uint8_t *p = x.data(), *q = y.data();
        for (size_t i = 0; i < n; ++i) {
            if (p[i] == q[i]) continue;
            if (content->count++ == 0) content->first = compared + i;
        }
        if (stop_early && content->count != 0) return true;
        x.Take(n);
        y.Take(n);
        compared += n;
    }
    if (!x.Drain() || !y.Drain()) return false;
    *ra = x.result();
    *rb = y.result();
    return true;
}

const char *StateText(uint32_t check) {
    switch (check) {
    case VARNELO_RECORD_CUT_SHORT: return "cut short";
    case VARNELO_RECORD_OUTSIDE: return "outside the file";
    case VARNELO_RECORD_STORED_SHORT: return "stored short";
    default: return "complete";
    }
}

// The matches of A's records in B: by tags, the k-th record with given tags
// in A to the k-th in B. kNone where there is none.
constexpr uint32_t kNone = UINT32_MAX;

void Match(const Side &a, const Side &b, std::vector<uint32_t> *a_to_b, std::vector<uint32_t> *b_to_a) {
    // Each side's indexes sorted by tags, table order kept among equal
    // tags; the two are then walked side by side.
    auto compare = [](const VarneloRecord &x, const VarneloRecord &y) {
        if (const int c = std::memcmp(x.maintype, y.maintype, VARNELO_MAINTYPE_SIZE); c != 0) return c;
        return std::memcmp(x.subtype, y.subtype, VARNELO_SUBTYPE_SIZE);
    };
    auto sorted = [&](const Side &s) {
        std::vector<uint32_t> order(s.records.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t x, uint32_t y) { return compare(s.records[x], s.records[y]) < 0; });
        return order;
    };
    const std::vector<uint32_t> in_a = sorted(a), in_b = sorted(b);
    a_to_b->assign(a.records.size(), kNone);
    b_to_a->assign(b.records.size(), kNone);
    for (size_t p = 0, q = 0; p < in_a.size() && q < in_b.size();) {
        const int c = compare(a.records[in_a[p]], b.records[in_b[q]]);
        if (c < 0) {
            ++p;
        } else if (c > 0) {
            ++q;
        } else {
            (*a_to_b)[in_a[p]] = in_b[q];
            (*b_to_a)[in_b[q]] = in_a[p];
            ++p;
            ++q;
        }
    }
}

// Which matched records of A moved: those outside one longest run of
// matches whose places in B rise with their places in A (the records that
// keep their order; of several such runs, the one that ends in the match
// latest in A).
std::vector<bool> Moved(const std::vector<uint32_t> &a_to_b) {
    std::vector<uint32_t> order; // A's matched indexes, in A's order
    for (uint32_t i = 0; i < a_to_b.size(); ++i)
        if (a_to_b[i] != kNone) order.push_back(i);
    std::vector<size_t> tails;                // per run length, the position in `order` that ends it
    std::vector<size_t> before(order.size()); // the position before it in its run
    for (size_t p = 0; p < order.size(); ++p) {
        const uint32_t v = a_to_b[order[p]];
        const auto it = std::lower_bound(tails.begin(), tails.end(), v,
                                         [&](size_t t, uint32_t value) { return a_to_b[order[t]] < value; });
        before[p] = it == tails.begin() ? SIZE_MAX : *(it - 1);
        if (it == tails.end()) tails.push_back(p);
        else *it = p;
    }
    std::vector<bool> moved(a_to_b.size(), false);
    for (uint32_t p : order) moved[p] = true;
    for (size_t p = tails.empty() ? SIZE_MAX : tails.back(); p != SIZE_MAX; p = before[p]) moved[order[p]] = false;
    return moved;
}

// What differs: written as text lines or as JSON, as it is found.
class Report {
public:
    Report(const Options &opt, const Side &a, const Side &b)
        : quiet_(opt.quiet), json_(opt.json && !opt.quiet), a_(a), b_(b) {
        if (!json_) return;
        writer_ = std::make_unique<JsonWriter>(stdout);
        writer_->BeginObject(JsonWriter::kLines);
        SideJson("a", a);
        SideJson("b", b);
    }

    bool any() const { return any_; }

    void Container() {
        const bool form = a_.info.enciphered != b_.info.enciphered;
        ByteDiff header;
        for (size_t at = 0; at < VARNELO_HEADER_SIZE; ++at)
            if (HeaderByteCompared(at) && a_.info.header[at] != b_.info.header[at])
                if (header.count++ == 0) header.first = at;
        any_ = any_ || form || header.count != 0;
        if (json_) {
            writer_->Key("form_differs");
            writer_->Bool(form);
            writer_->Key("header_bytes");
            writer_->Number(header.count);
            writer_->Key("header_first");
            if (header.count != 0) writer_->Number(header.first);
            else writer_->Null();
            writer_->Key("records");
            writer_->BeginArray(JsonWriter::kLines);
            return;
        }
        if (quiet_) return;
        if (form) Line(std::string("form: ") + Form(a_) + " in A, " + Form(b_) + " in B");
        if (header.count != 0) Line("header: " + DifferText(header));
    }

    void Removed(uint32_t i, const Read &read, bool digest) { OneSide("removed", a_, "a", "A", i, read, digest); }
    void Added(uint32_t j, const Read &read, bool digest) { OneSide("added", b_, "b", "B", j, read, digest); }

    // A matched pair. `content` is of the bytes both could read.
    void Pair(uint32_t i, uint32_t j, bool moved, const ByteDiff &content, const ByteDiff &bytes, const Read &ra,
              const Read &rb, bool digest) {
        const VarneloRecord &x = a_.records[i], &y = b_.records[j];
        const bool resized = x.filelen != y.filelen;
        const bool short_a = x.check != VARNELO_RECORD_COMPLETE, short_b = y.check != VARNELO_RECORD_COMPLETE;
        const bool readable = ra.readable != rb.readable;
        // The same record (both cut short alike, with the same bytes, too).
        if (!moved && !resized && content.count == 0 && bytes.count == 0 && !readable && x.check == y.check) return;
        any_ = true;
        const bool shown_digests = digest && (resized || content.count != 0 || readable);
        if (json_) {
            writer_->BeginObject(JsonWriter::kInline);
            writer_->Key("change");
            writer_->String("changed");
            Names(a_, i);
            writer_->Key("a_index");
            writer_->Number(i);
            writer_->Key("b_index");
            writer_->Number(j);
            writer_->Key("moved");
            writer_->Bool(moved);
            writer_->Key("a_filelen");
            writer_->Number(x.filelen);
            writer_->Key("b_filelen");
            writer_->Number(y.filelen);
            writer_->Key("a_readable");
            writer_->Number(ra.readable);
            writer_->Key("b_readable");
            writer_->Number(rb.readable);
            writer_->Key("a_state");
            writer_->String(StateText(x.check));
            writer_->Key("b_state");
            writer_->String(StateText(y.check));
            writer_->Key("content_bytes");
            writer_->Number(content.count);
            writer_->Key("content_first");
            if (content.count != 0) writer_->Number(content.first);
            else writer_->Null();
            writer_->Key("record_bytes");
            writer_->Number(bytes.count);
            writer_->Key("record_first");
            if (bytes.count != 0) writer_->Number(bytes.first);
            else writer_->Null();
            if (shown_digests) {
                writer_->Key("a_sha256");
                writer_->String(ra.sha256);
                writer_->Key("b_sha256");
                writer_->String(rb.sha256);
            }
            writer_->EndObject();
            return;
        }
        if (quiet_) return;
        const std::string who = Who(a_, i);
        if (moved) Line("moved: " + who + ", record " + std::to_string(i) + " in A, " + std::to_string(j) + " in B");
        if (resized)
            Line("resized: " + who + ", " + Counted(x.filelen, "byte", "bytes") + " in A, " +
                 std::to_string(y.filelen) + " in B");
        if (content.count != 0)
            Line("changed: " + who + ", " + Counted(content.count, "byte differs", "bytes differ") +
                 ", the first at byte " + std::to_string(content.first));
        if (short_a) Line(ShortText(who, "A", x, ra));
        if (short_b) Line(ShortText(who, "B", y, rb));
        if (bytes.count != 0) Line("record bytes: " + who + ", " + DifferText(bytes));
        if (shown_digests) Line("sha256: " + who + ", " + ra.sha256 + " in A, " + rb.sha256 + " in B");
    }

    // Ends the report. Returns the exit code: kSame, kDiffer, or kTrouble
    // when standard output refused.
    int Finish() {
        if (json_) {
            writer_->EndArray();
            writer_->Key("same");
            writer_->Bool(!any_);
            writer_->EndObject();
            writer_.reset();
        }
        const int code = FinishStdout(any_ ? kDiffer : kSame);
        return code == kCannotWrite ? kTrouble : code;
    }

private:
    static const char *Form(const Side &s) { return s.info.enciphered != 0 ? "enciphered" : "plain"; }

    static std::string DifferText(const ByteDiff &d) {
        return Counted(d.count, "byte differs", "bytes differ") + ", the first at byte " + std::to_string(d.first);
    }

    // "NAME (MAIN SUB)": the file name and the tags as list shows them.
    static std::string Who(const Side &s, uint32_t index) {
        const VarneloRecord &r = s.records[index];
        return s.Name(index) + " (" + TagText(r.maintype, VARNELO_MAINTYPE_SIZE) + " " +
               TagText(r.subtype, VARNELO_SUBTYPE_SIZE) + ")";
    }

    static std::string ShortText(const std::string &who, const char *side, const VarneloRecord &r, const Read &read) {
        return "short: " + who + ", " + StateText(r.check) + " in " + side + ": " + std::to_string(read.readable) +
               " of " + Counted(r.filelen, "byte", "bytes") + " can be read";
    }

    void Line(const std::string &text) {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
    }

    void SideJson(const char *key, const Side &s) {
        writer_->Key(key);
        writer_->BeginObject(JsonWriter::kInline);
        writer_->Key("image");
        writer_->String(s.shown);
        writer_->Key("form");
        writer_->String(Form(s));
        writer_->Key("itemcount");
        writer_->Number(s.info.itemcount);
        writer_->EndObject();
    }

    void Names(const Side &s, uint32_t index) {
        const VarneloRecord &r = s.records[index];
        writer_->Key("name");
        writer_->String(s.Name(index));
        writer_->Key("maintype");
        writer_->String(TagText(r.maintype, VARNELO_MAINTYPE_SIZE));
        writer_->Key("subtype");
        writer_->String(TagText(r.subtype, VARNELO_SUBTYPE_SIZE));
        writer_->Key("maintype_hex");
        writer_->String(HexBytes(r.maintype, VARNELO_MAINTYPE_SIZE));
        writer_->Key("subtype_hex");
        writer_->String(HexBytes(r.subtype, VARNELO_SUBTYPE_SIZE));
    }

    void OneSide(const char *change, const Side &s, const char *key, const char *letter, uint32_t index,
                 const Read &read, bool digest) {
        any_ = true;
        const VarneloRecord &r = s.records[index];
        if (json_) {
            const std::string k = key;
            writer_->BeginObject(JsonWriter::kInline);
            writer_->Key("change");
            writer_->String(change);
            Names(s, index);
            writer_->Key(k + "_index");
            writer_->Number(index);
            writer_->Key(k + "_filelen");
            writer_->Number(r.filelen);
            writer_->Key(k + "_readable");
            writer_->Number(read.readable);
            writer_->Key(k + "_state");
            writer_->String(StateText(r.check));
            if (digest) {
                writer_->Key(k + "_sha256");
                writer_->String(read.sha256);
            }
            writer_->EndObject();
            return;
        }
        if (quiet_) return;
        const std::string who = Who(s, index);
        Line(std::string(change) + ": " + who + ", record " + std::to_string(index) + " of " + letter + ", " +
             Counted(r.filelen, "byte", "bytes"));
        if (r.check != VARNELO_RECORD_COMPLETE) Line(ShortText(who, letter, r, read));
        if (digest) Line("sha256: " + who + ", " + read.sha256 + " in " + letter);
    }

    bool quiet_;
    bool json_;
    const Side &a_;
    const Side &b_;
    std::unique_ptr<JsonWriter> writer_;
    bool any_ = false;
};

int Diff(const Options &opt) {
    // "-" is standard input, for one of the two.
    std::string paths[2] = {opt.args[0], opt.args[1]};
    if (paths[0] == "-" && paths[1] == "-") return Usage("diff reads standard input for A or for B, not both");
    for (std::string &path : paths) {
        if (path != "-") continue;
        std::string why;
        if (!os::StdinAsFile(&path, &why))
            return Fail(kTrouble, "cannot read the image from standard input: %s", why.c_str());
    }
    Side a, b;
    if (OpenSide(paths[0].c_str(), opt.args[0].c_str(), &a) != kSame) return kTrouble;
    if (OpenSide(paths[1].c_str(), opt.args[1].c_str(), &b) != kSame) return kTrouble;

    std::vector<uint32_t> a_to_b, b_to_a;
    Match(a, b, &a_to_b, &b_to_a);
    const std::vector<bool> moved = Moved(a_to_b);
    const bool digest = opt.sha256 && !opt.quiet;
    // -q ends at the first difference: nothing more is told.
    const bool stop_early = opt.quiet;

    Report report(opt, a, b);
    report.Container();
    if (stop_early && report.any()) return report.Finish();
    for (uint32_t i = 0; i < a.records.size(); ++i) {
        const uint32_t j = a_to_b[i];
        if (j == kNone) {
            Read read;
            if (!stop_early && !ReadOne(a, i, digest, &read)) return kTrouble;
            report.Removed(i, read, digest);
        } else {
            uint8_t x[VARNELO_ITEM_RECORD_SIZE], y[VARNELO_ITEM_RECORD_SIZE];
            if (varnelo_archive_record_bytes(a.archive, i, x) != VARNELO_ARCHIVE_OK ||
                varnelo_archive_record_bytes(b.archive, j, y) != VARNELO_ARCHIVE_OK)
                return Fail(kTrouble, "cannot read the item table");
            ByteDiff bytes;
            for (size_t at = 0; at < VARNELO_ITEM_RECORD_SIZE; ++at)
                if (RecordByteUninterpreted(at) && x[at] != y[at])
                    if (bytes.count++ == 0) bytes.first = at;
            ByteDiff content;
            Read ra, rb;
            if (!ComparePair(a, i, b, j, digest, stop_early, &content, &ra, &rb)) return kTrouble;
            report.Pair(i, j, moved[i], content, bytes, ra, rb, digest);
        }
        if (stop_early && report.any()) return report.Finish();
    }
    for (uint32_t j = 0; j < b.records.size(); ++j) {
        if (b_to_a[j] != kNone) continue;
        Read read;
        if (!stop_early && !ReadOne(b, j, digest, &read)) return kTrouble;
        report.Added(j, read, digest);
        if (stop_early) break;
    }
    return report.Finish();
}

} // namespace

int RunDiff(const Options &opt) {
    try {
        return Diff(opt);
    } catch (const std::bad_alloc &) {
        std::fputs("varnelo: out of memory\n", stderr);
        return kTrouble;
    }
}

} // namespace varnelo::tool
