/*
 * Builds what the tests feed to the programs and what they expect back: scratch folders, pictures,
 * archive records, BMP bytes and disc images. A test typically makes a ScratchDisc, puts in
 * records from the archive builders, runs a converter on it, and compares the files read back with
 * bytes computed here, with hex_diff to show where they part. Those expected bytes come from
 * arithmetic of their own, not from calls into the converters. Pictures and noise follow from a
 * seed, so a failing case can be repeated. Disc images are costly and need tools found on Linux,
 * so they can be kept in a store named by VMXBMP_TEST_IMAGES and shared between processes and
 * hosts.
 */
#include "support.hpp"

#include "disc/image.hpp"
#include "host/files.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testing_support {

namespace fs = std::filesystem;

std::string host_seps(std::string path) {
    // Where the separator is "/" already, the path goes back unchanged.
    if (kSep != "/") std::replace(path.begin(), path.end(), '/', kSep[0]);
    return path;
}

// Going through u8string makes the path read the bytes as UTF-8; from a plain std::string, Windows
// would take them in its own code page and garble Japanese names.
fs::path fs_path(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_of(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

ScratchDir::~ScratchDir() {
    // Passed to the calls below so that they report failure through it instead of throwing, since
    // an exception leaving a destructor ends the program.
    std::error_code ec;
    // Tests make directories read-only on purpose; give the owner access back before removing.
    for (auto it = fs::recursive_directory_iterator(fs_path(path_), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder when it is incremented, so access given back here is in
        // time for its contents to be visited.
        if (it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The iteration visits what is below the folder but not the folder itself.
    fs::permissions(fs_path(path_), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(fs_path(path_), ec);
}

void write_file(const std::string& path, const Bytes& bytes) {
    // Binary, so that Windows does not turn "\n" into "\r\n"; an existing file is replaced.
    std::ofstream f(fs_path(path), std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

// Gives no bytes for a file that is missing or cannot be read through, so a caller cannot tell
// that from an empty file.
Bytes read_file(const std::string& path) {
    std::ifstream f(fs_path(path), std::ios::binary | std::ios::ate);
    if (!f) return {};
    // One read of the whole size: byte-wise iteration made reading back output files the
    // larger part of some tests' time.
    Bytes bytes(static_cast<std::size_t>(f.tellg()));
    // The file was opened at its end for tellg to give the size, so the read has to go back to the
    // start.
    f.seekg(0);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) return {};
    return bytes;
}

void make_dirs(const std::string& path) {
    fs::create_directories(fs_path(path));
}

// A folder that cannot be opened gives an empty list, not an exception. The names are sorted
// because a directory's own order is unspecified and differs between hosts.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs_path(path), ec)) {
        names.push_back(utf8_of(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Unlike list_dir it throws when dir does not exist. Names are relative to dir, and empty folders
// leave no trace, so two trees that differ in those alone compare equal.
std::vector<std::pair<std::string, Bytes>> files_below(const std::string& dir) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const auto& entry : fs::recursive_directory_iterator(fs_path(dir))) {
        if (!entry.is_regular_file()) continue;
        files.emplace_back(utf8_of(entry.path().lexically_relative(fs_path(dir))),
                           read_file(utf8_of(entry.path())));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The digit becomes the last character of the .inf file's text: '2' writes "VELMOR22" and a line
// end.
void make_disc(const std::string& root, char disc_digit) {
    make_dirs(root + "/velmor1");
    make_dirs(root + "/velmor3");
    write_file(root + "/velmor5.inf", std::string("VELMOR2") + disc_digit + "\r\n");
}

// An empty temp_dir adds no TEMP entry to the spec, for tests of what happens without one.
RunResult run_vmxbmp(const std::vector<std::string>& args, const std::string& temp_dir) {
    RunSpec spec;
    spec.args = args;
    if (!temp_dir.empty()) spec.env.push_back("TEMP=" + temp_dir);
    return run(spec);
}

RunResult run_with_temp(const char* program, std::vector<std::string> args,
                        const std::string& temp_dir) {
    RunSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    // Replaces whatever environment entries the spec starts with.
    spec.env = {"LANG=C", "TEMP=" + temp_dir};
    return run(spec);
}

// Empty for equal bytes, so a test can compare the result with "" and have the dump as its failure
// message.
std::string hex_diff(const Bytes& expected, const Bytes& actual) {
    if (expected == actual) return "";
    std::size_t n = std::min(expected.size(), actual.size());
    // When one side is the beginning of the other, this stops at the shorter size, and the shorter
    // dump then has no marked byte.
    std::size_t at = 0;
    while (at < n && expected[at] == actual[at]) ++at;
    char line[160];
    std::string text;
    std::snprintf(line, sizeof line, "sizes %zu expected, %zu actual; first difference at %zu\n",
                  expected.size(), actual.size(), at);
    text += line;
    // Shows 8 bytes of lead-in and 24 in all: a difference at 20 dumps bytes 12 to 35. Near the
    // start it is held at 0, since the unsigned subtraction would wrap.
    std::size_t from = at >= 8 ? at - 8 : 0;
    auto dump = [&](const char* label, const Bytes& b) {
        text += label;
        for (std::size_t i = from; i < from + 24 && i < b.size(); ++i) {
            std::snprintf(line, sizeof line, "%s%02X", i == at ? " [" : " ", b[i]);
            text += line;
        }
        text += "\n";
    };
    dump("expected:", expected);
    dump("actual:  ", actual);
    return text;
}

void put_be32(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_be16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t get_le32(const Bytes& in, std::size_t at) {
    // at() throws past the end, so a file cut short fails the test instead of reading stray
    // memory. The bytes 78 56 34 12 give 0x12345678.
    return static_cast<std::uint32_t>(in.at(at)) | static_cast<std::uint32_t>(in.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(in.at(at + 2)) << 16 |
           static_cast<std::uint32_t>(in.at(at + 3)) << 24;
}

std::uint16_t get_le16(const Bytes& in, std::size_t at) {
    // The bytes are promoted to int before the shift, so the high one is not lost.
    return static_cast<std::uint16_t>(in.at(at) | in.at(at + 1) << 8);
}

}  // namespace testing_support

// ---- Expected output of the picture converters (see support.hpp) ----
namespace testing_support {

IndexedPicture make_test_picture(std::uint32_t seed, std::int32_t width, std::int32_t height) {
    IndexedPicture pic;
    pic.width = width;
    pic.height = height;
    // One generator serves pixels and then palette, so drawing in another order, or one number
    // more, changes the picture of every seed.
    Random random(seed);
    pic.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (auto& p : pic.pixels) p = static_cast<std::uint8_t>(random.next() >> 11);
    pic.palette.resize(256);
    // All 16 bits are random, the top one included; colour_of masks it away, so the pictures also
    // test that it has no effect on the colour.
    for (auto& c : pic.palette) c = static_cast<std::uint16_t>(random.next() >> 9);
    return pic;
}

std::uint8_t expected_level(unsigned level) {
    // Rounds level * 255 / 31 to the nearest: doubling both sides lets the half be added as 31 /
    // 62. Level 1 gives 541 / 62 = 8, level 16 gives 8191 / 62 = 132, and level 31 gives 255.
    return static_cast<std::uint8_t>((level * 255 * 2 + 31) / 62);
}

namespace {

// Ints, because the weighted sums in expected_bmp exceed a byte before they are divided.
struct Bgr {
    int b, g, r;
};

Bgr colour_of(const IndexedPicture& pic, std::int32_t x, std::int32_t y) {
    // Blue is in bits 10 to 14, green in 5 to 9, red in 0 to 4, so 0x7C00 is pure blue. at()
    // throws for a pixel or palette index out of range.
    std::uint16_t w = pic.palette.at(pic.pixels.at(static_cast<std::size_t>(y) * pic.width + x));
    return {expected_level((w >> 10) & 31), expected_level((w >> 5) & 31), expected_level(w & 31)};
}

}  // namespace

Bytes expected_bmp(const IndexedPicture& pic, bool aspect) {
    const std::uint32_t w = static_cast<std::uint32_t>(pic.width);
    const std::uint32_t h = static_cast<std::uint32_t>(pic.height);
    // Seven rows become eight and the remainder stays as it is: 224 rows give 256, and 225 give
    // 257.
    const std::uint32_t out_h = aspect ? h / 7 * 8 + h % 7 : h;
    const std::uint32_t row_bytes = aspect ? 3 * w : w;
    // Rows are padded to a multiple of four bytes: 5 pixels take 8 bytes at 8 bits, and 15 rounded
    // up to 16 at 24 bits.
    const std::uint32_t stride = (row_bytes + 3) / 4 * 4;
    // 14 bytes of file header and 40 of info header, then for 8 bits the palette of 256 entries of
    // 4 bytes.
    const std::uint32_t off_bits = aspect ? 54 : 54 + 1024;
    Bytes out{'B', 'M'};
    put_le32(out, off_bits + stride * out_h);  // bfSize
    put_le16(out, 0);
    put_le16(out, 0);
    put_le32(out, off_bits);
    put_le32(out, 40);
    put_le32(out, w);
    put_le32(out, out_h);
    put_le16(out, 1);
    put_le16(out, aspect ? 24 : 8);
    put_le32(out, 0);
    put_le32(out, stride * out_h);  // biSizeImage
    put_le32(out, 0);
    put_le32(out, 0);
    put_le32(out, aspect ? 0 : 256);
    put_le32(out, 0);
    if (!aspect) {
        for (std::uint16_t c : pic.palette) {
            out.push_back(expected_level((c >> 10) & 31));
            out.push_back(expected_level((c >> 5) & 31));
            out.push_back(expected_level(c & 31));
            out.push_back(0);
        }
        // BMP rows run from the bottom of the picture to its top.
        for (std::int32_t y = pic.height - 1; y >= 0; --y) {
            for (std::int32_t x = 0; x < pic.width; ++x) {
                out.push_back(pic.pixels[static_cast<std::size_t>(y) * w + x]);
            }
            out.resize(out.size() + (stride - row_bytes), 0);
        }
        return out;
    }
    auto put_pixel = [&out](Bgr c) {
        out.push_back(static_cast<std::uint8_t>(c.b));
        out.push_back(static_cast<std::uint8_t>(c.g));
        out.push_back(static_cast<std::uint8_t>(c.r));
    };
    // Groups of seven are counted from the bottom, n being a group's top row; the leftover rows
    // are thus at the top of the picture and come last in the file.
    for (std::int32_t n = pic.height - 7; n >= 0; n -= 7) {
        for (int k = 8; k >= 1; --k) {
            for (std::int32_t x = 0; x < pic.width; ++x) {
                // Output row k of 8 mixes the source rows n + k - 1 and n + k - 2 with weights 8 -
                // k and k - 1. For k = 4 that is 4 parts of row n + 3 and 3 of row n + 2, over 7.
                // At k = 8 and k = 1 one of the two would fall outside the group; its weight is 0
                // there, so black stands in and no such row is read.
                Bgr b = k <= 7 ? colour_of(pic, x, n + k - 1) : Bgr{0, 0, 0};
                Bgr a = k >= 2 ? colour_of(pic, x, n + k - 2) : Bgr{0, 0, 0};
                put_pixel({(b.b * (8 - k) + a.b * (k - 1)) / 7, (b.g * (8 - k) + a.g * (k - 1)) / 7,
                           (b.r * (8 - k) + a.r * (k - 1)) / 7});
            }
            out.resize(out.size() + (stride - row_bytes), 0);
        }
    }
    // The rows left over at the top are copied without blending: 225 rows leave just row 0, and a
    // height divisible by 7 leaves none.
    for (std::int32_t y = pic.height % 7 - 1; y >= 0; --y) {
        for (std::int32_t x = 0; x < pic.width; ++x) put_pixel(colour_of(pic, x, y));
        out.resize(out.size() + (stride - row_bytes), 0);
    }
    return out;
}

void put_le32(Bytes& out, std::uint32_t value) {
    put_le16(out, static_cast<std::uint16_t>(value));
    put_le16(out, static_cast<std::uint16_t>(value >> 16));
}

void put_le16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::vector<std::string> list_dir_matching(const std::string& path, const std::string& prefix,
                                           const std::string& suffix) {
    std::vector<std::string> names;
    for (const std::string& name : list_dir(path)) {
        // The length test keeps prefix and suffix from sharing characters: with "ab" and "bc", the
        // name "abc" does not match. It also keeps the subtraction below from wrapping on a short
        // name.
        if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// temp_dir_shown goes in as it is, so the caller passes the path in the form the program prints.
// The bit depth named for each aspect is the one expected_bmp writes for the same flag.
std::string expected_preamble(const std::string& temp_dir_shown, int disc,
                              const std::string& description, bool aspect) {
    std::string text = "ヴェルモア２画像ＢＭＰ変換\tv.1.30α1\tProgramed by ROVANE\n\n";
    text += "テンンポラリ[" + temp_dir_shown + "]\n";
    text += "ヴェルモア２ CD No." + std::to_string(disc) + " が検出されました。\n\n";
    text += description + "\nアスペクト比を修正しま";
    text += aspect ? "す。\noutput : 24bit color bitmap file\n\n"
                   : "せん。\noutput : 8bit color bitmap file\n\n";
    return text;
}

}  // namespace testing_support

// ---- 24-bit rows, headers and converter runs (see support.hpp) ----
namespace testing_support::pictures {

std::uint8_t level_8bit(unsigned level5) {
    const unsigned scaled = level5 * 255;
    // Rounds to the nearest by looking at the remainder: level 16 gives 4080 = 131 * 31 + 19, and
    // twice 19 is at least 31, so 132. As 31 is odd there are no ties, and the result equals
    // expected_level's.
    return static_cast<std::uint8_t>(scaled / 31 + (2 * (scaled % 31) >= 31 ? 1 : 0));
}

Bytes bgr_of_word(std::uint16_t word) {
    return {level_8bit((word >> 10) & 0x1F), level_8bit((word >> 5) & 0x1F),
            level_8bit(word & 0x1F)};
}

Rows stretch_7_to_8(const Rows& rows) {
    // Works on rows from the top down, unlike expected_bmp, and needs all rows of a group to be of
    // one length. The h % 7 rows at the top are copied first, so the groups of seven end exactly
    // at the last row.
    const std::size_t h = rows.size();
    Rows out(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(h % 7));
    for (std::size_t first = h % 7; first + 7 <= h; first += 7) {
        for (int j = 0; j < 8; ++j) {
            // Position 6j/7 in sevenths: the row above it and how far towards the next.
            const int sevenths = 6 * j;
            // For j = 3 the position is 18 sevenths: row 2 of the group, 4 sevenths of the way to
            // row 3, hence (3 * row 2 + 4 * row 3) / 7.
            const Bytes& upper = rows[first + static_cast<std::size_t>(sevenths / 7)];
            const int toward = sevenths % 7;
            // At j = 7 the position is exactly row 6, and the row after it belongs to the next
            // group or does not exist, so upper stands in with weight 0.
            const Bytes& lower = toward == 0 ? upper : rows[first + sevenths / 7 + 1];
            Bytes row(upper.size());
            for (std::size_t i = 0; i < row.size(); ++i) {
                row[i] =
                    static_cast<std::uint8_t>((upper[i] * (7 - toward) + lower[i] * toward) / 7);
            }
            out.push_back(std::move(row));
        }
    }
    return out;
}

namespace {

void le(Bytes& out, std::uint32_t value, int bytes) {
    // Lowest byte first; for a field of 2 bytes the upper half of value is dropped.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// Returns 54 bytes at either depth. For 8 bits off_bits already counts a palette of 1024 bytes,
// which the caller has to append before the rows.
Bytes bmp_header_bytes(std::int32_t width, std::int32_t height, int bits) {
    const std::uint32_t stride = (static_cast<std::uint32_t>(width) * bits / 8 + 3) / 4 * 4;
    const std::uint32_t image = stride * static_cast<std::uint32_t>(height);
    const std::uint32_t off_bits = bits == 8 ? 14 + 40 + 256 * 4 : 14 + 40;
    Bytes h{'B', 'M'};
    le(h, image + off_bits, 4);                    // bfSize
    le(h, 0, 2);                                   // bfReserved1
    le(h, 0, 2);                                   // bfReserved2
    le(h, off_bits, 4);                            // bfOffBits
    le(h, 40, 4);                                  // biSize
    le(h, static_cast<std::uint32_t>(width), 4);   // biWidth
    le(h, static_cast<std::uint32_t>(height), 4);  // biHeight
    le(h, 1, 2);                                   // biPlanes
    le(h, static_cast<std::uint32_t>(bits), 2);    // biBitCount
    le(h, 0, 4);                                   // biCompression
    le(h, image, 4);                               // biSizeImage
    le(h, 0, 4);                                   // biXPelsPerMeter
    le(h, 0, 4);                                   // biYPelsPerMeter
    le(h, bits == 8 ? 256 : 0, 4);                 // biClrUsed
    le(h, 0, 4);                                   // biClrImportant
    return h;
}

Bytes bottom_up_padded(const Rows& rows) {
    Bytes out;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        out.insert(out.end(), row->begin(), row->end());
        // The outer % 4 turns a padding of 4 into 0: a row of 15 bytes gets 1, a row of 16 none.
        out.resize(out.size() + (4 - row->size() % 4) % 4, 0);
    }
    return out;
}

}  // namespace testing_support::pictures

namespace testing_support::images {

namespace {
std::uint8_t bcd(unsigned value) {
    // Holds for 0 to 99, one decimal digit in each half: 59 becomes 0x59.
    return static_cast<std::uint8_t>((value / 10) << 4 | value % 10);
}
}  // namespace

// The image as a CD drive reads it raw. EDC and ECC stay zero: the reader does not check them.
Bytes to_frames(const Bytes& iso, Frame frame) {
    // iso must be a whole number of sectors, because each pass copies a full 2048 bytes from it.
    constexpr std::size_t kSector = 2048;
    if (frame == Frame::kCooked) return iso;
    const bool subcode = frame == Frame::kMode1Subcode || frame == Frame::kMode2Subcode;
    const bool mode1 = frame == Frame::kMode1 || frame == Frame::kMode1Subcode;
    Bytes out;
    for (std::size_t lba = 0; lba * kSector < iso.size(); ++lba) {
        if (frame != Frame::kMode2Headerless) {
            // Twelve sync bytes, then the address as minute, second and frame, at 75 frames a
            // second. Addresses start 150 frames in, so sector 0 is at 00:02:00 and sector 4350,
            // with 4350 + 150 = 4500, at 01:00:00.
            out.push_back(0);
            out.insert(out.end(), 10, 0xFF);
            out.push_back(0);
            auto address = static_cast<unsigned>(lba + 150);
            out.push_back(bcd(address / (75 * 60)));
            out.push_back(bcd(address / 75 % 60));
            out.push_back(bcd(address % 75));
            out.push_back(mode1 ? 1 : 2);
        }
        if (!mode1) {
            // Subheader of a form 1 data sector, written twice.
            for (int copy = 0; copy < 2; ++copy) out.insert(out.end(), {0, 0, 0x08, 0});
        }
        auto data = iso.begin() + static_cast<std::ptrdiff_t>(lba * kSector);
        out.insert(out.end(), data, data + kSector);
        // Fills the frame up: 16 + 2048 + 288 = 2352 bytes for mode 1 and 16 + 8 + 2048 + 280 =
        // 2352 for mode 2, or 2336 for mode 2 without sync and header.
        out.insert(out.end(), mode1 ? 288 : 280, 0);
        // Subcode as a dump has it: not zero, and never to be taken for sector bytes.
        if (subcode) out.insert(out.end(), 96, static_cast<std::uint8_t>(0x40 | lba % 64));
    }
    return out;
}

namespace {

// Null for a variable that is unset or empty, so callers have one test for "no store".
const char* image_store() {
    const char* dir = std::getenv("VMXBMP_TEST_IMAGES");
    return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

bool have_xorriso() {
#ifdef _WIN32
    return false;
#else
    // Asks the shell anew at each call, and its output is discarded; only the exit status counts.
    return std::system("command -v xorriso >/dev/null 2>&1") == 0;
#endif
}

// 64-bit FNV-1a over fields, each ended by a marker, so that "ab","c" and "a","bc" differ.
class Key {
  public:
    void mix(const std::string& text) {
        for (char c : text) {
            // Without the cast, a char that is signed would be widened with ones for bytes from
            // 0x80 up, and the hash would differ between platforms.
            hash_ ^= static_cast<unsigned char>(c);
            hash_ *= 1099511628211ull;
        }
        hash_ ^= 0xFF;
        hash_ *= 1099511628211ull;
    }
    void mix_file(const std::string& path) {
        // A file that cannot be read mixes in as an empty one.
        const Bytes bytes = read_file(path);
        mix(std::string(bytes.begin(), bytes.end()));
    }
    std::string name(const char* suffix) const {
        // Room for 16 hex digits, a suffix of up to 23 characters and the end mark; snprintf would
        // cut a longer one.
        char name[40];
        std::snprintf(name, sizeof name, "%016llx%s", static_cast<unsigned long long>(hash_),
                      suffix);
        return name;
    }

  private:
    // The usual start value of 64-bit FNV-1a. Changing it or the multiplier renames every stored
    // image, and existing stores would no longer be found.
    std::uint64_t hash_ = 14695981039346656037ull;
};

// Names an image by what goes into it (the options, then every entry of the tree in name order:
// its path, and a file's bytes), so that both hosts find the same one.
std::string image_key(const std::string& tree, const std::string& options) {
    Key key;
    key.mix(options);
    std::vector<std::string> entries;
    const fs::path root = fs_path(tree);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The generic form has "/" on Windows too; native separators would give the same tree
        // another key there.
        std::u8string rel = entry.path().lexically_relative(root).generic_u8string();
        entries.emplace_back(rel.begin(), rel.end());
    }
    // Directory order differs between file systems, so the hash needs an order of its own.
    std::sort(entries.begin(), entries.end());
    for (const std::string& rel : entries) {
        key.mix(rel);
        const std::string path = tree + "/" + rel;
        if (fs::is_directory(fs_path(path))) {
            // Takes the place of a file's bytes, so an empty folder and an empty file of the same
            // name give different keys.
            key.mix("/");
        } else {
            key.mix_file(path);
        }
    }
    return key.name(".iso");
}

// Keeps the image made in a store that several test processes fill side by side: the first one
// stored under a name stays, and every later process takes it instead of its own (an image of
// the same tree made a second later differs in its dates, and the CHDs made of it are named by
// its bytes). Linked into place whole, so that no process reads half an image.
void keep_first(const std::string& stored, const std::string& made) {
    // A random name for the unfinished copy, so that processes storing the same image do not write
    // into one another's file.
    std::random_device random;
    const std::string part = stored + "." + std::to_string(random()) + ".part";
    write_file(part, read_file(made));
    std::error_code ec;
    // Fails when the name is taken, where a rename could replace the earlier image; that failure
    // is what makes the first one stay.
    fs::create_hard_link(fs_path(part), fs_path(stored), ec);
    // Removes one name of the file alone: if the link was made, the data lives on under stored.
    fs::remove(fs_path(part));
    // Another process was first, so the caller's own image is overwritten with the stored one, and
    // both go on with the same bytes.
    if (ec) write_file(made, read_file(stored));
}

bool have_chdman() {
#ifdef _WIN32
    return false;
#else
    // Static, so the shell is asked once per process.
    static const bool have = std::system("command -v chdman >/dev/null 2>&1") == 0;
    return have;
#endif
}

}  // namespace

// Empty when images can be had; otherwise the reason, which a test can give when it skips. A store
// counts as enough here even though it may lack the one image a test wants.
std::string why_no_images() {
    if (have_xorriso() || image_store() != nullptr) return "";
#ifdef _WIN32
    return "disc images are made by xorriso on Linux: set VMXBMP_TEST_IMAGES to a directory of "
           "them (tools/test-windows.sh does)";
#else
    return "xorriso is not installed";
#endif
}

// Tries the store, then xorriso, then gives up with an exception that says how to fill the store.
// On return iso holds a complete image.
void make_iso_of(const std::string& tree, const std::string& iso, const std::string& options) {
    const char* store = image_store();
    const std::string stored =
        store == nullptr ? "" : std::string(store) + "/" + image_key(tree, options);
    // An image stored by an earlier test of the same tree and options is that image: taken
    // instead of making it again.
    if (store != nullptr && fs::exists(fs_path(stored))) {
        write_file(iso, read_file(stored));
        return;
    }
    if (have_xorriso()) {
        // The paths are in single quotes for the shell, so they must not contain one themselves;
        // options stays unquoted because it holds several words.
        std::string command =
            "xorriso -as mkisofs " + options + " -o '" + iso + "' '" + tree + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("xorriso failed");
        // May replace the contents of iso with an image that another process stored first.
        if (store != nullptr) keep_first(stored, iso);
        return;
    }
    if (store == nullptr) throw std::runtime_error(why_no_images());
    // There was no such file a moment ago, so this mostly finds nothing, unless another process
    // has stored it since. No bytes means no image, and the message names the file that is wanted.
    const Bytes image = read_file(stored);
    if (image.empty()) {
        throw std::runtime_error("no image " + stored + " of " + tree + " (" + options +
                                 "): run the image tests on Linux with VMXBMP_TEST_IMAGES set");
    }
    write_file(iso, image);
}

void make_chd_of(const std::string& input, const std::vector<std::string>& data_files,
                 const std::string& chd, const std::string& options) {
    const char* store = image_store();
    std::string stored;
    if (store != nullptr) {
        // The input may be a sheet that just names its data, so the data files are mixed in as
        // well, in the order given; two discs with equal sheets would otherwise share one CHD.
        Key key;
        key.mix(options);
        key.mix_file(input);
        for (const std::string& file : data_files) key.mix_file(file);
        stored = std::string(store) + "/" + key.name(".chd");
    }
    if (store != nullptr && fs::exists(fs_path(stored))) {
        write_file(chd, read_file(stored));
        return;
    }
#ifndef _WIN32
    if (have_chdman()) {
        std::vector<std::string> argv = {"chdman", "createcd", "-i", input, "-o", chd, "-f"};
        // Splits options at spaces, so no single option can contain one: "-c zlib" adds "-c" and
        // "zlib". The test space > at drops the empty pieces between double spaces, and at ends
        // beyond the size after the last word.
        for (std::size_t at = 0; at < options.size();) {
            std::size_t space = options.find(' ', at);
            if (space == std::string::npos) space = options.size();
            if (space > at) argv.push_back(options.substr(at, space - at));
            at = space + 1;
        }
        if (!run_quietly(argv)) throw std::runtime_error("chdman failed on " + input);
        if (store != nullptr) keep_first(stored, chd);
        return;
    }
#endif
    // An empty result stands for both "no store" and "not in the store"; either ends in the
    // exception below.
    const Bytes image = store == nullptr ? Bytes() : read_file(stored);
    if (image.empty()) {
        throw std::runtime_error("no CHD of " + input + " (" + options +
                                 "): run the image tests on Linux with VMXBMP_TEST_IMAGES set");
    }
    write_file(chd, image);
}

std::string why_no_chd() {
    if (have_chdman() || image_store() != nullptr) return "";
    return "chdman (mame-tools) is not installed";
}

std::unique_ptr<host::Source> open_in_image(const std::string& image, const std::string& rel) {
    disc::Result<std::unique_ptr<host::Source>> source =
        disc::open_in_image(image, host::path_components(rel));
    // Null on failure; the reason is dropped, so a test of the error itself has to call
    // disc::open_in_image.
    return source ? std::move(*source) : nullptr;
}

std::string cue_text(const std::string& bin_name, Frame frame) {
    return "FILE \"" + bin_name + "\" BINARY\r\n  TRACK 01 " +
           (frame == Frame::kCooked  ? "MODE1/2048"
            : frame == Frame::kMode1 ? "MODE1/2352"
                                     : "MODE2/2352") +
           "\r\n    INDEX 01 00:00:00\r\n";
}

}  // namespace testing_support::images

// ---- Random source, scratch disc, archive builders (see support.hpp) ----
namespace testing_support {

// The product wraps at 32 bits, which spreads neighbouring seeds far apart; salt gives the same
// seed a second, different sequence. Seed 0 with salt 0 is one case that starts at 0 and is moved
// to 1.
Random::Random(std::uint32_t seed, std::uint32_t salt) : state_(seed * 2654435761u + salt) {
    // xorshift stays at 0 forever.
    if (state_ == 0) state_ = 1;
}

std::uint32_t Random::next() {
    // The three shifts and their order fix the sequence; altering them changes every picture and
    // noise block made from a seed.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
}

Bytes Random::bytes(std::size_t n) {
    Bytes out(n);
    // Takes the top byte of each number, so n bytes move the state on by n steps.
    for (auto& b : out) b = static_cast<std::uint8_t>(next() >> 24);
    return out;
}

Bytes noise(std::size_t n, std::uint32_t seed) {
    // The fixed salt keeps this noise apart from a Random made with the same seed and another
    // salt.
    return Random(seed, 97u).bytes(n);
}

ScratchDisc::ScratchDisc(char digit) {
    // disc, out and temp must hold their paths before the constructor's body runs, as the folders
    // are made right here.
    make_disc(disc, digit);
    make_dirs(out);
    make_dirs(temp);
}

void ScratchDisc::put(const std::string& rel, const Bytes& bytes) const {
    // Makes no folders: rel must lie in one that exists, such as those make_disc creates.
    write_file(disc + "/" + rel, bytes);
}

// Puts the arguments in the order command, options, folder to write to, disc. An empty write_dir
// stands for out.
RunSpec ScratchDisc::spec(const std::string& command, const std::vector<std::string>& options,
                          const std::string& write_dir, const std::string& lang) const {
    RunSpec s;
    s.args.push_back(command);
    s.args.insert(s.args.end(), options.begin(), options.end());
    s.args.push_back(write_dir.empty() ? out : write_dir);
    s.args.push_back(disc);
    // lang goes in as a whole entry, name and value together, like the TEMP one beside it.
    s.env = {"TEMP=" + temp, lang};
    return s;
}

RunResult ScratchDisc::convert(const std::string& command, const std::vector<std::string>& options,
                               const std::string& lang, const std::string& write_dir) const {
    return run(spec(command, options, write_dir, lang));
}

std::vector<std::string> ScratchDisc::leftovers() const {
    std::vector<std::string> found;
    // Looks in the two folders themselves, not below them; an empty result means that the run
    // cleaned up after itself.
    for (const std::string& dir : {temp, out}) {
        for (const std::string& name : list_dir(dir)) {
            // The size is tested first because size() - 5 would wrap for a shorter name.
            const bool part = name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0;
            if (name.rfind("convtemp", 0) == 0 || part) found.push_back(dir + "/" + name);
        }
    }
    return found;
}

}  // namespace testing_support

namespace testing_support::archives {

std::size_t eyecatch_pixel_of_tile_byte(std::size_t i) {
    // Tiles are 8 by 8 and 64 bytes, 40 to a row of the 320-pixel picture, so one row of tiles
    // takes 2560 bytes. Byte 2570 is in the first tile of the second row, 10 bytes in: x = 2, y =
    // 8 + 1 = 9, and the pixel is 9 * 320 + 2 = 2882.
    const std::size_t x = 8 * ((i / 64) % 40) + i % 8;
    const std::size_t y = 8 * (i / 2560) + (i % 64) / 8;
    return y * 320 + x;
}

Bytes eyecatch_record(const IndexedPicture& pic, const Bytes& header, std::uint8_t filler) {
    // Starts out as filler throughout, so what the header, tiles and palette do not cover can be
    // recognised. pic must be 320 by 224 with 256 colours, as the loops below use fixed bounds.
    Bytes rec(kEyecatchRecord, filler);
    std::copy(header.begin(), header.end(), rec.begin());
    for (std::size_t i = 0; i < 320 * 224; ++i) {
        rec[kEyecatchTiles + i] = pic.pixels[eyecatch_pixel_of_tile_byte(i)];
    }
    for (std::size_t c = 0; c < 256; ++c) {
        // Palette words are stored high byte first.
        rec[kEyecatchPalette + 2 * c] = static_cast<std::uint8_t>(pic.palette[c] >> 8);
        rec[kEyecatchPalette + 2 * c + 1] = static_cast<std::uint8_t>(pic.palette[c]);
    }
    return rec;
}

Bytes eyecatch_placeholder(std::uint8_t fill) {
    // One sector in all: the marker, then fill to the end.
    Bytes rec(kSector, fill);
    std::copy(kPlaceholderMarker.begin(), kPlaceholderMarker.end(), rec.begin());
    return rec;
}

std::int64_t tile_bytes(std::int32_t w, std::int32_t h) {
    // Part tiles count as whole ones: 10 by 9 pixels take 2 * 2 tiles, so 256 bytes.
    return 64 * std::int64_t{(w + 7) / 8} * ((h + 7) / 8);
}

// Describes the record that background_record lays out, so the two must change together. The
// optional width, height and skip_end replace the true values in the header alone, which lets a
// test build a header that does not fit its record.
Bytes background_header(Layout layout, const RecordSpec& r) {
    const IndexedPicture& pic = r.picture;
    const std::int64_t t = tile_bytes(pic.width, pic.height);
    // A negative gap cannot be laid out, so the sizes count it as 0, while the header words below
    // still take r.gap with its sign.
    const std::int64_t g = std::max<std::int32_t>(r.gap, 0);
    const std::int64_t w = r.width.value_or(pic.width);
    const std::int64_t h = r.height.value_or(pic.height);
    // 64 bits wide, so that extreme test values do not overflow in the sums and can be checked
    // before they are cut to 32.
    std::int64_t word[8] = {0x13572468, 0, 0, 0, 0, -0x21524111, 0, 0};
    if (layout == Layout::kBackground) {
        // 96 is the header's 32 bytes and 64 of filler; tiles, gap, 512 bytes of palette and
        // trailer follow. A 320 by 224 picture without gap or trailer ends at 96 + 71680 + 512 =
        // 72288, which puts 72256 in word 6.
        const std::int64_t end = 96 + t + g + 512 + r.trailer;
        word[1] = 0x200;
        word[2] = w;
        word[3] = h;
        word[4] = r.gap + word[1] + 32;
        word[7] = r.trailer;
        // Needs word 7, so that one is set before it.
        word[6] = r.skip_end.value_or(end) - 32 - word[7];
    } else {
        // Here just 8 bytes of filler follow the 32 of the header. The words then build on one
        // another in the order 7, 6, 3, so the assignments cannot be reordered.
        const std::int64_t end = 40 + t + g + 512;
        word[1] = 0x11111111;
        word[2] = 0x22222222;
        word[4] = w;
        word[5] = h;
        word[7] = r.ending_word7;
        word[6] = r.skip_end.value_or(end) - 8 - word[7];
        word[3] = word[6] - 32 - r.gap;
    }
    Bytes header;
    for (std::int64_t v : word) {
        // An EXPECT and not an ASSERT, which cannot be used in a function that returns a value:
        // the test is marked as failed, and the header is still completed.
        EXPECT_TRUE(v >= INT32_MIN && v <= INT32_MAX) << "a header word out of range: " << v;
        put_be32(header, static_cast<std::uint32_t>(v));
    }
    return header;
}

Bytes background_record(Layout layout, const RecordSpec& r) {
    const IndexedPicture& pic = r.picture;
    const std::int64_t g = std::max<std::int32_t>(r.gap, 0);
    Bytes rec = background_header(layout, r);
    // Brings the record to 96 or 40 bytes, the offset of the tiles that background_header counts
    // with.
    rec.resize(rec.size() + (layout == Layout::kBackground ? 64 : 8), kFiller);
    // Tile rows top to bottom, tiles left to right, 8 rows of 8 bytes per tile.
    for (std::int32_t ty = 0; ty < pic.height; ty += 8) {
        for (std::int32_t tx = 0; tx < pic.width; tx += 8) {
            for (std::int32_t y = ty; y < ty + 8; ++y) {
                for (std::int32_t x = tx; x < tx + 8; ++x) {
                    // Tiles over the right or bottom edge are filled out with kDropped, which must
                    // not turn up in a converted picture. With a width of 10, the second tile has
                    // 2 real columns and 6 dropped ones. The total comes to tile_bytes.
                    rec.push_back(x < pic.width && y < pic.height
                                      ? pic.pixels[static_cast<std::size_t>(y) * pic.width + x]
                                      : kDropped);
                }
            }
        }
    }
    rec.resize(rec.size() + static_cast<std::size_t>(g), kFiller);
    for (std::uint16_t c : pic.palette) put_be16(rec, c);
    if (layout == Layout::kBackground && r.trailer > 0) {
        rec.resize(rec.size() + static_cast<std::size_t>(r.trailer), kFiller);
    }
    return rec;
}

void SectorArchive::add(const Bytes& record) {
    // Padding goes in before a record and not after it, so the archive ends with its last record's
    // own bytes and the first record starts at 0.
    if (!bytes.empty()) bytes.resize(next_sector_after(bytes.size()), kFiller);
    starts.push_back(static_cast<std::int64_t>(bytes.size()));
    bytes.insert(bytes.end(), record.begin(), record.end());
}

Bytes event32k_record(const std::vector<std::uint16_t>& words, std::uint8_t filler) {
    // The words take two bytes each, high byte first; what remains up to the sector's end keeps
    // the filler.
    Bytes rec(next_sector_after(words.size() * 2), filler);
    for (std::size_t i = 0; i < words.size(); ++i) {
        rec[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
        rec[2 * i + 1] = static_cast<std::uint8_t>(words[i]);
    }
    return rec;
}

Bytes MinigameRecord::bytes() const {
    // Sized from palette_at, so the tiles have to end before it; the palette is written last and
    // would overwrite any that reach further.
    Bytes b(palette_at + kSector, filler);
    auto put32 = [&b](std::size_t at, std::uint32_t v) {
        // Shifts by 24, 16, 8 and 0 in turn, so the highest byte comes first.
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    for (std::size_t i = 0; i < left.size(); ++i) put32(4 * i, left[i]);
    // The left map starts at 0 and the right one at kRightMap, so a left map longer than kRightMap
    // / 4 entries would be overwritten here.
    for (std::size_t i = 0; i < right.size(); ++i) put32(kRightMap + 4 * i, right[i]);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        std::copy(tiles[t].begin(), tiles[t].end(),
                  b.begin() + static_cast<std::ptrdiff_t>(kTilePool + 64 * t));
    }
    for (std::size_t i = 0; i < 256; ++i) {
        b[palette_at + 2 * i] = static_cast<std::uint8_t>(palette[i] >> 8);
        b[palette_at + 2 * i + 1] = static_cast<std::uint8_t>(palette[i]);
    }
    return b;
}

}  // namespace testing_support::archives
