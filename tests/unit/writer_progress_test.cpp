// The writer's progress listener (a call of the tools-only section): how
// far the finish has come, and whose data it was writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

namespace {

struct Heard {
    uint64_t written, total;
    uint32_t index;
};

void Note(void *context, uint64_t written, uint64_t total, uint32_t index) {
    static_cast<std::vector<Heard> *>(context)->push_back({written, total, index});
}

int32_t Discard(void *, uint64_t, const void *, size_t) { return 0; }

// A plain and an enciphered container of a large item, a small one and a
// run of bytes past them: the calls rise to the file's size in steps of at
// most 4 MiB, each with the size, and a call that names a record ends
// inside that record's bytes; both records are named.
TEST(WriterProgress, RisesToTheSizeNamingTheRecordBeingWritten) {
    const std::vector<uint8_t> big(9u << 20, 0x5a), small(100, 0x33), raw(5000, 0x77);
    for (const uint32_t form : {VARNELO_WRITE_PLAIN, VARNELO_WRITE_ENCIPHERED}) {
        SCOPED_TRACE(form);
        VarneloWriter *w = nullptr;
        ASSERT_EQ(varnelo_writer_create_sink(&Discard, nullptr, form, &w), VARNELO_ARCHIVE_OK);
        std::vector<Heard> heard;
        ASSERT_EQ(varnelo_writer_watch_progress(w, &Note, &heard), VARNELO_ARCHIVE_OK);
        for (const std::vector<uint8_t> *data : {&big, &small}) {
            VarneloWriterItem item{};
            item.source = VARNELO_SOURCE_MEMORY;
            item.data = data->data();
            item.size = data->size();
            ASSERT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_OK);
        }
        ASSERT_EQ(varnelo_writer_add_raw(
                      w, 20u << 20, raw.size(),
                      [](void *context, uint64_t position, void *buffer, size_t length, size_t *count) -> int32_t {
                          const auto *r = static_cast<const std::vector<uint8_t> *>(context);
                          const size_t n = std::min<size_t>(length, r->size() - position);
                          std::copy_n(r->data() + position, n, static_cast<uint8_t *>(buffer));
                          *count = n;
                          return 0;
                      },
                      const_cast<std::vector<uint8_t> *>(&raw)),
                  VARNELO_ARCHIVE_OK);
        ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK);
        VarneloWriteResult result{};
        ASSERT_EQ(varnelo_writer_result(w, &result), VARNELO_ARCHIVE_OK);
        std::vector<uint32_t> offsets(2);
        for (uint32_t i = 0; i < 2; ++i)
            ASSERT_EQ(varnelo_writer_placed(w, i, &offsets[i], nullptr, nullptr), VARNELO_ARCHIVE_OK);

        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.back().written, result.filesize);
        uint64_t before = 0;
        bool named[2] = {false, false};
        for (const Heard &h : heard) {
            EXPECT_EQ(h.total, result.filesize);
            EXPECT_GE(h.written, before);
            before = h.written;
            if (h.index == VARNELO_WRITE_NO_RECORD) continue;
            ASSERT_LT(h.index, 2u);
            named[h.index] = true;
            const uint64_t size = h.index == 0 ? big.size() : small.size();
            EXPECT_GT(h.written, offsets[h.index]);
            EXPECT_LE(h.written, offsets[h.index] + (size + 15) / 16 * 16);
        }
        // The large record comes in steps: the bar moves within it.
        size_t steps = 0;
        for (size_t i = 1; i < heard.size(); ++i) {
            if (heard[i].index != 0) continue;
            ++steps;
            EXPECT_LE(heard[i].written - heard[i - 1].written, uint64_t{4} << 20);
        }
        EXPECT_GE(steps, 3u);
        EXPECT_TRUE(named[0] && named[1]);
        // The listener is set before the finish only.
        EXPECT_EQ(varnelo_writer_watch_progress(w, &Note, &heard), VARNELO_ARCHIVE_E_STATE);
        varnelo_writer_free(w);
    }
    EXPECT_EQ(varnelo_writer_watch_progress(nullptr, &Note, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
}

// A null listener stops the calls.
TEST(WriterProgress, NullListenerHearsNothing) {
    VarneloWriter *w = nullptr;
    ASSERT_EQ(varnelo_writer_create_sink(&Discard, nullptr, VARNELO_WRITE_PLAIN, &w), VARNELO_ARCHIVE_OK);
    std::vector<Heard> heard;
    ASSERT_EQ(varnelo_writer_watch_progress(w, &Note, &heard), VARNELO_ARCHIVE_OK);
    ASSERT_EQ(varnelo_writer_watch_progress(w, nullptr, nullptr), VARNELO_ARCHIVE_OK);
    const uint8_t data[10] = {1};
    VarneloWriterItem item{};
    item.source = VARNELO_SOURCE_MEMORY;
    item.data = data;
    item.size = sizeof data;
    ASSERT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_OK);
    ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK);
    EXPECT_TRUE(heard.empty());
    varnelo_writer_free(w);
}

} // namespace
