// The parts of a CHD before its hunks (header, compressed map, track metadata) as pure functions
// over bytes built here, and two chdman files the reader once got wrong: a track that holds its
// pregap, and hunks kept for copies past the cache's slots before a stream starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chd_writing.hpp"
#include "disc/chd.hpp"
#include "disc/chd_format.hpp"
#include "disc/chd_huffman.hpp"
#include "disc/chd_image.hpp"
#include "disc/layout.hpp"
#include "host/bytes.hpp"
#include "support.hpp"

namespace {

using chd_writing::BitWriter;

using testing_support::Bytes;
using testing_support::noise;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_support::images::Frame;
using testing_support::images::make_chd_of;
using testing_support::images::make_iso_of;
using testing_support::images::to_frames;
using testing_support::images::why_no_chd;
using testing_support::images::why_no_images;
namespace chd = disc::chd;

constexpr std::size_t kSector = 2048;

// ---- The header ----

// The header chdman writes for a CD of `hunks` hunks of 8 frames, its metadata right after it.
Bytes header_bytes(std::uint32_t hunks) {
    Bytes bytes(chd::kHeaderBytes, 0);
    std::memcpy(bytes.data(), "MComprHD", 8);
    host::write_be32(&bytes[8], chd::kHeaderBytes);
    host::write_be32(&bytes[12], 5);
    host::write_be32(&bytes[16], chd::fourcc("cdlz"));
    host::write_be64(&bytes[32], std::uint64_t{hunks} * 8 * chd::kFrameBytes);
    host::write_be64(&bytes[40], 4096);
    host::write_be64(&bytes[48], chd::kHeaderBytes);
    host::write_be32(&bytes[56], 8 * chd::kFrameBytes);
    host::write_be32(&bytes[60], chd::kFrameBytes);
    return bytes;
}

TEST(ChdFormat, TheHeaderLengthMustBeTheVersion5Header) {
    struct Case {
        const char* name;
        std::uint32_t length;
        chd::Fault fault;
    };
    const Case cases[] = {
        {"124", 124, chd::Fault::kNone},
        {"0", 0, chd::Fault::kBadHeader},
        {"123", 123, chd::Fault::kBadHeader},
        {"125", 125, chd::Fault::kBadHeader},
        {"version 4's 108", 108, chd::Fault::kBadHeader},
        {"huge", 0xffffff7c, chd::Fault::kBadHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = header_bytes(100);
        host::write_be32(&bytes[8], c.length);
        std::uint8_t fixed[chd::kHeaderBytes];
        std::copy(bytes.begin(), bytes.end(), fixed);
        chd::Header header;
        const chd::Reason reason = chd::parse_header(fixed, 1 << 24, header);
        EXPECT_EQ(reason.fault, c.fault);
        if (c.fault != chd::Fault::kNone) {
            EXPECT_EQ(reason.where, 8u);
        } else {
            EXPECT_EQ(header.hunk_count, 100u);
        }
    }
}

// ---- The compressed map ----

constexpr unsigned kLengthBits = 8;
constexpr std::uint32_t kHunkLength = 10;  // compressed bytes of every hunk
constexpr std::uint64_t kFirstOffset = 200;
constexpr std::uint64_t kFileSize = 1 << 20;

// A map of hunks of one frame, every one of codec slot 0: `code` (4-bit fields in the map's
// run-length form) and `symbols` (each 4 bits, so that with the plain code of sixteen 4-bit
// lengths a symbol is its own code), then each hunk's length and CRC.
struct MapBytes {
    chd::Header header;
    chd::MapHead head;
    Bytes stream;
};

MapBytes map_bytes(std::uint32_t hunks, const std::vector<unsigned>& code,
                   const std::vector<unsigned>& symbols) {
    MapBytes m;
    m.header.version = 5;
    m.header.compressors[0] = chd::fourcc("zlib");
    m.header.hunk_bytes = m.header.unit_bytes = chd::kFrameBytes;
    m.header.logical_bytes = std::uint64_t{hunks} * chd::kFrameBytes;
    m.header.hunk_count = hunks;
    m.header.map_offset = 1000;
    BitWriter bits;
    for (unsigned field : code) bits.put(field, 4);
    for (unsigned symbol : symbols) bits.put(symbol, 4);
    // The CRC is over the expanded entries: slot 0, the length, the running offset, the CRC.
    std::uint16_t crc = 0xffff;
    for (std::uint32_t h = 0; h < hunks; ++h) {
        const auto hunk_crc = static_cast<std::uint16_t>(0x1234 + h);
        bits.put(kHunkLength, kLengthBits);
        bits.put(hunk_crc, 16);
        std::uint8_t entry[12] = {};
        host::write_be(&entry[1], kHunkLength, 3);
        host::write_be(&entry[4], kFirstOffset + std::uint64_t{h} * kHunkLength, 6);
        host::write_be16(&entry[10], hunk_crc);
        crc = chd::crc16(entry, crc);
    }
    m.stream = bits.bytes();
    m.head.stream_bytes = m.stream.size();
    m.head.first_offset = kFirstOffset;
    m.head.crc = crc;
    m.head.length_bits = kLengthBits;
    return m;
}

const std::vector<unsigned> kPlainCode(16, 4);

// 13 lengths of 4, then the escape 1 and a run of 4s: three more (0 + 3) reach the last symbol.
std::vector<unsigned> code_with_run(std::size_t literals) {
    std::vector<unsigned> code(literals, 4);
    code.insert(code.end(), {1, 4, 0});
    return code;
}

// Lengths sent one by one (none is 1, the escape), the rest of the sixteen 0.
std::vector<unsigned> code_of(const std::vector<unsigned>& lengths) {
    std::vector<unsigned> code = lengths;
    code.resize(16, 0);
    return code;
}

// Every repeat and run may reach the last hunk or symbol and not one past it; a code whose
// lengths do not fill the code space exactly is refused, however the stream goes on.
TEST(ChdFormat, CompressedMapBounds) {
    struct Case {
        const char* name;
        std::uint32_t hunks;
        std::vector<unsigned> code;
        std::vector<unsigned> symbols;
        chd::Fault fault;
    };
    const Case cases[] = {
        {"a type per hunk", 3, kPlainCode, {0, 0, 0}, chd::Fault::kNone},
        // The short repeat (7): 3 + the next symbol hunks in all, the first being its own.
        {"short repeat to the last hunk", 4, kPlainCode, {0, 7, 0}, chd::Fault::kNone},
        {"short repeat one past the last", 3, kPlainCode, {0, 7, 0}, chd::Fault::kBadMap},
        {"short repeat from the first hunk", 3, kPlainCode, {7, 0}, chd::Fault::kNone},
        {"short repeat of the first one past", 2, kPlainCode, {7, 0}, chd::Fault::kBadMap},
        // The long repeat (8): 19 + 16a + b.
        {"long repeat to the last hunk", 20, kPlainCode, {0, 8, 0, 0}, chd::Fault::kNone},
        {"long repeat one past the last", 19, kPlainCode, {0, 8, 0, 0}, chd::Fault::kBadMap},
        {"long repeat, largest count",
         1 + 19 + 16 * 15 + 15,
         kPlainCode,
         {0, 8, 15, 15},
         chd::Fault::kNone},
        {"long repeat, largest count one past",
         19 + 16 * 15 + 15,
         kPlainCode,
         {0, 8, 15, 15},
         chd::Fault::kBadMap},
        // The code's own run of lengths.
        {"run to the last symbol", 3, code_with_run(13), {0, 0, 0}, chd::Fault::kNone},
        {"run one past the last symbol", 3, code_with_run(14), {0, 0, 0}, chd::Fault::kBadMap},
        // Codes that are not complete prefix codes.
        {"incomplete: three of 2 bits", 3, code_of({2, 2, 2}), {0, 0, 0}, chd::Fault::kBadMap},
        {"incomplete: 2, 3, 3 and 3 bits",
         3,
         code_of({2, 3, 3, 3}),
         {0, 0, 0},
         chd::Fault::kBadMap},
        {"over-full: five of 2 bits", 3, code_of({2, 2, 2, 2, 2}), {0, 0, 0}, chd::Fault::kBadMap},
        {"over-full: 2, 2, 2, 3, 3 and 3 bits",
         3,
         code_of({2, 2, 2, 3, 3, 3}),
         {0, 0, 0},
         chd::Fault::kBadMap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MapBytes m = map_bytes(c.hunks, c.code, c.symbols);
        std::vector<chd::MapEntry> map;
        const chd::Reason reason =
            chd::parse_compressed_map(m.header, m.head, m.stream, kFileSize, map);
        EXPECT_EQ(reason.fault, c.fault);
        if (c.fault != chd::Fault::kNone) {
            EXPECT_EQ(reason.where, m.header.map_offset);
            continue;
        }
        ASSERT_EQ(map.size(), c.hunks);
        for (std::uint32_t h = 0; h < c.hunks; ++h) {
            EXPECT_EQ(map[h].kind, chd::MapEntry::kCodec0) << h;
            EXPECT_EQ(map[h].offset, kFirstOffset + h * kHunkLength) << h;
        }
    }
}

// The same codes as the codec `huff` and the map build them: only a complete code, or a single
// symbol of one bit.
TEST(ChdFormat, HuffmanCodesMustFillTheCodeSpace) {
    struct Case {
        std::vector<std::uint8_t> lengths;
        bool ok;
    };
    const Case cases[] = {
        {{2, 2, 2, 2}, true},     {{1, 2, 3, 3}, true},     {{2, 2, 2}, false},
        {{1, 2, 3}, false},       {{2, 3, 3, 3}, false},    {{1, 1, 2}, false},
        {{2, 2, 2, 2, 2}, false}, {{1, 2, 3, 3, 3}, false}, {{8, 8, 8}, false},
    };
    for (const Case& c : cases) {
        chd::HuffmanCode code;
        EXPECT_EQ(code.build(c.lengths, 8), c.ok) << testing::PrintToString(c.lengths);
    }
}

// ---- chdman's files ----

chd::ReadAt read_of(const Bytes& bytes) {
    auto data = std::make_shared<Bytes>(bytes);
    return [data](std::uint64_t offset, std::uint8_t* dst, std::size_t n) -> std::int64_t {
        if (offset >= data->size()) return 0;
        n = std::min<std::size_t>(n, data->size() - static_cast<std::size_t>(offset));
        std::memcpy(dst, data->data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
}

std::unique_ptr<chd::Image> open_ok(const Bytes& bytes, unsigned workers = 0) {
    chd::Reason reason;
    auto image = chd::Image::open(read_of(bytes), bytes.size(), reason, workers);
    EXPECT_TRUE(image) << "fault " << static_cast<int>(reason.fault) << " at " << reason.where;
    return image;
}

// "Image" in the name: the Windows job makes these fixtures with the native image tests first.
class ChdImageFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = why_no_images() + why_no_chd(); !why.empty()) GTEST_SKIP() << why;
    }
    ScratchDir dir;
};

// A cue sheet with INDEX 00 before INDEX 01 puts the pregap's frames in the bin; chdman keeps
// them in the track (PREGAP:150 and a PGTYPE starting with V), so the data track's sector 0 is
// the 151st frame, raw or cooked.
TEST_F(ChdImageFiles, ATrackThatHoldsItsPregapStartsAfterIt) {
    const std::string tree = dir / "tree";
    testing_support::make_disc(tree, '2');
    make_iso_of(tree, dir / "disc.iso", "-R -J");
    const Bytes iso = read_file(dir / "disc.iso");
    const std::size_t sectors = iso.size() / kSector;
    constexpr std::size_t kPregap = 150;
    Bytes with_pregap = noise(kPregap * kSector, 61);
    with_pregap.insert(with_pregap.end(), iso.begin(), iso.end());
    struct Case {
        Frame frame;
        const char* mode;
        const char* type;
        std::size_t sector_bytes;
    };
    const Case cases[] = {
        {Frame::kMode1, "MODE1/2352", "MODE1_RAW", 2352},
        {Frame::kCooked, "MODE1/2048", "MODE1", 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const Bytes bin = to_frames(with_pregap, c.frame);
        write_file(dir / "pregap.bin", bin);
        const std::string cue = dir / "pregap.cue";
        write_file(cue, std::string("FILE \"pregap.bin\" BINARY\r\n  TRACK 01 ") + c.mode +
                            "\r\n    INDEX 00 00:00:00\r\n    INDEX 01 00:02:00\r\n");
        make_chd_of(cue, {dir / "pregap.bin"}, dir / "pregap.chd", "");
        const Bytes file = read_file(dir / "pregap.chd");
        auto image = open_ok(file);
        ASSERT_TRUE(image);
        const chd::Track& track = image->data_track();
        EXPECT_EQ(track.type, c.type);
        EXPECT_EQ(track.first_frame, kPregap);
        EXPECT_EQ(track.frames, sectors);
        Bytes sector(kSector);
        std::size_t differing = 0;
        for (std::uint32_t lsn = 0; lsn < sectors; ++lsn) {
            if (!image->read_sectors(lsn, sector.data(), 1) ||
                !std::equal(sector.begin(), sector.end(), iso.begin() + lsn * kSector)) {
                ++differing;
            }
        }
        EXPECT_EQ(differing, 0u);
        // The pregap's frames are the file's first, as the bin holds them.
        Bytes frame(chd::kFrameBytes);
        ASSERT_TRUE(image->read_frames(kPregap - 1, frame.data(), 1));
        EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + c.sector_bytes,
                               bin.begin() + (kPregap - 1) * c.sector_bytes));
        // The disc layer finds the volume descriptor at the track's sector 16, not the pregap's.
        disc::Problem problem;
        std::optional<disc::Opening> opening =
            disc::open_chd({"pregap.chd", std::make_shared<disc::MemoryData>(file)}, problem);
        ASSERT_TRUE(opening && *opening);
        EXPECT_EQ((***opening).sector_count(), sectors);
    }
}

// A walk here and there over a disc of small hunks that repeats itself keeps every hunk it reads
// for its copy further on, growing the cache past the slots a stream is given; the stream that
// follows starts the read-ahead with the cache as it is, and every sector still reads.
TEST_F(ChdImageFiles, HunksKeptPastTheSlotLimitBeforeAStream) {
    constexpr std::uint32_t kHalf = 600;
    const Bytes half = noise(kHalf * kSector, 62);
    Bytes iso = half;
    iso.insert(iso.end(), half.begin(), half.end());
    write_file(dir / "twice.iso", iso);
    // One frame a hunk: the second half is copies of the first.
    make_chd_of(dir / "twice.iso", {}, dir / "twice.chd", "-hs 2448");
    auto image = open_ok(read_file(dir / "twice.chd"), 2);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->data_track().frames, 2 * kHalf);
    auto reads_as_the_iso = [&](std::uint32_t lsn) {
        Bytes sector(kSector);
        return image->read_sectors(lsn, sector.data(), 1) &&
               std::equal(sector.begin(), sector.end(), iso.begin() + lsn * kSector);
    };
    // Every other sector of the first half: no run in order, so no stream yet; 300 hunks, each
    // copied later, more than the cache's slots.
    for (std::uint32_t lsn = 0; lsn < kHalf; lsn += 2) ASSERT_TRUE(reads_as_the_iso(lsn)) << lsn;
    for (std::uint32_t lsn = kHalf; lsn < 2 * kHalf; ++lsn)
        ASSERT_TRUE(reads_as_the_iso(lsn)) << lsn;
    for (std::uint32_t lsn = 0; lsn < 2 * kHalf; lsn += 3)
        ASSERT_TRUE(reads_as_the_iso(lsn)) << lsn;
}

}  // namespace
