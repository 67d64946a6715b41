// The table of a Nero image, read in process: the footer's pointer to the chunk list, and the
// first track of the list as disc-at-once and track-at-once images keep it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "disc/nero.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using disc::Fault;

// v as bytes big-endian bytes at b[at]. The vectors are made at their size and written in
// place.
void set_be(Bytes& b, std::size_t at, std::uint64_t v, int bytes) {
    // The most significant byte goes first: 2352 (0x0930) written as 2 bytes gives 0x09, 0x30. The
    // vector must already reach past at + bytes, since nothing here grows it.
    for (int i = 0; i < bytes; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
    }
}

// The length field counts the body alone, not the 8 bytes of id and length, so an empty "END!"
// chunk is 8 bytes long with length 0. Exactly four characters of id are copied, without the
// terminating NUL.
Bytes chunk(const char* id, const Bytes& body) {
    Bytes c(8 + body.size(), 0);
    std::copy(id, id + 4, c.begin());
    set_be(c, 4, body.size(), 4);
    std::copy(body.begin(), body.end(), c.begin() + 8);
    return c;
}

// A disc-at-once body: the 22-byte header, then one track of the given sector size starting
// at the given byte (64-bit fields for DAOX, 32-bit for DAOI).
Bytes dao_body(bool wide, std::uint16_t sector_size, std::uint64_t start) {
    // The body is 64 bytes when wide and 52 when narrow. The sector size lies at byte 34 in both;
    // the start lies at byte 48 when wide and at byte 44 when narrow. The other fields stay zero.
    Bytes b(22 + (wide ? 42 : 30), 0);
    set_be(b, 22 + 12, sector_size, 2);
    set_be(b, 22 + (wide ? 26 : 22), start, wide ? 8 : 4);
    return b;
}

// A track-at-once body with one track, whose start is its first field. No sector size is set here,
// so the ETN2 and ETNF cases expect a frame size of 0.
Bytes etn_body(bool wide, std::uint64_t start) {
    Bytes b(wide ? 32 : 20, 0);
    set_be(b, 0, start, wide ? 8 : 4);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    std::size_t size = 0;
    for (const Bytes& p : parts) size += p.size();
    // The full size is allocated before copying, so the running output iterator stays valid from
    // one part to the next.
    Bytes all(size);
    auto at = all.begin();
    for (const Bytes& p : parts) at = std::copy(p.begin(), p.end(), at);
    return all;
}

struct ChunkCase {
    const char* label;
    Bytes list;
    Fault fault;  // kNone: the track below
    disc::Hint track;
};

TEST(NeroChunks, GiveTheFirstTrackOrWhyNot) {
    const Bytes end = chunk("END!", {});
    // A sector size of 2448 gives frame size 0 but still a track, while a 40-byte DAOX body is
    // below the 64 bytes that hold one. An ETNF chunk behind "END!" must not be reached.
    const std::vector<ChunkCase> cases = {
        {"daox",
         cat({chunk("CUEX", Bytes(16, 0)), chunk("DAOX", dao_body(true, 2352, 352800)), end}),
         Fault::kNone,
         {2352, 352800, 0}},
        {"daoi",
         cat({chunk("CUES", Bytes(16, 0)), chunk("DAOI", dao_body(false, 2048, 307200)), end}),
         Fault::kNone,
         {2048, 307200, 0}},
        {"dao_odd_sector_size",
         cat({chunk("DAOX", dao_body(true, 2448, 0)), end}),
         Fault::kNone,
         {0, 0, 0}},
        {"etn2", cat({chunk("ETN2", etn_body(true, 1 << 20)), end}), Fault::kNone, {0, 1 << 20, 0}},
        {"etnf", cat({chunk("ETNF", etn_body(false, 4096)), end}), Fault::kNone, {0, 4096, 0}},
        {"dao_too_short_for_a_track", cat({chunk("DAOX", Bytes(40, 0)), end}), Fault::kNoTrack, {}},
        {"no_track_before_the_end",
         cat({end, chunk("ETNF", etn_body(false, 4096))}),
         Fault::kNoTrack,
         {}},
        {"chunk_past_the_list",
         cat({chunk("CUEX", Bytes(16, 0)), Bytes{'D', 'A', 'O', 'X', 0, 0, 1, 0}}),
         Fault::kChunkCut,
         {}},
    };
    // The list is passed without the file around it, so its position in the file goes along for
    // the fault to be reported as a file offset.
    constexpr std::uint64_t kListAt = 1000;
    for (const ChunkCase& c : cases) {
        disc::Result<disc::Hint> got =
            disc::nero::first_track(c.list.data(), c.list.size(), kListAt);
        if (c.fault != Fault::kNone) {
            ASSERT_FALSE(got) << c.label;
            EXPECT_EQ(got.problem().fault, c.fault) << c.label;
            if (c.fault == Fault::kChunkCut) {
                // The CUEX chunk takes 8 + 16 = 24 bytes, so the cut DAOX header starts at 1000 +
                // 24 = 1024. It claims 256 bytes of body and has none.
                EXPECT_EQ(got.problem().at, kListAt + 24) << c.label;
            }
            continue;
        }
        ASSERT_TRUE(got) << c.label;
        EXPECT_EQ(got->frame_size, c.track.frame_size) << c.label;
        EXPECT_EQ(got->file_offset, c.track.file_offset) << c.label;
    }
}

TEST(NeroFooter, PointsToAChunkListInsideTheFile) {
    struct Case {
        const char* label;
        Bytes tail;  // the last 12 bytes
        std::uint64_t size;
        bool nero;
        Fault fault;
        std::uint64_t offset, list_size;
    };
    // The tag opens the 12 bytes and a 64-bit offset follows it.
    auto ner5 = [](std::uint64_t at) {
        Bytes t = {'N', 'E', 'R', '5', 0, 0, 0, 0, 0, 0, 0, 0};
        set_be(t, 4, at, 8);
        return t;
    };
    // This footer is 8 bytes long, so the tag stands at byte 4 of the tail, before a 32-bit
    // offset.
    auto nero = [](std::uint32_t at) {
        Bytes t = {0, 0, 0, 0, 'N', 'E', 'R', 'O', 0, 0, 0, 0};
        set_be(t, 8, at, 4);
        return t;
    };
    // The list runs from its offset up to the footer: 100500 - 12 - 100000 = 488 for NER5, and
    // 100500 - 8 - 100000 = 492 for NERO. Offset 100490 lies past 100488, where the footer starts.
    // The all-ones offset would wrap round to a small number if 12 were added to it.
    const Case cases[] = {
        {"ner5", ner5(100000), 100500, true, Fault::kNone, 100000, 488},
        {"nero", nero(100000), 100500, true, Fault::kNone, 100000, 492},
        {"ner5_past_the_footer", ner5(100490), 100500, true, Fault::kFooterDoesNotFit, 0, 0},
        {"ner5_past_the_end", ner5(~std::uint64_t{0}), 100500, true, Fault::kFooterDoesNotFit, 0,
         0},
        {"list_over_its_cap", ner5(10), 10 + 12 + disc::nero::kMaxChunkListBytes + 1, true,
         Fault::kFooterDoesNotFit, 0, 0},
        {"list_at_its_cap", ner5(10), 10 + 12 + disc::nero::kMaxChunkListBytes, true, Fault::kNone,
         10, disc::nero::kMaxChunkListBytes},
        {"no_footer", Bytes(12, 'x'), 100500, false, Fault::kNone, 0, 0},
        {"file_shorter_than_a_footer", ner5(0), 11, false, Fault::kNone, 0, 0},
    };
    for (const Case& c : cases) {
        // The answer has two layers: an empty optional means no footer, and a result holding a
        // problem means a footer whose list does not fit.
        auto got = disc::nero::footer(c.tail.data(), c.size);
        ASSERT_EQ(got.has_value(), c.nero) << c.label;
        if (!got) continue;
        if (c.fault != Fault::kNone) {
            ASSERT_FALSE(*got) << c.label;
            EXPECT_EQ(got->problem().fault, c.fault) << c.label;
            continue;
        }
        ASSERT_TRUE(*got) << c.label;
        EXPECT_EQ((*got)->offset, c.offset) << c.label;
        EXPECT_EQ((*got)->size, c.list_size) << c.label;
    }
}

}  // namespace
