// vmxart insert and what extract records for it: the record digests of the manifest, pictures
// read back from edited files, and the new discs, proved by a second reading.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/color.hpp"
#include "digest/sha256.hpp"
#include "disc/cd_frame.hpp"
#include "host/stream.hpp"
#include "support.hpp"
#include "vmxart/command_line.hpp"
#include "vmxart/insert/edited_picture.hpp"
#include "vmxart/insert/encode_record.hpp"
#include "vmxart/insert/records.hpp"
#include "vmxart_support.hpp"

namespace {

using testing_support::Bytes;
using testing_support::kSep;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::vmxart::make_sample;

// The callers pass the scratch folder itself as temp, so a temporary file the program left there
// would show up in the folder listings that InsertRefusal compares.
RunResult vmxart(const std::vector<std::string>& args, const std::string& temp) {
    return testing_support::vmxart::run_vmxart(args, testing_support::vmxart::temp_env(temp));
}

// Digest of the half-open range from up to but not including to. It needs from <= to <=
// bytes.size(): nothing checks this, and a smaller to would wrap the unsigned length.
std::string sha256_of(const Bytes& bytes, std::size_t from, std::size_t to) {
    return vmx::digest::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, to - from));
}

// ---- What extract records ----

// The members of the manifest's objects that insert reads, pinned: the run's settings, the
// schema and the members of a picture.
constexpr char kGoldenRun[] = R"({
  "aspect": false,
  "compact": false,
  "format": "png",
  "version": "VERSION"
})";
// The names stand in alphabetical order because nlohmann::json keeps an object's keys sorted, and
// they are joined by single spaces as the test below builds them. A member added to a picture
// fails that test until it is listed here.
constexpr char kGoldenPictureMembers[] =
    "colour damaged earlier_run file height number offset output record_sha256 width";

// Works from the manifest back to the disc: the program states where each record starts and what
// its digest is, and the test hashes those bytes of the sample's archive files itself.
TEST(InsertManifest, RecordsEachRecordsDigestAndTheRunsSettings) {
    ScratchDir root;
    ASSERT_EQ(make_sample({root / "disc"}), "");
    const std::string out = root / "out";
    const RunResult r = vmxart({"extract", "-q", "-o", out, root / "disc"}, root.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json manifest =
        nlohmann::json::parse(testing_support::read_file(out + kSep + "manifest.json"));
    // The refusal row for an older schema sets this number to 1, so a new schema number has to be
    // followed up in both places.
    EXPECT_EQ(manifest["schema"], 2);
    // A copy, because its version is overwritten below before the comparison with the golden text.
    nlohmann::json run = manifest["run"];
    const std::string version = vmxart({"--version"}, root.path()).out;
    EXPECT_EQ("vmxart " + run["version"].get<std::string>() + "\n", version);
    // With the version replaced by a fixed word, the golden text stays the same from one release
    // to the next. The real value has just been checked against what --version prints.
    run["version"] = "VERSION";
    EXPECT_EQ(run.dump(2), kGoldenRun);

    // Each record's digest against the archive's bytes from the record's start to the next
    // record's (the last one's to the archive's end): eyecatch and wallpaper records are 37
    // sectors, with one-sector placeholders between them.
    std::size_t checked = 0;
    std::set<char> families;
    for (const auto& archive : manifest["discs"][0]["archives"]) {
        const char letter = archive["family"].get<std::string>()[0];
        const Bytes bytes = testing_support::read_file(
            root / ("disc" + kSep + archive["archive"].get<std::string>()));
        const auto& pictures = archive["pictures"];
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            const auto& p = pictures[i];
            std::string members;
            for (const auto& [key, value] : p.items())
                members += (members.empty() ? "" : " ") + key;
            EXPECT_EQ(members, kGoldenPictureMembers);
            // The end of a record is taken from the next picture's offset. That would include the
            // placeholder sector after an eyecatch or wallpaper record, so those two families end
            // at their fixed length instead: 37 sectors of 2048 bytes are 75776.
            const std::size_t from = p["offset"];
            std::size_t to =
                i + 1 < pictures.size() ? std::size_t{pictures[i + 1]["offset"]} : bytes.size();
            if (letter == 'e' || letter == 'w') to = from + 75776;
            EXPECT_EQ(p["record_sha256"], sha256_of(bytes, from, to))
                << letter << " " << p["number"];
            ++checked;
        }
        families.insert(letter);
    }
    // A letter is inserted even when its archive lists no picture, so this set alone does not show
    // that a digest was compared; the count below does, and being above seven it needs more than
    // one picture in some family.
    EXPECT_EQ(families, (std::set<char>{'e', 'w', 'n', 'd', 's', 'v', 'm'}));
    EXPECT_GT(checked, 7u);
}

// ---- Pictures as an editor saves them ----

struct Picture {
    // Both stay 0, with no pixels, when read_png_rgb cannot read a file. Such a result differs
    // from any real picture, so a failed read shows as a failed comparison.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The pixel in column x of row y is at y * width + x; width * height must equal the number of
    // elements, since the writers below rely on it without checking.
    std::vector<std::array<std::uint8_t, 3>> pixels;  // from the top row
};

// An extracted PNG's pixels, through libpng's own simple reader (not insert's).
Picture read_png_rgb(const std::string& path) {
    // libpng's simple interface requires the structure to be zeroed and its version set before the
    // first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Picture p;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return p;
    // The format has to be chosen before PNG_IMAGE_SIZE is used, as the size depends on it. Asking
    // for RGB also turns palette images into three bytes a pixel, so indexed and direct colour
    // pictures compare alike.
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> bytes(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr) == 0) return p;
    p.width = image.width;
    p.height = image.height;
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3)
        p.pixels.push_back({bytes[i], bytes[i + 1], bytes[i + 2]});
    return p;
}

// Saves direct colour whatever the picture was before, so any palette of the extracted file is
// gone and insert has to find the record's colours from the pixels.
void write_png_rgb(const std::string& path, const Picture& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = p.width;
    image.height = p.height;
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> bytes;
    for (const auto& px : p.pixels) bytes.insert(bytes.end(), px.begin(), px.end());
    // ASSERT_NE leaves only this function: the failure is recorded, but the caller carries on. The
    // row stride of 0 tells libpng that rows follow each other without gaps, top row first.
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, bytes.data(), 0, nullptr), 0);
}

// Overwrites n bytes that must already exist in b, lowest byte first; n may be at most 4, the
// width of v. For example, v = 24 with n = 2 stores 0x18, 0x00.
void put_le(Bytes& b, std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A BMP as editors write them: 24-bit, or 8-bit with the given colour table, bottom row first.
Bytes bmp_of(const Picture& p, const std::vector<std::array<std::uint8_t, 3>>* table) {
    // A table selects 8-bit indexed output, a null pointer 24-bit. The table must hold each colour
    // of the picture and at most 256 entries, because an index has one byte.
    const std::uint32_t bytes_per = table != nullptr ? 1 : 3;
    // BMP rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits take 9 bytes and are
    // stored in 12.
    const std::uint32_t row = (p.width * bytes_per + 3) / 4 * 4;
    const std::uint32_t table_bytes =
        table != nullptr ? 4 * static_cast<std::uint32_t>(table->size()) : 0;
    // The pixels follow the 14-byte file header, the 40-byte information header and the table of 4
    // bytes a colour. With two colours they start at 54 + 8 = 62.
    const std::uint32_t data_at = 54 + table_bytes;
    // The fill with zeros also sets the fields not written below, among them the compression at
    // offset 30, where 0 means none, as well as the row padding and the fourth byte of each table
    // entry.
    Bytes b(data_at + row * p.height, 0);
    b[0] = 'B';
    b[1] = 'M';
    put_le(b, 2, static_cast<std::uint32_t>(b.size()), 4);
    put_le(b, 10, data_at, 4);
    put_le(b, 14, 40, 4);
    put_le(b, 18, p.width, 4);
    // A positive height means that the bottom row is stored first. The reading test turns the sign
    // of this field to get a file stored top down.
    put_le(b, 22, p.height, 4);
    put_le(b, 26, 1, 2);
    put_le(b, 28, bytes_per * 8, 2);
    if (table != nullptr) {
        put_le(b, 46, static_cast<std::uint32_t>(table->size()), 4);
        for (std::size_t i = 0; i < table->size(); ++i) {
            // Table entries are stored blue, green, red, then a byte that stays 0.
            b[54 + 4 * i] = (*table)[i][2];
            b[54 + 4 * i + 1] = (*table)[i][1];
            b[54 + 4 * i + 2] = (*table)[i][0];
        }
    }
    for (std::uint32_t y = 0; y < p.height; ++y) {
        // Row 0 of the picture goes to the last stored row. In a 2 x 2 picture with a table of
        // two, rows take 4 bytes, so row 0 starts at 66 and row 1 at 62.
        std::uint8_t* out = &b[data_at + (p.height - 1 - y) * row];
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const auto& px = p.pixels[y * p.width + x];
            if (table != nullptr) {
                // The index is the position of the first equal colour. A colour missing from the
                // table would give table->size(), an index past its end, which is why the table
                // has to be complete.
                const auto it = std::find(table->begin(), table->end(), px);
                out[x] = static_cast<std::uint8_t>(it - table->begin());
            } else {
                out[3 * x] = px[2];
                out[3 * x + 1] = px[1];
                out[3 * x + 2] = px[0];
            }
        }
    }
    return b;
}

// ---- The frames' checks, computed apart from the writer ----

// The frame EDC bit by bit: the reflected polynomial 0xD8018001, starting from 0.
std::uint32_t edc_bitwise(const std::uint8_t* p, std::size_t n) {
    std::uint32_t edc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        edc ^= p[i];
        // Bits leave at the low end, and a 1 that leaves folds the polynomial in. A lone byte 0x80
        // is shifted seven times to 1, and the eighth step then gives 0xD8018001.
        for (int bit = 0; bit < 8; ++bit) edc = (edc >> 1) ^ ((edc & 1) != 0 ? 0xD8018001u : 0);
    }
    return edc;
}

// Multiplies by alpha, which is 2, in the field of 256 elements that the CD parity uses. A bit
// shifted out at the top is folded back as 0x1D, and the cast drops bit 8: 0x40 becomes 0x80, and
// 0x80 becomes 0x1D.
std::uint8_t gf_times_alpha(std::uint8_t v) {
    return static_cast<std::uint8_t>((v << 1) ^ ((v & 0x80) != 0 ? 0x1D : 0));
}

// Every P and Q codeword of the frame (bytes 12 on, in two planes of 16-bit words) has both
// syndromes zero: the plain sum and the sum weighted by powers of alpha.
bool parity_right(const std::uint8_t* frame, bool zero_header) {
    // The 2340 bytes after the sync are 1170 words: 24 x 43 = 1032 of header, data and checks,
    // then 86 of P parity and 52 of Q parity. Working on a copy lets the header be zeroed without
    // touching the frame.
    std::array<std::uint8_t, 2340> s{};
    std::memcpy(s.data(), frame + 12, s.size());
    // Mode 2 Form 1 parity is computed as if the four header bytes were zero, so that it does not
    // depend on the sector's address; Mode 1 parity covers the header as stored.
    if (zero_header) std::fill(s.begin(), s.begin() + 4, 0);
    // Takes the codeword's byte positions as a function, so that the P columns and the Q diagonals
    // share one check. A single wrong byte always makes the plain sum nonzero.
    const auto codeword_ok = [&](auto index_of, std::size_t length) {
        std::uint8_t sum = 0;
        std::uint8_t weighted = 0;
        for (std::size_t k = 0; k < length; ++k) {
            const std::uint8_t c = s[index_of(k)];
            sum ^= c;
            // Horner's scheme: multiplying the running value before adding each byte gives the
            // last byte weight 1 and the first one alpha to the power length - 1, without a table
            // of powers.
            weighted = static_cast<std::uint8_t>(gf_times_alpha(weighted) ^ c);
        }
        return sum == 0 && weighted == 0;
    };
    for (std::size_t plane = 0; plane < 2; ++plane) {
        // Each plane has 43 P codewords of 26 bytes. Moving down a column is a step of 43 words,
        // so k = 24 and 25 land on the two P parity rows that directly follow the data.
        for (std::size_t column = 0; column < 43; ++column) {
            // P: 24 words down a column of the 24 x 43 matrix, then the two parity words.
            if (!codeword_ok([&](std::size_t k) { return 2 * (column + 43 * k) + plane; }, 26))
                return false;
        }
        // Q runs after P in the layout and covers it as well: its matrix has 26 rows, the 24 of
        // data and the two of P parity.
        for (std::size_t d = 0; d < 26; ++d) {
            // Q: 43 words along a diagonal of the 26 x 43 matrix, then the two parity words.
            const auto index = [&](std::size_t k) {
                // A step of 44 words is one row down and one column right, and the remainder by 26
                // * 43 = 1118 wraps from the last row to the first. For d = 25 the second word is
                // 1075 + 44 = 1119, which wraps to 1: row 0, column 1.
                if (k < 43) return 2 * ((43 * d + 44 * k) % 1118) + plane;
                // The Q parity is two rows of 26 words from word 1118 on, one word of each row for
                // each diagonal. For d = 3 they are words 1121 and 1147.
                return 2 * (1118 + 26 * (k - 43) + d) + plane;
            };
            if (!codeword_ok(index, 45)) return false;
        }
    }
    return true;
}

constexpr char kProvedFramesHex[] =
#include "cd_frames.inc"
    ;

// The hex text must be two digits a byte with nothing between frames, since frame n is found by
// its position alone: with 2352 bytes a frame, frame 1 starts at digit 4704. n is not checked
// against the number of frames there are.
Bytes proved_frame(std::size_t n) {
    Bytes frame(disc::cd::kFrameBytes);
    const char* hex = kProvedFramesHex + n * 2 * frame.size();
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return frame;
}

// The test's own parity check against frames whose parity chdman proved right: Mode 1 as stored,
// Mode 2 Form 1 over a zeroed header; and one byte changed is caught.
TEST(InsertFrames, TheTestsParityCheckAgreesWithProvedFrames) {
    // The flag says whether the frame's parity was made over a zeroed header, which is also what
    // parity_right is told to assume.
    for (const auto& [n, zeroed] :
         {std::pair<std::size_t, bool>{0, false}, {1, false}, {2, true}, {3, true}}) {
        Bytes frame = proved_frame(n);
        EXPECT_TRUE(parity_right(frame.data(), zeroed)) << n;
        // The wrong assumption about the header must fail too. The header's mode byte is not zero,
        // so zeroing it, or not, changes the codewords; without this line a check that ignored its
        // flag would pass.
        EXPECT_FALSE(parity_right(frame.data(), !zeroed)) << n;
        // Byte 100 lies in the user data of both modes, so the flipped bit falls into P and Q
        // codewords.
        frame[100] ^= 1;
        EXPECT_FALSE(parity_right(frame.data(), zeroed)) << n;
    }
}

// ---- The round trip ----

using testing_support::images::Frame;

// One way to present the same sample disc to the program. make_disc builds it, and a new sheet
// value needs a branch there.
struct DiscKind {
    // Also becomes the test's name with all but letters and digits turned into underscores, so two
    // names must still differ after that.
    const char* name;
    // The layout of the data file that the test compares before and after, which for the CHD kinds
    // is the .bin and not the CHD.
    Frame frame;
    const char* sheet;  // beside the data file: "cue", "ccd", "toc", or none; "nrg": one file;
                        // "chd": chdman's CHD of a .cue/.bin, written back as .cue/.bin;
                        // "chd2048": of the .iso's sectors, written as Mode 1 frames
    bool folder;        // the disc's folder itself
};

// The rows cover the sector layouts and the sheets that may accompany them. The folder and the
// .iso hold bare sectors of 2048 bytes, so the frame checks at the end of the round trip do not
// apply to them.
constexpr DiscKind kDiscKinds[] = {
    {"folder", Frame::kCooked, "", true},
    {"iso", Frame::kCooked, "", false},
    {"mode 1 cue", Frame::kMode1, "cue", false},
    {"mode 2 form 1 cue", Frame::kMode2, "cue", false},
    {"mode 2 form 1 bin of 2336", Frame::kMode2Headerless, "", false},
    {"mode 1 bin with subcode", Frame::kMode1Subcode, "", false},
    {"mode 1 ccd", Frame::kMode1, "ccd", false},
    {"mode 1 nrg", Frame::kMode1, "nrg", false},
    {"mode 1 toc", Frame::kMode1, "toc", false},
    {"mode 1 chd", Frame::kMode1, "chd", false},
    {"mode 2 form 1 chd", Frame::kMode2, "chd", false},
    {"mode 1 chd of 2048-byte sectors", Frame::kMode1, "chd2048", false},
};

// Bytes that one sector takes in the data file: 2336 is a full frame of 2352 without its 16 bytes
// of sync and header, and 2448 is a full frame followed by 96 bytes of subcode.
std::size_t frame_size(Frame f) {
    switch (f) {
        case Frame::kCooked:
            return 2048;
        case Frame::kMode2Headerless:
            return 2336;
        case Frame::kMode1Subcode:
        case Frame::kMode2Subcode:
            return 2448;
        // Mode 1 and Mode 2 full frames end here. A layout added to the enumeration gets 2352 as
        // well unless it is given a case of its own.
        default:
            return 2352;
    }
}

// The raw frames of an image with their EDC and parity made right, as a drive reads them.
Bytes frames_with_parity(const Bytes& iso, Frame f) {
    // The comparison with insert's output is byte for byte, so the frames to start from need right
    // checks as well; otherwise a sector written back with its old data would still differ.
    Bytes raw = testing_support::images::to_frames(iso, f);
    const std::size_t size = frame_size(f);
    for (std::size_t at = 0; at + size <= raw.size(); at += size) {
        std::array<std::uint8_t, disc::cd::kFrameBytes> whole{};
        if (f == Frame::kMode2Headerless) {
            // finish_frame works on a full frame, so a headerless sector is set at offset 16,
            // where it would stand in one. The mode byte at 15 is filled in because kind_of is
            // given nothing else that tells the mode.
            std::memcpy(whole.data() + 16, &raw[at], size);
            whole[15] = 2;
        } else {
            // Takes the first 2352 bytes only. Subcode after them is neither read nor changed, and
            // stays in raw as to_frames made it.
            std::memcpy(whole.data(), &raw[at], disc::cd::kFrameBytes);
        }
        // A view of whole, not a copy: finish_frame writes the checks through it, and the lines
        // below take them from whole.
        const disc::cd::Frame frame(whole.data(), disc::cd::kFrameBytes);
        disc::cd::finish_frame(frame, disc::cd::kind_of(frame));
        if (f == Frame::kMode2Headerless)
            std::memcpy(&raw[at], whole.data() + 16, size);
        else
            std::memcpy(&raw[at], whole.data(), disc::cd::kFrameBytes);
    }
    return raw;
}

// The picture's path uses '/' as the manifest's output names do, and serves as the key for them.
// It goes through host_seps before a file is opened.
struct Edit {
    const char* picture;  // below the extraction
    // Chooses both the drawing and the file format. kPaletteChanged and kRgb draw in a colour the
    // picture lacks, the rest in colours it has; the two BMP kinds save a BMP, the others an RGB
    // PNG.
    enum Kind { kPaletteKept, kPaletteChanged, kRgb, kBmp8, kBmp24, kTileCopied, kNewTile } kind;
};

// One picture per family, each saved as editors save it.
constexpr Edit kEdits[] = {
    {"disc2/Vmxec01.png", Edit::kPaletteKept},  {"disc2/Vmxwp202.png", Edit::kPaletteChanged},
    {"disc2/Vmxn2001.png", Edit::kBmp8},        {"disc2/Vmxed002.png", Edit::kBmp24},
    {"disc2/Vmxes001.png", Edit::kPaletteKept}, {"disc2/Vmxev03.png", Edit::kRgb},
    {"disc2/Vmxmn01.png", Edit::kTileCopied},   {"disc2/Vmxmn02.png", Edit::kNewTile},
};

// A colour of exact 5-bit levels that no test card has.
constexpr std::array<std::uint8_t, 3> kNewColour = {8, 107, 206};

// Edits the picture and returns the pixels a second extraction must give.
Picture edit_picture(const std::string& path, Edit::Kind kind) {
    // The pixels returned are compared exactly with a second extraction, so an edit may use only
    // colours that survive 15-bit storage: the picture's own and kNewColour.
    Picture p = read_png_rgb(path);
    std::vector<std::array<std::uint8_t, 3>> table;
    // Collects the distinct colours in the order they first appear. The list is made before
    // anything is drawn, so kNewColour is not in it.
    for (const auto& px : p.pixels) {
        if (std::find(table.begin(), table.end(), px) == table.end()) table.push_back(px);
    }
    if (kind == Edit::kTileCopied || kind == Edit::kNewTile) {
        // One 8 x 8 block: a copy of the top left one, or a checkerboard no tile has.
        for (std::uint32_t y = 0; y < 8; ++y) {
            for (std::uint32_t x = 0; x < 8; ++x) {
                // Row and column 160 are multiples of 8, so the block covers exactly one tile and
                // no neighbour changes. The checkerboard uses the first and last colours found,
                // which keeps the palette as it was.
                p.pixels[(160 + y) * p.width + 160 + x] =
                    kind == Edit::kTileCopied ? p.pixels[y * p.width + x]
                                              : table[(x + y) % 2 == 0 ? 0 : table.size() - 1];
            }
        }
        write_png_rgb(path, p);
        return p;
    }
    // A block drawn in the middle: in a colour of the picture, or in one it lacks.
    const auto colour =
        kind == Edit::kPaletteChanged || kind == Edit::kRgb ? kNewColour : table.back();
    // In a picture 320 x 224 this covers rows 74 to 93 and columns 13 to 60. The picture must be
    // at least 61 pixels wide and tall enough for 20 rows from a third of its height.
    for (std::uint32_t y = p.height / 3; y < p.height / 3 + 20; ++y) {
        for (std::uint32_t x = 13; x < 61; ++x) p.pixels[y * p.width + x] = colour;
    }
    if (kind == Edit::kBmp8) {
        // Index output works here because this kind draws in table.back(), a colour the table
        // holds. Drawing in kNewColour would leave bmp_of without an index for it.
        EXPECT_LE(table.size(), 256u);
        testing_support::write_file(path, bmp_of(p, &table));
    } else if (kind == Edit::kBmp24) {
        testing_support::write_file(path, bmp_of(p, nullptr));
    } else {
        write_png_rgb(path, p);
    }
    return p;
}

// Appends the value highest byte first, unlike put_le, which overwrites bytes already there. At
// most 8 bytes.
void put_be(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A chunk is a four-character name, the body's length in 4 bytes and the body, so a body of 4
// bytes makes a chunk of 12. The length does not count the name or itself.
void put_chunk(Bytes& out, const char* id, const Bytes& body) {
    out.insert(out.end(), id, id + 4);
    put_be(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
}

// A Nero image of one track written at once: its frames, the track's extent, the footer.
Bytes nero_image(const Bytes& frames) {
    Bytes image = frames;
    // The chunk list begins where the frames end. The offset is taken before the list is appended,
    // because the footer has to point back to it.
    const std::uint64_t list_at = image.size();
    Bytes list;
    Bytes extents;
    // The body has 8 + 8 + 4 + 4 + 8 = 32 bytes: the track starts at offset 0 of the file and is
    // as long as all the frames together. The other fields stay 0.
    put_be(extents, 0, 8);
    put_be(extents, frames.size(), 8);
    put_be(extents, 0, 4);
    put_be(extents, 0, 4);
    put_be(extents, 0, 8);
    put_chunk(list, "ETN2", extents);
    Bytes session;
    put_be(session, 1, 4);
    put_chunk(list, "SINF", session);
    put_chunk(list, "END!", {});
    image.insert(image.end(), list.begin(), list.end());
    // The footer comes last, as a reader finds the list from the end of the file: four characters,
    // then the list's offset in 8 bytes. List and footer make 40 + 12 + 8 + 12 = 72 bytes after
    // the frames.
    image.insert(image.end(), {'N', 'E', 'R', '5'});
    put_be(image, list_at, 8);
    return image;
}

// Paths of one disc before and after insert. For a folder, data and new_data stay empty, and the
// round trip returns before it would read them.
struct Made {
    std::string given;     // what insert and extract are given
    std::string data;      // the file whose bytes are compared
    std::string new_data;  // its name in the output
    // What the second extraction is given: the sheet if there is one, else the data file or the
    // folder.
    std::string new_given;
};

// Builds the disc in steps from the sample folder: an .iso of the tree, the frames of that .iso,
// then a sheet or container around them. The output paths assume insert keeps the input's file
// names inside the out folder.
Made make_disc(const ScratchDir& root, const std::string& tree, const DiscKind& kind) {
    Made m;
    if (kind.folder) {
        m.given = tree;
        m.new_given = root / ("out" + kSep + "disc");
        return m;
    }
    const std::string iso = root / "disc.iso";
    testing_support::images::make_iso_of(tree, iso, "");
    // Bare sectors need no frames: the .iso serves as both the disc given and the file compared.
    if (kind.frame == Frame::kCooked) {
        m.given = m.data = iso;
        m.new_given = m.new_data = root / ("out" + kSep + "disc.iso");
        return m;
    }
    const std::string sheet = kind.sheet;
    if (sheet == "nrg") {
        m.given = m.data = root / "disc.nrg";
        testing_support::write_file(
            m.data, nero_image(frames_with_parity(testing_support::read_file(iso), kind.frame)));
        m.new_given = m.new_data = root / ("out" + kSep + "disc.nrg");
        return m;
    }
    const std::string data_name = sheet == "ccd" ? "disc.img" : "disc.bin";
    m.data = root / data_name;
    testing_support::write_file(m.data,
                                frames_with_parity(testing_support::read_file(iso), kind.frame));
    m.new_data = root / ("out" + kSep + data_name);
    // Right as it stands for a data file without a sheet. The branches below replace what is given
    // and what is read back, but leave the files compared as they are.
    m.given = m.data;
    m.new_given = m.new_data;
    if (sheet == "ccd") {
        // CloneCD's sheet and subchannel beside the frames; only the frames are read.
        m.given = root / "disc.ccd";
        testing_support::write_file(m.given, std::string("[CloneCD]\r\nVersion=3\r\n"));
        // A fill that is not zero, so the round trip can tell a subchannel file carried over
        // unchanged from one written anew as zeros.
        testing_support::write_file(root / "disc.sub", Bytes(96 * 16, 0x5A));
        m.new_given = root / ("out" + kSep + "disc.ccd");
    }
    if (sheet == "toc") {
        m.given = root / "disc.toc";
        testing_support::write_file(
            m.given, std::string("CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"disc.bin\"\n"));
        m.new_given = root / ("out" + kSep + "disc.toc");
    }
    if (sheet == "chd") {
        // The .bin compared is the one the CHD was made of.
        const std::string cue = root / "disc.cue";
        // The sheet serves to make the CHD and is not given to the program. Its counterpart in the
        // output is one that insert writes, since a CHD goes back as .cue and .bin.
        testing_support::write_file(cue, testing_support::images::cue_text("disc.bin", kind.frame));
        m.given = root / "disc.chd";
        testing_support::images::make_chd_of(cue, {m.data}, m.given, "");
        m.new_given = root / ("out" + kSep + "disc.cue");
    }
    if (sheet == "chd2048") {
        // The CHD holds the bare sectors; the .bin compared is their frames as a drive reads them.
        const std::string cue = root / "disc.cue";
        testing_support::write_file(cue,
                                    testing_support::images::cue_text("disc.iso", Frame::kCooked));
        // The program is given only the CHD of bare sectors, so sync, header and checks of the
        // frames it writes are its own work; disc.bin, made above, holds what they have to be.
        m.given = root / "disc.chd";
        testing_support::images::make_chd_of(cue, {iso}, m.given, "");
        m.new_given = root / ("out" + kSep + "disc.cue");
    }
    if (sheet == "cue") {
        m.given = root / "disc.cue";
        testing_support::write_file(m.given,
                                    testing_support::images::cue_text("disc.bin", kind.frame));
        m.new_given = root / ("out" + kSep + "disc.cue");
    }
    return m;
}

// Maps each picture's output path to its file's digest as the manifest records it. The files are
// not read, so the map describes the extraction even after a picture has been edited.
std::map<std::string, std::string> picture_digests(const std::string& out) {
    std::map<std::string, std::string> d;
    const nlohmann::json manifest =
        nlohmann::json::parse(testing_support::read_file(out + kSep + "manifest.json"));
    for (const auto& disc : manifest["discs"]) {
        for (const auto& archive : disc["archives"]) {
            for (const auto& p : archive["pictures"]) d[p["output"]] = p["file"]["sha256"];
        }
    }
    return d;
}

class InsertRoundTrip : public testing::TestWithParam<DiscKind> {};

// Extract, insert without edits, edit, insert again, extract the result and compare; for an image,
// also compare the data files frame by frame. The steps share one scratch folder: x is the first
// extraction, out the new disc, y the second extraction.
TEST_P(InsertRoundTrip, EditedPicturesGoBackAndNothingElseChanges) {
    const DiscKind& kind = GetParam();
    // The folder kind needs no image to be built, so it runs even where images cannot be made.
    if (!kind.folder && !testing_support::images::why_no_images().empty())
        GTEST_SKIP() << testing_support::images::why_no_images();
    const bool chd = std::string(kind.sheet).starts_with("chd");
    if (chd && !testing_support::images::why_no_chd().empty())
        GTEST_SKIP() << testing_support::images::why_no_chd();
    ScratchDir root;
    const std::string tree = root / "disc";
    ASSERT_EQ(make_sample({tree}), "");
    const Made disc = make_disc(root, tree, kind);
    const std::string x = root / "x";
    ASSERT_EQ(vmxart({"extract", "-q", "-o", x, disc.given}, root.path()).status, 0);
    const std::string out = root / "out";

    // Nothing edited: nothing written.
    RunResult r = vmxart({"insert", "-o", out, x, disc.given}, root.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("nothing to put back"), std::string::npos) << r.out;
    // The output folder must not even be created, which the later insert into the same path also
    // relies on to start fresh.
    EXPECT_FALSE(testing_support::file_exists(out));

    const std::map<std::string, std::string> before = picture_digests(x);
    std::map<std::string, Picture> wanted;
    // host_seps gives the path to open, while the map is keyed by the unchanged name, which is
    // what the manifest uses.
    for (const Edit& e : kEdits)
        wanted[e.picture] = edit_picture(x + kSep + testing_support::host_seps(e.picture), e.kind);
    r = vmxart({"insert", "-o", out, x, disc.given}, root.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("disc 2: 8 pictures put back into"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(checked: 8 as edited, "), std::string::npos) << r.out;
    EXPECT_TRUE(testing_support::file_exists(out + kSep + "vmxart-insert.json"));
    if (std::string(kind.sheet) == "ccd") {
        // The subchannel goes with the frames, as it was.
        EXPECT_EQ(testing_support::read_file(out + kSep + "disc.sub"),
                  testing_support::read_file(root / "disc.sub"));
    }
    if (chd) {
        EXPECT_NE(r.out.find("disc 2: disc.chd written as " + disc.new_given +
                             " and disc.bin (a CHD cannot be written yet)\n"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(testing_support::file_exists(out + kSep + "disc.chd"));
    }

    // A second extraction: the edited pixels, every other file as before.
    const std::string y = root / "y";
    r = vmxart({"extract", "-q", "-o", y, disc.new_given}, root.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> after = picture_digests(y);
    // Equal counts, together with the lookup of each earlier name below, show that no picture was
    // lost or added; after.at throws if a name is missing.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, digest] : before) {
        if (wanted.count(name) != 0) {
            // Edited pictures are compared by pixels because the editor's file and the extracted
            // one are encoded differently. The untouched ones can be held to the same file digest.
            const Picture got = read_png_rgb(y + kSep + testing_support::host_seps(name));
            EXPECT_TRUE(got.pixels == wanted[name].pixels) << name;
        } else {
            EXPECT_EQ(after.at(name), digest) << name;
        }
    }
    if (kind.folder) return;

    // The image differs from the original only in whole sectors' user data and checks, and
    // every rewritten frame's EDC and parity hold by the test's own computation.
    const Bytes a = testing_support::read_file(disc.data);
    const Bytes b = testing_support::read_file(disc.new_data);
    ASSERT_EQ(a.size(), b.size());
    const std::size_t size = frame_size(kind.frame);
    std::size_t changed = 0;
    // A Nero image's table after the frames stays as it was.
    const std::size_t whole = a.size() / size * size;
    EXPECT_TRUE(std::equal(a.begin() + static_cast<std::ptrdiff_t>(whole), a.end(),
                           b.begin() + static_cast<std::ptrdiff_t>(whole)));
    for (std::size_t at = 0; at < whole; at += size) {
        if (std::equal(a.begin() + static_cast<std::ptrdiff_t>(at),
                       a.begin() + static_cast<std::ptrdiff_t>(at + size),
                       b.begin() + static_cast<std::ptrdiff_t>(at)))
            continue;
        ++changed;
        // Bare sectors carry no EDC or parity, so a changed one is only counted.
        if (size == 2048) continue;
        std::array<std::uint8_t, disc::cd::kFrameBytes> f{};
        if (kind.frame == Frame::kMode2Headerless) {
            // The first 16 bytes of f stay zero. That does no harm here: for Mode 2 the EDC starts
            // at 16, and parity_right is told to take the header as zeros.
            std::memcpy(f.data() + 16, &b[at], size);
        } else {
            std::memcpy(f.data(), &b[at], disc::cd::kFrameBytes);
            // Sync, header and subcode as they were.
            EXPECT_TRUE(std::equal(a.begin() + static_cast<std::ptrdiff_t>(at),
                                   a.begin() + static_cast<std::ptrdiff_t>(at + 16),
                                   b.begin() + static_cast<std::ptrdiff_t>(at)));
            if (size == 2448) {
                EXPECT_TRUE(std::equal(a.begin() + static_cast<std::ptrdiff_t>(at + 2352),
                                       a.begin() + static_cast<std::ptrdiff_t>(at + 2448),
                                       b.begin() + static_cast<std::ptrdiff_t>(at + 2352)));
            }
        }
        const bool mode1 = kind.frame == Frame::kMode1 || kind.frame == Frame::kMode1Subcode;
        // In Mode 1 the EDC covers everything from the sync to the end of the data, 16 + 2048 =
        // 2064 bytes. In Mode 2 Form 1 it begins after the header and covers the 8-byte subheader
        // and the data, so it is stored at 16 + 8 + 2048 = 2072.
        const std::size_t edc_from = mode1 ? 0 : 16;
        const std::size_t edc_at = mode1 ? 2064 : 2072;
        // Stored lowest byte first. The top byte is widened to unsigned before its shift, since as
        // an int it could reach the sign bit.
        const std::uint32_t stored = f[edc_at] | (f[edc_at + 1] << 8) | (f[edc_at + 2] << 16) |
                                     (std::uint32_t{f[edc_at + 3]} << 24);
        EXPECT_EQ(stored, edc_bitwise(f.data() + edc_from, edc_at - edc_from)) << "frame at " << at;
        // Zeroing the header goes with Mode 2, hence the negation.
        EXPECT_TRUE(parity_right(f.data(), !mode1)) << "frame at " << at;
    }
    // Without this the loop could pass on two identical files, having checked no frame at all.
    EXPECT_GT(changed, 0u);
    // The records' sectors at most: eight records of up to 82 sectors, no other sector.
    EXPECT_LE(changed, 8u * 82u);
}

// Test names may hold letters, digits and underscores only, so a space or hyphen becomes an
// underscore: "mode 1 cue" gives mode_1_cue. The cast is there because isalnum is undefined for
// negative values.
INSTANTIATE_TEST_SUITE_P(Kinds, InsertRoundTrip, testing::ValuesIn(kDiscKinds),
                         [](const testing::TestParamInfo<DiscKind>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// ---- Refusals ----

void write_rgba_png(const std::string& path, std::uint32_t width, std::uint32_t height,
                    std::uint8_t alpha) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4, 255);
    // Only the first pixel gets the alpha asked for, the rest are opaque white: one pixel that is
    // not opaque must be enough for a refusal.
    bytes[3] = alpha;
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, bytes.data(), 0, nullptr), 0);
}

// One reason for insert to refuse. Each row has to fail for that reason alone, so the edits keep
// the right size and plain colours unless those are what the row spoils.
struct Refusal {
    const char* name;
    // Spoils the extraction in x (or the run's arguments); the disc is root/disc.
    std::function<void(const ScratchDir& root, const std::string& x,
                       std::vector<std::string>& args)>
        spoil;
    // Text that must appear somewhere in the program's error output.
    const char* says;
};

// Lets a row change the manifest in place: the file is parsed, handed to the change and written
// back whole.
void set_manifest(const std::string& x, const std::function<void(nlohmann::json&)>& change) {
    const std::string path = x + kSep + "manifest.json";
    nlohmann::json m = nlohmann::json::parse(testing_support::read_file(path));
    change(m);
    testing_support::write_file(path, m.dump(2) + "\n");
}

// The eyecatch picture that most rows edit. Its record is 320 x 224, and in the manifest it is the
// first picture of the first archive, the entry that the rows on damage and on the missing digest
// change.
const std::string kEye = "disc2" + kSep + "Vmxec01.png";

const Refusal kRefusals[] = {
    {"other size",
     [](const ScratchDir&, const std::string& x, std::vector<std::string>&) {
         write_png_rgb(x + kSep + kEye, Picture{2, 1, {{0, 0, 0}, {8, 8, 8}}});
     },
     "is 2 x 1 pixels, its record 320 x 224"},
    {"not a picture",
     [](const ScratchDir&, const std::string& x, std::vector<std::string>&) {
         testing_support::write_file(x + kSep + kEye, std::string("edited in a text editor"));
     },
     "neither a PNG nor a BMP file"},
    {"a PNG cut short",
     [](const ScratchDir&, const std::string& x, std::vector<std::string>&) {
         Bytes png = testing_support::read_file(x + kSep + kEye);
         // The first half keeps the PNG signature, so the file is still taken for a PNG and the
         // refusal has to come from decoding it.
         png.resize(png.size() / 2);
         testing_support::write_file(x + kSep + kEye, png);
     },
     "a PNG file that cannot be decoded"},
    {"transparency",
     [](const ScratchDir&, const std::string& x, std::vector<std::string>&) {
         write_rgba_png(x + kSep + kEye, 320, 224, 128);
     },
     "transparent pixels"},
    {"too many colours",
     [](const ScratchDir&, const std::string& x, std::vector<std::string>&) {
         Picture p = read_png_rgb(x + kSep + kEye);
         // Gives 300 different colours, as i % 32 and i / 32 together tell each i apart: i = 33 is
         // red level 1, green level 1. Taking exact levels from the table keeps rounding from
         // merging any of them.
         for (std::size_t i = 0; i < 300; ++i)
             p.pixels[i] = {vmx::level5to8[i % 32], vmx::level5to8[i / 32 % 32], 0};
         write_png_rgb(x + kSep + kEye, p);
     },
     "colours of 15 bits, more than the 256 of its palette"},
    {"damaged record",
     [](const ScratchDir&, const std::string& x, std::vector<std::string>&) {
         // An all-black picture of the right size makes this picture an edited one. Left as
         // extracted, it would not need putting back, and the manifest change would have nothing
         // to stop.
         write_png_rgb(x + kSep + kEye,
                       Picture{320, 224, std::vector<std::array<std::uint8_t, 3>>(320 * 224)});
         set_manifest(x, [](nlohmann::json& m) {
             m["discs"][0]["archives"][0]["pictures"][0]["damaged"] = true;
         });
     },
     "damaged on the disc"},
    {"no record digest",
     [](const ScratchDir&, const std::string& x, std::vector<std::string>&) {
         write_png_rgb(x + kSep + kEye,
                       Picture{320, 224, std::vector<std::array<std::uint8_t, 3>>(320 * 224)});
         set_manifest(x, [](nlohmann::json& m) {
             m["discs"][0]["archives"][0]["pictures"][0].erase("record_sha256");
         });
     },
     "holds no digest of its record"},
    {"older schema",
     [](const ScratchDir&, const std::string& x, std::vector<std::string>&) {
         write_png_rgb(x + kSep + kEye,
                       Picture{320, 224, std::vector<std::array<std::uint8_t, 3>>(320 * 224)});
         set_manifest(x, [](nlohmann::json& m) {
             m["schema"] = 1;
             // Both marks of the older form are set: the schema number and the lack of the run's
             // settings.
             m.erase("run");
         });
     },
     "written by an older vmxart"},
    {"made with -a",
     [](const ScratchDir& root, const std::string&, std::vector<std::string>& args) {
         const std::string stretched = root / "stretched";
         ASSERT_EQ(
             vmxart({"extract", "-q", "-a", "-o", stretched, root / "disc"}, root.path()).status,
             0);
         // The edit has the stretched height, 256 instead of 224, so that its size agrees with
         // that extraction and only the setting is left to object to. The run is then pointed at
         // this extraction through its argument 3.
         write_png_rgb(stretched + kSep + kEye,
                       Picture{320, 256, std::vector<std::array<std::uint8_t, 3>>(320 * 256)});
         args[3] = stretched;
     },
     "made with -a"},
    {"another disc",
     [](const ScratchDir& root, const std::string& x, std::vector<std::string>& args) {
         write_png_rgb(x + kSep + kEye,
                       Picture{320, 224, std::vector<std::array<std::uint8_t, 3>>(320 * 224)});
         ASSERT_EQ(make_sample({"--set", "2", root / "set"}), "");
         // The last argument is the disc. The edited extraction came from the sample in root/disc
         // and is now offered with a disc of another set.
         args.back() = root / ("set" + kSep + "disc2");
     },
     "was not extracted from this disc"},
    {"more new tiles than room",
     [](const ScratchDir&, const std::string& x, std::vector<std::string>&) {
         const std::string path = x + kSep + "disc2" + kSep + "Vmxmn01.png";
         Picture p = read_png_rgb(path);
         const auto a = p.pixels[0];
         auto b = a;
         // The second colour differs from the first in red alone, at the opposite end of the
         // range, so the two cannot round to the same level.
         b[0] = static_cast<std::uint8_t>(a[0] == 0 ? 255 : 0);
         // 200 blocks, each a pattern of its own number in two colours.
         for (std::uint32_t n = 0; n < 200; ++n) {
             for (std::uint32_t i = 0; i < 64; ++i) {
                 // The top row of a block spells n + 1 in binary, which fits 8 bits as it is at
                 // most 200, and the last pixel is set in each block. For n = 4 the value 5 sets
                 // pixels 0, 2 and 63. No two blocks are therefore equal, and each needs a tile of
                 // its own.
                 const bool bit = i < 8 ? ((n + 1) >> i & 1) != 0 : i == 63;
                 // Blocks fill the 640-pixel width 80 to a row. Block 85 is in the second row,
                 // fifth along counting from 0: its corner is at row 8, column 40.
                 p.pixels[(8 * (n / 80) + i / 8) * 640 + 8 * (n % 80) + i % 8] = bit ? b : a;
             }
         }
         write_png_rgb(path, p);
     },
     "new tiles and its record has room for"},
    {"output holds the disc",
     [](const ScratchDir& root, const std::string& x, std::vector<std::string>& args) {
         write_png_rgb(x + kSep + kEye,
                       Picture{320, 224, std::vector<std::array<std::uint8_t, 3>>(320 * 224)});
         // With the scratch folder as output, the new disc would be written to root/disc, the very
         // folder being read.
         args[2] = root.path();
     },
     "which insert reads; name another folder with -o"},
};

class InsertRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(InsertRefusal, SaysWhyAndWritesNothing) {
    const Refusal& refusal = GetParam();
    ScratchDir root;
    ASSERT_EQ(make_sample({root / "disc"}), "");
    const std::string x = root / "x";
    ASSERT_EQ(vmxart({"extract", "-q", "-o", x, root / "disc"}, root.path()).status, 0);
    const std::string out = root / "out";
    // The rows' spoil functions rely on this order: index 2 is the output folder, 3 the
    // extraction, and the last one the disc.
    std::vector<std::string> args = {"insert", "-o", out, x, root / "disc"};
    refusal.spoil(root, x, args);
    // Listed after spoil has run, since some rows create folders of their own, such as stretched
    // or set.
    const std::vector<std::string> before = testing_support::list_dir(root.path());
    const RunResult r = vmxart(args, root.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(refusal.says), std::string::npos) << r.err;
    EXPECT_EQ(testing_support::list_dir(root.path()), before);
    EXPECT_FALSE(testing_support::file_exists(out));
}

INSTANTIATE_TEST_SUITE_P(Rows, InsertRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// ---- A write that cannot finish ----

#ifndef _WIN32
// An .iso of the sample disc, extracted and one picture edited.
struct EditedIso {
    std::string iso;
    std::string x;
};
// Checks with EXPECT, because the ASSERT macros return without a value and cannot be used in a
// function that returns one. A failure here is recorded, and the calling test goes on.
EditedIso edited_iso(const ScratchDir& root, const std::vector<std::string>& sample_options) {
    std::vector<std::string> args = {root / "tree"};
    args.insert(args.end(), sample_options.begin(), sample_options.end());
    EXPECT_EQ(make_sample(args), "");
    EditedIso e{root / "disc.iso", root / "x"};
    testing_support::images::make_iso_of(root / "tree", e.iso, "");
    EXPECT_EQ(vmxart({"extract", "-q", "--only", "e", "-o", e.x, e.iso}, root.path()).status, 0);
    Picture p = read_png_rgb(e.x + kSep + kEye);
    // One changed pixel is enough: the whole image is still written, which is what the tests below
    // interrupt.
    p.pixels[0] = kNewColour;
    write_png_rgb(e.x + kSep + kEye, p);
    return e;
}

TEST(InsertWrite, AFullDiskLeavesNoPartialDisc) {
    if (!testing_support::images::why_no_images().empty())
        GTEST_SKIP() << testing_support::images::why_no_images();
    ScratchDir root;
    const EditedIso e = edited_iso(root, {});
    const std::string out = root / "out";
    testing_support::RunSpec spec;
    spec.program = VMXART_EXE;
    spec.args = {"insert", "-o", out, e.x, e.iso};
    spec.env = testing_support::vmxart::temp_env(root.path());
    testing_support::Limits limits;
    // A limit of 1 MiB on each file stands in for a full disk: the write that would pass it fails
    // partway through the image.
    limits.file_size = 1 << 20;  // the image is larger
    // Going over the limit raises SIGXFSZ, which ends a process by default. Ignored, it lets the
    // write return an error, so the program's own handling is what gets tested.
    limits.ignore_sigxfsz = true;
    const RunResult r = testing_support::run_with_limits(spec, limits);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
    // The folder may be empty or hold the log; a partial image under any name fails here.
    for (const std::string& name : testing_support::list_dir(out)) {
        EXPECT_EQ(name, "vmxart-insert.json");
    }
}

TEST(InsertWrite, KillMidWriteLeavesTheDiscWholeOrAbsent) {
    if (!testing_support::images::why_no_images().empty())
        GTEST_SKIP() << testing_support::images::why_no_images();
    ScratchDir root;
    // The image has to be large enough for its copying to outlast the pause below, since a run
    // that ends sooner fails the test.
    const EditedIso e = edited_iso(root, {"--scale", "60"});
    const std::string out = root / "out";
    testing_support::RunSpec spec;
    spec.program = VMXART_EXE;
    spec.args = {"insert", "-o", out, e.x, e.iso};
    spec.env = testing_support::vmxart::temp_env(root.path());
    auto run = testing_support::start_with_limits(spec, testing_support::Limits{});
    // Killed a little after the output folder is made: the image is being copied then.
    for (int i = 0; i < 4000 && !run->finished() && !testing_support::file_exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    ASSERT_FALSE(run->finished()) << "the run ended before it could be killed";
    // SIGKILL cannot be caught, so the program gets no chance to clean up: whatever is on the disk
    // at that moment is what the checks below see.
    run->send(SIGKILL);
    run->wait();
    const std::string made = out + kSep + "disc.iso";
    // Both outcomes are accepted, as the moment of the kill is not fixed. If the final name
    // exists, though, the file must already have its full size.
    if (testing_support::file_exists(made)) {
        EXPECT_EQ(testing_support::read_file(made).size(),
                  testing_support::read_file(e.iso).size());
    }
    // Any other name in the folder, such as one for a copy in progress, counts as a partial disc
    // left behind.
    for (const std::string& name : testing_support::list_dir(out)) {
        EXPECT_TRUE(name == "vmxart-insert.json" || name == "disc.iso") << name;
    }
}
#endif

// ---- Reading edited files ----

// A PNG made by libpng's simple writer: format and, for a colour-mapped one, its colour map.
Bytes png_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                const std::vector<std::uint8_t>& pixels,
                const std::vector<std::uint8_t>& map = {}) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    // The number of colours is the map's length divided by the channels of one entry: 6 bytes at 3
    // channels are 2 colours. Without a map it is 0.
    image.colormap_entries =
        static_cast<png_uint_32>(map.size() / PNG_IMAGE_SAMPLE_CHANNELS(format));
    // The first call has no buffer and only reports the size needed. The second writes, and sets
    // size to what it used.
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0,
                              map.empty() ? nullptr : map.data());
    Bytes out(size);
    EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0,
                                        map.empty() ? nullptr : map.data()),
              0);
    out.resize(size);
    return out;
}

TEST(InsertReading, EveryKindOfFileGivesItsPixelsOrARefusal) {
    using vmx::art::insert::read_edited_picture;
    using Rgb = std::array<std::uint8_t, 3>;
    // Three pixels to a row make 9 bytes and so 3 of padding: a reader that ignored the padding
    // would get the second row wrong.
    const Picture three{
        3, 2, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}, {16, 17, 18}}};
    const std::vector<Rgb> black_red = {{0, 0, 0}, {255, 0, 0}};
    const std::vector<Rgb> one_grey = {{9, 9, 9}};
    Bytes top_down =
        bmp_of(Picture{2, 2, {{0, 0, 0}, {255, 0, 0}, {255, 0, 0}, {0, 0, 0}}}, &black_red);
    // The same rows stored top row first: a negative height.
    put_le(top_down, 22, static_cast<std::uint32_t>(-2), 4);
    // Two colours put the pixels at 62, with rows of 4 bytes, so 62 to 65 and 66 to 69 change
    // places. The picture described is the same as before the change of sign.
    std::swap_ranges(top_down.begin() + 62, top_down.begin() + 66, top_down.begin() + 66);
    Bytes sixteen = bmp_of(three, nullptr);
    put_le(sixteen, 28, 16, 2);
    Bytes compressed = bmp_of(three, nullptr);
    // Offset 30 is the compression field; a value other than 0 means the pixels are not plain
    // rows.
    put_le(compressed, 30, 1, 4);
    Bytes beyond = bmp_of(Picture{1, 1, {{9, 9, 9}}}, &one_grey);
    beyond[58] = 1;  // index 1 of a table of one
    Bytes cut = bmp_of(three, nullptr);
    // One byte short is only padding of the last row, yet it must already be refused as cut short.
    cut.resize(cut.size() - 1);
    Bytes huge = bmp_of(three, nullptr);
    // Only the width at offset 18 is changed, so the file is also far too small for it; the size
    // has to be refused before the missing pixels are noticed.
    put_le(huge, 18, 100000, 4);
    const Bytes grey = png_bytes(2, 1, PNG_FORMAT_GRAY, {0, 200});
    // Map entries 10, 20, 30 and 40, 50, 60 are used in the order 1, 0, so a reader that returned
    // the map's order would be caught.
    const Bytes mapped = png_bytes(2, 1, PNG_FORMAT_RGB_COLORMAP, {1, 0}, {10, 20, 30, 40, 50, 60});
    // Entry 0 is transparent, but both pixels use entry 1: transparency counts only where a pixel
    // shows it. clear_map is the same map with entry 0 in use.
    const Bytes opaque_map =
        png_bytes(2, 1, PNG_FORMAT_RGBA_COLORMAP, {1, 1}, {10, 20, 30, 0, 40, 50, 60, 255});
    const Bytes clear_map =
        png_bytes(2, 1, PNG_FORMAT_RGBA_COLORMAP, {0, 1}, {10, 20, 30, 0, 40, 50, 60, 255});
    // Only 0 and 65535 are used, as these come out as 0 and 255 whatever gamma is applied between
    // linear and stored samples.
    const std::vector<std::uint16_t> linear = {0, 65535, 0, 65535, 65535, 65535};
    const Bytes deep =
        png_bytes(2, 1, PNG_FORMAT_LINEAR_RGB,
                  std::vector<std::uint8_t>(
                      reinterpret_cast<const std::uint8_t*>(linear.data()),
                      reinterpret_cast<const std::uint8_t*>(linear.data() + linear.size())));
    // A row with no pixels expects a refusal whose reason contains the given text; the others
    // expect an empty reason and exactly these pixels.
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Rgb> pixels;  // empty: refused
        const char* reason;
        bool indexed = false;
    };
    const Case cases[] = {
        {"24-bit BMP with padded rows", bmp_of(three, nullptr), three.pixels, ""},
        {"8-bit BMP stored top down",
         top_down,
         {{0, 0, 0}, {255, 0, 0}, {255, 0, 0}, {0, 0, 0}},
         "",
         true},
        {"16-bit BMP", sixteen, {}, "16 bits a pixel"},
        {"compressed BMP", compressed, {}, "compressed"},
        {"BMP index past its table", beyond, {}, "does not have"},
        {"BMP cut short", cut, {}, "cut short"},
        {"BMP wider than any picture", huge, {}, "impossible size"},
        {"grey PNG", grey, {{0, 0, 0}, {200, 200, 200}}, ""},
        {"1-bit colour-mapped PNG", mapped, {{40, 50, 60}, {10, 20, 30}}, "", true},
        {"colour-mapped PNG, used entries opaque",
         opaque_map,
         {{40, 50, 60}, {40, 50, 60}},
         "",
         true},
        {"colour-mapped PNG, a used entry clear", clear_map, {}, "transparent"},
        {"16-bit PNG", deep, {{0, 255, 0}, {255, 255, 255}}, ""},
        {"neither", Bytes{'G', 'I', 'F', '8'}, {}, "neither a PNG nor a BMP"},
    };
    for (const Case& c : cases) {
        const auto r = read_edited_picture(c.bytes);
        if (c.pixels.empty()) {
            EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
            continue;
        }
        EXPECT_EQ(r.reason, "") << c.name;
        EXPECT_TRUE(r.picture.pixels == c.pixels) << c.name;
        EXPECT_EQ(r.picture.indexed, c.indexed) << c.name;
    }
}

// ---- Tile maps ----

// A mini-game record in memory: every entry but the first names tile 1 (reference 3, with bits
// 16 to 31 set), the first tile 2; the palette in the next sector. A block changed to tile 2's
// content takes tile 2 and keeps its entry's other bits; every other byte stays.
TEST(InsertTiles, AChangedBlockTakesAnIdenticalTileAndKeepsTheEntrysOtherBits) {
    using namespace vmx::art::insert;
    // Twelve sectors of 2048 bytes: the map and tiles come first, and the palette is in the last
    // sector, at 11 * 2048 = 22528.
    Bytes record(24576, 0);
    // 56 rows of 80 tiles of 8 x 8 pixels make the 640 x 448 picture. map_entry finds each entry's
    // place, since the columns are divided between two maps.
    for (std::uint32_t tr = 0; tr < 56; ++tr) {
        for (std::uint32_t tc = 0; tc < 80; ++tc) {
            const std::uint64_t at = map_entry(tc, tr);
            record[at] = 0xAB;
            record[at + 1] = 0xCD;
            // The entry is stored highest byte first, and its reference is twice the tile number
            // with a low bit beside it: 3 is tile 1 with the bit set, 4 is tile 2 with it clear.
            record[at + 3] = 3;
        }
    }
    record[map_entry(0, 0) + 3] = 4;  // the top left block shows tile 2
    for (std::size_t i = 0; i < 64; ++i) {
        // Tiles are 64 bytes, one a pixel, so tile 1 starts 64 bytes into the pool and tile 2 at
        // 128. Tile 0 is left as zeros.
        record[kMiniGamePool + 64 + i] = 1;                                      // tile 1: colour 1
        record[kMiniGamePool + 128 + i] = static_cast<std::uint8_t>(i % 2 + 1);  // tile 2: stripes
    }
    // Palette entry i holds the 15-bit value i, highest byte first. That is why the colour
    // function below can decode an index directly.
    for (std::size_t i = 0; i < 256; ++i) record[22528 + 2 * i + 1] = static_cast<std::uint8_t>(i);
    host::MemorySource source(record);
    const auto layout = record_layout('m', 1, source, record.size(), 0);
    ASSERT_TRUE(layout.has_value());
    // The highest tile any entry names, which comes from the top left block alone.
    EXPECT_EQ(layout->highest_tile, 2u);
    EXPECT_EQ(layout->palette, 22528u);
    EditedPicture picture;
    picture.width = 640;
    picture.height = 448;
    const auto colour = [&](std::uint8_t index) {
        const vmx::Rgb c = vmx::decode_color15(index);
        return std::array<std::uint8_t, 3>{c.r, c.g, c.b};
    };
    // The picture starts as the record already shows it: tile 1 everywhere, then tile 2's stripes
    // in the top left block. Only the block drawn after that is a change.
    picture.pixels.assign(640 * 448, colour(1));
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x)
            picture.pixels[y * 640 + x] = colour(static_cast<std::uint8_t>(x % 2 + 1));
    }
    // Tile column 70 of tile row 3: in the right map.
    for (std::uint32_t y = 24; y < 32; ++y) {
        for (std::uint32_t x = 560; x < 568; ++x)
            picture.pixels[y * 640 + x] = colour(static_cast<std::uint8_t>(x % 2 + 1));
    }
    const EncodedRecord encoded = encode_record(*layout, record, picture);
    ASSERT_EQ(encoded.reason, "");
    const std::uint64_t changed = map_entry(70, 3);
    for (std::size_t i = 0; i < record.size(); ++i) {
        // Skips the 4 bytes of the one entry that may change. Tiles and palette are in the
        // comparison, so storing the stripes as a new tile would fail it.
        if (i >= changed && i < changed + 4) continue;
        EXPECT_EQ(encoded.bytes[i], record[i]) << "byte " << i;
    }
    // Tile 2 (reference 4), with the low bit and the upper half the entry had.
    EXPECT_EQ(Bytes(encoded.bytes.begin() + static_cast<std::ptrdiff_t>(changed),
                    encoded.bytes.begin() + static_cast<std::ptrdiff_t>(changed + 4)),
              (Bytes{0xAB, 0xCD, 0, 5}));
}

// ---- Patches ----

// PPF 3.0 applied as its description says: the 60-byte header, the validation block when flagged
// (checked against the file), then records of a 64-bit offset, a length and the bytes. Empty
// when the patch does not fit the file.
std::optional<Bytes> apply_ppf(const Bytes& patch, Bytes file) {
    // The file is taken by value, so the records can be written into it while the caller's
    // original stays whole. The byte at 5 names the patch format's version 3.
    if (patch.size() < 60 || std::string(patch.begin(), patch.begin() + 5) != "PPF30" ||
        patch[5] != 2)
        return std::nullopt;
    std::size_t at = 60;
    // A patch without the validation block has its records right after the header. With it, the
    // 1024 bytes must equal the file's from 0x9320 on before anything is applied, and the records
    // start at 1084.
    if (patch[57] != 0) {
        if (file.size() < 0x9320 + 1024 ||
            !std::equal(patch.begin() + 60, patch.begin() + 60 + 1024, file.begin() + 0x9320))
            return std::nullopt;
        at += 1024;
    }
    while (at < patch.size()) {
        // A record needs at least its 9 bytes of offset and length; anything shorter at the end
        // means a damaged patch.
        if (patch.size() - at < 9) return std::nullopt;
        std::uint64_t offset = 0;
        // The offset is stored lowest byte first, so it is gathered from the last byte down.
        for (int i = 7; i >= 0; --i) offset = offset << 8 | patch[at + static_cast<std::size_t>(i)];
        const std::size_t n = patch[at + 8];
        at += 9;
        // The length is one byte, so a record changes 1 to 255 bytes. Records may not reach past
        // the file's end: this applier does not let it grow.
        if (n == 0 || patch.size() - at < n || offset + n > file.size()) return std::nullopt;
        std::copy_n(patch.begin() + static_cast<std::ptrdiff_t>(at), n,
                    file.begin() + static_cast<std::ptrdiff_t>(offset));
        at += n;
    }
    return file;
}

std::uint32_t crc32_of(const Bytes& b, std::size_t n) {
    return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(n)));
}

// BPS applied as its description says, every action kind, all three checksums checked.
std::optional<Bytes> apply_bps(const Bytes& patch, const Bytes& source) {
    // The smallest patch has the 4-byte mark and 12 bytes of checksums. Those are, in order, of
    // the source, the target and the patch, and end is where they begin.
    if (patch.size() < 16 || std::string(patch.begin(), patch.begin() + 4) != "BPS1")
        return std::nullopt;
    std::size_t at = 4;
    const std::size_t end = patch.size() - 12;
    // Reads a BPS number: seven bits a byte, lowest first, with the high bit on the last byte.
    // Adding the new shift after each byte that continues gives each value one spelling: 0xFF is
    // 127, and 0x00 0x80 is 0 + 128 + 0 = 128.
    const auto number = [&]() {
        std::uint64_t value = 0;
        std::uint64_t shift = 1;
        while (at < end) {
            const std::uint8_t x = patch[at++];
            value += (x & 0x7F) * shift;
            if ((x & 0x80) != 0) break;
            shift <<= 7;
            value += shift;
        }
        return value;
    };
    const auto le32 = [&](std::size_t i) {
        return std::uint32_t{patch[i]} | std::uint32_t{patch[i + 1]} << 8 |
               std::uint32_t{patch[i + 2]} << 16 | std::uint32_t{patch[i + 3]} << 24;
    };
    // Covers everything but its own four bytes. It is checked first, so that the numbers below are
    // read from an undamaged patch.
    if (crc32_of(patch, patch.size() - 4) != le32(patch.size() - 4)) return std::nullopt;
    if (crc32_of(source, source.size()) != le32(end)) return std::nullopt;
    if (number() != source.size()) return std::nullopt;
    Bytes target(number());
    // number() moves at itself. The right side of += is evaluated first since C++17, so the length
    // is added to the position after the number.
    at += number();  // metadata
    std::size_t out = 0;
    // The two copy positions are kept from one action to the next, and each move is relative to
    // where the last copy of that kind ended.
    std::int64_t source_at = 0;
    std::int64_t target_at = 0;
    while (at < end) {
        // The low two bits choose the kind and the rest is the length less one: 11 is 8 + 3, so
        // kind 3 with a length of 2 + 1 = 3.
        const std::uint64_t action = number();
        const std::uint64_t length = (action >> 2) + 1;
        if (out + length > target.size()) return std::nullopt;
        for (std::uint64_t i = 0; i < length; ++i) {
            switch (action & 3) {
                case 0:
                    // Copies from the same position of the source; at throws if the target has
                    // grown past the source's end.
                    target[out] = source.at(out);
                    break;
                case 1:
                    target[out] = patch.at(at++);
                    break;
                case 2:
                case 3: {
                    // The distance is stored once for each action, before its first byte is
                    // copied. Its lowest bit is the sign: 5 means 2 backwards.
                    if (i == 0) {
                        const std::uint64_t d = number();
                        const std::int64_t delta =
                            static_cast<std::int64_t>(d >> 1) * ((d & 1) != 0 ? -1 : 1);
                        ((action & 3) == 2 ? source_at : target_at) += delta;
                    }
                    // Copying byte by byte matters for the target: a copy may run into bytes it
                    // has just written, which is how a patch repeats a short pattern.
                    target[out] = (action & 3) == 2
                                      ? source.at(static_cast<std::size_t>(source_at++))
                                      : target.at(static_cast<std::size_t>(target_at++));
                    break;
                }
            }
            ++out;
        }
    }
    if (out != target.size() || crc32_of(target, target.size()) != le32(end + 4))
        return std::nullopt;
    return target;
}

class InsertPatch : public testing::TestWithParam<DiscKind> {};

// Applies the program's patches with the test's own appliers and compares the result with the disc
// that insert wrote in the same run.
TEST_P(InsertPatch, AppliedByAnotherApplierGiveTheNewFileAndFitNoOther) {
    const DiscKind& kind = GetParam();
    if (!testing_support::images::why_no_images().empty())
        GTEST_SKIP() << testing_support::images::why_no_images();
    const bool chd = std::string(kind.sheet).starts_with("chd");
    if (chd && !testing_support::images::why_no_chd().empty())
        GTEST_SKIP() << testing_support::images::why_no_chd();
    ScratchDir root;
    const std::string tree = root / "disc";
    ASSERT_EQ(make_sample({tree}), "");
    const Made disc = make_disc(root, tree, kind);
    const std::string x = root / "x";
    ASSERT_EQ(vmxart({"extract", "-q", "-o", x, disc.given}, root.path()).status, 0);
    for (const Edit& e : kEdits)
        edit_picture(x + kSep + testing_support::host_seps(e.picture), e.kind);
    const std::string out = root / "out";
    const RunResult r =
        vmxart({"insert", "--patch", "ppf,bps", "-o", out, x, disc.given}, root.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes original = testing_support::read_file(disc.data);
    const Bytes made = testing_support::read_file(disc.new_data);
    // If the disc had not changed, an empty patch would pass the comparisons below.
    ASSERT_NE(original, made);
    const Bytes ppf = testing_support::read_file(out + kSep + "disc.ppf");
    const Bytes bps = testing_support::read_file(out + kSep + "disc.bps");
    // An applier that refuses returns an empty optional, which is unequal to any file, so refusal
    // fails here as well.
    EXPECT_EQ(apply_ppf(ppf, original), made);
    EXPECT_EQ(apply_bps(bps, original), made);
    // Another file: one byte changed in the block a BIN's PPF patch validates.
    Bytes other = original;
    other[0x9320 + 5] ^= 0xFF;
    // BPS carries a checksum of its whole source, so it refuses a change at any position.
    EXPECT_FALSE(apply_bps(bps, other).has_value());
    // Only the image of full frames is held to this: for the .iso the PPF patch is not expected to
    // notice the other file.
    if (frame_size(kind.frame) == 2352) {
        EXPECT_FALSE(apply_ppf(ppf, other).has_value());
    }
}

// One image of bare sectors and one of full frames, the two cases between which the expectation on
// the PPF patch differs.
const DiscKind kPatchedKinds[] = {
    {"iso", Frame::kCooked, "", false},
    {"mode 1 cue", Frame::kMode1, "cue", false},
};
INSTANTIATE_TEST_SUITE_P(Kinds, InsertPatch, testing::ValuesIn(kPatchedKinds),
                         [](const testing::TestParamInfo<DiscKind>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// ---- Names in the output ----

TEST(InsertNames, TwoDiscsThatWouldTakeOneNameAreRefusedBeforeWriting) {
    if (!testing_support::images::why_no_images().empty())
        GTEST_SKIP() << testing_support::images::why_no_images();
    ScratchDir root;
    ASSERT_EQ(make_sample({"--set", "2", root / "set"}), "");
    // Two folders let both images be called disc.iso, which is also the name each would take in
    // the output.
    testing_support::make_dirs(root / "a");
    testing_support::make_dirs(root / "b");
    const std::string first = root / ("a" + kSep + "disc.iso");
    const std::string second = root / ("b" + kSep + "disc.iso");
    testing_support::images::make_iso_of(root / ("set" + kSep + "disc1"), first, "");
    testing_support::images::make_iso_of(root / ("set" + kSep + "disc2"), second, "");
    const std::string x = root / "x";
    ASSERT_EQ(vmxart({"extract", "-q", "--only", "e", "-o", x, first, second}, root.path()).status,
              0);
    // Both discs need an edit, as one with nothing to put back would not be written and the names
    // would not clash.
    for (const char* disc : {"disc1", "disc2"}) {
        const std::string path = x + kSep + disc + kSep + "Vmxec01.png";
        Picture p = read_png_rgb(path);
        p.pixels[0] = kNewColour;
        write_png_rgb(path, p);
    }
    const std::string out = root / "out";
    const RunResult r = vmxart({"insert", "-o", out, x, first, second}, root.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("would both be written as disc.iso"), std::string::npos) << r.err;
    EXPECT_FALSE(testing_support::file_exists(out));
}

// ---- A drop in Explorer ----

TEST(InsertDrop, AnExtractionWithEditsAmongTheDroppedItemsMakesTheDropAnInsert) {
    ScratchDir root;
    const std::string disc = root / "disc1.iso";
    const std::string art = root / "art";
    testing_support::write_file(disc, std::string("disc"));
    testing_support::make_dirs(art);
    // Stands in for the check whether a folder is an extraction with edits, so the plan can be
    // tested without making one.
    const auto edited = [&](const std::string& path) { return path == art; };
    const auto none = [](const std::string&) { return false; };
    // Each of these three calls takes away one condition in turn: the flag, the disc, and the
    // edits. The call after them has all three.
    EXPECT_FALSE(vmx::art::insert_drop_plan({disc, art}, false, edited).has_value());
    EXPECT_FALSE(vmx::art::insert_drop_plan({art}, true, edited).has_value());
    EXPECT_FALSE(vmx::art::insert_drop_plan({disc, art}, true, none).has_value());
    const auto plan = vmx::art::insert_drop_plan({disc, art}, true, edited);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->options.action, vmx::art::ArtOptions::Action::kInsert);
    EXPECT_EQ(plan->options.edited, art);
    EXPECT_EQ(plan->options.discs, std::vector<std::string>{disc});
    // The output folder is named after the extraction and placed beside it.
    EXPECT_EQ(plan->folder, "art edited");
    EXPECT_EQ(plan->options.output_dir, root / "art edited");
}

// ---- Rounding ----

// Levels that are none of the 32 go to the nearest and are counted; a second extraction shows
// the rounded colour.
TEST(InsertColours, LevelsBetweenTheThirtyTwoAreRoundedAndCounted) {
    ScratchDir root;
    ASSERT_EQ(make_sample({root / "disc"}), "");
    const std::string x = root / "x";
    ASSERT_EQ(vmxart({"extract", "-q", "--only", "e", "-o", x, root / "disc"}, root.path()).status,
              0);
    Picture p = read_png_rgb(x + kSep + kEye);
    // 131 is one below 132, a level that 15-bit colour has, and all three channels get it.
    for (std::size_t i = 0; i < 100; ++i) p.pixels[i] = {131, 131, 131};  // nearest: 132
    write_png_rgb(x + kSep + kEye, p);
    const std::string out = root / "out";
    RunResult r = vmxart({"insert", "-o", out, x, root / "disc"}, root.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The message counts pixels and not colours: 100 pixels of a single colour are reported as
    // 100.
    EXPECT_NE(r.out.find("Vmxec01.png: 100 pixels rounded to the nearest 15-bit colour"),
              std::string::npos)
        << r.out;
    const std::string y = root / "y";
    ASSERT_EQ(
        vmxart({"extract", "-q", "--only", "e", "-o", y, out + kSep + "disc"}, root.path()).status,
        0);
    const Picture got = read_png_rgb(y + kSep + kEye);
    // The loop and the comparison below index both pictures by the same positions, so a failed
    // read has to stop the test here.
    ASSERT_EQ(got.pixels.size(), p.pixels.size());
    for (std::size_t i = 0; i < 100; ++i)
        EXPECT_EQ(got.pixels[i], (std::array<std::uint8_t, 3>{132, 132, 132}));
    // Rounding must stay with the pixels that needed it; everything after the first 100 comes back
    // as it was.
    EXPECT_TRUE(std::equal(got.pixels.begin() + 100, got.pixels.end(), p.pixels.begin() + 100));
}

// A picture refused stops its own disc only: the other disc is written and proved.
TEST(InsertNames, ARefusedPictureStopsItsDiscAndTheOtherGoesOn) {
    ScratchDir root;
    ASSERT_EQ(make_sample({"--set", "2", root / "set"}), "");
    const std::string one = root / ("set" + kSep + "disc1");
    const std::string two = root / ("set" + kSep + "disc2");
    const std::string x = root / "x";
    ASSERT_EQ(vmxart({"extract", "-q", "--only", "e", "-o", x, one, two}, root.path()).status, 0);
    const std::string good = x + kSep + "disc1" + kSep + "Vmxec01.png";
    Picture p = read_png_rgb(good);
    p.pixels[0] = kNewColour;
    write_png_rgb(good, p);
    // A picture of 1 x 1 cannot fit its record, so disc 2 is refused while disc 1 has a valid
    // edit.
    write_png_rgb(x + kSep + "disc2" + kSep + "Vmxec01.png", Picture{1, 1, {{0, 0, 0}}});
    const std::string out = root / "out";
    const RunResult r = vmxart({"insert", "-o", out, x, one, two}, root.path());
    // The run reports failure although one disc was written, so a caller learns that something was
    // left out.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("disc 1: 1 picture put back into"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("disc 2:"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("disc 2 (" + two + "): nothing written"), std::string::npos) << r.err;
    // Nothing of the refused disc may be in the output, not even an empty folder.
    EXPECT_EQ(testing_support::list_dir(out),
              (std::vector<std::string>{"disc1", "vmxart-insert.json"}));
}

}  // namespace
