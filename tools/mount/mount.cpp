// varnelo-mount: an image container as a read-only folder, through FUSE 3.
// `varnelo mount` and `varnelo umount` run this program, so that varnelo
// itself needs no libfuse3. It reads the container through the archive
// library alone, which lets any number of threads read one open container.
//
//   varnelo-mount IMAGE DIR [-f] [-o OPTION,...]
//   varnelo-mount --unmount DIR
//
// The folder holds one file per record, named as extract-all names it;
// inode 1 is the folder, inode N + 2 record N.
#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue.h"
#include "check.h"
#include "exit_codes.h"
#include "os.h"

extern char **environ;

namespace varnelo::tool {
namespace {

// How long the kernel may keep names and attributes: the image does not
// change under a read-only mount.
constexpr double kCacheSeconds = 86400.0 * 365;
// The largest read the kernel is asked to send, and the threads that serve.
constexpr unsigned kMaxRead = 1u << 20;
constexpr unsigned kThreads = 16;

// Prints "varnelo: MESSAGE" on standard error. Returns `code`.
int Say(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
int Say(int code, const char *format, ...) {
    std::string line = "varnelo: ";
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    line += text;
    line += '\n';
    (void)!write(STDERR_FILENO, line.data(), line.size());
    return code;
}

// Prints the usage error; returns kUsage.
int UsageError(const std::string &message) {
    Say(kUsage, "%s", message.c_str());
    Say(kUsage, "usage: varnelo mount IMAGE DIR [-f] [-o OPTION,...] | varnelo umount DIR");
    return kUsage;
}

// The mounted container: the archive, the image's descriptor (the archive
// reads the same file through /proc/self/fd), what the image's own stat
// says, and an open-addressed index from file names to records (one slot
// of 4 bytes per two thirds of a record: the names stay in the archive).
struct Mount {
    Catalogue catalogue;
    int fd = -1;
    struct stat image {};
    std::vector<uint32_t> slots; // record index + 1; 0 empty
    std::once_flag overlaps_once;
    std::vector<int32_t> overlaps; // made on the first check text asked for
};

Mount *g_mount = nullptr;

// FNV-1a over a name.
uint64_t HashName(const char *name, size_t length) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(name[i])) * 0x100000001b3ull;
    return h;
}

size_t SlotOf(uint64_t hash, size_t slots) { return static_cast<size_t>(hash % slots); }

// Fills the name index. Returns false when memory runs out.
bool IndexNames(Mount *m) {
    const uint32_t n = m->catalogue.count();
    m->slots.assign(static_cast<size_t>(n) + n / 2 + 1, 0);
    for (uint32_t i = 0; i < n; ++i) {
        const std::string name = m->catalogue.FileName(i);
        if (name.empty()) return false;
        size_t at = SlotOf(HashName(name.data(), name.size()), m->slots.size());
        while (m->slots[at] != 0) at = at + 1 == m->slots.size() ? 0 : at + 1;
        m->slots[at] = i + 1;
    }
    return true;
}

// The record named `name`, or -1 when none is.
int64_t FindName(const Mount &m, const char *name) {
    const size_t length = std::strlen(name);
    size_t at = SlotOf(HashName(name, length), m.slots.size());
    while (m.slots[at] != 0) {
        const uint32_t index = m.slots[at] - 1;
        if (m.catalogue.FileName(index) == std::string_view(name, length)) return index;
        at = at + 1 == m.slots.size() ? 0 : at + 1;
    }
    return -1;
}

// The attributes of inode `ino` (1 the folder, N + 2 record N). Returns
// false for an inode that there is not.
bool AttrOf(const Mount &m, fuse_ino_t ino, struct stat *st) {
    *st = {};
    st->st_uid = m.image.st_uid;
    st->st_gid = m.image.st_gid;
    st->st_atim = m.image.st_atim;
    st->st_mtim = m.image.st_mtim;
    st->st_ctim = m.image.st_ctim;
    st->st_blksize = kMaxRead;
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return true;
    }
    if (ino < 2 || ino - 2 >= m.catalogue.count()) return false;
    const CatalogueRecord r = m.catalogue.record(static_cast<uint32_t>(ino - 2));
    st->st_mode = S_IFREG | (0444 & m.image.st_mode);
    st->st_nlink = 1;
    st->st_size = r.filelen;
    st->st_blocks = (r.filelen + 511) / 512;
    return true;
}

// The record of inode `ino`, or -1 when it is none.
int64_t RecordOf(const Mount &m, fuse_ino_t ino) {
    if (ino < 2 || ino - 2 >= m.catalogue.count()) return -1;
    return static_cast<int64_t>(ino - 2);
}

void FillEntry(const Mount &m, uint32_t index, fuse_entry_param *e) {
    *e = {};
    e->ino = static_cast<fuse_ino_t>(index) + 2;
    e->attr_timeout = kCacheSeconds;
    e->entry_timeout = kCacheSeconds;
    AttrOf(m, e->ino, &e->attr);
}

// The record's check text, as `varnelo check` words it with the reader
// built in: the result and its notes.
std::string CheckText(Mount &m, uint32_t index) {
    std::call_once(m.overlaps_once, [&m] {
        const std::vector<int64_t> all = Overlaps(m.catalogue);
        m.overlaps.assign(all.begin(), all.end());
    });
    const CatalogueRecord r = m.catalogue.record(index);
    CheckRow row;
    row.index = index;
    row.held = r.held;
    row.read = r.held;
    row.by_index = r.found != index;
    row.overlaps = m.overlaps[index];
    row.result = r.held == r.filelen ? RecordResult::kComplete : Shortfall(m.catalogue, index, r.held);
    std::string text = ResultText(m.catalogue, row);
    if (const std::string notes = NoteText(m.catalogue, row); !notes.empty()) text += "; " + notes;
    return text;
}

// A tag's bytes without the NULs that pad it.
std::string TagBytes(const uint8_t *tag, size_t width) {
    while (width > 0 && tag[width - 1] == 0) --width;
    return std::string(reinterpret_cast<const char *>(tag), width);
}

constexpr const char *kAttrNames[] = {"user.varnelo.maintype", "user.varnelo.subtype", "user.varnelo.index",
                                      "user.varnelo.storelen", "user.varnelo.offset",  "user.varnelo.check"};

// The value of the extended attribute `name` of record `index`. Returns
// false when the record has no such attribute.
bool AttrValue(Mount &m, uint32_t index, const char *name, std::string *value) {
    const CatalogueRecord r = m.catalogue.record(index);
    if (std::strcmp(name, kAttrNames[0]) == 0) *value = TagBytes(r.tags.maintype, kMainTypeBytes);
    else if (std::strcmp(name, kAttrNames[1]) == 0) *value = TagBytes(r.tags.subtype, kSubTypeBytes);
    else if (std::strcmp(name, kAttrNames[2]) == 0) *value = std::to_string(index);
    else if (std::strcmp(name, kAttrNames[3]) == 0) *value = std::to_string(r.storelen);
    else if (std::strcmp(name, kAttrNames[4]) == 0) *value = std::to_string(r.offset);
    else if (std::strcmp(name, kAttrNames[5]) == 0) *value = CheckText(m, index);
    else return false;
    return true;
}

// Replies with `value` to a getxattr or listxattr of `size` bytes.
void ReplyXattr(fuse_req_t req, const std::string &value, size_t size) {
    if (size == 0) fuse_reply_xattr(req, value.size());
    else if (size < value.size()) fuse_reply_err(req, ERANGE);
    else fuse_reply_buf(req, value.data(), value.size());
}

// The operations. Every one answers; none throws.

void OpInit(void *, fuse_conn_info *conn) {
    conn->max_read = kMaxRead;
    conn->max_readahead = kMaxRead;
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char *name) try {
    fuse_entry_param e{};
    const int64_t index = parent == FUSE_ROOT_ID ? FindName(*g_mount, name) : -1;
    if (index < 0) {
        if (parent != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
        // A name that is not there stays away: cached as such.
        e.ino = 0;
        e.entry_timeout = kCacheSeconds;
        fuse_reply_entry(req, &e);
        return;
    }
    FillEntry(*g_mount, static_cast<uint32_t>(index), &e);
    fuse_reply_entry(req, &e);
} catch (const std::bad_alloc &) {
    fuse_reply_err(req, ENOMEM);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    struct stat st;
    if (!AttrOf(*g_mount, ino, &st)) return (void)fuse_reply_err(req, ENOENT);
    fuse_reply_attr(req, &st, kCacheSeconds);
}

// readdir and readdirplus: ".", "..", then the records in table order; the
// offset of an entry is its place, counted from 1.
void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) try {
    if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
    const Mount &m = *g_mount;
    std::vector<char> buffer(size);
    size_t used = 0;
    const uint64_t total = static_cast<uint64_t>(m.catalogue.count()) + 2;
    for (uint64_t at = static_cast<uint64_t>(off); at < total; ++at) {
        std::string name;
        fuse_entry_param e{};
        if (at < 2) {
            name = at == 0 ? "." : "..";
            e.attr.st_ino = FUSE_ROOT_ID;
            e.attr.st_mode = S_IFDIR;
        } else {
            name = m.catalogue.FileName(static_cast<uint32_t>(at - 2));
            FillEntry(m, static_cast<uint32_t>(at - 2), &e);
        }
        const off_t next = static_cast<off_t>(at + 1);
        const size_t room = size - used;
        const size_t need = plus ? fuse_add_direntry_plus(req, buffer.data() + used, room, name.c_str(), &e, next)
                                 : fuse_add_direntry(req, buffer.data() + used, room, name.c_str(), &e.attr, next);
        if (need > room) break;
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
} catch (const std::bad_alloc &) {
    fuse_reply_err(req, ENOMEM);
}

void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    ReadDir(req, ino, size, off, false);
}

void OpReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    ReadDir(req, ino, size, off, true);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    const int64_t index = RecordOf(*g_mount, ino);
    if (index < 0) return (void)fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) return (void)fuse_reply_err(req, EROFS);
    const CatalogueRecord r = g_mount->catalogue.record(static_cast<uint32_t>(index));
    // A record that the image does not hold whole is read past the page
    // cache, as asked: the bytes it holds can be had, and a read that
    // reaches past them fails, rather than every page that does.
    if (r.held < r.filelen) fi->direct_io = 1;
    else fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

// A read that would end before the file's size is never answered short:
// the kernel would take the short reply for the end and shrink the file.
// So bytes that the image does not hold give EIO.
void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) try {
    const Mount &m = *g_mount;
    const int64_t index = RecordOf(m, ino);
    if (index < 0 || off < 0) return (void)fuse_reply_err(req, index < 0 ? ENOENT : EINVAL);
    const CatalogueRecord r = m.catalogue.record(static_cast<uint32_t>(index));
    const uint64_t from = static_cast<uint64_t>(off);
    if (from >= r.filelen || size == 0) return (void)fuse_reply_buf(req, nullptr, 0);
    const uint64_t end = std::min<uint64_t>(from + size, r.filelen);
    if (end > r.held) return (void)fuse_reply_err(req, EIO);
    const size_t length = static_cast<size_t>(end - from);
    // The bytes go through this thread's buffer: on the kernels measured,
    // one write of them to the FUSE device is faster than splicing them from
    // the image's descriptor (scripts/bench.sh mount shows both).
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < length) buffer.resize(length);
    const uint32_t got = m.catalogue.Read(static_cast<uint32_t>(index), from, buffer.data(),
                                          static_cast<uint32_t>(length));
    if (got != length) return (void)fuse_reply_err(req, EIO);
    fuse_reply_buf(req, reinterpret_cast<const char *>(buffer.data()), length);
} catch (const std::bad_alloc &) {
    fuse_reply_err(req, ENOMEM);
}

void OpStatfs(fuse_req_t req, fuse_ino_t) {
    const Mount &m = *g_mount;
    struct statvfs s {};
    // Blocks of one byte: the image's size exactly.
    s.f_bsize = 1;
    s.f_frsize = 1;
    s.f_blocks = static_cast<fsblkcnt_t>(m.catalogue.filesize);
    s.f_files = m.catalogue.count();
    s.f_namemax = 255;
    s.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &s);
}

void OpGetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size) try {
    const int64_t index = RecordOf(*g_mount, ino);
    std::string value;
    if (index < 0 || !AttrValue(*g_mount, static_cast<uint32_t>(index), name, &value))
        return (void)fuse_reply_err(req, ENODATA);
    ReplyXattr(req, value, size);
} catch (const std::bad_alloc &) {
    fuse_reply_err(req, ENOMEM);
}

void OpListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) try {
    std::string names;
    if (RecordOf(*g_mount, ino) >= 0)
        for (const char *name : kAttrNames) names.append(name).push_back('\0');
    ReplyXattr(req, names, size);
} catch (const std::bad_alloc &) {
    fuse_reply_err(req, ENOMEM);
}

// Everything that would change the folder or a file.
void OpSetattr(fuse_req_t req, fuse_ino_t, struct stat *, int, fuse_file_info *) { fuse_reply_err(req, EROFS); }
void OpMknod(fuse_req_t req, fuse_ino_t, const char *, mode_t, dev_t) { fuse_reply_err(req, EROFS); }
void OpMkdir(fuse_req_t req, fuse_ino_t, const char *, mode_t) { fuse_reply_err(req, EROFS); }
void OpUnlink(fuse_req_t req, fuse_ino_t, const char *) { fuse_reply_err(req, EROFS); }
void OpSymlink(fuse_req_t req, const char *, fuse_ino_t, const char *) { fuse_reply_err(req, EROFS); }
void OpRename(fuse_req_t req, fuse_ino_t, const char *, fuse_ino_t, const char *, unsigned) {
    fuse_reply_err(req, EROFS);
}
void OpLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char *) { fuse_reply_err(req, EROFS); }
void OpWrite(fuse_req_t req, fuse_ino_t, const char *, size_t, off_t, fuse_file_info *) {
    fuse_reply_err(req, EROFS);
}
void OpSetxattr(fuse_req_t req, fuse_ino_t, const char *, const char *, size_t, int) { fuse_reply_err(req, EROFS); }
void OpRemovexattr(fuse_req_t req, fuse_ino_t, const char *) { fuse_reply_err(req, EROFS); }
void OpCreate(fuse_req_t req, fuse_ino_t, const char *, mode_t, fuse_file_info *) { fuse_reply_err(req, EROFS); }
void OpFallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info *) { fuse_reply_err(req, EROFS); }

fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops ops{};
    ops.init = OpInit;
    ops.lookup = OpLookup;
    ops.getattr = OpGetattr;
    ops.setattr = OpSetattr;
    ops.mknod = OpMknod;
    ops.mkdir = OpMkdir;
    ops.unlink = OpUnlink;
    ops.rmdir = OpUnlink;
    ops.symlink = OpSymlink;
    ops.rename = OpRename;
    ops.link = OpLink;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.readdir = OpReaddir;
    ops.readdirplus = OpReaddirplus;
    ops.statfs = OpStatfs;
    ops.setxattr = OpSetxattr;
    ops.getxattr = OpGetxattr;
    ops.listxattr = OpListxattr;
    ops.removexattr = OpRemovexattr;
    ops.create = OpCreate;
    ops.fallocate = OpFallocate;
    return ops;
}

// libfuse's messages: kept while mounting, so that a failure is told in
// the program's words, and let through to standard error after it.
std::mutex g_log_mutex;
std::string g_log;
bool g_keep_log = true;

void LogToProgram(enum fuse_log_level, const char *format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    if (line.compare(0, 6, "fuse: ") == 0) line.erase(0, 6);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard<std::mutex> hold(g_log_mutex);
    if (g_keep_log) {
        if (!g_log.empty()) g_log += "; ";
        g_log += line;
    } else {
        Say(kFailure, "%s", line.c_str());
    }
}

// What the command line asks for.
struct Request {
    std::string image, dir;
    bool foreground = false;
    bool allow_other = false;
};

// Parses the mount options of one -o: ro (always on) and allow_other.
// Returns kOk; kUsage for one that is not known, named.
int ParseOptions(const std::string &list, Request *request) {
    size_t at = 0;
    while (at <= list.size()) {
        const size_t end = std::min(list.find(',', at), list.size());
        const std::string option = list.substr(at, end - at);
        if (option == "allow_other") request->allow_other = true;
        else if (option != "ro" && !option.empty()) return UsageError("unknown mount option '" + option + "'");
        at = end + 1;
    }
    return kOk;
}

// Tells why DIR cannot take the mount. Returns kOk when it is an empty
// folder, with its stat in `*st`; kCannotWrite with the reason told.
int CheckMountPoint(const std::string &dir, struct stat *st) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return Say(kCannotWrite, "cannot mount on '%s': there is no such folder", dir.c_str());
        if (error == ENOTDIR) return Say(kCannotWrite, "cannot mount on '%s': it is not a folder", dir.c_str());
        return Say(kCannotWrite, "cannot mount on '%s': %s", dir.c_str(), std::strerror(error));
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return Say(kFailure, "cannot mount on '%s': out of memory", dir.c_str());
    }
    bool empty = true;
    while (const dirent *entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    fstat(dirfd(d), st);
    closedir(d);
    if (!empty) return Say(kCannotWrite, "cannot mount on '%s': it is not empty", dir.c_str());
    return kOk;
}

// Opens the image once: its descriptor, and the archive on the very same
// file (through /proc/self/fd), whatever happens to the path meanwhile.
// Returns kOk; kCannotOpen, kNotContainer or kFailure with the reason told
// as the tool tells it.
int OpenImage(const std::string &path, Mount *m) {
    const char *name = path.c_str();
    OpenFailure failure;
    struct stat st {};
    // A FIFO or a device is told before anything is opened.
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        os::CanOpenForReading(name, &failure.why);
        return Say(kCannotOpen, "%s", failure.why.c_str());
    }
    m->fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m->fd < 0) return Say(kCannotOpen, "cannot open '%s': %s", name, std::strerror(errno));
    if (fstat(m->fd, &m->image) != 0 || !S_ISREG(m->image.st_mode)) {
        failure.kind = OpenFailure::kNotRegular;
        if (!S_ISREG(m->image.st_mode)) os::CanOpenForReading(name, &failure.why);
        else failure.why = std::string("cannot open '") + name + "': " + std::strerror(errno);
        return Say(kCannotOpen, "%s", failure.why.c_str());
    }
    const std::string same = "/proc/self/fd/" + std::to_string(m->fd);
    if (!ReadCatalogue(same.c_str(), &m->catalogue, &failure)) {
        const int code = failure.kind == OpenFailure::kCannotOpen || failure.kind == OpenFailure::kNotRegular
                             ? kCannotOpen
                         : failure.kind == OpenFailure::kNoMemory ? kFailure
                                                                  : kNotContainer;
        return Say(code, "%s", Describe(failure, name).c_str());
    }
    return kOk;
}

// Whether /dev/fuse can be had. Returns kOk; kFailure with "cannot mount:
// ..." told.
int CheckFuseDevice() {
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return kOk;
    }
    const int error = errno;
    if (error == ENOENT || error == ENODEV || error == ENXIO)
        return Say(kFailure, "cannot mount: /dev/fuse is missing (this system offers no FUSE)");
    if (error == EACCES || error == EPERM) {
        // fusermount3, set-user-ID, opens it for users who may not.
        if (access("/usr/bin/fusermount3", X_OK) == 0 || access("/bin/fusermount3", X_OK) == 0) return kOk;
        return Say(kFailure, "cannot mount: /dev/fuse is not permitted: %s", std::strerror(error));
    }
    return Say(kFailure, "cannot mount: /dev/fuse: %s", std::strerror(error));
}

// The readiness pipe's writing end in a mount that went to the background,
// -1 in the foreground or once written.
int g_ready = -1;

std::mutex g_ready_mutex;

// Tells the waiting parent `code` and, for kOk, lets go of the terminal.
void TellParent(int code) {
    std::lock_guard<std::mutex> hold(g_ready_mutex);
    if (g_ready < 0) return;
    if (code == kOk) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            if (null > STDERR_FILENO) close(null);
        }
    }
    const unsigned char byte = static_cast<unsigned char>(code);
    (void)!write(g_ready, &byte, 1);
    close(g_ready);
    g_ready = -1;
}

// Waits for the mount at `dir` to answer: its root's stat comes from the
// mount (inode 1, another device than the folder under it). Then tells the
// parent. Runs beside the session's loop.
void AwaitReady(std::string dir, dev_t under, fuse_session *se) {
    for (;;) {
        struct stat st {};
        if (stat(dir.c_str(), &st) == 0 && st.st_dev != under && st.st_ino == FUSE_ROOT_ID) {
            {
                std::lock_guard<std::mutex> hold(g_log_mutex);
                g_keep_log = false;
            }
            TellParent(kOk);
            return;
        }
        if (fuse_session_exited(se)) return;
        usleep(1000);
    }
}

// Mounts and serves until unmounted or stopped by a signal. Returns the
// exit code; kFailure with "cannot mount: ..." told when the mount fails.
int Serve(const Request &request, dev_t under) {
    std::vector<std::string> words = {"varnelo-mount", "-o",
                                      "ro,fsname=varnelo,subtype=varnelo,max_read=" + std::to_string(kMaxRead)};
    if (request.allow_other) words.back() += ",allow_other,default_permissions";
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_lowlevel_ops ops = Operations();
    fuse_set_log_func(LogToProgram);
    fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (se == nullptr) {
        std::lock_guard<std::mutex> hold(g_log_mutex);
        return Say(kFailure, "cannot mount: %s", g_log.empty() ? "libfuse refused the session" : g_log.c_str());
    }
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_session_destroy(se);
        return Say(kFailure, "cannot mount: the signal handlers cannot be set");
    }
    if (fuse_session_mount(se, request.dir.c_str()) != 0) {
        fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
        std::lock_guard<std::mutex> hold(g_log_mutex);
        return Say(kFailure, "cannot mount: %s", g_log.empty() ? "the system refused the mount" : g_log.c_str());
    }
    std::thread ready;
    if (g_ready >= 0) {
        ready = std::thread(AwaitReady, request.dir, under, se);
    } else {
        std::lock_guard<std::mutex> hold(g_log_mutex);
        g_keep_log = false;
    }
    fuse_loop_config *config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, kThreads);
    fuse_loop_cfg_set_idle_threads(config, kThreads);
    fuse_loop_cfg_set_clone_fd(config, 1);
    const int result = fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    fuse_session_exit(se);
    fuse_session_unmount(se);
    if (ready.joinable()) ready.join();
    {
        // A loop that ended before the mount answered: the kernel refused
        // the session.
        std::lock_guard<std::mutex> hold(g_log_mutex);
        if (g_keep_log) {
            g_keep_log = false;
            fuse_remove_signal_handlers(se);
            fuse_session_destroy(se);
            return Say(kFailure, "cannot mount: %s", g_log.empty() ? "the mount ended before it was ready" : g_log.c_str());
        }
    }
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    return result < 0 ? kFailure : kOk;
}

// Unmounts `dir`: as root through the system call, otherwise through
// fusermount3. Returns kOk; kFailure with the reason told.
int Unmount(const std::string &dir) {
    if (geteuid() == 0) {
        if (umount2(dir.c_str(), UMOUNT_NOFOLLOW) == 0) return kOk;
        const int error = errno;
        if (error == EINVAL) return Say(kFailure, "cannot unmount '%s': it is not a mount", dir.c_str());
        return Say(kFailure, "cannot unmount '%s': %s", dir.c_str(), std::strerror(error));
    }
    std::string program = "fusermount3", u = "-u", end = "--", target = dir;
    char *argv[] = {program.data(), u.data(), end.data(), target.data(), nullptr};
    pid_t pid = 0;
    if (const int error = posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv, environ); error != 0)
        return Say(kFailure, "cannot unmount '%s': fusermount3 cannot be run: %s", dir.c_str(), std::strerror(error));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kOk;
    return Say(kFailure, "cannot unmount '%s': fusermount3 failed", dir.c_str());
}

// Runs the command line. Returns the exit code.
int Run(int argc, char **argv) {
    Request request;
    std::vector<std::string> operands;
    bool unmount = false, options_done = false, options_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            operands.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--unmount") {
            unmount = true;
        } else if (arg == "-f" || arg == "--foreground") {
            request.foreground = true;
        } else if (arg == "-o" || arg.compare(0, 2, "-o") == 0) {
            std::string list = arg.size() > 2 ? arg.substr(2) : (i + 1 < argc ? argv[++i] : "");
            if (arg.size() == 2 && i >= argc) return UsageError("-o needs a value");
            if (options_given) return UsageError("-o is given twice");
            options_given = true;
            if (const int code = ParseOptions(list, &request); code != kOk) return code;
        } else {
            return UsageError("unknown option " + arg);
        }
    }
    if (unmount) {
        if (operands.size() != 1 || request.foreground || options_given) return UsageError("usage: varnelo umount DIR");
        return Unmount(operands[0]);
    }
    if (operands.size() != 2) return UsageError("usage: varnelo mount IMAGE DIR [-f] [-o OPTION,...]");
    request.image = operands[0];
    request.dir = operands[1];

    static Mount mount;
    g_mount = &mount;
    if (const int code = OpenImage(request.image, &mount); code != kOk) return code;
    struct stat under {};
    if (const int code = CheckMountPoint(request.dir, &under); code != kOk) return code;
    if (const int code = CheckFuseDevice(); code != kOk) return code;
    if (!IndexNames(&mount)) return Say(kFailure, "out of memory");
    // A relative DIR is taken from the folder where the command was run.
    char *whole = realpath(request.dir.c_str(), nullptr);
    if (whole == nullptr) return Say(kCannotWrite, "cannot mount on '%s': %s", request.dir.c_str(), std::strerror(errno));
    request.dir = whole;
    std::free(whole);

    if (!request.foreground) {
        // The parent waits for the child to tell that the mount answers,
        // or why it failed; then the child goes on alone.
        int pipe_ends[2];
        if (pipe2(pipe_ends, O_CLOEXEC) != 0) return Say(kFailure, "cannot mount: %s", std::strerror(errno));
        const pid_t pid = fork();
        if (pid < 0) return Say(kFailure, "cannot mount: %s", std::strerror(errno));
        if (pid > 0) {
            close(pipe_ends[1]);
            unsigned char code = 0;
            ssize_t n;
            while ((n = read(pipe_ends[0], &code, 1)) < 0 && errno == EINTR) {
            }
            if (n == 1) return code;
            return Say(kFailure, "cannot mount: the mount ended before it was ready");
        }
        close(pipe_ends[0]);
        g_ready = pipe_ends[1];
        setsid();
        (void)!chdir("/");
    }
    const int code = Serve(request, under.st_dev);
    TellParent(code);
    return code;
}

} // namespace
} // namespace varnelo::tool

int main(int argc, char **argv) try {
    return varnelo::tool::Run(argc, argv);
} catch (const std::bad_alloc &) {
    varnelo::tool::Say(varnelo::tool::kFailure, "out of memory");
    return varnelo::tool::kFailure;
}
