// The FUSE ceiling of this machine, for scripts/bench.sh mount: a folder
// with one file, "image", whose reads are spliced from a file's descriptor
// (fuse_reply_data with FUSE_BUF_FD_SEEK), served by libfuse's
// multi-threaded loop with the same settings as varnelo-mount (1 MiB reads,
// 16 threads, the page cache kept, long timeouts), and nothing else.
//
//   varnelo_mount_passthrough FILE DIR     stays in the foreground until
//                                          unmounted or SIGTERM
#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// In seconds, so one day: the kernel may reuse names and attributes this long without asking
// again.
constexpr double kCache = 86400.0;
constexpr unsigned kMaxRead = 1u << 20;
constexpr fuse_ino_t kFile = 2;
constexpr char kName[] = "image";

// Both are set in main before the loop starts and only read afterwards, so the worker threads
// share them without a lock.
int g_fd = -1;
struct stat g_stat {};

// Starts from the served file's own attributes, so its times and owner carry over to the folder
// too; only the fields set below differ.
void Attr(fuse_ino_t ino, struct stat *st) {
    *st = g_stat;
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        st->st_size = 0;
    } else {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
    }
}

void Init(void *, fuse_conn_info *conn) {
    conn->max_read = kMaxRead;
    conn->max_readahead = kMaxRead;
    // Asked for only when the kernel offers it, since libfuse rejects a wanted capability that the
    // kernel lacks.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    // For an unknown name, ino stays 0, which FUSE takes as a negative entry: the kernel remembers
    // the name's absence for kCache as well.
    fuse_entry_param e{};
    e.entry_timeout = e.attr_timeout = kCache;
    if (parent == FUSE_ROOT_ID && std::strcmp(name, kName) == 0) {
        e.ino = kFile;
        Attr(kFile, &e.attr);
    }
    fuse_reply_entry(req, &e);
}

void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    if (ino != FUSE_ROOT_ID && ino != kFile) return (void)fuse_reply_err(req, ENOENT);
    struct stat st;
    Attr(ino, &st);
    fuse_reply_attr(req, &st, kCache);
}

void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
    char buffer[512];
    size_t used = 0;
    const char *names[] = {".", "..", kName};
    // An offset is the index of the next entry: a listing from 0 gives the three names offsets 1,
    // 2 and 3, and the next call, at 3, skips the loop and sends an empty reply, which ends the
    // listing.
    for (off_t at = off; at < 3; ++at) {
        struct stat st;
        Attr(at == 2 ? kFile : FUSE_ROOT_ID, &st);
        const size_t need = fuse_add_direntry(req, buffer + used, std::min(size, sizeof buffer) - used, names[at],
                                              &st, at + 1);
        // fuse_add_direntry returns the space an entry needs even when it did not fit, so such an
        // entry is not counted and comes with the next call.
        if (need > std::min(size, sizeof buffer) - used) break;
        used += need;
    }
    fuse_reply_buf(req, buffer, used);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    if (ino != kFile) return (void)fuse_reply_err(req, EISDIR);
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *) {
    // An empty reply means end of file; it also keeps the subtraction below above zero.
    if (off >= g_stat.st_size) return (void)fuse_reply_buf(req, nullptr, 0);
    const size_t length = std::min<uint64_t>(size, static_cast<uint64_t>(g_stat.st_size - off));
    fuse_bufvec data = FUSE_BUFVEC_INIT(length);
    // With FD_SEEK the data is taken at pos, not at the descriptor's own offset, so parallel reads
    // can share g_fd.
    data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    data.buf[0].fd = g_fd;
    data.buf[0].pos = off;
    fuse_reply_data(req, &data, static_cast<fuse_buf_copy_flags>(0));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE DIR\n", argv[0]);
        return 2;
    }
    g_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (g_fd < 0 || fstat(g_fd, &g_stat) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    // libfuse expects max_read as a mount option as well as in Init, with the same value.
    std::string prog = argv[0], o = "-o", opts = "ro,fsname=passthrough,max_read=" + std::to_string(kMaxRead);
    char *words[] = {prog.data(), o.data(), opts.data()};
    fuse_args args = FUSE_ARGS_INIT(3, words);
    fuse_lowlevel_ops ops{};
    ops.init = Init;
    ops.lookup = Lookup;
    ops.getattr = Getattr;
    ops.readdir = Readdir;
    ops.open = Open;
    ops.read = Read;
    fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (se == nullptr || fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, argv[2]) != 0) return 1;
    fuse_loop_config *config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    // As many idle threads as the maximum, so workers are not ended and restarted between bursts.
    fuse_loop_cfg_set_idle_threads(config, 16);
    fuse_loop_cfg_set_clone_fd(config, 1);
    const int result = fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    // The loop returns a positive signal number when a signal ended it, so stopping by SIGTERM
    // exits 0.
    return result < 0 ? 1 : 0;
}
