// The pixel machinery on its own: colour words, the palette, the header bytes, the archive
// primitives, the buffered stream and the bottom-up row emission with the 7-to-8 stretch.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/archive.hpp"
#include "bitmap/bmp_file.hpp"
#include "bitmap/bmp_header.hpp"
#include "bitmap/color.hpp"
#include "bitmap/picture_file.hpp"
#include "bitmap/png_file.hpp"
#include "bitmap/rows.hpp"
#include "bitmap/staging.hpp"
#include "host/files.hpp"
#include "host/stream.hpp"
#include "support.hpp"

namespace {

using testing_support::Bytes;
using testing_support::hex_diff;
using namespace testing_support::pictures;
using vmx::Rgb;

using testing_support::noise;

host::InStream stream_over(const Bytes& bytes) {
    return host::InStream(std::make_unique<host::MemorySource>(bytes));
}

// ---------------------------------------------------------------------------------------------
// Colour words and the level table

static_assert(vmx::decode_color15(0x7FFF) == Rgb{255, 255, 255});
static_assert(vmx::decode_color15(0xFFFF) == Rgb{255, 255, 255});
static_assert(vmx::decode_color15(0x8000) == Rgb{0, 0, 0});
static_assert(vmx::decode_color15(0x001F) == Rgb{255, 0, 0});
static_assert(vmx::decode_color15(0x03E0) == Rgb{0, 255, 0});
static_assert(vmx::decode_color15(0x7C00) == Rgb{0, 0, 255});

TEST(ColourWord, LevelTableIsRoundedScaleOf31To255) {
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_EQ(vmx::level5to8[i], static_cast<int>(std::lround(i * 255.0 / 31.0))) << "i=" << i;
    }
}

TEST(ColourWord, EachChannelTakesItsOwnFiveBits) {
    for (unsigned i = 0; i < 32; ++i) {
        const auto level = static_cast<std::uint8_t>(std::lround(i * 255.0 / 31.0));
        const auto w = static_cast<vmx::Color15>(i);
        EXPECT_EQ(vmx::decode_color15(w), (Rgb{level, 0, 0})) << "red " << i;
        EXPECT_EQ(vmx::decode_color15(static_cast<vmx::Color15>(w << 5)), (Rgb{0, level, 0}))
            << "green " << i;
        EXPECT_EQ(vmx::decode_color15(static_cast<vmx::Color15>(w << 10)), (Rgb{0, 0, level}))
            << "blue " << i;
        EXPECT_EQ(vmx::decode_color15(static_cast<vmx::Color15>(0x8000 | w << 5)),
                  (Rgb{0, level, 0}))
            << "bit 15 with green " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Palette block and colour table

TEST(Palette, ReadsHighByteFirstAndEndsFiveHundredTwelveBytesOn) {
    Bytes archive = noise(3, 1);  // the block starts part-way into the stream
    Bytes block = noise(512, 2);
    archive.insert(archive.end(), block.begin(), block.end());
    archive.push_back(0x55);
    host::InStream in = stream_over(archive);
    in.seek(3);
    vmx::Palette pal{};
    vmx::read_palette15(in, pal);
    for (int i = 0; i < 256; ++i) {
        const unsigned word = block[2 * i] << 8 | block[2 * i + 1];
        const Rgb want{level_8bit(word & 31), level_8bit(word >> 5 & 31),
                       level_8bit(word >> 10 & 31)};
        ASSERT_EQ(pal[i], want) << "entry " << i;
    }
    EXPECT_EQ(in.tell(), 3u + 512u);
    EXPECT_FALSE(in.eof());
}

TEST(Palette, BlockCutShortByTheEndFillsEveryEntryWithFFBytes) {
    // Entry 0 complete (pure green), entry 1 has only its high byte, the rest has no bytes.
    host::InStream in = stream_over(Bytes{0x03, 0xE0, 0x00});
    vmx::Palette pal{};
    vmx::read_palette15(in, pal);
    EXPECT_EQ(pal[0], (Rgb{0, 255, 0}));
    // 0x00FF: red 31, green level 7 (bits 5-7 set), blue 0.
    EXPECT_EQ(pal[1], (Rgb{255, 58, 0}));
    for (int i = 2; i < 256; ++i) ASSERT_EQ(pal[i], (Rgb{255, 255, 255})) << "entry " << i;
    EXPECT_TRUE(in.eof());
}

TEST(Palette, ColourTableIsBlueGreenRedZero) {
    vmx::Palette pal{};
    pal[0] = Rgb{255, 0, 0};
    pal[1] = Rgb{1, 2, 3};
    pal[255] = Rgb{0x10, 0x20, 0x30};
    host::MemorySink sink;
    vmx::write_bmp_palette(pal, sink);
    ASSERT_EQ(sink.bytes.size(), 1024u);
    EXPECT_EQ(Bytes(sink.bytes.begin(), sink.bytes.begin() + 8),
              (Bytes{0x00, 0x00, 0xFF, 0x00, 0x03, 0x02, 0x01, 0x00}));
    EXPECT_EQ(Bytes(sink.bytes.begin() + 8, sink.bytes.begin() + 12), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Bytes(sink.bytes.end() - 4, sink.bytes.end()), (Bytes{0x30, 0x20, 0x10, 0x00}));
}

// The same writer makes PNG's PLTE (red, green, blue, three bytes an entry) and stops at count.
TEST(Palette, ColourTableInEachEntryForm) {
    vmx::Palette pal{};
    pal[0] = Rgb{1, 2, 3};
    pal[1] = Rgb{4, 5, 6};
    pal[2] = Rgb{7, 8, 9};
    struct Case {
        vmx::ChannelOrder channels;
        std::size_t entry_bytes;
        Bytes want;
    };
    using vmx::ChannelOrder;
    const Case cases[] = {
        {ChannelOrder::kRgb, 3, {1, 2, 3, 4, 5, 6, 0xEE, 0xEE}},
        {ChannelOrder::kBgr, 3, {3, 2, 1, 6, 5, 4, 0xEE, 0xEE}},
        {ChannelOrder::kRgb, 4, {1, 2, 3, 0, 4, 5, 6, 0, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        Bytes got(c.want.size(), 0xEE);
        vmx::write_color_table(pal, c.channels, c.entry_bytes, 2, got.data());
        EXPECT_EQ(got, c.want) << c.entry_bytes;
    }
}

// ---------------------------------------------------------------------------------------------
// BMP header

TEST(BmpHeader, DefaultPresetBytes) {
    const Bytes want = {
        'B',  'M',               // bfType
        0x36, 0x1C, 0x01, 0x00,  // bfSize 72758
        0x00, 0x00, 0x00, 0x00,  // bfReserved1, bfReserved2
        0x36, 0x04, 0x00, 0x00,  // bfOffBits 1078
        0x28, 0x00, 0x00, 0x00,  // biSize 40
        0x40, 0x01, 0x00, 0x00,  // biWidth 320
        0xE0, 0x00, 0x00, 0x00,  // biHeight 224
        0x01, 0x00, 0x08, 0x00,  // biPlanes 1, biBitCount 8
        0x00, 0x00, 0x00, 0x00,  // biCompression
        0x00, 0x18, 0x01, 0x00,  // biSizeImage 71680
        0x00, 0x00, 0x00, 0x00,  // biXPelsPerMeter
        0x00, 0x00, 0x00, 0x00,  // biYPelsPerMeter
        0x00, 0x01, 0x00, 0x00,  // biClrUsed 256
        0x00, 0x00, 0x00, 0x00,  // biClrImportant
    };
    auto bytes = vmx::serialize_bmp_header(vmx::kDefaultPreset);
    EXPECT_EQ(hex_diff(want, Bytes(bytes.begin(), bytes.end())), "");

    // An eyecatch picture gets exactly the preset's header from its description.
    vmx::PictureDescription picture;
    picture.width = 320;
    picture.height = 224;
    picture.kind = vmx::RowKind::kIndexed;
    bytes = vmx::serialize_bmp_header(vmx::bmp_header_for(picture));
    EXPECT_EQ(hex_diff(want, Bytes(bytes.begin(), bytes.end())), "");
}

TEST(BmpHeader, AspectPresetBytes) {
    const Bytes want = {
        'B',  'M',               // bfType
        0x36, 0xC0, 0x03, 0x00,  // bfSize 245814
        0x00, 0x00, 0x00, 0x00,  // bfReserved1, bfReserved2
        0x36, 0x00, 0x00, 0x00,  // bfOffBits 54
        0x28, 0x00, 0x00, 0x00,  // biSize 40
        0x40, 0x01, 0x00, 0x00,  // biWidth 320
        0x00, 0x01, 0x00, 0x00,  // biHeight 256
        0x01, 0x00, 0x18, 0x00,  // biPlanes 1, biBitCount 24
        0x00, 0x00, 0x00, 0x00,  // biCompression
        0x00, 0xC0, 0x03, 0x00,  // biSizeImage 245760
        0x00, 0x00, 0x00, 0x00,  // biXPelsPerMeter
        0x00, 0x00, 0x00, 0x00,  // biYPelsPerMeter
        0x00, 0x00, 0x00, 0x00,  // biClrUsed 0
        0x00, 0x00, 0x00, 0x00,  // biClrImportant
    };
    auto bytes = vmx::serialize_bmp_header(vmx::kAspectPreset);
    EXPECT_EQ(hex_diff(want, Bytes(bytes.begin(), bytes.end())), "");

    vmx::PictureDescription picture;
    picture.width = 320;
    picture.height = 224;
    picture.kind = vmx::RowKind::kIndexedAspect;
    bytes = vmx::serialize_bmp_header(vmx::bmp_header_for(picture));
    EXPECT_EQ(hex_diff(want, Bytes(bytes.begin(), bytes.end())), "");
}

TEST(BmpHeader, PictureSizesFollowTheDepthRules) {
    struct Case {
        std::int32_t width, height;
        int bits;
        std::uint32_t file_size;
    };
    const Case cases[] = {
        {640, 448, 8, 287798},   {640, 512, 24, 983094},  {288, 144, 24, 124470},
        {288, 164, 24, 141750},  {576, 144, 24, 248886},  {576, 164, 24, 283446},
        {5, 3, 24, 54 + 16 * 3}, {5, 3, 8, 1078 + 8 * 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.bits));
        auto bytes = vmx::serialize_bmp_header(vmx::bmp_header_for(c.width, c.height, c.bits));
        const Bytes got(bytes.begin(), bytes.end());
        EXPECT_EQ(hex_diff(bmp_header_bytes(c.width, c.height, c.bits), got), "");
        EXPECT_EQ(testing_support::get_le32(got, 2), c.file_size);
    }
}

// ---------------------------------------------------------------------------------------------
// Archive primitives

static_assert(vmx::read_be32(std::array<std::uint8_t, 4>{0x00, 0x00, 0x02, 0x80}.data()) == 640);
static_assert(vmx::read_be32(std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}.data()) ==
              4294967295u);
static_assert(vmx::sector_end_target(5000, -1) == 6143);
static_assert(vmx::sector_end_target(5000, 0) == 6144);
static_assert(vmx::sector_end_target(4096, -1) == 6143);

TEST(ArchivePrimitives, BigEndianWords) {
    const std::uint8_t src[] = {0x00, 0x00, 0x02, 0x80, 0xFF, 0xFF,
                                0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78};
    std::uint32_t one = 0;
    vmx::read_be32(&one, src + 4);
    EXPECT_EQ(one, 4294967295u);
    std::uint32_t three[3] = {};
    vmx::read_be32_array(three, src, 3);
    EXPECT_EQ(three[0], 640u);
    EXPECT_EQ(three[1], 4294967295u);
    EXPECT_EQ(three[2], 0x12345678u);
}

TEST(ArchivePrimitives, SectorMoves) {
    struct Case {
        std::uint64_t from;
        std::int16_t delta;
        std::uint64_t to;
    };
    const Case cases[] = {
        {5000, -1, 6143}, {5000, 0, 6144},   {4096, -1, 6143}, {4096, 0, 6144},
        {0, -1, 2047},    {0, 0, 2048},      {2047, -1, 2047}, {2047, 0, 2048},
        {2048, -1, 4095}, {9000, -1, 10239},  // past the end of the data
    };
    const Bytes data = noise(8192, 3);
    for (const Case& c : cases) {
        host::InStream in = stream_over(data);
        in.seek(static_cast<std::int64_t>(c.from));
        in.getc();
        in.seek(static_cast<std::int64_t>(c.from));
        vmx::skip_to_sector_end(in, c.delta);
        EXPECT_EQ(in.tell(), c.to) << c.from << " with " << c.delta;
        EXPECT_FALSE(in.eof());
    }
}

TEST(ArchivePrimitives, ProbeEnd) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    host::InStream in = stream_over(data);

    in.seek(9);
    EXPECT_FALSE(vmx::probe_end(in));
    EXPECT_EQ(in.tell(), 9u);
    EXPECT_EQ(in.getc(), 10);  // the probed byte is read again

    in.seek(0);
    EXPECT_FALSE(vmx::probe_end(in));
    EXPECT_EQ(in.tell(), 0u);

    in.seek(10);
    EXPECT_TRUE(vmx::probe_end(in));
    in.seek(4000);
    EXPECT_TRUE(vmx::probe_end(in));

    host::InStream empty = stream_over({});
    EXPECT_TRUE(vmx::probe_end(empty));
}

// ---------------------------------------------------------------------------------------------
// The buffered stream

// Counts the fetches that reach the bytes, and fails every fetch that touches [fail_from, end).
class CountingSource final : public host::Source {
  public:
    CountingSource(Bytes bytes, int* fetches, std::uint64_t fail_from = UINT64_MAX)
        : bytes_(std::move(bytes)), fetches_(fetches), fail_from_(fail_from) {}
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        ++*fetches_;
        if (offset + n > fail_from_) return -1;
        return inner_.read_at(offset, dst, n);
    }

  private:
    Bytes bytes_;
    host::MemorySource inner_{bytes_};
    int* fetches_;
    std::uint64_t fail_from_;
};

constexpr std::size_t kBlock = 64 * 1024;

TEST(InStream, ReadsPastTheEndZeroFillAndSetEndOfFile) {
    const Bytes data = noise(100, 4);
    host::InStream in = stream_over(data);
    in.seek(97);
    Bytes got(8, 0xAA);
    EXPECT_EQ(in.read(got.data(), got.size()), 3u);
    EXPECT_EQ(got, (Bytes{data[97], data[98], data[99], 0, 0, 0, 0, 0}));
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.error());
    EXPECT_EQ(in.tell(), 100u);

    EXPECT_EQ(in.getc(), -1);
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(in.tell(), 100u);
}

TEST(InStream, SeekClearsEndOfFile) {
    const Bytes data = noise(10, 5);
    host::InStream in = stream_over(data);
    in.seek(10);
    EXPECT_EQ(in.getc(), -1);
    ASSERT_TRUE(in.eof());
    in.seek(2);
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(in.getc(), data[2]);
    in.seek(10);  // even a seek to the end itself
    EXPECT_FALSE(in.eof());
    in.seek_cur(-1);
    EXPECT_EQ(in.tell(), 9u);
    EXPECT_EQ(in.getc(), data[9]);
    EXPECT_FALSE(in.eof());
}

TEST(InStream, ReadErrorIsSticky) {
    int fetches = 0;
    const Bytes data = noise(3 * kBlock, 6);
    host::InStream in(std::make_unique<CountingSource>(data, &fetches, kBlock));
    EXPECT_EQ(in.getc(), data[0]);
    EXPECT_FALSE(in.error());
    in.seek(static_cast<std::int64_t>(kBlock) + 5);
    EXPECT_EQ(in.getc(), -1);
    EXPECT_TRUE(in.error());
    EXPECT_FALSE(in.eof());  // a failed read is no end of file, as with C streams
    in.seek(0);
    EXPECT_TRUE(in.error());
    EXPECT_EQ(in.getc(), data[0]);  // good bytes still read, the indicator stays
    EXPECT_TRUE(in.error());

    // A block read that runs into the failure keeps what it got and zero-fills the rest.
    in.seek(static_cast<std::int64_t>(kBlock) - 2);
    Bytes got(4, 0xAA);
    EXPECT_EQ(in.read(got.data(), got.size()), 2u);
    EXPECT_EQ(got, (Bytes{data[kBlock - 2], data[kBlock - 1], 0, 0}));
    EXPECT_FALSE(in.eof());
    EXPECT_TRUE(vmx::probe_end(in));
}

TEST(InStream, EndOfFileAfterAnErrorStillCounts) {
    int fetches = 0;
    const Bytes data = noise(100, 10);
    host::InStream in(std::make_unique<CountingSource>(data, &fetches, 2 * kBlock));
    in.seek(static_cast<std::int64_t>(2 * kBlock));
    EXPECT_EQ(in.getc(), -1);
    ASSERT_TRUE(in.error());
    in.seek(100);
    EXPECT_EQ(in.getc(), -1);
    EXPECT_TRUE(in.eof());
}

TEST(InStream, ReadsAcrossBlocks) {
    const Bytes data = noise(3 * kBlock + 100, 7);
    host::InStream in = stream_over(data);

    in.seek(static_cast<std::int64_t>(kBlock) - 6);
    Bytes got(2 * kBlock + 50);
    EXPECT_EQ(in.read(got.data(), got.size()), got.size());
    EXPECT_EQ(hex_diff(Bytes(data.begin() + kBlock - 6, data.begin() + 3 * kBlock + 44), got), "");
    EXPECT_EQ(in.tell(), 3 * kBlock + 44);
    EXPECT_FALSE(in.eof());

    in.seek(static_cast<std::int64_t>(kBlock) - 1);
    EXPECT_EQ(in.getc(), data[kBlock - 1]);
    EXPECT_EQ(in.getc(), data[kBlock]);

    // A size that is a whole number of blocks ends cleanly at the block edge.
    const Bytes whole = noise(2 * kBlock, 8);
    host::InStream in2 = stream_over(whole);
    in2.seek(static_cast<std::int64_t>(2 * kBlock) - 2);
    Bytes tail(4, 0xAA);
    EXPECT_EQ(in2.read(tail.data(), tail.size()), 2u);
    EXPECT_EQ(tail, (Bytes{whole[2 * kBlock - 2], whole[2 * kBlock - 1], 0, 0}));
    EXPECT_TRUE(in2.eof());
}

TEST(InStream, SeeksWithinBufferedBlocksDoNotFetchAgain) {
    int fetches = 0;
    const Bytes data = noise(10 * kBlock, 9);
    host::InStream in(std::make_unique<CountingSource>(data, &fetches));

    EXPECT_EQ(in.getc(), data[0]);
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(in.source_bytes_read(), kBlock);
    in.seek(1000);
    EXPECT_EQ(in.getc(), data[1000]);
    in.seek(kBlock - 1);
    EXPECT_EQ(in.getc(), data[kBlock - 1]);
    EXPECT_EQ(fetches, 1);

    // Eight blocks touched in turn, then all revisited: nothing more is fetched.
    for (std::size_t b = 1; b < 8; ++b) {
        in.seek(static_cast<std::int64_t>(b * kBlock + 17));
        EXPECT_EQ(in.getc(), data[b * kBlock + 17]);
    }
    EXPECT_EQ(fetches, 8);
    for (std::size_t b = 8; b-- > 0;) {
        in.seek(static_cast<std::int64_t>(b * kBlock + 3));
        EXPECT_EQ(in.getc(), data[b * kBlock + 3]);
    }
    EXPECT_EQ(fetches, 8);
    EXPECT_EQ(in.source_bytes_read(), 8 * kBlock);

    // A ninth block still reads the right bytes, and the others stay correct.
    in.seek(static_cast<std::int64_t>(9 * kBlock + 1));
    EXPECT_EQ(in.getc(), data[9 * kBlock + 1]);
    for (std::size_t b = 0; b < 10; ++b) {
        in.seek(static_cast<std::int64_t>(b * kBlock + 11));
        EXPECT_EQ(in.getc(), data[b * kBlock + 11]) << "block " << b;
    }
}

// Fails every fetch that touches [from, to): an unreadable stretch of sectors.
class HoleSource final : public host::Source {
  public:
    HoleSource(const Bytes& bytes, std::uint64_t from, std::uint64_t to, int* fetches)
        : inner_(bytes), from_(from), to_(to), fetches_(fetches) {}
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        ++*fetches_;
        if (offset < to_ && offset + n > from_) return -1;
        return inner_.read_at(offset, dst, n);
    }

  private:
    host::MemorySource inner_;
    std::uint64_t from_, to_;
    int* fetches_;
};

// A read of many blocks goes from the source straight into place where it can; what it gives
// (bytes, count, position, indicators) is what reading the same bytes one at a time gives.
TEST(InStream, LargeReadsGiveWhatSmallReadsGive) {
    constexpr std::uint64_t kSector = host::InStream::kSectorSize;
    struct Case {
        const char* name;
        std::size_t size;       // of the data
        std::uint64_t at;       // where the read starts
        std::size_t n;          // bytes asked for
        std::uint64_t hole[2];  // unreadable bytes, as whole sectors
        bool touch_first;       // the block at the start read before
        int fetches;            // of the large read; 0: not checked
    };
    const Case cases[] = {
        {"from a block's start", 4 * kBlock, 0, 3 * kBlock + 100, {0, 0}, false, 2},
        {"whole blocks", 4 * kBlock, kBlock, 2 * kBlock, {0, 0}, false, 1},
        {"from inside a block", 4 * kBlock, kBlock - 6, 2 * kBlock + 50, {0, 0}, false, 3},
        {"its first block held", 4 * kBlock, 0, 3 * kBlock, {0, 0}, true, 1},
        {"past the end", 2 * kBlock + 300, kBlock, 3 * kBlock, {0, 0}, false, 0},
        {"ending on a block edge", 3 * kBlock, kBlock, 3 * kBlock, {0, 0}, false, 0},
        {"a bad sector inside",
         5 * kBlock,
         0,
         4 * kBlock + 9,
         {2 * kBlock + 3 * kSector, 2 * kBlock + 4 * kSector},
         false,
         0},
        {"a bad block at the start",
         4 * kBlock,
         kBlock,
         2 * kBlock,
         {kBlock, 2 * kBlock},
         false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = noise(c.size, 12);
        int fetches = 0;
        host::InStream small(std::make_unique<HoleSource>(data, c.hole[0], c.hole[1], &fetches));
        small.seek(static_cast<std::int64_t>(c.at));
        Bytes want(c.n, 0xAA);
        std::size_t want_count = 0;
        for (std::size_t i = 0; i < c.n; ++i) want_count += small.read(&want[i], 1);

        host::InStream large(std::make_unique<HoleSource>(data, c.hole[0], c.hole[1], &fetches));
        if (c.touch_first) {
            large.seek(static_cast<std::int64_t>(c.at));
            large.getc();
        }
        large.seek(static_cast<std::int64_t>(c.at));
        fetches = 0;
        Bytes got(c.n, 0xAA);
        EXPECT_EQ(large.read(got.data(), got.size()), want_count);
        EXPECT_EQ(hex_diff(want, got), "");
        EXPECT_EQ(large.tell(), small.tell());
        EXPECT_EQ(large.eof(), small.eof());
        EXPECT_EQ(large.error(), small.error());
        if (small.error()) {
            EXPECT_EQ(large.error_offset(), small.error_offset());
        }
        if (c.fetches != 0) {
            EXPECT_EQ(fetches, c.fetches);
        }
        // What follows reads on as before.
        if (c.at + c.n < c.size) {
            EXPECT_EQ(large.getc(), small.getc());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Row emission

enum class Src { kIndexed, kDirect };

// A staged picture with its source colours worked out independently of the program.
struct Staged {
    std::int32_t width = 0;
    std::int32_t height = 0;
    Src src = Src::kIndexed;
    Bytes bytes;                       // the staging file
    vmx::Palette pal{};                // for indexed pictures
    std::vector<std::uint16_t> words;  // the palette as colour words

    Rows index_rows() const {
        Rows rows;
        for (std::int32_t y = 0; y < height; ++y) {
            rows.emplace_back(bytes.begin() + y * width, bytes.begin() + (y + 1) * width);
        }
        return rows;
    }
    Rows bgr_rows() const {
        Rows rows;
        for (std::int32_t y = 0; y < height; ++y) {
            Bytes row;
            for (std::int32_t x = 0; x < width; ++x) {
                std::uint16_t w;
                if (src == Src::kDirect) {
                    std::size_t at = 2 * static_cast<std::size_t>(y * width + x);
                    w = static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
                } else {
                    w = words[bytes[static_cast<std::size_t>(y * width + x)]];
                }
                Bytes px = bgr_of_word(w);
                row.insert(row.end(), px.begin(), px.end());
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }
};

Staged make_staged(Src src, std::int32_t width, std::int32_t height, std::uint32_t seed) {
    Staged s;
    s.width = width;
    s.height = height;
    s.src = src;
    const std::size_t per_pixel = src == Src::kDirect ? 2 : 1;
    s.bytes = noise(per_pixel * static_cast<std::size_t>(width * height), seed);
    Bytes pal_bytes = noise(512, seed + 1000);
    for (int i = 0; i < 256; ++i) {
        auto w = static_cast<std::uint16_t>(pal_bytes[2 * i] << 8 | pal_bytes[2 * i + 1]);
        s.words.push_back(w);
        s.pal[i] = Rgb{level_8bit(w & 31), level_8bit(w >> 5 & 31), level_8bit(w >> 10 & 31)};
    }
    return s;
}

// The output rows the format rules give for the staged rows, top row first.
Rows expected_rows(const Staged& s, vmx::RowKind kind) {
    if (kind == vmx::RowKind::kIndexed) return s.index_rows();
    if (vmx::is_aspect(kind)) return stretch_7_to_8(s.bgr_rows());
    return s.bgr_rows();
}

vmx::PictureDescription describe(const Staged& s, vmx::RowKind kind) {
    vmx::PictureDescription picture;
    picture.width = s.width;
    picture.height = s.height;
    picture.kind = kind;
    picture.palette = &s.pal;
    return picture;
}

// The pixel area of the BMP file the staged rows make.
Bytes emit(const Staged& s, vmx::RowKind kind, bool* ok = nullptr) {
    host::MemorySource staged(s.bytes);
    host::MemorySink sink;
    const vmx::PictureDescription picture = describe(s, kind);
    bool done = vmx::write_bmp(picture, staged, sink);
    if (ok != nullptr) *ok = done;
    const std::size_t pixels_at = kind == vmx::RowKind::kIndexed ? 54 + 1024 : 54;
    return Bytes(sink.bytes.begin() + static_cast<std::ptrdiff_t>(pixels_at), sink.bytes.end());
}

const char* kind_name(vmx::RowKind kind) {
    switch (kind) {
        case vmx::RowKind::kIndexed:
            return "indexed";
        case vmx::RowKind::kIndexedAspect:
            return "indexed aspect";
        case vmx::RowKind::kDirect:
            return "direct";
        case vmx::RowKind::kDirectAspect:
            return "direct aspect";
    }
    return "?";
}

TEST(EmitRows, EveryKindAgainstTheFormatRules) {
    struct Case {
        vmx::RowKind kind;
        std::int32_t width, height, output_rows, stride;
    };
    using K = vmx::RowKind;
    const Case cases[] = {
        {K::kIndexed, 16, 224, 224, 16},
        {K::kIndexedAspect, 16, 224, 256, 48},
        {K::kDirect, 8, 144, 144, 24},
        {K::kDirectAspect, 8, 144, 164, 24},
        {K::kIndexedAspect, 8, 144, 164, 24},
        {K::kDirectAspect, 16, 224, 256, 48},
        {K::kIndexedAspect, 4, 3, 3, 12},
        {K::kDirectAspect, 4, 6, 6, 12},
        {K::kIndexedAspect, 4, 7, 8, 12},
        {K::kDirectAspect, 4, 15, 17, 12},
        {K::kIndexed, 5, 9, 9, 8},
        {K::kDirect, 5, 9, 9, 16},
        {K::kIndexedAspect, 5, 9, 10, 16},
        {K::kDirectAspect, 5, 9, 10, 16},
        {K::kIndexed, 3, 1, 1, 4},
        {K::kDirect, 640, 20, 20, 1920},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        Src src = vmx::is_direct(c.kind) ? Src::kDirect : Src::kIndexed;
        Staged s = make_staged(src, c.width, c.height, seed++);
        const Rows rows = expected_rows(s, c.kind);
        bool ok = false;
        const Bytes got = emit(s, c.kind, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got.size(), static_cast<std::size_t>(c.output_rows * c.stride));
        EXPECT_EQ(hex_diff(bottom_up_padded(rows), got), "");
    }
}

// Pictures large enough to be read back and handed on in several bands, of widths whose rows
// need padding, each written band by band into a sink, also through a buffer kept from a
// larger picture, and from rows held in memory.
TEST(EmitRows, PicturesOfManyBandsInEveryWritingForm) {
    struct Case {
        vmx::RowKind kind;
        std::int32_t width, height;
    };
    using K = vmx::RowKind;
    const Case cases[] = {
        {K::kIndexed, 2001, 300},     {K::kIndexedAspect, 321, 600}, {K::kDirect, 1001, 301},
        {K::kDirectAspect, 333, 500}, {K::kIndexedAspect, 8192, 15}, {K::kDirectAspect, 1, 2000},
    };
    std::uint32_t seed = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        Src src = vmx::is_direct(c.kind) ? Src::kDirect : Src::kIndexed;
        Staged s = make_staged(src, c.width, c.height, seed++);
        const Rows rows = expected_rows(s, c.kind);
        bool ok = false;
        EXPECT_EQ(hex_diff(bottom_up_padded(rows), emit(s, c.kind, &ok)), "");
        EXPECT_TRUE(ok);

        const vmx::PictureDescription picture = describe(s, c.kind);
        host::MemorySource staged(s.bytes);
        host::MemorySink streamed;
        ASSERT_TRUE(vmx::write_bmp(picture, staged, streamed));
        // Filled with leftovers of a larger picture first, as the writer's buffer would be.
        std::vector<std::uint8_t> kept(streamed.bytes.size() + 100, 0xA5);
        host::MemorySink through_kept;
        ASSERT_TRUE(vmx::write_bmp(picture, staged, through_kept, kept));
        EXPECT_EQ(hex_diff(streamed.bytes, through_kept.bytes), "");
        // Rows held in memory are taken from there, not read into a buffer first.
        vmx::HeldRows held(s.bytes);
        host::MemorySink from_held;
        ASSERT_TRUE(vmx::write_bmp(picture, held, from_held, kept));
        EXPECT_EQ(hex_diff(streamed.bytes, from_held.bytes), "");
    }
}

// The files of both forms in a directory, BMP files below and above the size written without
// a name until complete: the bytes those of the forms, the size told that of the file, and
// nothing else left in the directory.
TEST(PictureFileWriter, BothFormsWriteTheirBytesAndTellTheSize) {
    struct Case {
        vmx::FileForm form;
        vmx::RowKind kind;
        std::int32_t width, height;
    };
    using K = vmx::RowKind;
    using F = vmx::FileForm;
    const Case cases[] = {
        {F::kBmp, K::kIndexed, 33, 20},
        {F::kBmp, K::kDirectAspect, 1000, 700},  // past the whole-file limit
        {F::kPng, K::kIndexed, 33, 20},
        {F::kPng, K::kDirect, 64, 30},
    };
    std::uint32_t seed = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)) + " " + std::to_string(c.width));
        testing_support::ScratchDir dir;
        const Staged s = make_staged(vmx::is_direct(c.kind) ? Src::kDirect : Src::kIndexed, c.width,
                                     c.height, seed++);
        vmx::PictureDescription picture;
        picture.stem = "Pic";
        picture.width = s.width;
        picture.height = s.height;
        picture.kind = c.kind;
        picture.palette = &s.pal;
        host::MemorySource staged(s.bytes);
        vmx::PictureFileWriter writer(dir.path() + testing_support::kSep, c.form);
        const std::string path = writer.write(picture, staged);
        EXPECT_EQ(path, dir / (c.form == F::kBmp ? "Pic.bmp" : "Pic.png"));
        const Bytes file = testing_support::read_file(path);
        EXPECT_EQ(writer.last_size(), file.size());
        host::MemorySink want;
        std::string reason;
        ASSERT_TRUE(c.form == F::kBmp ? vmx::write_bmp(picture, staged, want)
                                      : vmx::write_png(picture, staged, want, reason))
            << reason;
        EXPECT_EQ(hex_diff(want.bytes, file), "");
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
            ++entries;
        EXPECT_EQ(entries, 1u);
    }
}

// One-pixel-wide direct pictures whose red level per row is given; the red byte of each written
// row, in the order written.
std::vector<int> red_written(const std::vector<int>& red_levels, vmx::RowKind kind) {
    Staged s;
    s.width = 1;
    s.height = static_cast<std::int32_t>(red_levels.size());
    s.src = Src::kDirect;
    for (int level : red_levels) {
        s.bytes.push_back(0);
        s.bytes.push_back(static_cast<std::uint8_t>(level));
    }
    const Bytes got = emit(s, kind);
    std::vector<int> reds;
    for (std::size_t at = 2; at < got.size(); at += 4) reds.push_back(got[at]);
    return reds;
}

TEST(EmitRows, StretchOfOneGroupByHand) {
    // Levels 0 and 31 are 0 and 255; 10 is 82; 20 is 165.
    const std::vector<int> reds =
        red_written({20, 20, 20, 20, 20, 10, 31}, vmx::RowKind::kDirectAspect);
    const std::vector<int> want = {
        255,                     // k = 8: group row 6 alone
        (255 * 1 + 82 * 6) / 7,  // k = 7: 106
        (82 * 2 + 165 * 5) / 7,  // k = 6: 141
        165,
        165,
        165,
        165,  // equal neighbours stay as they are
        165,  // k = 1: group row 0 alone
    };
    EXPECT_EQ(reds, want);
    EXPECT_EQ(want[1], 106);

    // 0 above 255 gives 36 in the second-lowest row.
    EXPECT_EQ(red_written({0, 0, 0, 0, 0, 0, 31}, vmx::RowKind::kDirectAspect).at(1), 36);
    EXPECT_EQ(vmx::blend7to8(7, 255, 0), 36);
    EXPECT_EQ(vmx::blend7to8(8, 0, 200), 200);
    EXPECT_EQ(vmx::blend7to8(1, 200, 0), 200);
}

TEST(EmitRows, OneHundredFortyFourRowsKeepTheirEndsAndTopFourUnscaled) {
    std::vector<int> levels(144);
    for (int y = 0; y < 144; ++y) levels[y] = (y * 7) % 32;
    const std::vector<int> reds = red_written(levels, vmx::RowKind::kDirectAspect);
    ASSERT_EQ(reds.size(), 164u);
    auto L = [&](int y) { return level_8bit(static_cast<unsigned>(levels[y])); };
    EXPECT_EQ(reds[0], L(143));  // bottom row
    EXPECT_EQ(reds[1], (L(143) + 6 * L(142)) / 7);
    EXPECT_EQ(reds[163], L(0));  // top four unscaled, top row last
    EXPECT_EQ(reds[162], L(1));
    EXPECT_EQ(reds[161], L(2));
    EXPECT_EQ(reds[160], L(3));
    EXPECT_EQ(reds[159], L(4));     // fifth from the top: first row of the top group
    for (int g = 0; g < 20; ++g) {  // groups begin at rows 137, 130, ..., 4
        EXPECT_EQ(reds[8 * g], L(143 - 7 * g)) << "group " << g;
        EXPECT_EQ(reds[8 * g + 7], L(137 - 7 * g)) << "group " << g;
    }
}

TEST(EmitRows, PlainRowsGoBottomUpAndPadToFourBytes) {
    Staged s;
    s.width = 5;
    s.height = 3;
    s.bytes = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24};
    EXPECT_EQ(emit(s, vmx::RowKind::kIndexed), (Bytes{20, 21, 22, 23, 24, 0, 0, 0, 10, 11, 12, 13,
                                                      14, 0,  0,  0,  0,  1, 2, 3, 4,  0,  0,  0}));

    Staged d;
    d.width = 1;
    d.height = 2;
    d.src = Src::kDirect;
    d.bytes = {0x00, 0x1F, 0x7C, 0x00};  // red on top, blue below
    EXPECT_EQ(emit(d, vmx::RowKind::kDirect), (Bytes{0xFF, 0, 0, 0, 0, 0, 0xFF, 0}));
}

// Every colour word, at every place in a group of pixels the conversion takes at once and in
// the pixels after the last whole group, in both channel orders.
TEST(EmitRows, EveryColourWordInBothChannelOrders) {
    for (const std::int32_t width : {256, 253, 17, 3}) {
        Staged d;
        d.width = width;
        d.height = (65536 + width - 1) / width;
        d.src = Src::kDirect;
        for (std::int32_t i = 0; i < d.width * d.height; ++i) {
            d.bytes.push_back(static_cast<std::uint8_t>((i >> 8) & 0xFF));
            d.bytes.push_back(static_cast<std::uint8_t>(i & 0xFF));
        }
        for (const vmx::ChannelOrder order : {vmx::ChannelOrder::kBgr, vmx::ChannelOrder::kRgb}) {
            host::MemorySource staged(d.bytes);
            Bytes out;
            vmx::BandBuffer bands(3 * static_cast<std::size_t>(width), vmx::RowOrder::kTopDown,
                                  [&](const std::uint8_t* bytes, std::size_t n, std::int32_t) {
                                      out.insert(out.end(), bytes, bytes + n);
                                  });
            EXPECT_TRUE(vmx::emit_rows(staged, describe(d, vmx::RowKind::kDirect),
                                       vmx::RowOrder::kTopDown, order, bands));
            bands.finish();
            ASSERT_EQ(out.size(), 3 * d.bytes.size() / 2);
            int wrong = 0;
            for (std::size_t i = 0; i < d.bytes.size() / 2 && wrong < 5; ++i) {
                Bytes px = bgr_of_word(static_cast<std::uint16_t>(i));
                if (order == vmx::ChannelOrder::kRgb) std::swap(px[0], px[2]);
                if (!std::equal(px.begin(), px.end(),
                                out.begin() + static_cast<std::ptrdiff_t>(3 * i))) {
                    ADD_FAILURE() << "width " << width << " word " << (i & 0xFFFF) << " at " << i;
                    ++wrong;
                }
            }
        }
    }
}

TEST(EmitRows, IndexedPixelsTakeThePaletteColours) {
    Staged s;
    s.width = 2;
    s.height = 1;
    s.bytes = {7, 200};
    s.pal[7] = Rgb{1, 2, 3};
    s.pal[200] = Rgb{0xAA, 0xBB, 0xCC};
    EXPECT_EQ(emit(s, vmx::RowKind::kIndexedAspect), (Bytes{3, 2, 1, 0xCC, 0xBB, 0xAA, 0, 0}));
}

TEST(EmitRows, ShortStagedRowsAreReported) {
    Staged s = make_staged(Src::kIndexed, 8, 10, 77);
    s.bytes.resize(79);
    bool ok = true;
    emit(s, vmx::RowKind::kIndexed, &ok);
    EXPECT_FALSE(ok);
    const vmx::PictureDescription picture = describe(s, vmx::RowKind::kIndexed);
    vmx::HeldRows held(s.bytes);
    host::MemorySink file;
    EXPECT_FALSE(vmx::write_bmp(picture, held, file));
}

// Pictures below and above what the staging file holds in memory, a small one after a large
// one: each read back as staged; the file, made at the first picture, holds the rows of a
// picture too large to hold.
TEST(StagingFile, ReadsBackHeldAndSpilledPicturesAndTheFileHoldsTheLargeOnes) {
    testing_support::ScratchDir dir;
    vmx::StagingFile staging(dir.path() + testing_support::kSep);
    const std::size_t sizes[] = {5000, vmx::StagingFile::kHeldBytes + 4096, 70000,
                                 vmx::StagingFile::kHeldBytes};
    std::uint32_t seed = 90;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes picture = noise(size, seed++);
        staging.begin();
        for (std::size_t at = 0; at < size; at += 5120)
            staging.write(picture.data() + at, std::min<std::size_t>(5120, size - at));
        staging.finish();
        Bytes back(size + 1, 0xEE);
        EXPECT_EQ(staging.rows().read_at(0, back.data(), back.size()),
                  static_cast<std::int64_t>(size));
        back.resize(size);
        EXPECT_EQ(hex_diff(picture, back), "");
        const auto files = testing_support::list_dir(dir.path());
        ASSERT_EQ(files.size(), 1u);
        if (size > vmx::StagingFile::kHeldBytes) {
            EXPECT_EQ(hex_diff(picture, testing_support::read_file(dir / files[0])), "");
        }
    }
    staging.remove();
}

// A picture gathered bottom-up straight into the staging memory reads back top row first at
// any offset, makes the BMP file and every other form that top-down rows make, and leaves the
// staging as before for the next picture; the staging refuses a picture it cannot hold so.
TEST(StagingFile, PictureHeldBottomUpReadsAndWritesAsStagedTopDown) {
    testing_support::ScratchDir dir;
    vmx::StagingFile staging(dir.path() + testing_support::kSep);
    struct Case {
        vmx::RowKind kind;
        std::int32_t width, height;
    };
    using K = vmx::RowKind;
    // Widths that need no padding go out in place, the others through the rows' traversal.
    const Case cases[] = {{K::kIndexed, 640, 448},
                          {K::kIndexed, 6, 9},
                          {K::kIndexedAspect, 640, 448},
                          {K::kIndexed, 1, 1},
                          {K::kIndexedAspect, 13, 15}};
    std::uint32_t seed = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        const Staged s = make_staged(Src::kIndexed, c.width, c.height, seed++);
        const auto row = static_cast<std::size_t>(c.width);
        const auto height = static_cast<std::size_t>(c.height);
        staging.begin();
        std::uint8_t* place = staging.bottom_up_room(row, s.bytes.size());
        ASSERT_NE(place, nullptr);
        for (std::size_t y = 0; y < height; ++y)
            std::copy_n(s.bytes.begin() + static_cast<std::ptrdiff_t>(y * row), row,
                        place + (height - 1 - y) * row);
        staging.finish();

        // From the start, and from inside a row to the end and past it.
        for (std::size_t from : {std::size_t{0}, row / 2 + row, s.bytes.size() - 1}) {
            if (from >= s.bytes.size()) continue;
            Bytes back(s.bytes.size() - from + 3, 0xEE);
            EXPECT_EQ(staging.rows().read_at(from, back.data(), back.size()),
                      static_cast<std::int64_t>(s.bytes.size() - from));
            back.resize(s.bytes.size() - from);
            EXPECT_EQ(
                hex_diff(Bytes(s.bytes.begin() + static_cast<std::ptrdiff_t>(from), s.bytes.end()),
                         back),
                "");
        }

        const vmx::PictureDescription picture = describe(s, c.kind);
        host::MemorySource top_down(s.bytes);
        host::MemorySink want;
        ASSERT_TRUE(vmx::write_bmp(picture, top_down, want));
        host::MemorySink got;
        ASSERT_TRUE(vmx::write_bmp(picture, staging.rows(), got));
        EXPECT_EQ(hex_diff(want.bytes, got.bytes), "");
        host::MemorySink want_png;
        host::MemorySink got_png;
        std::string reason;
        ASSERT_TRUE(vmx::write_png(picture, top_down, want_png, reason)) << reason;
        ASSERT_TRUE(vmx::write_png(picture, staging.rows(), got_png, reason)) << reason;
        EXPECT_EQ(hex_diff(want_png.bytes, got_png.bytes), "");
    }

    // The next picture staged top row first reads back as staged.
    const Bytes next = noise(7000, 9);
    staging.begin();
    staging.write(next.data(), next.size());
    staging.finish();
    Bytes back(next.size());
    EXPECT_EQ(staging.rows().read_at(0, back.data(), back.size()),
              static_cast<std::int64_t>(next.size()));
    EXPECT_EQ(hex_diff(next, back), "");

    // Refused: after bytes were written, beyond what it holds, not whole rows, rows of nothing.
    staging.begin();
    staging.write(next.data(), 10);
    EXPECT_EQ(staging.bottom_up_room(10, 100), nullptr);
    staging.begin();
    EXPECT_EQ(staging.bottom_up_room(1024, vmx::StagingFile::kHeldBytes + 1024), nullptr);
    EXPECT_EQ(staging.bottom_up_room(7, 100), nullptr);
    EXPECT_EQ(staging.bottom_up_room(0, 0), nullptr);
    EXPECT_NE(staging.bottom_up_room(1024, vmx::StagingFile::kHeldBytes), nullptr);
    staging.finish();
    staging.remove();
}

// Pieces written as one run land in order after the bytes buffered before them, however many
// there are (past what one system call takes) and however small, empty ones among them.
TEST(PendingFile, GatheredWriteFollowsTheBufferedBytes) {
    testing_support::ScratchDir dir;
    auto file = host::PendingFile::create(dir.path() + testing_support::kSep, "g-", ".part", 0600);
    ASSERT_NE(file, nullptr);
    const Bytes bytes = noise(3 * 70000, 4);
    Bytes want(bytes.begin(), bytes.begin() + 100);
    file->write(bytes.data(), 100);
    std::vector<host::BytePiece> pieces;
    std::size_t at = 100;
    for (std::size_t i = 0; i < 2500; ++i) {
        const std::size_t n = i % 7 == 3 ? 0 : i % 13 == 0 ? 20000 : i % 5 + 1;
        pieces.push_back({bytes.data() + at, n});
        want.insert(want.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at = (at + n) % 70000;
    }
    file->write_gathered(pieces);
    file->write(bytes.data(), 3);
    want.insert(want.end(), bytes.begin(), bytes.begin() + 3);
    ASSERT_TRUE(file->flush());
    Bytes back(want.size() + 10);
    EXPECT_EQ(file->read_at(0, back.data(), back.size()), static_cast<std::int64_t>(want.size()));
    back.resize(want.size());
    EXPECT_EQ(hex_diff(want, back), "");
    file->discard();
}

}  // namespace
