// The stores of the records' 1024 bytes (RecordBytes of repack.h): a table
// in memory, an open archive's table, and the item table as a container
// stores it, read again through the archive library's raw container access;
// and the fields of the manifest's entries taken from those bytes.
#include "repack/repack.h"

#include <cstring>

#include "numbers.h"
#include "stored.h"

namespace varnelo::repack {

RecordTable::RecordTable(size_t count) : bytes_(count * container::kRecordBytes) {}

bool RecordTable::Get(uint32_t index, uint8_t *out, std::string *why) const {
    if (size_t{index} >= count()) {
        *why = "record " + std::to_string(index) + " is not in the table";
        return false;
    }
    std::memcpy(out, Record(index), container::kRecordBytes);
    return true;
}

namespace {

class ArchiveBytes : public RecordBytes {
  public:
    explicit ArchiveBytes(const VarneloArchive *archive) : archive_(archive) {}
    bool Get(uint32_t index, uint8_t *out, std::string *why) const override {
        const int32_t status = varnelo_archive_record_bytes(archive_, index, out);
        if (status == VARNELO_ARCHIVE_OK) return true;
        *why = "record " + std::to_string(index) + ": " + varnelo_archive_strerror(status);
        return false;
    }

  private:
    const VarneloArchive *archive_;
};

class StoredBytes : public RecordBytes {
  public:
    StoredBytes(RawSource *raw, uint64_t tableoffset, bool enciphered) : access_(raw, enciphered, tableoffset) {}
    bool SetUp() const { return access_.ok(); }
    bool Get(uint32_t index, uint8_t *out, std::string *why) const override {
        access_.Forget();
        if (varnelo_stored_record(access_.get(), index, out) == VARNELO_ARCHIVE_OK) return true;
        *why = !access_.why().empty() ? access_.why() : "record " + Number(index) + " cannot be deciphered";
        return false;
    }

  private:
    mutable StoredAccess access_; // one Get at a time, as the writer asks
};

} // namespace

std::shared_ptr<const RecordBytes> ArchiveRecordBytes(const VarneloArchive *archive) {
    return std::make_shared<ArchiveBytes>(archive);
}

std::shared_ptr<const RecordBytes> StoredRecordBytes(RawSource *raw, const Manifest &m) {
    auto bytes = std::make_shared<StoredBytes>(raw, container::load_le32(m.header + container::kHeaderItemOffset),
                                               m.enciphered);
    if (!bytes->SetUp()) return nullptr;
    return bytes;
}

void TakeFields(const uint8_t *record, RecordEntry *e) {
    e->storelen = container::load_le32(record + container::kRecordStoreLen);
    e->filelen = container::load_le32(record + container::kRecordFileLen);
    e->offset = container::load_le32(record + container::kRecordOffset);
    std::memcpy(e->maintype, record + container::kRecordMainType, sizeof e->maintype);
    std::memcpy(e->subtype, record + container::kRecordSubType, sizeof e->subtype);
}

namespace {

// The runs of a record that ExtraOf takes, as (start, end).
constexpr size_t kExtraRuns[][2] = {
    {0, VARNELO_ITEM_MAINTYPE_AT},
    {VARNELO_ITEM_SUBTYPE_AT + VARNELO_SUBTYPE_SIZE, VARNELO_ITEM_STORELEN_AT},
    {VARNELO_ITEM_OFFSET_AT + 4, VARNELO_ITEM_RECORD_SIZE},
};

} // namespace

bool ExtraOf(const uint8_t *record, uint8_t *extra) {
    bool any = false;
    size_t at = 0;
    for (const auto &run : kExtraRuns)
        for (size_t k = run[0]; k < run[1]; ++k) {
            extra[at++] = record[k];
            any = any || record[k] != 0;
        }
    return any;
}

void PutExtra(const uint8_t *extra, uint8_t *record) {
    size_t at = 0;
    for (const auto &run : kExtraRuns)
        for (size_t k = run[0]; k < run[1]; ++k) record[k] = extra[at++];
}

} // namespace varnelo::repack
