// The stored bytes of a container and of an unpack folder's files (the raw
// sources of repack.h), on the archive library's raw container access and
// its reads beneath a folder.
#include "repack/repack.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "numbers.h"
#include "stored.h"

namespace varnelo::repack {
namespace {

// The system's sentence for `syserror`.
std::string SystemText(int32_t syserror) {
    char text[256];
    varnelo_system_message(syserror, text, sizeof text);
    return text;
}

// Owns the library handle: the destructor closes it, so no one else may close it or keep it past
// this object's life. The size is the one reported at opening and is not asked for again.
class FileSource : public RawSource {
  public:
    FileSource(VarneloRawFile *file, uint64_t size) : file_(file), size_(size) {}
    uint64_t Size() const override { return size_; }
    ~FileSource() override { varnelo_raw_close(file_); }
    // True means only that the library reported success; the count in `*got` is not compared with
    // `length`. A caller that needs every byte goes through ReadExactly. `*why` is written on
    // failure alone.
    bool Read(uint64_t position, void *buffer, size_t length, size_t *got, std::string *why) override {
        int32_t syserror = 0;
        if (varnelo_raw_read(file_, position, buffer, length, got, &syserror) == VARNELO_ARCHIVE_OK) return true;
        *why = SystemText(syserror);
        return false;
    }

  private:
    VarneloRawFile *file_;
    uint64_t size_;
};

// Borrows the block without copying it, so the caller must keep the memory in place for as long as
// the source is used.
class MemorySource : public RawSource {
  public:
    MemorySource(const void *data, size_t size) : data_(static_cast<const uint8_t *>(data)), size_(size) {}
    uint64_t Size() const override { return size_; }
    // Cannot fail, so the reason goes unnamed. The count is clipped to what is left: of 10 bytes,
    // a read of 8 at position 6 gives 4, and one at 10 or later gives 0. Testing the position
    // first keeps `size_ - position` from wrapping around.
    bool Read(uint64_t position, void *buffer, size_t length, size_t *got, std::string *) override {
        *got = position >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(length, size_ - position));
        // With nothing to copy the call is skipped, since `data_` may be null for an empty block
        // and `position` may lie beyond its end.
        if (*got > 0) std::memcpy(buffer, data_ + position, *got);
        return true;
    }

  private:
    const uint8_t *data_;
    size_t size_;
};

} // namespace

// Turns a short count into a failure. With a source of 100 bytes, asking for 20 at position 90
// gets 10, and the reason says that the file ends at byte 100, before the 20 bytes at 90. `out`
// may then already hold those 10 bytes.
bool ReadExactly(RawSource &raw, uint64_t position, uint8_t *out, size_t length, std::string *why) {
    size_t got = 0;
    if (!raw.Read(position, out, length, &got, why)) return false;
    if (got != length) {
        *why = "the file ends at byte " + Number(position + got) + ", before the " + Number(length) +
               " bytes at " + Number(position);
        return false;
    }
    return true;
}

std::unique_ptr<RawSource> RawFile(const char *path, std::string *why) {
    VarneloRawFile *file = nullptr;
    uint64_t size = 0;
    int32_t syserror = 0;
    const int32_t status = varnelo_raw_open(path, &file, &size, &syserror);
    // Only a failed open is worded by the system, from `syserror`; the remaining statuses use the
    // library's own sentence.
    if (status != VARNELO_ARCHIVE_OK) {
        *why = status == VARNELO_ARCHIVE_E_NOT_REGULAR ? std::string("it is not a regular file")
               : status == VARNELO_ARCHIVE_E_CANNOT_OPEN ? SystemText(syserror)
                                                          : std::string(varnelo_archive_strerror(status));
        return nullptr;
    }
    // From here the handle belongs to the returned source, whose destructor closes it.
    return std::make_unique<FileSource>(file, size);
}

std::unique_ptr<RawSource> RawMemory(const void *data, size_t size) {
    return std::make_unique<MemorySource>(data, size);
}

namespace {

// The counterpart of FileSource for a file opened through a folder handle. It is a separate class
// because this handle type has its own read and close calls.
class BeneathSource : public RawSource {
  public:
    BeneathSource(VarneloFolderFile *file, uint64_t size) : file_(file), size_(size) {}
    ~BeneathSource() override { varnelo_folder_file_close(file_); }
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t position, void *buffer, size_t length, size_t *got, std::string *why) override {
        int32_t syserror = 0;
        if (varnelo_folder_read(file_, position, buffer, length, got, &syserror) == VARNELO_ARCHIVE_OK) return true;
        *why = SystemText(syserror);
        return false;
    }

  private:
    VarneloFolderFile *file_;
    uint64_t size_;
};

// `text` in single quotes.
std::string Quoted(const std::string &text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    quoted += text;
    quoted += '\'';
    return quoted;
}

// Gives, for example, "another user (uid 0, root)" for a link and "user (uid 0, root)" for a hard
// link, to fit the two sentences in BeneathReason. The name is left out when the detail has none.
std::string Owner(const VarneloBeneathDetail &d) {
    std::string who = std::string(d.reason == VARNELO_BENEATH_LINK ? "another user" : "user") + " (uid " + Number(d.owner);
    if (d.ownername[0] != '\0') who += ", " + std::string(d.ownername);
    return who + ")";
}

} // namespace

std::unique_ptr<RawSource> FolderFile(VarneloFolder *folder, const std::string &name, uint32_t flags,
                                      VarneloBeneathDetail *detail, int32_t *status) {
    VarneloFolderFile *file = nullptr;
    uint64_t size = 0;
    *status = varnelo_folder_open_file(folder, name.c_str(), flags, &file, &size, detail);
    // `detail` was passed straight to the open call, so after a refusal the caller can hand it to
    // BeneathReason.
    if (*status != VARNELO_ARCHIVE_OK) return nullptr;
    // The non-throwing form lets a lack of memory come back through `*status`, like the other
    // failures here.
    auto source = std::unique_ptr<RawSource>(new (std::nothrow) BeneathSource(file, size));
    if (source == nullptr) {
        // No source exists to close the handle in its destructor, so it has to be closed here or
        // it would leak.
        varnelo_folder_file_close(file);
        *status = VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    return source;
}

std::string BeneathReason(const VarneloBeneathDetail &d, const std::string &name) {
    const std::string quoted = Quoted(name);
    switch (d.reason) {
    case VARNELO_BENEATH_LEAVES:
        return quoted + " leads out of the folder";
    case VARNELO_BENEATH_DEVICE:
        return quoted + " is a device";
    case VARNELO_BENEATH_FIFO:
        return quoted + " is a FIFO";
    case VARNELO_BENEATH_NOT_FILE:
        return quoted + " is not a regular file";
    case VARNELO_BENEATH_LINK:
        // Owner 0 alone is not enough to leave the owner out: uid 0 with a name is still reported.
        // Only 0 together with an empty name counts as unknown.
        if (d.owner == 0 && d.ownername[0] == '\0') // a system that tells no owner of a link
            return Quoted(d.part) + " is a link: it is not followed (--follow-links follows it)";
        return Quoted(d.part) + " is a symbolic link that " + Owner(d) +
               " owns: it is not followed (--follow-links follows it)";
    case VARNELO_BENEATH_HARD_LINK:
        return quoted + " has " + Number(d.links) + " hard links and " + Owner(d) +
               " owns it, not the folder's owner: it is not read (--follow-links reads it)";
    case VARNELO_BENEATH_DEVICE_NAME:
        return Quoted(d.part) + " is the name of a device";
    case VARNELO_BENEATH_SYSTEM:
        // This sentence is the system's alone and, unlike those above, does not contain the name.
        return SystemText(d.syserror);
    default:
        return "out of memory";
    }
}

// ---- The library's raw container access over a raw source ----

StoredAccess::StoredAccess(RawSource *raw, bool enciphered, uint64_t tableoffset) : raw_(raw) {
    // The library keeps `this` as the context for its reads, so the object must stay at one
    // address; that is why the class cannot be copied.
    if (varnelo_stored_open(&StoredAccess::Read, this, enciphered ? 1 : 0, tableoffset, &stored_) != VARNELO_ARCHIVE_OK)
        stored_ = nullptr;
}

StoredAccess::~StoredAccess() { varnelo_stored_close(stored_); }

// The library's source: the raw source's read, with the reason of a failure
// or of a short count kept (as ReadExactly words it).
int32_t StoredAccess::Read(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    auto *self = static_cast<StoredAccess *>(context);
    *count = 0;
    if (!self->raw_->Read(position, buffer, length, count, &self->why_)) return 1;
    // A short count is still returned as success, and the library judges it by `*count`. The
    // reason is noted in case the library then fails, so it can also remain after a call that
    // succeeded; callers use Forget() before each call for this.
    if (*count != length)
        self->why_ = "the file ends at byte " + Number(position + *count) + ", before the " + Number(length) +
                     " bytes at " + Number(position);
    return 0;
}

} // namespace varnelo::repack
