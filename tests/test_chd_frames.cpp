// CHDs that chdman made of frames with real EDC and parity, Mode 1 and Mode 2 Form 1: chdman
// strips the sync and parity of every such frame, so the reader must rebuild them as chdman's
// own reader does (Mode 2 parity over a zeroed header) to pass each hunk's CRC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "disc/cd_frame.hpp"
#include "disc/chd.hpp"
#include "disc/chd_codecs.hpp"
#include "support.hpp"

namespace {

using testing_support::Bytes;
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
namespace cd = disc::cd;
namespace chd = disc::chd;

constexpr std::size_t kSector = 2048;
constexpr std::size_t kRaw = 2352;

// ---- EDC and parity computed apart from the module: bit by bit, and straight from the two
// check equations of each codeword ----

std::uint32_t edc_bitwise(const std::uint8_t* p, std::size_t n) {
    std::uint32_t e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        e ^= p[i];
        for (int bit = 0; bit < 8; ++bit) e = (e & 1) != 0 ? (e >> 1) ^ 0xd8018001u : e >> 1;
    }
    return e;
}

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    unsigned product = 0;
    unsigned x = a;
    for (; b != 0; b >>= 1) {
        if ((b & 1) != 0) product ^= x;
        x <<= 1;
        if ((x & 0x100) != 0) x ^= 0x11d;
    }
    return static_cast<std::uint8_t>(product);
}

// Bytes 12-2351 as a matrix of 16-bit words, 43 to a row, each word split into its low byte
// (byte 0) and its high byte: P codewords are columns (rows 0-23, P in rows 24-25), Q codewords
// the diagonals of rows 0-25 (Q in rows 26-27).
std::size_t word_at(unsigned row, unsigned column, unsigned byte) {
    return 12 + 2 * (row * 43 + column) + byte;
}

// The two check bytes that make sum(c) and sum(c_i * alpha^(n-1-i)) zero.
void check_bytes(const std::vector<std::uint8_t>& data, std::uint8_t& p0, std::uint8_t& p1) {
    std::uint8_t plain = 0;
    std::uint8_t weighted = 0;
    for (std::uint8_t value : data) {
        plain ^= value;
        weighted = gf_mul(weighted, 2) ^ value;
    }
    weighted = gf_mul(gf_mul(weighted, 2), 2);  // the data weighs alpha^2 and more
    // p0 * (alpha + 1) = weighted + plain; p1 = plain + p0.
    std::uint8_t inverse = 1;
    while (gf_mul(inverse, 3) != 1) ++inverse;
    p0 = gf_mul(static_cast<std::uint8_t>(weighted ^ plain), inverse);
    p1 = static_cast<std::uint8_t>(plain ^ p0);
}

// The frame's P and Q as they should be, the header taken as zero when zero_header.
Bytes independent_parity(const std::uint8_t* frame, bool zero_header) {
    Bytes f(frame, frame + kRaw);
    if (zero_header) std::fill_n(f.begin() + 12, 4, 0);
    for (unsigned byte = 0; byte < 2; ++byte) {
        for (unsigned column = 0; column < 43; ++column) {
            std::vector<std::uint8_t> data;
            for (unsigned row = 0; row < 24; ++row) data.push_back(f[word_at(row, column, byte)]);
            check_bytes(data, f[word_at(24, column, byte)], f[word_at(25, column, byte)]);
        }
    }
    for (unsigned byte = 0; byte < 2; ++byte) {
        for (unsigned diagonal = 0; diagonal < 26; ++diagonal) {
            std::vector<std::uint8_t> data;
            for (unsigned k = 0; k < 43; ++k)
                data.push_back(f[word_at((diagonal + k) % 26, k, byte)]);
            check_bytes(data, f[word_at(26, 0, byte) + 2 * diagonal],
                        f[word_at(26, 0, byte) + 2 * (diagonal + 26)]);
        }
    }
    return Bytes(f.begin() + 2076, f.end());
}

// ---- The disc ----

// The ISO as raw frames with every check filled in.
Bytes frames_with_checks(const Bytes& iso, Frame frame) {
    Bytes bin = to_frames(iso, frame);
    const cd::Kind kind = frame == Frame::kMode1 ? cd::Kind::kMode1 : cd::Kind::kMode2Form1;
    for (std::size_t at = 0; at < bin.size(); at += kRaw) {
        cd::finish_frame(cd::Frame(bin.data() + at, kRaw), kind);
    }
    return bin;
}

struct Disc {
    ScratchDir dir;
    Bytes iso;
    Bytes mode1;
    Bytes mode2;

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
        const std::string iso_path = dir / "disc.iso";
        make_iso_of(tree, iso_path, "-R -J");
        iso = read_file(iso_path);
        // An odd length, so that chdman pads the track and its last hunk.
        while (iso.size() / kSector % 8 != 5) iso.resize(iso.size() + kSector, 0);
        mode1 = frames_with_checks(iso, Frame::kMode1);
        mode2 = frames_with_checks(iso, Frame::kMode2);
        write_file(dir / "mode1.bin", mode1);
        write_file(dir / "mode1.cue", cue_text("mode1.bin", Frame::kMode1));
        write_file(dir / "mode2.bin", mode2);
        write_file(dir / "mode2.cue", cue_text("mode2.bin", Frame::kMode2));
    }
};

class ChdFramesImage : public ::testing::Test {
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

Disc* ChdFramesImage::disc_ = nullptr;

std::unique_ptr<chd::Image> open_chd(const Bytes& file) {
    auto data = std::make_shared<Bytes>(file);
    chd::ReadAt read = [data](std::uint64_t offset, std::uint8_t* dst,
                              std::size_t n) -> std::int64_t {
        if (offset >= data->size()) return 0;
        n = std::min<std::size_t>(n, data->size() - static_cast<std::size_t>(offset));
        std::memcpy(dst, data->data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
    chd::Reason reason;
    auto image = chd::Image::open(read, file.size(), reason, 0);
    EXPECT_TRUE(image) << "fault " << static_cast<int>(reason.fault) << " at " << reason.where;
    return image;
}

std::vector<chd::MapEntry> map_of(const Bytes& file, const chd::Header& header) {
    std::vector<chd::MapEntry> map;
    auto read = [&file](std::uint64_t offset, std::uint8_t* dst, std::size_t n) -> std::int64_t {
        n = std::min<std::size_t>(n, file.size() - static_cast<std::size_t>(offset));
        std::memcpy(dst, file.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
    EXPECT_EQ(chd::parse_map(header, read, file.size(), map).fault, chd::Fault::kNone);
    return map;
}

// The frames of the hunks with a strip bitmap (cdlz, cdzl, cdzs), and of those the ones whose
// bit says otherwise than "stripped" for a frame of the disc and "kept" for chdman's padding.
struct Stripping {
    std::size_t frames = 0;
    std::size_t unexpected = 0;
};

Stripping stripping(const Bytes& file, const chd::Header& header, std::size_t disc_frames) {
    const std::vector<chd::MapEntry> map = map_of(file, header);
    const std::size_t per_hunk = header.hunk_bytes / chd::kFrameBytes;
    Stripping s;
    for (std::size_t hunk = 0; hunk < map.size(); ++hunk) {
        const chd::MapEntry& entry = map[hunk];
        if (entry.kind > chd::MapEntry::kCodec3) continue;
        const auto codec = chd::codec_of(header.compressors[entry.kind]);
        if (codec != chd::Codec::kCdLzma && codec != chd::Codec::kCdZlib &&
            codec != chd::Codec::kCdZstd) {
            continue;
        }
        for (std::size_t f = 0; f < per_hunk; ++f) {
            const bool bit =
                (file[static_cast<std::size_t>(entry.offset) + f / 8] >> (f % 8) & 1) != 0;
            ++s.frames;
            if (bit != (hunk * per_hunk + f < disc_frames)) ++s.unexpected;
        }
    }
    return s;
}

// Frames from 0 against the .bin, 2352 bytes each.
std::size_t frames_differing(chd::Image& image, const Bytes& bin) {
    std::size_t bad = 0;
    Bytes frame(chd::kFrameBytes);
    for (std::uint32_t i = 0; i * kRaw < bin.size(); ++i) {
        if (!image.read_frames(i, frame.data(), 1) ||
            std::memcmp(frame.data(), bin.data() + i * kRaw, kRaw) != 0) {
            ++bad;
        }
    }
    return bad;
}

// The fill is right where the module and the computation above agree on every frame, and the
// CHDs below show that chdman agrees too.
TEST_F(ChdFramesImage, FramesCarryIndependentlyComputedChecks) {
    const Disc& d = *disc_;
    for (const Bytes* bin : {&d.mode1, &d.mode2}) {
        const bool mode2 = bin == &d.mode2;
        SCOPED_TRACE(mode2 ? "mode 2" : "mode 1");
        std::size_t wrong = 0;
        for (std::size_t at = 0; at < bin->size(); at += kRaw) {
            const std::uint8_t* f = bin->data() + at;
            const std::uint32_t e = mode2 ? edc_bitwise(f + 16, 2056) : edc_bitwise(f, 2064);
            const std::size_t edc_at = mode2 ? 2072 : 2064;
            const bool edc_right = (f[edc_at] | f[edc_at + 1] << 8 | f[edc_at + 2] << 16 |
                                    std::uint32_t{f[edc_at + 3]} << 24) == e;
            const Bytes parity = independent_parity(f, mode2);
            if (!edc_right || !std::equal(parity.begin(), parity.end(), f + 2076)) ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Every codec reads the frames back byte for byte; the CD codecs with a bitmap have had every
// frame but chdman's padding stripped, so the reader rebuilt each.
TEST_F(ChdFramesImage, EveryCodecReadsTheFramesBack) {
    const Disc& d = *disc_;
    struct Case {
        const char* input;
        const char* options;
        bool strips;
    };
    const Case cases[] = {
        {"mode1", "", true},
        {"mode1", "-c cdlz", true},
        {"mode1", "-c cdzl", true},
        {"mode1", "-c cdfl", false},
        {"mode1", "-c lzma", false},
        {"mode2", "", true},
        {"mode2", "-c cdlz", true},
        {"mode2", "-c cdzl", true},
        {"mode2", "-c cdfl", false},
        {"mode2", "-c zlib", false},
        {"mode2", "-c cdzl -hs 4896", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.options);
        const std::string name = c.input;
        const std::string out = d.dir / "out.chd";
        make_chd_of(d.dir / (name + ".cue"), {d.dir / (name + ".bin")}, out, c.options);
        const Bytes file = read_file(out);
        auto image = open_chd(file);
        if (!image) continue;
        const Bytes& bin = name == "mode1" ? d.mode1 : d.mode2;
        EXPECT_EQ(frames_differing(*image, bin), 0u);
        const Stripping s = stripping(file, image->header(), bin.size() / kRaw);
        EXPECT_EQ(s.unexpected, 0u);
        if (c.strips) {
            EXPECT_GT(s.frames, bin.size() / kRaw / 2);
        } else {
            EXPECT_EQ(s.frames, 0u);
        }
    }
}

constexpr char kFixtureHex[] =
#include "cd_frames.inc"
    ;

// The proof behind cd_frames.inc: chdman strips the four frames with parity and keeps the
// Form 2 one, and the reader gives all five back.
TEST_F(ChdFramesImage, ChdmanStripsTheFixtureFramesWithParity) {
    const Disc& d = *disc_;
    Bytes bin;
    for (std::size_t i = 0; i + 1 < sizeof kFixtureHex; i += 2) {
        bin.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(kFixtureHex + i, 2), nullptr, 16)));
    }
    ASSERT_EQ(bin.size(), 5 * kRaw);
    write_file(d.dir / "fixture.bin", bin);
    write_file(d.dir / "fixture.cue", cue_text("fixture.bin", Frame::kMode1));
    const std::string out = d.dir / "fixture.chd";
    make_chd_of(d.dir / "fixture.cue", {d.dir / "fixture.bin"}, out, "-c cdzl");
    const Bytes file = read_file(out);
    auto image = open_chd(file);
    ASSERT_TRUE(image);
    EXPECT_EQ(frames_differing(*image, bin), 0u);
    const std::vector<chd::MapEntry> map = map_of(file, image->header());
    ASSERT_EQ(map.size(), 1u);
    ASSERT_EQ(map[0].kind, chd::MapEntry::kCodec0);
    EXPECT_EQ(file[static_cast<std::size_t>(map[0].offset)], 0x0f);
}

// Both programs see each CHD as the .cue/.bin it was made of: vmxart's listing and vmxbmp's
// pictures alike.
TEST_F(ChdFramesImage, ProgramsReadEachChdAsItsSheet) {
    const Disc& d = *disc_;
    const std::string temp = d.dir / "temp";
    testing_support::make_dirs(temp);
    int run = 0;
    auto outputs = [&](const std::string& image) {
        const std::string bmp = d.dir / ("bmp-" + std::to_string(run++));
        testing_support::make_dirs(bmp);
        const auto converted = testing_support::run_with_temp(VMXBMP_EXE, {"e", bmp, image}, temp);
        EXPECT_EQ(converted.status, 0) << image << converted.out;
        const auto listed = testing_support::run_with_temp(VMXART_EXE, {"list", image}, temp);
        EXPECT_EQ(listed.status, 0) << image << listed.err;
        // Both name the image as given: the same name for every form.
        auto named = [&](std::string text) {
            for (const std::string& path : {image, bmp}) {
                for (std::size_t at; (at = text.find(path)) != std::string::npos;) {
                    text.replace(at, path.size(), path == image ? "IMAGE" : "OUT");
                }
            }
            return text;
        };
        const std::string listing = named(listed.out);
        const std::string said = named(converted.out);
        return std::make_tuple(listing, said, testing_support::files_below(bmp));
    };
    for (const char* input : {"mode1", "mode2"}) {
        const std::string name = input;
        const auto expected = outputs(d.dir / (name + ".cue"));
        EXPECT_FALSE(std::get<2>(expected).empty()) << input;
        for (const char* options : {"", "-c cdlz", "-c cdzl", "-c cdfl", "-c lzma"}) {
            SCOPED_TRACE(name + " " + options);
            const std::string chd_path = d.dir / (name + ".chd");
            make_chd_of(d.dir / (name + ".cue"), {d.dir / (name + ".bin")}, chd_path, options);
            EXPECT_EQ(outputs(chd_path), expected);
        }
    }
}

}  // namespace
