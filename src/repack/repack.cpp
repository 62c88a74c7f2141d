// Describing a container as regions and gaps, streaming its parts, and
// checking a manifest's numbers against what they describe (repack.h).
#include "repack/repack.h"

#include <algorithm>
#include <cstring>

#include "numbers.h"
#include "stored.h"

namespace varnelo::repack {
namespace {


// The largest piece read at once, 4,194,304 bytes, which bounds the buffers of StreamRecord and
// StreamSide whatever the size of a record or gap.
constexpr size_t kChunk = size_t{4} << 20;

} // namespace

// ---- Describing ----

bool Describe(const VarneloArchive *archive, RawSource &raw, Manifest *m, std::string *why) {
    VarneloArchiveInfo info;
    if (varnelo_archive_info(archive, &info) != VARNELO_ARCHIVE_OK) {
        *why = "the archive cannot be described";
        return false;
    }
    *m = Manifest{};
    m->enciphered = info.enciphered != 0;
    std::memcpy(m->header, info.header, sizeof m->header);
    m->filesize = info.filesize;
    m->records.resize(info.itemcount);
    // This store keeps only the pointer to the archive, so the archive must stay open for as long
    // as the manifest's `bytes` are used.
    m->bytes = ArchiveRecordBytes(archive);

    StoredAccess stored(&raw, m->enciphered, info.itemoffset);
    if (!stored.ok()) {
        *why = "out of memory";
        return false;
    }
    struct Span {
        uint64_t start, end;
    };
    // Collects every stretch of the file that has a known use; whatever lies between them
    // afterwards becomes a gap.
    std::vector<Span> spans;
    spans.push_back({0, VARNELO_HEADER_SIZE});
    if (info.itemcount > 0)
        spans.push_back({info.itemoffset, info.itemoffset + uint64_t{info.itemcount} * VARNELO_ITEM_RECORD_SIZE});
    for (uint32_t i = 0; i < info.itemcount; ++i) {
        RecordEntry &e = m->records[i];
        VarneloRecord rec;
        size_t length = 0;
        char name[128];
        uint8_t bytes[VARNELO_ITEM_RECORD_SIZE];
        if (varnelo_archive_record(archive, i, &rec) != VARNELO_ARCHIVE_OK ||
            varnelo_archive_record_bytes(archive, i, bytes) != VARNELO_ARCHIVE_OK ||
            varnelo_archive_file_name(archive, i, name, sizeof name, &length) != VARNELO_ARCHIVE_OK) {
            *why = "record " + Number(i) + " cannot be read";
            return false;
        }
        e.file.assign(name, length);
        // These fields are the numbers as the record states them, while `size` below is what the
        // container really holds of it. CheckNumbers later works out one from the other.
        TakeFields(bytes, &e);
        e.size = rec.held;
        if (rec.check == VARNELO_RECORD_CUT_SHORT) e.note = "cut short";
        if (rec.check == VARNELO_RECORD_OUTSIDE) e.note = "outside";
        // Enciphered data takes up whole blocks, so the span runs on over the padding of the last
        // one; otherwise that padding would be listed as a gap.
        const uint64_t foot = m->enciphered ? VARNELO_WHOLE_BLOCKS(rec.held) : rec.held;
        // A record that holds nothing must add no span: its offset may lie past the end of the
        // file, and even an empty span there would create a gap beyond the end.
        if (foot > 0) spans.push_back({rec.offset, rec.offset + foot});
        // Clears any earlier reason, so that the message below can only speak of this record.
        stored.Forget();
        if (varnelo_stored_tail(stored.get(), rec.offset, rec.held, e.tail, &e.taillength) != VARNELO_ARCHIVE_OK) {
            *why = "record " + Number(i) + ": its last block cannot be read: " + stored.why();
            return false;
        }
    }

    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    uint64_t covered = 0;
    // Spans at 0-80, 80-2128, 2128-2140 and 2144-2244 leave one gap of 4 bytes at 2140. A gap's
    // third number is where its bytes begin when all gaps are laid end to end, which is the order
    // StreamSide sends them in.
    for (const Span &s : spans) {
        if (s.start > covered) {
            m->gaps.push_back({covered, s.start - covered, m->sidesize});
            m->sidesize += s.start - covered;
        }
        // Spans may overlap or lie inside one another, so the end must never move back: after
        // 100-500, a span 200-300 leaves it at 500.
        covered = std::max(covered, s.end);
    }
    if (m->filesize > covered) {
        m->gaps.push_back({covered, m->filesize - covered, m->sidesize});
        m->sidesize += m->filesize - covered;
    }
    return true;
}

// `size` must not exceed what the record holds, since a short read counts as an error. `*hash` is
// set only after the last piece has gone out.
bool StreamRecord(const VarneloArchive *archive, uint32_t index, uint64_t size, const ByteSink &sink, uint64_t *hash,
                  std::string *why) {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
    Hash64 h;
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, kChunk));
        size_t got = 0;
        VarneloFailure failure = VARNELO_FAILURE_INIT;
        const int32_t status = varnelo_archive_read_ex(archive, index, at, chunk.data(), want, &got, &failure);
        if (status != VARNELO_ARCHIVE_OK || got != want) {
            *why = std::string("reading record ") + Number(index) + " at byte " + Number(at + got) + ": " +
                   (status != VARNELO_ARCHIVE_OK ? varnelo_archive_strerror(status) : "the file has shrunk");
            // The system's words, when it was the system that failed the read.
            if (status != VARNELO_ARCHIVE_OK && failure.syserror != 0) *why += std::string(": ") + failure.message;
            return false;
        }
        h.Update(chunk.data(), got);
        // A refusal by the sink leaves `*why` untouched; the caller must get that reason from the
        // sink itself.
        if (!sink(chunk.data(), got)) return false;
        at += got;
    }
    *hash = h.Digest();
    return true;
}

bool StreamSide(RawSource &raw, const Manifest &m, const ByteSink &sink, std::string *why) {
    // Sized by the total of all gaps, so no single gap may be longer than `sidesize`; Describe
    // builds the manifest that way.
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(m.sidesize, kChunk)));
    for (const Gap &g : m.gaps) {
        for (uint64_t done = 0; done < g.length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(g.length - done, kChunk));
            if (!ReadExactly(raw, g.offset + done, chunk.data(), n, why)) return false;
            if (!sink(chunk.data(), n)) return false;
            done += n;
        }
    }
    return true;
}

// ---- Checking a manifest's numbers ----

bool CheckNumbers(const Manifest &m, std::string *why) {
    const uint64_t F = m.filesize;
    const size_t n = m.records.size();
    const uint64_t tableoffset = LoadLe32(m.header + VARNELO_HEADER_ITEMOFFSET_AT);
    uint64_t end = VARNELO_HEADER_SIZE;
    // Without records the table's offset is ignored, just as Describe adds no span for an empty
    // table.
    if (n > 0) end = std::max(end, tableoffset + uint64_t{n} * VARNELO_ITEM_RECORD_SIZE);
    for (size_t i = 0; i < n; ++i) {
        const RecordEntry &e = m.records[i];
        uint64_t held = 0;
        // In a plain container of 5000 bytes, a record at 4900 with storelen 300 and filelen 200
        // holds 100. At or past the end it holds 0, and the test keeps the subtraction from
        // wrapping.
        if (e.offset < F) {
            uint64_t there = F - e.offset;
            // Rounds down, because a block cut off by the end of the file cannot be deciphered and
            // so does not count as held.
            if (m.enciphered) there = there / VARNELO_BLOCK_SIZE * VARNELO_BLOCK_SIZE;
            held = std::min<uint64_t>({e.storelen, e.filelen, there});
        }
        if (e.size != held) {
            *why = std::to_string(e.sizeline) + ": records[" + Number(i) + "].size: " + Number(e.size) +
                   ", but its storelen " + Number(e.storelen) + ", filelen " + Number(e.filelen) + " and offset " +
                   Number(e.offset) + " hold " + Number(held) + " bytes of a container of " + Number(F);
            return false;
        }
        const uint64_t foot = m.enciphered ? VARNELO_WHOLE_BLOCKS(held) : held;
        if (foot > 0) end = std::max(end, uint64_t{e.offset} + foot);
    }
    // The last gap is enough, as Describe lists them in ascending order.
    if (!m.gaps.empty()) end = std::max(end, m.gaps.back().offset + m.gaps.back().length);
    if (end != F) {
        *why = std::to_string(m.sizeline) + ": size: " + Number(F) +
               ", but the header, the item table, the records and the gaps end at byte " + Number(end);
        return false;
    }
    return true;
}

} // namespace varnelo::repack
