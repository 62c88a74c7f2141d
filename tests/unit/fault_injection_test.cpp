// Failing heap and disk, one injection point after another: a whole session
// (open, find every item, read every item to its end, close) runs again and
// again with the Nth allocation, read, size query, open or close made to
// fail, once or from then on, or the Nth read cut short (ending there or
// failing part of the way), until N lies past the
// last such call of the session. Every run must end with the operation's
// failure value or the right bytes, and leave no allocation and no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "container/image.h"
#include "container/items.h"
#include "container/read.h"
#include "support/builder.h"
#include "support/fault.h"
#include "support/tags.h"

namespace {

using namespace varnelo::testing;
using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 11 + seed + (i >> 8));
    return v;
}

struct Wanted {
    std::string maintype, subtype; // as passed to Img_OpenItem
    uint32_t index;
    Bytes stored;     // the item's stored bytes in plain form
    uint32_t filelen; // where reading ends...
    uint32_t end;     // ...or, when stored shorter, where it stops: min(filelen, storelen)
};

// What a session saw.
struct Session {
    bool opened = false;
    size_t found = 0;
    size_t complete = 0; // items read up to their end
};

enum class Plan { Once, FromThenOn, ShortRead, BrokenRead };

// The lengths a session reads with: aligned reads, reads that leave the
// 16-byte grid, and reads from off the grid, in turn.
constexpr uint32_t kLengths[] = {64, 5, 27, 16, 100, 3, 48};

class FaultInjection : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        Faults::Reset();
        allocations_ = Faults::LiveAllocations();
        files_ = Faults::OpenFiles();

        ContainerBuilder b(GetParam());
        b.table_at(88); // the table's blocks off the file's grid
        Add(b, "ALPHA", "first", Pattern(40, 1));
        ItemDesc offgrid{"DATA", "off the grid", Pattern(1000, 2)};
        offgrid.offset = 88 + 4 * 1024 + 40 + 67; // not a multiple of 16
        Add(b, std::move(offgrid));
        ItemDesc longer{"DATA", "stored past end", Pattern(48, 3)};
        longer.filelen = 40; // bytes 40..47 may be placed but never counted
        Add(b, std::move(longer));
        ItemDesc shorter{"VIDEZOR ", "stored short", Pattern(30, 4)};
        shorter.filelen = 70; // reading stops at 30
        Add(b, std::move(shorter));
        path_ = dir_.file("faults.img");
        b.write(path_);
        table_ = b.plain_table();
        for (Wanted &w : items_) {
            w.stored = b.stored(w.index);
            const PlacedItem at = b.placed(w.index);
            w.filelen = at.filelen;
            w.end = std::min(at.filelen, at.storelen);
        }
    }

    void Add(ContainerBuilder &b, const std::string &m, const std::string &s, Bytes data) {
        Add(b, ItemDesc{m, s, std::move(data)});
    }
    void Add(ContainerBuilder &b, ItemDesc desc) {
        Wanted w;
        w.maintype = Tag(desc.maintype, 8);
        w.subtype = Tag(desc.subtype, 16);
        w.index = static_cast<uint32_t>(b.add(std::move(desc)));
        items_.push_back(w);
    }

    // Reads one item to its end, checking every call: a count of 0 leaves the
    // position where it was, any other count delivers the item's next bytes,
    // and nothing is written past the n bytes a read may place. Gives up after
    // `patience` reads in a row that deliver nothing. Returns true when the
    // end was reached.
    bool ReadAll(ImageHandle *image, ItemHandle *item, const Wanted &w, int patience) {
        int idle = 0;
        for (size_t call = 0; call < 400; ++call) {
            const uint32_t length = kLengths[call % std::size(kLengths)];
            const uint32_t pos = item->pos;
            const uint32_t storelen = static_cast<uint32_t>(w.stored.size());
            const uint32_t n = pos < storelen ? std::min(length, storelen - pos) : 0;
            Bytes buffer(length + 32, 0xA5);
            const uint32_t got = Img_ReadItemData(image, item, buffer.data(), length);
            EXPECT_EQ(item->pos, pos + got);
            EXPECT_LE(pos + got, w.end);
            if (got > 0) {
                EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, w.stored.begin() + pos))
                    << "item " << w.index << " at " << pos << ", " << got << " bytes";
            }
            EXPECT_TRUE(std::all_of(buffer.begin() + n, buffer.end(), [](uint8_t v) { return v == 0xA5; }))
                << "item " << w.index << " at " << pos << ": written past " << n << " bytes";
            if (item->pos == w.end) return true;
            idle = got == 0 ? idle + 1 : 0;
            if (idle >= patience) return false;
        }
        ADD_FAILURE() << "item " << w.index << " never ends";
        return false;
    }

    Session Run(int patience) {
        Session s;
        ImageHandle *image = Img_Open(path_.c_str());
        s.opened = image != nullptr;
        if (image == nullptr) return s;
        // An open that succeeds has the whole table, never bytes that did not arrive.
        EXPECT_TRUE(std::equal(table_.begin(), table_.end(), image->itemtable));
        // Last item first, so that no read finds the file pointer (which the
        // Windows backend moves) already where it reads.
        for (auto w_at = items_.rbegin(); w_at != items_.rend(); ++w_at) {
            const Wanted &w = *w_at;
            ItemHandle *item = Img_OpenItem(image, w.maintype.c_str(), w.subtype.c_str());
            if (item == nullptr) continue;
            ++s.found;
            EXPECT_EQ(item->index, w.index);
            EXPECT_EQ(Img_GetItemSize(image, item), w.filelen);
            if (ReadAll(image, item, w, patience)) ++s.complete;
            EXPECT_EQ(Img_CloseItem(image, item), 0);
        }
        Img_Close(image);
        return s;
    }

    // Runs sessions with the Nth call of `op` failing under `plan`, N = 1, 2,
    // ... until a session makes fewer than N such calls. Returns the number of
    // injection points reached.
    uint64_t Sweep(Op op, Plan plan, uint32_t short_bytes = 0) {
        uint64_t points = 0;
        int64_t outstanding = 0, open = 0; // the most seen after any point
        auto report = [&] {
            static const char *const ops[] = {"alloc", "open", "read", "size", "close"};
            static const char *const plans[] = {"once", "from then on", "short", "broken off"};
            std::printf("[ FAULTS   ] %s %s %s%s: %llu points, at most %lld allocations and %lld files left\n",
                        GetParam() ? "enciphered" : "plain", ops[static_cast<int>(op)],
                        plans[static_cast<int>(plan)],
                        plan >= Plan::ShortRead ? (" after " + std::to_string(short_bytes)).c_str() : "",
                        static_cast<unsigned long long>(points), static_cast<long long>(outstanding),
                        static_cast<long long>(open));
            return points;
        };
        for (uint64_t nth = 1;; ++nth) {
            Faults::Reset();
            if (plan == Plan::ShortRead || plan == Plan::BrokenRead) {
                Faults::ShortRead(nth, short_bytes, plan == Plan::BrokenRead);
            } else {
                Faults::Fail(op, nth, plan == Plan::FromThenOn);
            }
            // A single failure or short read is followed by reads that work,
            // so every item found must still be read to its end.
            const Session s = Run(plan == Plan::FromThenOn ? 1 : 3);
            const bool reached = Faults::Calls(op) >= nth;
            Faults::Reset();

            EXPECT_EQ(Faults::LiveAllocations(), allocations_) << "allocations outstanding after point " << nth;
            EXPECT_EQ(Faults::OpenFiles(), files_) << "files open after point " << nth;
            outstanding = std::max(outstanding, Faults::LiveAllocations() - allocations_);
            open = std::max(open, Faults::OpenFiles() - files_);
            if (plan != Plan::FromThenOn && s.opened) {
                EXPECT_EQ(s.complete, s.found) << "point " << nth;
                if (op != Op::Alloc) {
                    EXPECT_EQ(s.found, items_.size()) << "point " << nth;
                }
            }
            if (!reached) {
                // The last session ran clean: everything found and read.
                EXPECT_TRUE(s.opened);
                EXPECT_EQ(s.found, items_.size());
                EXPECT_EQ(s.complete, items_.size());
                return report();
            }
            ++points;
            if (::testing::Test::HasFailure()) return report(); // one failing point is enough to see
        }
    }

    TempDir dir_;
    std::string path_;
    std::vector<Wanted> items_;
    Bytes table_; // the item table in plain form
    int64_t allocations_ = 0;
    int64_t files_ = 0;
};

TEST_P(FaultInjection, AllocationFailures) {
    // Open: the handle, three schedules, table, scratch; lookups: four item
    // handles; reads: one staging buffer each.
    EXPECT_GT(Sweep(Op::Alloc, Plan::Once), 10u);
    EXPECT_GT(Sweep(Op::Alloc, Plan::FromThenOn), 10u);
}

TEST_P(FaultInjection, ReadFailures) {
    EXPECT_GT(Sweep(Op::Read, Plan::Once), 10u);
    EXPECT_GT(Sweep(Op::Read, Plan::FromThenOn), 10u);
}

TEST_P(FaultInjection, ShortReads) {
    // Nothing at all, less than a block, and one block and a bit; the read
    // then ends (the end of the file) or fails (it broke off part of the way).
    for (uint32_t bytes : {0u, 7u, 19u}) {
        EXPECT_GT(Sweep(Op::Read, Plan::ShortRead, bytes), 10u) << bytes;
        EXPECT_GT(Sweep(Op::Read, Plan::BrokenRead, bytes), 10u) << bytes;
    }
}

TEST_P(FaultInjection, SizeOpenAndCloseFailures) {
    EXPECT_EQ(Sweep(Op::Size, Plan::Once), 1u);
    EXPECT_EQ(Sweep(Op::Open, Plan::Once), 1u);
    EXPECT_EQ(Sweep(Op::Close, Plan::Once), 1u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEnciphered, FaultInjection, ::testing::Bool(),
                         [](const auto &param) { return param.param ? "Enciphered" : "Plain"; });

// A table that the file cannot hold is refused before it is allocated, also
// when the file's size cannot be told: the open then fails rather than
// allocating whatever the header asks for.
TEST(FaultInjectionOpen, UnknownFileSizeAllocatesNoTable) {
    const int64_t allocations = Faults::LiveAllocations();
    TempDir dir;
    for (bool enciphered : {false, true}) {
        for (uint32_t count : {3u, 0x3FFFFFu}) {
            ContainerBuilder b(enciphered);
            for (int i = 0; i < 3; ++i) b.add(ItemDesc{"M", std::to_string(i), Pattern(16, 0)});
            b.item_count(count);
            const std::string path = dir.file("size.img");
            b.write(path);
            Faults::Reset();
            Faults::Fail(Op::Size, 1);
            ImageHandle *image = Img_Open(path.c_str());
            EXPECT_EQ(image, nullptr) << count;
            EXPECT_EQ(Faults::Calls(Op::Alloc), 4u) << "handle and three schedules only";
            Img_Close(image);
            EXPECT_EQ(Faults::LiveAllocations(), allocations);
            EXPECT_EQ(Faults::OpenFiles(), 0);
        }
    }
    Faults::Reset();
}

// Reads of more than one 10 MiB chunk, with the second chunk's read failing
// or cut short: the count is the first chunk's, and the next call goes on
// from there.
TEST(FaultInjectionChunks, SecondChunkFailsOrArrivesShort) {
    constexpr uint32_t kChunk = varnelo::container::kStagingBytes;
    const int64_t allocations = Faults::LiveAllocations();
    TempDir dir;
    for (bool enciphered : {false, true}) {
        ContainerBuilder b(enciphered);
        b.add(ItemDesc{"BIG", "two chunks", Pattern(kChunk + 40, 5)});
        const std::string path = dir.file("big.img");
        b.write(path);
        const Bytes stored = b.stored(0);
        for (int variant = 0; variant < 3; ++variant) {
            Faults::Reset();
            ImageHandle *image = Img_Open(path.c_str());
            ASSERT_NE(image, nullptr);
            ItemHandle *item = Img_OpenItem(image, Tag("BIG", 8).c_str(), Tag("two chunks", 16).c_str());
            ASSERT_NE(item, nullptr);
            const uint64_t next = Faults::Calls(Op::Read) + 2; // the second chunk's read
            if (variant == 0) Faults::Fail(Op::Read, next);
            if (variant == 1) Faults::ShortRead(next, 0);
            if (variant == 2) Faults::ShortRead(next, 21); // one whole block and 5 bytes
            Bytes buffer(kChunk + 64, 0xA5);
            const uint32_t first = Img_ReadItemData(image, item, buffer.data(), kChunk + 64);
            const uint32_t arrived = variant == 2 ? (enciphered ? 16 : 21) : 0;
            EXPECT_EQ(first, kChunk + arrived) << enciphered << variant;
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + first, stored.begin()));
            const uint32_t rest = Img_ReadItemData(image, item, buffer.data(), kChunk + 64);
            EXPECT_EQ(first + rest, kChunk + 40) << enciphered << variant;
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + rest, stored.begin() + first));
            EXPECT_EQ(Img_CloseItem(image, item), 0);
            Img_Close(image);
            EXPECT_EQ(Faults::LiveAllocations(), allocations);
            EXPECT_EQ(Faults::OpenFiles(), 0);
        }
    }
    Faults::Reset();
}

} // namespace
