// vmxart --compact: the smallest PNG files, with the same pixels, palette and indices as the
// default ones and the fewest bits per index.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bitmap/png_file.hpp"
#include "host/stream.hpp"
#include "support.hpp"
#include "vmxart/command_line.hpp"
#include "vmxart_support.hpp"

namespace {

using testing_support::Bytes;
using testing_support::ScratchDir;
using testing_support::vmxart::make_sample;
using testing_support::vmxart::run_vmxart;
using testing_support::vmxart::temp_env;

// ---- libpng's reader, indices below 8 bits unpacked to a byte each ----

struct Decoded {
    // Stays false when libpng reports an error or when bytes are left over after the image's end.
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The depth in the file's header, taken before unpacking: rows hold a byte per index even
    // where this is 1, 2 or 4.
    int bit_depth = 0;
    int colour_type = -1;
    std::vector<vmx::Rgb> palette;
    std::vector<Bytes> rows;  // indices, or red, green, blue
};

// A read position in a file's bytes, which it borrows: they must outlive the reading.
struct Reader {
    const Bytes* data;
    std::size_t at = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    // png_error does not return: it jumps to the setjmp in decode_into, so a file cut short makes
    // that return false and nothing is copied from beyond its end.
    if (r->at + n > r->data->size()) png_error(png, "read past the end");
    std::memcpy(out, r->data->data() + r->at, n);
    r->at += n;
}

// No object with a destructor is made after setjmp.
bool decode_into(const Bytes* file, Decoded* d, png_structp png, png_infop info) {
    // Made before setjmp, as libpng keeps a pointer to it for the whole reading. The vectors
    // filled on the way belong to the caller's Decoded, so a jump out of libpng does not lose
    // them.
    Reader reader{file};
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &reader, read_bytes);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int interlace = 0;
    png_get_IHDR(png, info, &w, &h, &d->bit_depth, &d->colour_type, &interlace, nullptr, nullptr);
    // Must come before png_read_update_info, which makes png_get_rowbytes count unpacked bytes: a
    // row of 13 one-bit indices is then 13 bytes, not 2. Without that order the rows below would
    // be sized too small.
    if (d->bit_depth < 8) png_set_packing(png);
    png_read_update_info(png, info);
    d->width = w;
    d->height = h;
    png_colorp plte = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &plte, &entries) != 0) {
        d->palette.resize(static_cast<std::size_t>(entries));
        for (int i = 0; i < entries; ++i)
            d->palette[static_cast<std::size_t>(i)] = {plte[i].red, plte[i].green, plte[i].blue};
    }
    d->rows.assign(h, Bytes(png_get_rowbytes(png, info)));
    for (auto& row : d->rows) png_read_row(png, row.data(), nullptr);
    // Reads on through the closing chunk; only then does the reader's position tell whether
    // anything follows the image.
    png_read_end(png, nullptr);
    return reader.at == file->size();
}

// decode_into gets both handles by value and returns here after an error too, so they are
// destroyed on either path. A failure shows only in ok, which callers check before they trust the
// other fields.
Decoded decode(const Bytes& file) {
    Decoded d;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    d.ok = decode_into(&file, &d, png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
}

// Returns 0 for no rows, the same as for rows of index 0 alone.
unsigned highest_of(const std::vector<Bytes>& rows) {
    unsigned highest = 0;
    for (const Bytes& row : rows)
        for (std::uint8_t i : row) highest = std::max<unsigned>(highest, i);
    return highest;
}

// ---- The encoder on pictures of known index ranges ----

struct DepthCase {
    const char* name;
    bool indexed;        // palette rows, else RGB rows
    unsigned low, high;  // the indices used (RGB: colours 0 to high - low, each distinct)
    std::int32_t width;  // not a multiple of 8, so that the last byte of a row is padded
    std::size_t limit;   // whole_limit: compact holds every image whole
    int depth;           // bits per index (or per channel for RGB) expected
    int colour_type;
};

// Width x 11 rows whose pixels run through low..high in a pattern no filter predicts exactly.
Bytes picture_rows(const DepthCase& c) {
    Bytes rows;
    // The number of different values, both ends counted: 13 for indices 3-15.
    const unsigned span = c.high - c.low + 1;
    for (std::int32_t y = 0; y < 11; ++y) {
        for (std::int32_t x = 0; x < c.width; ++x) {
            // The highest index must really occur, since the expected depth and palette size
            // follow from it. For indices 200-255, x = 3 and y = 5 give 21 + 75 + 15 = 111, and
            // 111 % 56 = 55, so 255 is used.
            const unsigned v = c.low + static_cast<unsigned>(x * 7 + y * y * 3 + x * y) % span;
            if (c.indexed) {
                rows.push_back(static_cast<std::uint8_t>(v));
            } else {
                // Distinct values give distinct colours, beyond 256 too: 0 and 256 agree in red
                // (0) and blue (5) once cut to a byte, but differ in green (0 and 32).
                rows.insert(rows.end(),
                            {static_cast<std::uint8_t>(v * 37), static_cast<std::uint8_t>(v >> 3),
                             static_cast<std::uint8_t>(v * 11 + 5)});
            }
        }
    }
    return rows;
}

// Each picture is encoded with compact set, read back by libpng and compared with the rows that
// went in, so a smaller depth cannot pass by changing pixels.
TEST(PngCompact, FewestBitsThatHoldTheIndicesAndTheSamePixels) {
    constexpr int kPal = PNG_COLOR_TYPE_PALETTE;
    // The cases sit on both sides of each depth's limit. The highest index decides, not how many
    // are used: index 16 alone needs 8 bits. RGB of up to 256 colours is expected as a palette
    // picture, but not 300 colours, nor RGB over the whole limit; 64 is far below the 3311 pixels
    // of 301 x 11.
    const std::vector<DepthCase> cases = {
        {"one index", true, 0, 0, 13, vmx::kPngWholeLimit, 1, kPal},
        {"indices 0-1", true, 0, 1, 13, vmx::kPngWholeLimit, 1, kPal},
        {"index 2 alone", true, 2, 2, 13, vmx::kPngWholeLimit, 2, kPal},
        {"indices 0-3", true, 0, 3, 13, vmx::kPngWholeLimit, 2, kPal},
        {"index 4 alone", true, 4, 4, 13, vmx::kPngWholeLimit, 4, kPal},
        {"indices 3-15", true, 3, 15, 21, vmx::kPngWholeLimit, 4, kPal},
        {"index 16 alone", true, 16, 16, 21, vmx::kPngWholeLimit, 8, kPal},
        {"indices 200-255", true, 200, 255, 9, vmx::kPngWholeLimit, 8, kPal},
        {"indices 0-15, beyond the whole limit", true, 0, 15, 301, 64, 4, kPal},
        {"RGB of 2 colours", false, 0, 1, 13, vmx::kPngWholeLimit, 1, kPal},
        {"RGB of 3 colours", false, 0, 2, 13, vmx::kPngWholeLimit, 2, kPal},
        {"RGB of 16 colours", false, 0, 15, 21, vmx::kPngWholeLimit, 4, kPal},
        {"RGB of 17 colours", false, 0, 16, 21, vmx::kPngWholeLimit, 8, kPal},
        {"RGB of 300 colours", false, 0, 299, 301, vmx::kPngWholeLimit, 8, PNG_COLOR_TYPE_RGB},
        {"RGB beyond the whole limit", false, 0, 299, 301, 64, 8, PNG_COLOR_TYPE_RGB},
    };
    // Red equals the index, so no two entries are alike and a moved entry shows in the comparison.
    vmx::Palette palette{};
    for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                      static_cast<std::uint8_t>(i * 3)};
    vmx::PngScratch scratch;  // shared, as a thread's is from picture to picture
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes rows = picture_rows(c);
        vmx::PngImage image{c.width, 11, c.indexed, c.indexed ? &palette : nullptr, c.limit};
        image.compact = true;
        host::MemorySink sink;
        vmx::PngEncoder encoder(sink, image, &scratch);
        encoder.write_rows(rows.data(), 11);
        ASSERT_TRUE(encoder.finish()) << encoder.error();
        const Decoded d = decode(sink.bytes);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.bit_depth, c.depth);
        EXPECT_EQ(d.colour_type, c.colour_type);
        ASSERT_EQ(d.width, static_cast<std::uint32_t>(c.width));
        ASSERT_EQ(d.rows.size(), 11u);
        const std::size_t pixel = c.indexed ? 1 : 3;
        for (std::size_t y = 0; y < 11; ++y) {
            // The input rows lie end to end without padding: row 1 of an RGB picture 13 wide is
            // bytes 39 to 77.
            const Bytes want(rows.begin() + static_cast<std::ptrdiff_t>(pixel * c.width * y),
                             rows.begin() + static_cast<std::ptrdiff_t>(pixel * c.width * (y + 1)));
            Bytes got;
            if (c.indexed || d.colour_type == PNG_COLOR_TYPE_RGB) {
                got = d.rows[y];
            } else {
                // RGB turned into a palette picture is compared by colour, as the order of the
                // palette made for it is not laid down here. An index outside that palette makes
                // at() throw, which fails the test.
                for (std::uint8_t i : d.rows[y]) {
                    const vmx::Rgb rgb = d.palette.at(i);
                    got.insert(got.end(), {rgb.r, rgb.g, rgb.b});
                }
            }
            ASSERT_EQ(got, want) << "row " << y;
        }
        // Indices are not renumbered, so unused entries below the highest stay: index 16 alone
        // still needs 17 entries.
        if (c.indexed) {
            // The palette up to the highest index, in its order.
            ASSERT_EQ(d.palette.size(), c.high + 1);
            for (std::size_t i = 0; i <= c.high; ++i) EXPECT_EQ(d.palette[i], palette[i]);
        }
    }
}

// ---- Whole runs: every family, plain and stretched, against the default files ----

TEST(PngCompact, SamplePicturesDecodeToTheDefaultPixels) {
    ScratchDir root;
    const std::string disc = root / "disc";
    ASSERT_EQ(make_sample({disc}), "");
    const std::string temp = root / "tmp";
    testing_support::make_dirs(temp);
    for (const bool aspect : {false, true}) {
        SCOPED_TRACE(aspect ? "-a" : "plain");
        const std::string plain = root / (aspect ? "plain-a" : "plain");
        const std::string compact = root / (aspect ? "compact-a" : "compact");
        std::vector<std::string> base = {"extract", "-q", "--no-gallery"};
        if (aspect) base.push_back("-a");
        std::vector<std::string> args = base;
        args.insert(args.end(), {"-o", plain, disc});
        testing_support::RunResult r = run_vmxart(args, temp_env(temp));
        ASSERT_EQ(r.status, 0) << r.err;
        // Starts again from the shared arguments, so the two runs differ only in --compact and the
        // output folder.
        args = base;
        args.insert(args.end(), {"--compact", "-o", compact, disc});
        r = run_vmxart(args, temp_env(temp));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> names = testing_support::list_dir(plain + "/disc2");
        // Equal lists let each name be read from both folders below.
        ASSERT_EQ(testing_support::list_dir(compact + "/disc2"), names);
        std::set<std::string> families;  // the name's family part
        std::size_t plain_bytes = 0, compact_bytes = 0;
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const Bytes want_file = testing_support::read_file(plain + "/disc2/" + name);
            const Bytes got_file = testing_support::read_file(compact + "/disc2/" + name);
            plain_bytes += want_file.size();
            compact_bytes += got_file.size();
            const Decoded want = decode(want_file);
            const Decoded got = decode(got_file);
            ASSERT_TRUE(want.ok);
            ASSERT_TRUE(got.ok);
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.colour_type, want.colour_type);
            // The same palette in the same order and the same index in every pixel.
            EXPECT_EQ(got.palette, want.palette);
            EXPECT_EQ(got.rows, want.rows);
            // Depth is checked against the highest index found, not against the default file,
            // whose depth may be larger.
            if (got.colour_type == PNG_COLOR_TYPE_PALETTE) {
                EXPECT_EQ(got.bit_depth, vmx::png_index_depth(highest_of(got.rows)));
            } else {
                EXPECT_EQ(got.bit_depth, 8);
            }
            // The family follows the first three characters. A family of one letter is followed
            // directly by digits, so two characters of Vmxn2001 would give "n2" instead of "n".
            families.insert(name[3] == 'n' ? "n" : name.substr(3, 2));
        }
        // Also keeps the loop from passing over an empty folder or one that lacks a family.
        EXPECT_EQ(families, (std::set<std::string>{"ec", "ed", "es", "ev", "mn", "n", "wp"}));
        // Smaller in all (each file is the smallest of its trials, which include what the
        // default writes but at a stronger level).
        EXPECT_LT(compact_bytes, plain_bytes);
    }
}

// The counts passed include the program's name, as argc does, and must match the arrays' lengths.
TEST(PngCompact, TheOptionReachesTheOptions) {
    const char* with[] = {"vmxart", "extract", "--compact", "disc"};
    const char* without[] = {"vmxart", "extract", "disc"};
    EXPECT_TRUE(vmx::art::parse_command_line(4, with).compact);
    EXPECT_FALSE(vmx::art::parse_command_line(3, without).compact);
}

}  // namespace
