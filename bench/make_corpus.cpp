// Writes a corpus of containers for timing `varnelo index`:
//
//   varnelo_make_corpus FOLDER [COUNT [BYTES [SEED [THREADS]]]]
//
// COUNT containers (default 2000) of BYTES in all (default 2000000000),
// their sizes spread from 4 KiB to 64 MiB: 4 KiB x 2^(14 x), x drawn from an
// exponential law cut to [0, 1] whose rate is found so that the sizes add
// up to BYTES (a power law of sizes, as files are), with the first container
// at 4 KiB and the second at 64 MiB. About half are
// enciphered. Each holds 1 to 24 records of pseudo-random bytes (a counter
// hash of SEED, the container and the record), under tags from a small
// list. Some are damaged: cut short inside their last record, given a
// record whose data lies past the file's end, given a record whose storelen
// is below its filelen, or cut inside the item table so that no reader
// takes them. Everything follows from SEED: the same arguments give the same
// bytes. The files go into FOLDER/set-NN/ (twenty folders), each written
// under a temporary name and renamed, so that a run cut off leaves no
// half-written container under its final name.
//
// Prints one line of what it made; exits 0 when every file was written,
// 1 otherwise (2 for bad arguments).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "varnelo_archive.h"

namespace {

constexpr uint64_t kSmallest = 4096;
constexpr double kSpan = 14.0; // 4 KiB x 2^14 = 64 MiB
constexpr uint32_t kMostRecords = 24;
constexpr uint32_t kFolders = 20;

// A step of SplitMix64: a well-mixed 64-bit value for each input.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A small sequential generator for the choices made about one container.
class Choices {
  public:
    explicit Choices(uint64_t seed) : state_(seed) {}
    uint64_t Next() { return Mix(state_++ * 0xD1B54A32D192ED03ull); }
    // A value uniform in [0, 1).
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    // A value uniform in [0, n).
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }

  private:
    uint64_t state_;
};

// What kind of damage a container gets.
enum class Damage { kNone, kCutShort, kOutside, kStoredShort, kRefused };

// The whole plan of one container.
struct Plan {
    uint64_t size = 0;        // the aim: the file's bytes before any damage
    bool enciphered = false;
    Damage damage = Damage::kNone;
    uint32_t records = 0;     // records with data
    uint64_t key = 0;         // the data's seed
};

// The size of container `i` for the slope `lambda`: log2(size / 4 KiB) / 14
// follows an exponential law of that rate cut to [0, 1] (uniform at 0), so
// sizes follow a power law from 4 KiB to 64 MiB, the first container at 4 KiB
// and the second at 64 MiB.
uint64_t SizeOf(uint64_t seed, uint32_t i, double lambda) {
    if (i == 0) return kSmallest;
    if (i == 1) return kSmallest << 14;
    Choices c(Mix(seed ^ 0x51A3ull) + i);
    const double u = c.Unit();
    const double x = std::fabs(lambda) < 1e-9 ? u : -std::log1p(u * std::expm1(-lambda)) / lambda;
    return static_cast<uint64_t>(std::llround(static_cast<double>(kSmallest) * std::exp2(kSpan * std::clamp(x, 0.0, 1.0))));
}

// The sum of every container's size for the slope `lambda`.
uint64_t TotalOf(uint64_t seed, uint32_t count, double lambda) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += SizeOf(seed, i, lambda);
    return total;
}

// The bytes that the record with data seed `key` holds from `position` on:
// each 8-byte word a hash of its place, so any piece can be made alone.
void Fill(uint64_t key, uint64_t position, uint8_t *out, size_t n) {
    uint64_t word = position / 8;
    size_t skip = static_cast<size_t>(position % 8);
    while (n > 0) {
        const uint64_t v = Mix(key ^ (word * 0x9E3779B97F4A7C15ull));
        uint8_t bytes[8];
        std::memcpy(bytes, &v, 8);
        const size_t take = std::min(n, 8 - skip);
        std::memcpy(out, bytes + skip, take);
        out += take;
        n -= take;
        skip = 0;
        ++word;
    }
}

struct Source {
    uint64_t key;
    uint64_t size;
};

int32_t ReadSource(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    const Source *s = static_cast<const Source *>(context);
    const size_t n = position >= s->size ? 0 : static_cast<size_t>(std::min<uint64_t>(length, s->size - position));
    Fill(s->key, position, static_cast<uint8_t *>(buffer), n);
    *count = n;
    return 0;
}

// The open file a container's bytes go to.
struct Sink {
    int fd = -1;
    bool failed = false;
};

int32_t WriteSink(void *context, uint64_t position, const void *data, size_t length) {
    Sink *s = static_cast<Sink *>(context);
    if (data == nullptr) return 0; // a hole: the final truncate covers the tail
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        const ssize_t n = pwrite(s->fd, p, length, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            s->failed = true;
            return 1;
        }
        p += n;
        position += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return 0;
}

const char *const kMainTypes[] = {"SAMPLE", "CONFIG", "BOOTDATA", "PARTITN", "TEXTS", "FONTS", "SOUNDS", "LAYOUT"};

// The tags of record `r` of a container: a main type from the list and a
// subtype naming the record; one record in twelve repeats the tags of the
// record before it (so that a lookup by tags cannot reach it).
void TagsOf(Choices &c, uint32_t r, uint8_t maintype[8], uint8_t subtype[16], const uint8_t *before) {
    if (r > 0 && before != nullptr && c.Below(12) == 0) {
        std::memcpy(maintype, before, 8);
        std::memcpy(subtype, before + 8, 16);
        return;
    }
    std::memset(maintype, 0, 8);
    std::memset(subtype, 0, 16);
    const char *m = kMainTypes[c.Below(sizeof kMainTypes / sizeof kMainTypes[0])];
    std::memcpy(maintype, m, std::strlen(m));
    char text[32];
    std::snprintf(text, sizeof text, "part%02u_%05u", r % 100, static_cast<unsigned>(c.Below(100000)));
    std::memcpy(subtype, text, std::min<size_t>(16, std::strlen(text)));
}

// Writes the container that `plan` describes as `path`. Returns the file's final size,
// or -1 with a message printed.
int64_t Write(const std::string &path, const Plan &plan) {
    Choices c(plan.key ^ 0x7A11ull);
    const uint64_t table = VARNELO_HEADER_SIZE + uint64_t{plan.records} * VARNELO_ITEM_RECORD_SIZE +
                           (plan.damage == Damage::kOutside || plan.damage == Damage::kStoredShort ? VARNELO_ITEM_RECORD_SIZE : 0);
    const uint64_t room = plan.size > table + plan.records ? plan.size - table : plan.records;
    // Split the room into record sizes: random cut points, sorted.
    std::vector<uint64_t> cuts(plan.records - 1);
    for (auto &cut : cuts) cut = c.Below(room);
    std::sort(cuts.begin(), cuts.end());
    std::vector<Source> sources(plan.records);
    uint64_t last = 0;
    for (uint32_t r = 0; r < plan.records; ++r) {
        const uint64_t end = r + 1 < plan.records ? cuts[r] : room;
        uint64_t bytes = end - last;
        // Enciphered records take whole blocks: keep the file near its aim.
        if (plan.enciphered) bytes &= ~uint64_t{15};
        sources[r] = {Mix(plan.key + r + 1), bytes};
        last = end;
    }

    VarneloWriter *writer = nullptr;
    Sink sink;
    const uint32_t flags = plan.enciphered ? VARNELO_WRITE_ENCIPHERED : VARNELO_WRITE_PLAIN;
    if (varnelo_writer_create_sink(WriteSink, &sink, flags, &writer) != VARNELO_ARCHIVE_OK) {
        std::fprintf(stderr, "varnelo_make_corpus: %s: cannot start a writer\n", path.c_str());
        return -1;
    }
    std::vector<uint8_t> tags(size_t{plan.records} * 24);
    bool ok = true;
    for (uint32_t r = 0; ok && r < plan.records; ++r) {
        uint8_t *t = tags.data() + size_t{r} * 24;
        TagsOf(c, r, t, t + 8, r > 0 ? t - 24 : nullptr);
        VarneloWriterItem item{};
        item.maintype = t;
        item.subtype = t + 8;
        item.source = VARNELO_SOURCE_CALLBACK;
        item.read = ReadSource;
        item.context = &sources[r];
        item.size = sources[r].size;
        ok = varnelo_writer_add(writer, &item, nullptr) == VARNELO_ARCHIVE_OK;
    }
    if (ok && (plan.damage == Damage::kOutside || plan.damage == Damage::kStoredShort)) {
        // A record of no data of its own: past the file's end, or over the
        // first record's bytes with only half of them stored.
        VarneloWriterItem item{};
        uint8_t maintype[8] = {'E', 'X', 'T', 'R', 'A'}, subtype[16] = {'d', 'a', 'm', 'a', 'g', 'e', 'd'};
        item.maintype = maintype;
        item.subtype = subtype;
        item.source = VARNELO_SOURCE_NONE;
        item.placement = VARNELO_PLACE_AT;
        if (plan.damage == Damage::kOutside) {
            item.offset = 0xF0000000u;
            item.filelen = item.storelen = 65536;
        } else {
            item.offset = table;
            item.filelen = static_cast<uint32_t>(std::max<uint64_t>(sources[0].size, 32));
            item.storelen = item.filelen / 2;
        }
        ok = varnelo_writer_add(writer, &item, nullptr) == VARNELO_ARCHIVE_OK;
    }
    const std::string temp = path + ".part";
    sink.fd = ok ? open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    VarneloWriteResult result{};
    ok = sink.fd >= 0 && varnelo_writer_finish(writer) == VARNELO_ARCHIVE_OK &&
         varnelo_writer_result(writer, &result) == VARNELO_ARCHIVE_OK;
    if (!ok) std::fprintf(stderr, "varnelo_make_corpus: %s: %s\n", path.c_str(),
                          sink.fd < 0 ? std::strerror(errno) : varnelo_writer_message(writer));
    varnelo_writer_free(writer);
    uint64_t size = result.filesize;
    if (ok) {
        // The cut: inside the last record's data, or inside the table.
        if (plan.damage == Damage::kCutShort) {
            const Source &s = sources.back();
            size -= s.size > 1 ? 1 + c.Below(s.size - 1) : 0;
        } else if (plan.damage == Damage::kRefused) {
            size = VARNELO_HEADER_SIZE + c.Below(uint64_t{plan.records} * VARNELO_ITEM_RECORD_SIZE);
        }
        ok = ftruncate(sink.fd, static_cast<off_t>(size)) == 0;
        if (!ok) std::fprintf(stderr, "varnelo_make_corpus: %s: %s\n", path.c_str(), std::strerror(errno));
    }
    if (sink.fd >= 0 && close(sink.fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "varnelo_make_corpus: %s: %s\n", path.c_str(), std::strerror(errno));
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        return -1;
    }
    return static_cast<int64_t>(size);
}

// Parses a whole unsigned decimal number. Returns false when `text` is not one.
bool Number(const char *text, uint64_t *value) {
    if (text[0] < '0' || text[0] > '9') return false;
    char *end = nullptr;
    errno = 0;
    *value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

} // namespace

int main(int argc, char **argv) {
    uint64_t count = 2000, bytes = 2000000000, seed = 1, threads = 8;
    if (argc < 2 || argc > 6 || (argc > 2 && !Number(argv[2], &count)) || (argc > 3 && !Number(argv[3], &bytes)) ||
        (argc > 4 && !Number(argv[4], &seed)) || (argc > 5 && !Number(argv[5], &threads)) || count < 2 ||
        count > 1000000 || threads == 0 || threads > 256) {
        std::fprintf(stderr, "usage: varnelo_make_corpus FOLDER [COUNT [BYTES [SEED [THREADS]]]]\n");
        return 2;
    }
    const uint64_t least = kSmallest * (count - 1) + (kSmallest << 14);
    const uint64_t most = (kSmallest << 14) * count;
    if (bytes < least || bytes > most) {
        std::fprintf(stderr, "varnelo_make_corpus: %llu containers need %llu to %llu bytes in all\n",
                     static_cast<unsigned long long>(count), static_cast<unsigned long long>(least),
                     static_cast<unsigned long long>(most));
        return 2;
    }
    // The slope: a steeper one gives smaller sizes.
    double low = -200, high = 200;
    for (int step = 0; step < 100; ++step) {
        const double mid = (low + high) / 2;
        if (TotalOf(seed, static_cast<uint32_t>(count), mid) > bytes) low = mid;
        else high = mid;
    }
    const double slope = (low + high) / 2;

    const std::string folder = argv[1];
    mkdir(folder.c_str(), 0755);
    for (uint32_t f = 0; f < kFolders; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "/set-%02u", f);
        const std::string sub = folder + name;
        if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "varnelo_make_corpus: %s: %s\n", sub.c_str(), std::strerror(errno));
            return 1;
        }
    }

    std::vector<Plan> plans(count);
    for (uint32_t i = 0; i < count; ++i) {
        Plan &p = plans[i];
        Choices c(Mix(seed ^ 0xC0FFEEull) + i);
        p.size = SizeOf(seed, i, slope);
        p.enciphered = c.Below(2) == 1;
        p.key = Mix(seed * 1000003ull + i);
        const uint64_t fits = std::max<uint64_t>(1, p.size / 8192);
        p.records = static_cast<uint32_t>(1 + c.Below(std::min<uint64_t>(kMostRecords, fits)));
        const uint64_t roll = c.Below(100);
        // 2% each cut short, outside, stored short; 1% refused; the two
        // extremes stay whole.
        if (i > 1) {
            if (roll < 2) p.damage = Damage::kCutShort;
            else if (roll < 4) p.damage = Damage::kOutside;
            else if (roll < 6) p.damage = Damage::kStoredShort;
            else if (roll < 7) p.damage = Damage::kRefused;
        }
    }

    const auto start = std::chrono::steady_clock::now();
    std::atomic<uint32_t> next{0};
    std::atomic<uint64_t> written{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (uint64_t t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (uint32_t i; (i = next.fetch_add(1)) < count && !failed;) {
                char name[48];
                std::snprintf(name, sizeof name, "/set-%02u/c-%05u.img", i % kFolders, i);
                const int64_t size = Write(folder + name, plans[i]);
                if (size < 0) failed = true;
                else written += static_cast<uint64_t>(size);
            }
        });
    for (auto &w : workers) w.join();
    if (failed) return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint32_t enciphered = 0, damage[5] = {};
    for (const Plan &p : plans) {
        enciphered += p.enciphered ? 1 : 0;
        ++damage[static_cast<int>(p.damage)];
    }
    std::printf("made %llu containers (%llu plain, %u enciphered; %u cut short, %u with a record outside, "
                "%u stored short, %u cut inside the table), %llu bytes in %.1f s\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(count - enciphered), enciphered,
                damage[1], damage[2], damage[3], damage[4], static_cast<unsigned long long>(written.load()), seconds);
    return 0;
}
