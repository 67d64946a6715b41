// The CHD reader over real files made by Debian's chdman (every codec it accepts, raw and cooked
// tracks, two tracks, one frame per hunk), over zstd files from a small writer of our own, and
// over damaged files.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chd_writing.hpp"
#include "disc/cd_frame.hpp"
#include "disc/chd.hpp"
#include "disc/chd_huffman.hpp"
#include "disc/chd_image.hpp"
#include "disc/layout.hpp"
#include "support.hpp"
#include "vmxart/run/scheduler.hpp"

namespace {

using chd_writing::bits_for;
using chd_writing::BitWriter;
using chd_writing::put_be;

using testing_support::Bytes;
using testing_support::noise;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_support::images::cue_text;
using testing_support::images::Frame;
using testing_support::images::make_chd_of;
using testing_support::images::make_iso_of;
using testing_support::images::to_frames;
using testing_support::images::why_no_chd;
using testing_support::images::why_no_images;
namespace chd = disc::chd;

constexpr std::size_t kSector = 2048;
constexpr std::size_t kFrame = chd::kFrameBytes;
constexpr std::size_t kRaw = chd::kSectorBytes;

std::uint64_t be_at(const Bytes& bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

chd::ReadAt read_of(const Bytes& bytes) {
    auto data = std::make_shared<Bytes>(bytes);
    return [data](std::uint64_t offset, std::uint8_t* dst, std::size_t n) -> std::int64_t {
        if (offset >= data->size()) return 0;
        n = std::min<std::size_t>(n, data->size() - static_cast<std::size_t>(offset));
        std::memcpy(dst, data->data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
}

std::unique_ptr<chd::Image> open_bytes(const Bytes& bytes, chd::Reason& reason,
                                       unsigned workers = 0) {
    return chd::Image::open(read_of(bytes), bytes.size(), reason, workers);
}

std::unique_ptr<chd::Image> open_ok(const Bytes& bytes) {
    chd::Reason reason;
    auto image = open_bytes(bytes, reason);
    EXPECT_TRUE(image) << "fault " << static_cast<int>(reason.fault) << " at " << reason.where;
    return image;
}

// Every sector of the data track against the ISO; the count of those that differ or fail.
std::size_t sectors_differing(chd::Image& image, const Bytes& iso) {
    std::size_t bad = 0;
    Bytes sector(kSector);
    const std::size_t count = iso.size() / kSector;
    if (image.data_track().frames != count) return count;
    for (std::uint32_t lsn = 0; lsn < count; ++lsn) {
        if (!image.read_sectors(lsn, sector.data(), 1) ||
            std::memcmp(sector.data(), iso.data() + lsn * kSector, kSector) != 0) {
            ++bad;
        }
    }
    return bad;
}

// The frames from first, 2352 bytes each, against raw (the subcode must be zero).
std::size_t frames_differing(chd::Image& image, std::uint32_t first, const Bytes& raw) {
    std::size_t bad = 0;
    Bytes frame(kFrame);
    for (std::uint32_t i = 0; i * kRaw < raw.size(); ++i) {
        if (!image.read_frames(first + i, frame.data(), 1) ||
            std::memcmp(frame.data(), raw.data() + i * kRaw, kRaw) != 0 ||
            std::any_of(frame.begin() + kRaw, frame.end(), [](std::uint8_t b) { return b != 0; })) {
            ++bad;
        }
    }
    return bad;
}

// The disc of these tests: a small tree in an ISO, padded to 4n + 1 sectors so that chdman pads
// its track, as a cooked image, raw Mode 1 and Mode 2 frames with their sheets.
struct Disc {
    ScratchDir dir;
    Bytes iso;
    std::string iso_path = dir / "disc.iso";
    std::string mode1_cue = dir / "mode1.cue";
    std::string mode1_bin = dir / "mode1.bin";
    std::string mode2_cue = dir / "mode2.cue";
    std::string mode2_bin = dir / "mode2.bin";

    Disc() {
        const std::string tree = dir / "tree";
        testing_support::make_disc(tree, '2');
        Bytes eyecatch;
        for (std::uint32_t n = 0; n < 3; ++n) {
            const Bytes record = testing_support::archives::eyecatch_record(
                testing_support::make_test_picture(n + 1, 320, 224));
            eyecatch.insert(eyecatch.end(), record.begin(), record.end());
        }
        write_file(tree + "/velmor1/eyecatch.all", eyecatch);
        Bytes text;
        for (int i = 0; i < 4000; ++i) text.push_back(static_cast<std::uint8_t>("velmor "[i % 7]));
        write_file(tree + "/velmor3/notes.txt", text);
        make_iso_of(tree, iso_path, "-R -J");
        iso = read_file(iso_path);
        while (iso.size() / kSector % 4 != 1) iso.resize(iso.size() + kSector, 0);
        write_file(iso_path, iso);
        write_file(mode1_bin, to_frames(iso, Frame::kMode1));
        write_file(mode1_cue, cue_text("mode1.bin", Frame::kMode1));
        write_file(mode2_bin, to_frames(iso, Frame::kMode2));
        write_file(mode2_cue, cue_text("mode2.bin", Frame::kMode2));
    }

    // chdman's CHD of the sheet or ISO, in memory.
    Bytes chd_of(const std::string& input, const std::string& options) const {
        const std::string out = dir / "out.chd";
        std::vector<std::string> data;
        if (input == mode1_cue) data.push_back(mode1_bin);
        if (input == mode2_cue) data.push_back(mode2_bin);
        make_chd_of(input, data, out, options);
        return read_file(out);
    }
};

class ChdImage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (why_no_images().empty() && why_no_chd().empty()) disc_ = new Disc;
    }
    static void TearDownTestSuite() {
        delete disc_;
        disc_ = nullptr;
    }
    void SetUp() override {
        if (std::string why = why_no_images() + why_no_chd(); !why.empty()) GTEST_SKIP() << why;
    }
    static Disc* disc_;
};

Disc* ChdImage::disc_ = nullptr;

TEST_F(ChdImage, EveryChdmanFormReadsAsTheDisc) {
    struct Case {
        const char* input;  // mode1, mode2 or iso
        const char* options;
        const char* type;
    };
    const Case cases[] = {
        {"mode1", "", "MODE1_RAW"},
        {"mode1", "-c cdlz", "MODE1_RAW"},
        {"mode1", "-c cdzl", "MODE1_RAW"},
        {"mode1", "-c cdfl", "MODE1_RAW"},
        {"mode1", "-c lzma", "MODE1_RAW"},
        {"mode1", "-c zlib", "MODE1_RAW"},
        {"mode1", "-c huff", "MODE1_RAW"},
        {"mode1", "-c flac", "MODE1_RAW"},
        {"mode1", "-c none", "MODE1_RAW"},
        {"mode1", "-hs 2448", "MODE1_RAW"},
        {"mode1", "-c cdzl,huff -hs 4896", "MODE1_RAW"},
        {"iso", "", "MODE1"},
        {"mode2", "", "MODE2_RAW"},
    };
    const Disc& d = *disc_;
    const Bytes mode1 = read_file(d.mode1_bin);
    const Bytes mode2 = read_file(d.mode2_bin);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.options);
        const std::string input = std::string(c.input) == "iso"     ? d.iso_path
                                  : std::string(c.input) == "mode1" ? d.mode1_cue
                                                                    : d.mode2_cue;
        auto image = open_ok(d.chd_of(input, c.options));
        if (!image) continue;
        ASSERT_EQ(image->tracks().size(), 1u);
        EXPECT_EQ(image->data_track().type, c.type);
        EXPECT_EQ(sectors_differing(*image, d.iso), 0u);
        if (std::string(c.input) != "iso") {
            EXPECT_EQ(frames_differing(*image, 0, std::string(c.input) == "mode1" ? mode1 : mode2),
                      0u);
        }
    }
}

// Track 2 starts after track 1's frames padded to four; chdman keeps audio big-endian.
TEST_F(ChdImage, DataAndAudioTracks) {
    const Disc& d = *disc_;
    const std::size_t data_frames = d.iso.size() / kSector;
    const Bytes audio = noise(37 * kRaw, 11);
    Bytes bin = to_frames(d.iso, Frame::kMode1);
    bin.insert(bin.end(), audio.begin(), audio.end());
    const std::string bin_path = d.dir / "two.bin";
    write_file(bin_path, bin);
    char index[32];
    std::snprintf(index, sizeof index, "%02u:%02u:%02u", unsigned(data_frames / 75 / 60),
                  unsigned(data_frames / 75 % 60), unsigned(data_frames % 75));
    const std::string cue = d.dir / "two.cue";
    write_file(cue,
               "FILE \"two.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
               "  TRACK 02 AUDIO\r\n    INDEX 01 " +
                   std::string(index) + "\r\n");
    const std::string out = d.dir / "two.chd";
    make_chd_of(cue, {bin_path}, out, "");
    auto image = open_ok(read_file(out));
    ASSERT_TRUE(image);
    ASSERT_EQ(image->tracks().size(), 2u);
    const chd::Track& track2 = image->tracks()[1];
    EXPECT_TRUE(track2.audio());
    EXPECT_EQ(track2.frames, 37u);
    EXPECT_EQ(track2.first_frame, (data_frames + 3) / 4 * 4);
    EXPECT_EQ(sectors_differing(*image, d.iso), 0u);
    Bytes swapped = audio;
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    EXPECT_EQ(frames_differing(*image, track2.first_frame, swapped), 0u);
}

// Sectors with real parity, which chdman strips and the reader must rebuild to pass the CRC.
TEST_F(ChdImage, StrippedSyncAndParityAreRebuilt) {
    const Disc& d = *disc_;
    Bytes bin = to_frames(d.iso, Frame::kMode1);
    for (std::size_t at = 0; at < bin.size(); at += kRaw)
        disc::cd::finish_frame(disc::cd::Frame(&bin[at], disc::cd::kFrameBytes),
                               disc::cd::Kind::kMode1);
    const std::string bin_path = d.dir / "parity.bin";
    const std::string cue = d.dir / "parity.cue";
    write_file(bin_path, bin);
    write_file(cue, cue_text("parity.bin", Frame::kMode1));
    const std::string out = d.dir / "parity.chd";
    make_chd_of(cue, {bin_path}, out, "-c cdzl");
    const Bytes file = read_file(out);
    auto image = open_ok(file);
    ASSERT_TRUE(image);
    EXPECT_EQ(frames_differing(*image, 0, bin), 0u);
    // The first hunk's bitmap says chdman found our parity right and removed it.
    chd::Reason reason;
    std::vector<chd::MapEntry> map;
    auto read = [&file](std::uint64_t offset, std::uint8_t* dst, std::size_t n) -> std::int64_t {
        n = std::min<std::size_t>(n, file.size() - static_cast<std::size_t>(offset));
        std::memcpy(dst, file.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
    reason = chd::parse_map(image->header(), read, file.size(), map);
    ASSERT_EQ(reason.fault, chd::Fault::kNone);
    ASSERT_EQ(map[0].kind, chd::MapEntry::kCodec0);
    EXPECT_EQ(file[map[0].offset], 0xff);
}

// vmxbmp and vmxart read a CHD as they read the .cue/.bin it was made of.
TEST_F(ChdImage, ProgramsReadAChdAsTheSheet) {
    const Disc& d = *disc_;
    const std::string temp = d.dir / "temp";
    testing_support::make_dirs(temp);
    auto outputs = [&](const std::string& image, const std::string& tag) {
        const std::string bmp = d.dir / ("bmp-" + tag);
        const std::string art = d.dir / ("art-" + tag);
        testing_support::make_dirs(bmp);
        const auto converted = testing_support::run_with_temp(VMXBMP_EXE, {"e", bmp, image}, temp);
        EXPECT_EQ(converted.status, 0) << tag << converted.out;
        // The pictures only: the page and the manifest name the disc as given.
        const auto extracted = testing_support::run_with_temp(
            VMXART_EXE, {"extract", "-q", "--no-gallery", "-o", art, image}, temp);
        EXPECT_EQ(extracted.status, 0) << tag << extracted.err;
        return std::make_pair(testing_support::files_below(bmp), testing_support::files_below(art));
    };
    const auto expected = outputs(d.mode1_cue, "cue");
    ASSERT_EQ(expected.first.size(), 3u);
    for (const char* options : {"", "-hs 2448"}) {
        const std::string chd = d.dir / "disc.chd";
        write_file(chd, d.chd_of(d.mode1_cue, options));
        EXPECT_EQ(outputs(chd, options[0] == 0 ? "chd" : "chd-hs"), expected) << options;
    }
}

// Damage ends in a message and status 1 (or, for a hunk of an archive, the pictures around it).
TEST_F(ChdImage, DamagedChdsEndInAMessage) {
    const Disc& d = *disc_;
    const std::string temp = d.dir / "temp";
    testing_support::make_dirs(temp);
    const Bytes good = d.chd_of(d.mode1_cue, "");
    const std::size_t map = static_cast<std::size_t>(be_at(good, 40, 8));
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* says;  // in vmxart's message; nullptr: may read
    };
    const Case cases[] = {
        {"version 4", [](Bytes& f) { f[15] = 4; }, "chdman copy"},
        {"unknown codec", [](Bytes& f) { f[19] = 'x'; }, "codec `cdlx`"},
        {"parent", [](Bytes& f) { f[104] = 1; }, "needs its parent"},
        {"map crc", [map](Bytes& f) { f[map + 10] ^= 0x40; }, "damaged CHD"},
        {"truncated", [](Bytes& f) { f.resize(f.size() * 3 / 5); }, "truncated CHD"},
        {"hunk bytes", [](Bytes& f) { f[f.size() / 2] ^= 0xff; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = good;
        c.damage(file);
        const std::string chd = d.dir / "damaged.chd";
        write_file(chd, file);
        const std::string out = d.dir / "damaged-out";
        testing_support::make_dirs(out);
        const auto converted = testing_support::run_with_temp(VMXBMP_EXE, {"e", out, chd}, temp);
        const auto listed = testing_support::run_with_temp(VMXART_EXE, {"list", chd}, temp);
        if (c.says != nullptr) {
            EXPECT_EQ(converted.status, 1);
            EXPECT_EQ(listed.status, 1);
            EXPECT_NE(listed.err.find(c.says), std::string::npos) << listed.err;
        } else {
            EXPECT_TRUE(converted.status == 0 || converted.status == 1) << converted.status;
            EXPECT_TRUE(listed.status == 0 || listed.status == 1) << listed.status;
        }
    }
}

// A file cut anywhere after its header says so, compressed or not (the uncompressed form has its
// map in front and the hunks after it).
TEST_F(ChdImage, CutShortFilesSayTruncated) {
    const Disc& d = *disc_;
    for (const char* options : {"", "-c none"}) {
        const Bytes whole = d.chd_of(d.mode1_cue, options);
        for (std::size_t keep : {whole.size() - 1, whole.size() * 3 / 5, std::size_t{200}}) {
            SCOPED_TRACE(std::string(options) + " " + std::to_string(keep));
            Bytes file(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
            chd::Reason reason;
            EXPECT_FALSE(open_bytes(file, reason));
            EXPECT_EQ(reason.fault, chd::Fault::kTruncated);
            EXPECT_GT(reason.where, keep);
        }
    }
}

// ---- A writer of the zstd forms, which chdman 0.251 cannot make ----

Bytes zstd_of(const std::uint8_t* data, std::size_t size) {
    Bytes out(ZSTD_compressBound(size));
    out.resize(ZSTD_compress(out.data(), out.size(), data, size, 3));
    return out;
}

// How the writer stores each hunk.
enum class Store { kCdZstd, kZstd, kStored, kCopy };

struct Written {
    Bytes file;
    std::size_t map_offset = 0;
    std::size_t first_hunk = 0;
};

// A CHD of one track of raw frames laid out as chdman does it (header, metadata, hunks, then the
// compressed map), with the codecs cdzs and zstd. Each hunk is stored as store(hunk) says; a copy
// names copy_of(hunk). The map uses the simplest code: every symbol 4 bits long. The last hunk's
// compressed bytes may be followed by pad zeros, which its length includes.
Written write_chd(const Bytes& raw, const char* type, std::size_t frames_per_hunk,
                  const std::function<Store(std::size_t)>& store,
                  const std::function<std::size_t(std::size_t)>& copy_of, std::size_t pad = 0) {
    const std::size_t frames = raw.size() / kRaw;
    const std::size_t padded = (frames + 3) / 4 * 4;
    const std::size_t hunk_bytes = frames_per_hunk * kFrame;
    const std::size_t hunks = (padded * kFrame + hunk_bytes - 1) / hunk_bytes;
    Bytes logical(hunks * hunk_bytes, 0);
    for (std::size_t f = 0; f < frames; ++f)
        std::memcpy(&logical[f * kFrame], &raw[f * kRaw], kRaw);

    Written w;
    Bytes& file = w.file;
    file.assign(chd::kHeaderBytes, 0);
    std::memcpy(file.data(), "MComprHD", 8);
    put_be(file, 8, chd::kHeaderBytes, 4);
    put_be(file, 12, 5, 4);
    put_be(file, 16, chd::fourcc("cdzs"), 4);
    put_be(file, 20, chd::fourcc("zstd"), 4);
    put_be(file, 32, padded * kFrame, 8);
    put_be(file, 48, file.size(), 8);
    put_be(file, 56, hunk_bytes, 4);
    put_be(file, 60, kFrame, 4);
    const std::string text = "TRACK:1 TYPE:" + std::string(type) +
                             " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
                             " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
    Bytes meta(16, 0);
    put_be(meta, 0, chd::fourcc("CHT2"), 4);
    meta[4] = 1;
    put_be(meta, 5, text.size() + 1, 3);
    meta.insert(meta.end(), text.begin(), text.end());
    meta.push_back(0);
    file.insert(file.end(), meta.begin(), meta.end());

    struct Entry {
        std::uint8_t type;
        std::size_t length = 0;
        std::size_t offset = 0;
        std::uint16_t crc = 0;
    };
    std::vector<Entry> entries;
    const std::size_t first_offset = w.first_hunk = file.size();
    for (std::size_t h = 0; h < hunks; ++h) {
        const std::uint8_t* hunk = &logical[h * hunk_bytes];
        const std::uint16_t crc = chd::crc16({hunk, hunk_bytes});
        Bytes data;
        Store how = store(h);
        if (how == Store::kCopy) {
            entries.push_back({5, 0, copy_of(h), 0});
            continue;
        }
        if (how == Store::kZstd) {
            data = zstd_of(hunk, hunk_bytes);
        } else if (how == Store::kStored) {
            data.assign(hunk, hunk + hunk_bytes);
        } else {
            Bytes sectors;
            Bytes subcode;
            for (std::size_t f = 0; f < frames_per_hunk; ++f) {
                sectors.insert(sectors.end(), hunk + f * kFrame, hunk + f * kFrame + kRaw);
                subcode.insert(subcode.end(), hunk + f * kFrame + kRaw, hunk + (f + 1) * kFrame);
            }
            const Bytes base = zstd_of(sectors.data(), sectors.size());
            const Bytes sub = zstd_of(subcode.data(), subcode.size());
            data.assign((frames_per_hunk + 7) / 8, 0);
            const std::size_t length_bytes = hunk_bytes < 65536 ? 2 : 3;
            for (std::size_t i = length_bytes; i-- > 0;)
                data.push_back(static_cast<std::uint8_t>(base.size() >> (8 * i)));
            data.insert(data.end(), base.begin(), base.end());
            data.insert(data.end(), sub.begin(), sub.end());
        }
        if (h + 1 == hunks) data.resize(data.size() + pad, 0);
        const std::uint8_t type = how == Store::kZstd ? 1 : how == Store::kStored ? 4 : 0;
        entries.push_back({type, data.size(), file.size(), crc});
        file.insert(file.end(), data.begin(), data.end());
    }

    std::size_t longest = 0;
    for (const Entry& e : entries) longest = std::max(longest, e.type < 4 ? e.length : 0);
    const unsigned length_bits = bits_for(longest);
    const unsigned self_bits = bits_for(hunks);
    BitWriter bits;
    for (int symbol = 0; symbol < 16; ++symbol) bits.put(4, 4);
    for (const Entry& e : entries) bits.put(e.type, 4);
    Bytes raw_map;
    for (const Entry& e : entries) {
        if (e.type < 4) bits.put(e.length, length_bits);
        if (e.type == 5) {
            bits.put(e.offset, self_bits);
        } else {
            bits.put(e.crc, 16);
        }
        Bytes entry(12, 0);
        entry[0] = e.type;
        put_be(entry, 1, e.type == 4 ? hunk_bytes : e.length, 3);
        put_be(entry, 4, e.offset, 6);
        put_be(entry, 10, e.crc, 2);
        raw_map.insert(raw_map.end(), entry.begin(), entry.end());
    }
    w.map_offset = file.size();
    put_be(file, 40, w.map_offset, 8);
    Bytes head(16, 0);
    put_be(head, 0, bits.bytes().size(), 4);
    put_be(head, 4, first_offset, 6);
    put_be(head, 10, chd::crc16(raw_map), 2);
    head[12] = static_cast<std::uint8_t>(length_bits);
    head[13] = static_cast<std::uint8_t>(self_bits);
    file.insert(file.end(), head.begin(), head.end());
    file.insert(file.end(), bits.bytes().begin(), bits.bytes().end());
    return w;
}

Store mixed(std::size_t hunk) {
    return hunk % 5 == 3   ? Store::kCopy
           : hunk == 4     ? Store::kStored
           : hunk % 2 == 0 ? Store::kCdZstd
                           : Store::kZstd;
}

TEST(ChdWriter, ZstdFormsReadAsTheDisc) {
    const Bytes iso = noise(203 * kSector, 21);
    struct Case {
        Frame frame;
        const char* type;
        std::size_t frames_per_hunk;
        Store (*store)(std::size_t);
    };
    const Case cases[] = {
        {Frame::kMode1, "MODE1_RAW", 8, mixed},
        {Frame::kMode2, "MODE2_RAW", 8, [](std::size_t) { return Store::kCdZstd; }},
        {Frame::kMode1, "MODE1_RAW", 1, [](std::size_t) { return Store::kZstd; }},
        {Frame::kMode1, "MODE1_RAW", 32, mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.frames_per_hunk));
        // A copied hunk reads as the hunk it names: the expected frames (and sectors) too.
        Bytes raw = to_frames(iso, c.frame);
        Bytes disc = iso;
        const std::size_t n = c.frames_per_hunk;
        for (std::size_t h = 2; (h + 1) * n * kRaw <= raw.size(); ++h) {
            if (c.store(h) != Store::kCopy) continue;
            std::memcpy(&raw[h * n * kRaw], &raw[n * kRaw], n * kRaw);
            std::memcpy(&disc[h * n * kSector], &disc[n * kSector], n * kSector);
        }
        Written w =
            write_chd(raw, c.type, c.frames_per_hunk, c.store, [](std::size_t) { return 1; });
        auto image = open_ok(w.file);
        if (!image) continue;
        EXPECT_EQ(sectors_differing(*image, disc), 0u);
        EXPECT_EQ(frames_differing(*image, 0, raw), 0u);
    }
}

// ---- Damage ----

// Opens the file; when that works, reads every sector. What may not happen is a crash or a hang;
// the result says how far it got.
struct Outcome {
    chd::Fault fault = chd::Fault::kNone;
    std::size_t unreadable = 0;
};

Outcome try_read(const Bytes& file) {
    Outcome outcome;
    chd::Reason reason;
    auto image = open_bytes(file, reason);
    outcome.fault = reason.fault;
    if (!image) return outcome;
    Bytes sector(kSector);
    for (std::uint32_t lsn = 0; lsn < image->data_track().frames; ++lsn) {
        if (!image->read_sectors(lsn, sector.data(), 1)) ++outcome.unreadable;
    }
    return outcome;
}

TEST(ChdDamage, WrittenFilesFailWithTheirReason) {
    const Bytes iso = noise(64 * kSector, 31);
    const Bytes raw = to_frames(iso, Frame::kMode1);
    auto all_cdzs = [](std::size_t) { return Store::kCdZstd; };
    const Written good = write_chd(raw, "MODE1_RAW", 8, all_cdzs, [](std::size_t) { return 0; });
    ASSERT_EQ(try_read(good.file).fault, chd::Fault::kNone);
    const std::size_t map = good.map_offset;
    const std::size_t first_hunk = good.first_hunk;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        chd::Fault fault;
        std::size_t unreadable;  // sectors, when the file opens
    };
    const Case cases[] = {
        {"not a CHD", [](Bytes& f) { f[0] = 'X'; }, chd::Fault::kNotChd, 0},
        {"version 4", [](Bytes& f) { f[15] = 4; }, chd::Fault::kOldVersion, 0},
        {"version 3", [](Bytes& f) { f[15] = 3; }, chd::Fault::kOldVersion, 0},
        {"version 6", [](Bytes& f) { f[15] = 6; }, chd::Fault::kUnknownVersion, 0},
        {"parent", [](Bytes& f) { f[110] = 0x5a; }, chd::Fault::kNeedsParent, 0},
        {"unknown codec", [](Bytes& f) { f[19] = 'x'; }, chd::Fault::kUnknownCodec, 0},
        {"hunk not whole frames", [](Bytes& f) { f[59] ^= 0x10; }, chd::Fault::kBadHeader, 0},
        {"map past the end", [](Bytes& f) { f[40] = 0x7f; }, chd::Fault::kBadHeader, 0},
        {"huge logical size", [](Bytes& f) { f[32] = 0x10; }, chd::Fault::kBadHeader, 0},
        {"map crc", [map](Bytes& f) { f[map + 11] ^= 1; }, chd::Fault::kMapCrc, 0},
        {"map length past the end", [map](Bytes& f) { f[map] = 0x40; }, chd::Fault::kBadMap, 0},
        {"hunk length past the end", [map](Bytes& f) { f[map + 12] = 30; }, chd::Fault::kBadMap, 0},
        {"first offset past the end", [map](Bytes& f) { f[map + 5] = 0x40; }, chd::Fault::kBadMap,
         0},
        {"metadata past the end", [](Bytes& f) { f[48] = 0x40; }, chd::Fault::kBadMetadata, 0},
        {"metadata loop", [](Bytes& f) { f[124 + 15] = 124; }, chd::Fault::kBadMetadata, 0},
        {"no track", [](Bytes& f) { f[124] = 'X'; }, chd::Fault::kNoTracks, 0},
        {"track type", [](Bytes& f) { f[124 + 16 + 13] = 'X'; }, chd::Fault::kBadMetadata, 0},
        {"track past the data", [](Bytes& f) { f[124 + 16 + 43] = '9'; }, chd::Fault::kBadMetadata,
         0},
        {"truncated", [](Bytes& f) { f.resize(f.size() / 2); }, chd::Fault::kTruncated, 0},
        {"map cut short", [](Bytes& f) { f.resize(f.size() - 3); }, chd::Fault::kTruncated, 0},
        {"map header cut short", [map](Bytes& f) { f.resize(map + 5); }, chd::Fault::kTruncated, 0},
        {"a hunk's bytes", [first_hunk](Bytes& f) { f[first_hunk + 40] ^= 0x55; },
         chd::Fault::kNone, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = good.file;
        c.damage(file);
        Outcome outcome = try_read(file);
        EXPECT_EQ(outcome.fault, c.fault);
        EXPECT_EQ(outcome.unreadable, c.unreadable);
    }
}

TEST(ChdDamage, CopiesOnlyFromEarlierHunks) {
    const Bytes raw = to_frames(noise(64 * kSector, 32), Frame::kMode1);
    auto copy_at_2 = [](std::size_t h) { return h == 2 ? Store::kCopy : Store::kZstd; };
    for (std::size_t source : {std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
        SCOPED_TRACE(source);
        Written w =
            write_chd(raw, "MODE1_RAW", 8, copy_at_2, [source](std::size_t) { return source; });
        EXPECT_EQ(try_read(w.file).fault, chd::Fault::kBadMap);
    }
    // A copy of a copy reads the first hunk's bytes.
    auto copies = [](std::size_t h) { return h == 2 || h == 3 ? Store::kCopy : Store::kZstd; };
    Written chain = write_chd(raw, "MODE1_RAW", 8, copies, [](std::size_t h) { return h - 1; });
    auto image = open_ok(chain.file);
    ASSERT_TRUE(image);
    Bytes a(kSector);
    Bytes b(kSector);
    ASSERT_TRUE(image->read_sectors(8, a.data(), 1));
    ASSERT_TRUE(image->read_sectors(24, b.data(), 1));
    EXPECT_EQ(a, b);
}

// The disc layer's reader of a CHD: a sector past the track, also where its LBA passes 2^32, is
// unreadable and zeros, never another sector's bytes.
TEST(ChdDamage, SectorsPastTheTrackAreUnreadable) {
    const Bytes iso = noise(16 * kSector, 34);
    const Written w = write_chd(
        to_frames(iso, Frame::kMode1), "MODE1_RAW", 8, [](std::size_t) { return Store::kZstd; },
        nullptr);
    disc::Problem problem;
    std::optional<disc::Opening> opening =
        disc::open_chd({"test.chd", std::make_shared<disc::MemoryData>(w.file)}, problem);
    ASSERT_TRUE(opening && *opening);
    disc::SectorReader& reader = ***opening;
    ASSERT_EQ(reader.sector_count(), 16u);
    struct Case {
        std::uint32_t lba;
        std::uint32_t count;
        disc::Unreadable unreadable;
    };
    const Case cases[] = {
        {14, 2, {}},
        {15, 2, {16}},
        {0xffffffffu, 2, {0xffffffffu, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        Bytes out(c.count * kSector, 0xaa);
        disc::Unreadable unreadable;
        EXPECT_EQ(reader.read(c.lba, out.data(), c.count, unreadable), c.unreadable.empty());
        EXPECT_EQ(unreadable, c.unreadable);
        for (std::uint32_t i = 0; i < c.count; ++i) {
            const std::uint64_t lba = std::uint64_t{c.lba} + i;
            const Bytes want =
                lba < 16 ? Bytes(iso.begin() + static_cast<std::ptrdiff_t>(lba * kSector),
                                 iso.begin() + static_cast<std::ptrdiff_t>((lba + 1) * kSector))
                         : Bytes(kSector, 0);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + i * kSector)) << i;
        }
    }
}

// Every header byte set to its complement, 0 and 0xff: a reason or a read, never a crash. The
// SHA-1 fields are not checked (each hunk has its CRC), so a change there reads as before.
TEST(ChdDamage, HeaderWalk) {
    const Bytes raw = to_frames(noise(24 * kSector, 33), Frame::kMode1);
    const Written good = write_chd(raw, "MODE1_RAW", 8, mixed, [](std::size_t) { return 1; });
    for (std::size_t at = 0; at < chd::kHeaderBytes + 16; ++at) {
        for (int form = 0; form < 3; ++form) {
            Bytes file = good.file;
            file[at] = form == 0 ? static_cast<std::uint8_t>(~file[at]) : form == 1 ? 0 : 0xff;
            Outcome outcome = try_read(file);
            if (at >= 64 && at < 104) {
                EXPECT_EQ(outcome.fault, chd::Fault::kNone) << at;
                EXPECT_EQ(outcome.unreadable, 0u) << at;
            }
        }
    }
}

// ---- Hunks decompressed ahead ----

// The order a converter reads in, with the jumps a file system walk makes.
std::vector<std::uint32_t> read_order(std::uint32_t sectors) {
    std::vector<std::uint32_t> order;
    for (std::uint32_t lsn : {16u, 17u, 200u, 18u}) order.push_back(lsn);
    for (std::uint32_t lsn = 30; lsn < sectors; ++lsn) order.push_back(lsn);
    for (std::uint32_t lsn = 40; lsn < 120; ++lsn) order.push_back(lsn);
    for (std::uint32_t lsn = sectors; lsn-- > 0;) order.push_back(lsn);
    return order;
}

// Each sector as read in order: its bytes, or empty when it could not be read.
std::vector<Bytes> read_in_order(chd::Image& image, const std::vector<std::uint32_t>& order) {
    std::vector<Bytes> sectors;
    for (std::uint32_t lsn : order) {
        Bytes sector(kSector);
        if (!image.read_sectors(lsn, sector.data(), 1)) sector.clear();
        sectors.push_back(std::move(sector));
    }
    return sectors;
}

// The workers give the bytes and the unreadable sectors a reader alone gives, whatever the order
// of the reads; a bad hunk costs its own eight sectors, also when a worker met it first.
TEST(ChdReadAhead, WorkersReadAsTheReaderAlone) {
    const Bytes iso = noise(256 * kSector, 34);
    const Bytes raw = to_frames(iso, Frame::kMode1);
    // Noise does not compress: every hunk of data takes a little more than its 19584 bytes.
    auto store = [](std::size_t h) {
        return h % 9 == 4 ? Store::kCopy
               : h == 6   ? Store::kStored
               : h % 2    ? Store::kZstd
                          : Store::kCdZstd;
    };
    Written w = write_chd(raw, "MODE1_RAW", 8, store, [](std::size_t h) { return h - 3; });
    Bytes damaged = w.file;
    damaged[w.first_hunk + 4 * kFrame * 8 + 5000] ^=
        0x55;  // hunk 5 (sectors 40 to 47), the fifth stored
    const std::vector<std::uint32_t> order = read_order(256);
    for (const Bytes* file : {&w.file, &damaged}) {
        chd::Reason reason;
        auto alone = open_bytes(*file, reason, 0);
        ASSERT_TRUE(alone);
        const std::vector<Bytes> expected = read_in_order(*alone, order);
        std::size_t unreadable = 0;
        for (const Bytes& sector : expected) unreadable += sector.empty();
        EXPECT_EQ(unreadable, file == &damaged ? 8u * 3 : 0u);  // read three times in the order
        for (unsigned workers : {1u, 3u}) {
            SCOPED_TRACE(workers);
            auto ahead = open_bytes(*file, reason, workers);
            ASSERT_TRUE(ahead);
            EXPECT_TRUE(read_in_order(*ahead, order) == expected);
        }
    }
    // Closed while the workers are busy ahead: nothing is left running or touched afterwards.
    chd::Reason reason;
    auto image = open_bytes(w.file, reason, 3);
    ASSERT_TRUE(image);
    Bytes sector(kSector);
    for (std::uint32_t lsn = 0; lsn < 24; ++lsn)
        ASSERT_TRUE(image->read_sectors(lsn, sector.data(), 1));
    image.reset();
}

// Another image of the same file, as vmxart opens one per archive, reads what the first reads,
// on threads of its own at the same time, with the first gone: nothing of its state is shared.
TEST(ChdReadAhead, AnotherImageReadsAsTheFirstAtTheSameTime) {
    const Bytes iso = noise(256 * kSector, 36);
    Written w = write_chd(
        to_frames(iso, Frame::kMode1), "MODE1_RAW", 8,
        [](std::size_t h) {
            return h % 7 == 5 ? Store::kCopy : h % 2 ? Store::kZstd : Store::kCdZstd;
        },
        [](std::size_t h) { return h - 4; });
    // The ninth hunk stored, hunk 9 (sectors 72 to 79; hunk 5 is a copy), fails its CRC.
    w.file[w.first_hunk + 8 * kFrame * 8 + 900] ^= 0x21;
    const std::vector<std::uint32_t> order = read_order(256);
    chd::Reason reason;
    auto first = open_bytes(w.file, reason, 2);
    ASSERT_TRUE(first);
    const std::vector<Bytes> expected = read_in_order(*first, order);
    std::vector<std::unique_ptr<chd::Image>> others;
    for (int i = 0; i < 3; ++i) others.push_back(first->another(read_of(w.file)));
    first.reset();
    std::vector<std::vector<Bytes>> read(others.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < others.size(); ++i)
        threads.emplace_back([&, i] { read[i] = read_in_order(*others[i], order); });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < others.size(); ++i) {
        EXPECT_EQ(others[i]->data_track().frames, 256u);
        EXPECT_TRUE(read[i] == expected) << i;
    }
    std::size_t unreadable = 0;
    for (const Bytes& sector : expected) unreadable += sector.empty();
    EXPECT_EQ(unreadable, 8u * 3);  // the failed hunk's sectors, read three times in the order
}

// A reader of w's bytes that counts the reads of each hunk's data (by its offset in the file).
struct CountedReads {
    const Written& w;
    std::map<std::uint64_t, int> hunk_reads;
    std::mutex mutex;  // read is called from the workers too, one call at a time
    chd::ReadAt reader() {
        return [this](std::uint64_t offset, std::uint8_t* dst, std::size_t n) -> std::int64_t {
            if (offset >= w.file.size()) return 0;
            n = std::min<std::size_t>(n, w.file.size() - static_cast<std::size_t>(offset));
            std::memcpy(dst, w.file.data() + offset, n);
            std::lock_guard<std::mutex> lock(mutex);
            if (offset >= w.first_hunk && offset < w.map_offset) ++hunk_reads[offset];
            return static_cast<std::int64_t>(n);
        };
    }
    // The image of w's bytes, read through reader().
    std::unique_ptr<chd::Image> open(unsigned workers) {
        chd::Reason reason;
        return chd::Image::open(reader(), w.file.size(), reason, workers);
    }
};

// A walk that reads a sector here and a pair there (record headers) reads and decompresses only
// the hunks it reads, each once; a stream has the hunks after it read ahead.
TEST(ChdReadAhead, OnlyAStreamReadsAhead) {
    const Bytes iso = noise(512 * kSector, 36);
    const Written w = write_chd(
        to_frames(iso, Frame::kMode1), "MODE1_RAW", 8,
        [](std::size_t h) { return h % 2 ? Store::kZstd : Store::kCdZstd; }, nullptr);
    CountedReads reads{w, {}, {}};
    chd::Reason reason;
    auto image = chd::Image::open(reads.reader(), w.file.size(), reason, 3);
    ASSERT_TRUE(image) << static_cast<int>(reason.fault);
    Bytes sectors(2 * kSector);
    std::set<std::uint32_t> touched;  // hunks
    for (std::uint32_t lsn = 3; lsn + 1 < 512; lsn += 21) {
        const std::uint32_t count = lsn % 2 + 1;
        ASSERT_TRUE(image->read_sectors(lsn, sectors.data(), count));
        EXPECT_TRUE(std::equal(sectors.begin(), sectors.begin() + count * kSector,
                               iso.begin() + lsn * kSector));
        for (std::uint32_t i = 0; i < count; ++i) touched.insert((lsn + i) / 8);
    }
    EXPECT_EQ(reads.hunk_reads.size(), touched.size());
    for (const auto& [offset, count] : reads.hunk_reads) EXPECT_EQ(count, 1) << offset;
    reads.hunk_reads.clear();
    for (std::uint32_t lsn = 0; lsn < 24; ++lsn)
        ASSERT_TRUE(image->read_sectors(lsn, sectors.data(), 1));
    // Three hunks asked for, the next ones read from the file to be decoded, each once.
    image->finish_read_ahead_for_tests();
    EXPECT_GT(reads.hunk_reads.size(), 10u);
    for (const auto& [offset, count] : reads.hunk_reads) EXPECT_EQ(count, 1) << offset;
}

// A stream reads ahead no further than the file it reads: the hunk of its last sector.
TEST(ChdReadAhead, NotPastTheEndOfTheFile) {
    const Bytes iso = noise(256 * kSector, 40);
    const Written w = write_chd(
        to_frames(iso, Frame::kMode1), "MODE1_RAW", 8, [](std::size_t) { return Store::kZstd; },
        nullptr);
    CountedReads reads{w, {}, {}};
    chd::Reason reason;
    auto image = chd::Image::open(reads.reader(), w.file.size(), reason, 3);
    ASSERT_TRUE(image);
    image->reads_end_at(37);
    Bytes sector(kSector);
    for (std::uint32_t lsn = 0; lsn < 37; ++lsn)
        ASSERT_TRUE(image->read_sectors(lsn, sector.data(), 1));
    image->finish_read_ahead_for_tests();
    EXPECT_EQ(reads.hunk_reads.size(), 5u);  // sectors 0 to 39
    EXPECT_TRUE(image->read_sectors(100, sector.data(), 1));
}

// Hunks that later copies read again are kept for them, beyond the cache, with workers or
// without: a stream through a disc that repeats itself decompresses each hunk once.
TEST(ChdReadAhead, CopiedHunksAreDecompressedOnce) {
    constexpr std::uint32_t kHunks = 96;
    const Bytes iso = noise(kHunks / 2 * 8 * kSector, 41);
    Bytes twice = iso;
    twice.insert(twice.end(), iso.begin(), iso.end());
    // The second half copies the first: each source far behind, past the cache's 26 slots.
    const Written w = write_chd(
        to_frames(twice, Frame::kMode1), "MODE1_RAW", 8,
        [](std::size_t h) { return h >= kHunks / 2 ? Store::kCopy : Store::kCdZstd; },
        [](std::size_t h) { return h - kHunks / 2; });
    for (unsigned workers : {0u, 3u}) {
        SCOPED_TRACE(workers);
        CountedReads reads{w, {}, {}};
        auto image = reads.open(workers);
        ASSERT_TRUE(image);
        Bytes sector(kSector);
        for (std::uint32_t lsn = 0; lsn < kHunks * 8; ++lsn) {
            ASSERT_TRUE(image->read_sectors(lsn, sector.data(), 1)) << lsn;
            ASSERT_TRUE(std::equal(sector.begin(), sector.end(),
                                   twice.begin() + std::size_t{lsn} * kSector))
                << lsn;
        }
        image->finish_read_ahead_for_tests();
        EXPECT_EQ(reads.hunk_reads.size(), kHunks / 2);
        for (const auto& [offset, count] : reads.hunk_reads) EXPECT_EQ(count, 1) << offset;
    }
}

// ---- Decoders as many as the idle processors ----

// A read of w's bytes that takes a while for the hunks' data, so that the pool's threads are
// seen decoding at the same time.
chd::ReadAt slow_read(const Written& w) {
    return [&w](std::uint64_t offset, std::uint8_t* dst, std::size_t n) -> std::int64_t {
        if (offset >= w.file.size()) return 0;
        if (offset >= w.first_hunk && offset < w.map_offset)
            std::this_thread::sleep_for(std::chrono::microseconds(400));
        n = std::min<std::size_t>(n, w.file.size() - static_cast<std::size_t>(offset));
        std::memcpy(dst, w.file.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
}

// Four discs stream at once, one with a damaged hunk: the pool decodes no more hunks at once
// than it is allowed (the processors an extraction leaves idle), and each disc reads as it does
// alone, the damaged one failing that hunk's eight sectors and nothing more.
TEST(ChdReadAhead, NoMoreDecodersAtOnceThanAllowed) {
    constexpr std::uint32_t kSectors = 384;
    const Bytes iso = noise(kSectors * kSector, 43);
    const Written w = write_chd(
        to_frames(iso, Frame::kMode1), "MODE1_RAW", 8,
        [](std::size_t h) { return h % 2 ? Store::kZstd : Store::kCdZstd; }, nullptr);
    Written damaged = w;
    damaged.file[w.first_hunk + 20 * kFrame * 8 + 700] ^= 0x5A;
    std::vector<std::uint32_t> order(kSectors);
    for (std::uint32_t lsn = 0; lsn < kSectors; ++lsn) order[lsn] = lsn;
    std::vector<Bytes> expected[2];
    for (int d = 0; d < 2; ++d) {
        chd::Reason reason;
        auto alone = open_bytes((d == 0 ? w : damaged).file, reason, 0);
        ASSERT_TRUE(alone);
        expected[d] = read_in_order(*alone, order);
    }
    EXPECT_EQ(std::count_if(expected[1].begin(), expected[1].end(),
                            [](const Bytes& sector) { return sector.empty(); }),
              8);
    for (unsigned allowed : {1u, 3u}) {
        SCOPED_TRACE(allowed);
        chd::Pool::allow_decoders(allowed);
        chd::Pool::take_most_decoding_for_tests();
        std::vector<std::unique_ptr<chd::Image>> images;
        for (int d = 0; d < 4; ++d) {
            const Written& file = d == 1 ? damaged : w;
            chd::Reason reason;
            images.push_back(chd::Image::open(slow_read(file), file.file.size(), reason, 6));
            ASSERT_TRUE(images.back());
        }
        std::vector<std::vector<Bytes>> read(images.size());
        std::vector<std::thread> threads;
        for (std::size_t d = 0; d < images.size(); ++d) {
            threads.emplace_back([&, d] { read[d] = read_in_order(*images[d], order); });
        }
        for (std::thread& t : threads) t.join();
        images.clear();  // the pool's threads done with them
        const unsigned most = chd::Pool::take_most_decoding_for_tests();
        EXPECT_LE(most, allowed);
        // Six threads and four streams of slow reads: more than one is at work at a time.
        if (allowed > 1) {
            EXPECT_GE(most, 2u);
        }
        for (std::size_t d = 0; d < read.size(); ++d)
            EXPECT_TRUE(read[d] == expected[d == 1 ? 1 : 0]) << d;
    }
    chd::Pool::allow_decoders(UINT_MAX);
}

// The threads of a scheduler without work are told as their number changes, which is what lends
// their processors to the decoding: while one job walks alone, the other three wait.
TEST(VmxartScheduler, ThreadsWithoutWorkAreTold) {
    vmx::art::Scheduler scheduler(4, 8, 1 << 20);
    std::mutex mutex;
    std::condition_variable told;
    unsigned idle = 0;
    unsigned most = 0;
    scheduler.observe_idle([&](unsigned n) {
        std::lock_guard<std::mutex> lock(mutex);
        idle = n;
        most = std::max(most, n);
        told.notify_all();
    });
    bool all_seen = false;
    scheduler.add_job(
        [&](unsigned) {
            std::unique_lock<std::mutex> lock(mutex);
            all_seen = told.wait_for(lock, std::chrono::seconds(5), [&] { return idle == 3; });
        },
        10);
    scheduler.run();
    EXPECT_TRUE(all_seen);
    EXPECT_EQ(most, 3u);
}

// ---- What a map costs ----

// A MODE1 track of `hunks` one-frame hunks: the first stored, every later one a copy of it, in
// long repeats that take a few bits each, with a map CRC that matches: a small file that claims
// millions of hunks.
Bytes copies_of_one_hunk(std::uint32_t hunks) {
    Bytes file(chd::kHeaderBytes, 0);
    std::memcpy(file.data(), "MComprHD", 8);
    put_be(file, 8, chd::kHeaderBytes, 4);
    put_be(file, 12, 5, 4);
    put_be(file, 16, chd::fourcc("zlib"), 4);
    put_be(file, 32, std::uint64_t{hunks} * kFrame, 8);
    put_be(file, 48, file.size(), 8);
    put_be(file, 56, kFrame, 4);
    put_be(file, 60, kFrame, 4);
    const std::string text = "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:" + std::to_string(hunks) +
                             " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
    Bytes meta(16, 0);
    put_be(meta, 0, chd::fourcc("CHT2"), 4);
    meta[4] = 1;
    put_be(meta, 5, text.size() + 1, 3);
    meta.insert(meta.end(), text.begin(), text.end());
    meta.push_back(0);
    file.insert(file.end(), meta.begin(), meta.end());
    const std::size_t first = file.size();
    const Bytes zero(kFrame, 0);
    const std::uint16_t hunk_crc = chd::crc16(zero);
    file.insert(file.end(), zero.begin(), zero.end());

    BitWriter bits;
    for (int symbol = 0; symbol < 16; ++symbol) bits.put(4, 4);
    // Stored, a copy of hunk 0, then repeats of the copy: long ones of 274, the rest short.
    bits.put(4, 4);
    bits.put(5, 4);
    for (std::uint32_t left = hunks - 2; left > 0;) {
        if (left >= 274) {
            bits.put(8, 4);
            bits.put(15, 4);
            bits.put(15, 4);
            left -= 274;
        } else if (left >= 3) {
            const std::uint32_t n = std::min<std::uint32_t>(left, 18);
            bits.put(7, 4);
            bits.put(n - 3, 4);
            left -= n;
        } else {
            bits.put(9, 4);
            --left;
        }
    }
    bits.put(hunk_crc, 16);
    std::uint16_t map_crc = 0xffff;
    for (std::uint32_t h = 0; h < hunks; ++h) {
        Bytes raw(12, 0);
        raw[0] = h == 0 ? 4 : 5;
        put_be(raw, 1, h == 0 ? kFrame : 0, 3);
        put_be(raw, 4, h == 0 ? first : 0, 6);
        put_be(raw, 10, h == 0 ? hunk_crc : 0, 2);
        map_crc = chd::crc16(raw, map_crc);
    }
    put_be(file, 40, file.size(), 8);
    Bytes head(16, 0);
    put_be(head, 0, bits.bytes().size(), 4);
    put_be(head, 4, first, 6);
    put_be(head, 10, map_crc, 2);
    file.insert(file.end(), head.begin(), head.end());
    file.insert(file.end(), bits.bytes().begin(), bits.bytes().end());
    return file;
}

// A file of a few kilobytes whose map claims 2^21 hunks costs each disc no more than its entries
// and each reader two bytes a hunk: no table of next uses, no wide entries (it was 30 bytes a
// hunk, 60 MB a disc, before).
TEST(ChdMemory, AMapOfMillionsOfCopiesCostsLittleMoreThanItsEntries) {
    constexpr std::uint32_t kHunks = std::uint32_t{1} << 21;
    const Bytes file = copies_of_one_hunk(kHunks);
    EXPECT_LT(file.size(), 20000u);
    auto image = open_ok(file);
    ASSERT_TRUE(image);
    EXPECT_LE(image->table_bytes(), std::size_t{18} * kHunks);
    Bytes sector(kSector);
    for (std::uint32_t lsn : {0u, 1u, kHunks / 2, kHunks - 1}) {
        ASSERT_TRUE(image->read_sectors(lsn, sector.data(), 1)) << lsn;
        EXPECT_TRUE(
            std::all_of(sector.begin(), sector.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

// A hunk that fails its CRC is read and decompressed once, however many of its sectors are read,
// with workers or without.
TEST(ChdDamage, AFailedHunkIsReadOnce) {
    const Bytes iso = noise(64 * kSector, 37);
    Written w = write_chd(
        to_frames(iso, Frame::kMode1), "MODE1_RAW", 8, [](std::size_t) { return Store::kCdZstd; },
        nullptr);
    const Written good = w;
    w.file[w.first_hunk + 100] ^= 0x5a;  // a byte of hunk 0's sector part
    for (unsigned workers : {0u, 3u}) {
        SCOPED_TRACE(workers);
        CountedReads reads{w, {}, {}};
        auto image = reads.open(workers);
        ASSERT_TRUE(image);
        Bytes sector(kSector);
        for (int round = 0; round < 2; ++round) {
            for (std::uint32_t lsn = 0; lsn < 8; ++lsn)
                EXPECT_FALSE(image->read_sectors(lsn, sector.data(), 1)) << lsn;
        }
        EXPECT_EQ(reads.hunk_reads[w.first_hunk], 1);
        EXPECT_TRUE(image->read_sectors(8, sector.data(), 1));
    }
    chd::Reason reason;
    auto image = open_bytes(good.file, reason);
    ASSERT_TRUE(image);
    Bytes sector(kSector);
    EXPECT_TRUE(image->read_sectors(0, sector.data(), 1));  // undamaged, it reads
}

// Frame numbers whose byte offset would pass 2^64 are outside the file, not a wrap to its start.
TEST(ChdDamage, FramesPastTheFileAreUnreadable) {
    const Bytes iso = noise(16 * kSector, 38);
    const Written w = write_chd(
        to_frames(iso, Frame::kMode1), "MODE1_RAW", 8, [](std::size_t) { return Store::kZstd; },
        nullptr);
    chd::Reason reason;
    auto image = open_bytes(w.file, reason);
    ASSERT_TRUE(image);
    Bytes frames(2 * kFrame);
    EXPECT_TRUE(image->read_frames(0, frames.data(), 1));
    EXPECT_TRUE(image->read_frames(14, frames.data(), 2));
    for (std::uint64_t frame : {std::uint64_t{16}, std::uint64_t{15}, UINT64_MAX / kFrame + 1,
                                UINT64_MAX / kFrame, UINT64_MAX}) {
        EXPECT_FALSE(image->read_frames(frame, frames.data(), 2)) << frame;
    }
}

// An unknown codec is named by its FourCC.
TEST(ChdDamage, AnUnknownCodecIsNamed) {
    const Written w = write_chd(
        to_frames(noise(8 * kSector, 39), Frame::kMode1), "MODE1_RAW", 8,
        [](std::size_t) { return Store::kZstd; }, nullptr);
    Bytes file = w.file;
    std::memcpy(&file[20], "avhu", 4);
    chd::Reason reason;
    EXPECT_FALSE(open_bytes(file, reason));
    EXPECT_EQ(reason.fault, chd::Fault::kUnknownCodec);
    EXPECT_EQ(reason.where, chd::fourcc("avhu"));
}

// CRC-16/CCITT with initial 0xffff: its check value, and the sliced form against one bit at a time
// for every length and split around the eight-byte steps.
TEST(ChdCrc16, MatchesTheBitwiseCrc) {
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(chd::crc16(check), 0x29b1);
    auto bitwise = [](const std::uint8_t* p, std::size_t n) {
        unsigned crc = 0xffff;
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= unsigned{p[i]} << 8;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x8000) != 0 ? (crc << 1 ^ 0x1021) : crc << 1;
        }
        return static_cast<std::uint16_t>(crc);
    };
    const Bytes bytes = noise(40, 35);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::uint16_t whole = chd::crc16({bytes.data(), n});
        EXPECT_EQ(whole, bitwise(bytes.data(), n)) << n;
        for (std::size_t split : {std::size_t{3}, std::size_t{9}}) {
            if (split > n) continue;
            EXPECT_EQ(
                chd::crc16({bytes.data() + split, n - split}, chd::crc16({bytes.data(), split})),
                whole)
                << n << " " << split;
        }
    }
}

// chdman stores a hunk that does not compress as it is, so a compressed length past the hunk's
// size is damage: that hunk is unreadable without its bytes being read, however many the length
// claims.
TEST(ChdDamage, ACompressedLengthPastTheHunkIsNotRead) {
    const Bytes iso = noise(16 * kSector, 35);
    const Written w = write_chd(
        to_frames(iso, Frame::kMode1), "MODE1_RAW", 8, [](std::size_t) { return Store::kZstd; },
        nullptr, 1 << 16);
    std::size_t largest = 0;
    auto read = [&w, &largest](std::uint64_t offset, std::uint8_t* dst,
                               std::size_t n) -> std::int64_t {
        largest = std::max(largest, n);
        n = std::min<std::size_t>(n, w.file.size() - static_cast<std::size_t>(offset));
        std::memcpy(dst, w.file.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
    chd::Reason reason;
    auto image = chd::Image::open(read, w.file.size(), reason);
    ASSERT_TRUE(image) << static_cast<int>(reason.fault);
    Bytes sector(kSector);
    std::size_t unreadable = 0;
    for (std::uint32_t lsn = 0; lsn < 16; ++lsn)
        unreadable += image->read_sectors(lsn, sector.data(), 1) ? 0 : 1;
    EXPECT_EQ(unreadable, 8u);  // the second hunk's
    EXPECT_LE(largest, 8 * kFrame);
}

// A map whose code has a single symbol: the short repeat (7), whose count is then a code that
// names no symbol. Its CRC is that of the two slot-0 hunks that taking the bad count for 1 gives.
TEST(ChdDamage, ARepeatCountThatNamesNoSymbolIsABadMap) {
    BitWriter bits;
    for (int symbol = 0; symbol < 16; ++symbol) {
        if (symbol == 7) {
            bits.put(1, 4);
            bits.put(1, 4);  // a length of 1
        } else {
            bits.put(0, 4);
        }
    }
    bits.put(0, 1);   // symbol 7
    bits.put(1, 1);   // no symbol
    bits.put(0, 31);  // then, read as the two hunks' CRCs, 0x8000 and 0
    Bytes raw_map;
    for (int hunk = 0; hunk < 2; ++hunk) {
        Bytes entry(12, 0);
        put_be(entry, 4, 200, 6);
        put_be(entry, 10, hunk == 0 ? 0x8000 : 0, 2);
        raw_map.insert(raw_map.end(), entry.begin(), entry.end());
    }
    Bytes file(200, 0);
    put_be(file, 100, bits.bytes().size(), 4);
    put_be(file, 104, 200, 6);
    put_be(file, 110, chd::crc16(raw_map), 2);
    std::copy(bits.bytes().begin(), bits.bytes().end(), file.begin() + 116);
    chd::Header header;
    header.version = 5;
    header.compressors[0] = chd::fourcc("zlib");
    header.hunk_bytes = header.unit_bytes = kFrame;
    header.logical_bytes = 2 * kFrame;
    header.hunk_count = 2;
    header.map_offset = 100;
    auto read = [&file](std::uint64_t offset, std::uint8_t* dst, std::size_t n) -> std::int64_t {
        n = std::min<std::size_t>(n, file.size() - static_cast<std::size_t>(offset));
        std::memcpy(dst, file.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
    std::vector<chd::MapEntry> map;
    EXPECT_EQ(chd::parse_map(header, read, file.size(), map).fault, chd::Fault::kBadMap);
}

TEST(ChdHuffman, CodesMustBeComplete) {
    struct Case {
        std::vector<std::uint8_t> lengths;
        bool ok;
    };
    const Case cases[] = {
        {{1, 1}, true},     {{1, 2, 2}, true},  {{2, 2, 2, 2}, true},
        {{0, 1, 0}, true},  // a single symbol: one bit
        {{2, 2, 2}, false}, {{1, 1, 1}, false}, {{0, 3, 0}, false},
        {{0, 0, 0}, false}, {{1, 9}, false},  // longer than the table allows
    };
    for (const Case& c : cases) {
        chd::HuffmanCode code;
        EXPECT_EQ(code.build(c.lengths, 8), c.ok) << testing::PrintToString(c.lengths);
    }
    // The canonical assignment: longest first, in symbol order.
    chd::HuffmanCode code;
    ASSERT_TRUE(code.build(std::vector<std::uint8_t>{2, 1, 3, 3}, 8));
    const std::uint8_t stream[] = {0b00000101, 0b11000000};  // 000 001 01 1
    chd::BitReader bits(stream, sizeof stream);
    EXPECT_EQ(code.decode(bits), 2);
    EXPECT_EQ(code.decode(bits), 3);
    EXPECT_EQ(code.decode(bits), 0);
    EXPECT_EQ(code.decode(bits), 1);
}

}  // namespace
