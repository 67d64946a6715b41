// vmxart: its command line, a dropped disc, the PNG encoding, the progress line, and whole runs of
// the real program against vmxbmp.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/png_file.hpp"
#include "digest/sha256.hpp"
#include "host/stream.hpp"
#include "support.hpp"
#include "vmxart/command_line.hpp"
#include "vmxart/run/progress.hpp"
#include "vmxart_support.hpp"

namespace {

using testing_support::Bytes;
using testing_support::host_lines;
using testing_support::host_seps;
using testing_support::kSep;
using testing_support::RunResult;
using testing_support::ScratchDir;

using testing_support::vmxart::make_sample;
using testing_support::vmxart::run_vmxart;
using testing_support::vmxart::temp_env;

// ---- PNG decoding, independent of the encoder: libpng's reader without transforms ----

struct DecodedPng {
    // True only when decode_into got through the whole file: no libpng error on the way and no
    // byte left over after the last chunk. The tests assert it before they look at the other
    // fields, which may be filled in part when decoding stopped early.
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    // Zero is a legal value here and in the next field (greyscale, and no interlacing), so both
    // start at -1. A header that was never read then cannot pass for a real answer in a
    // comparison.
    int colour_type = -1;
    int interlace = -1;
    std::vector<vmx::Rgb> palette;  // PLTE, when there is one
    std::vector<Bytes> rows;        // as stored: indices, or red, green, blue
};

// The state behind libpng's read callback: the file and how far it has been read. It borrows the
// bytes, so the file must outlive the decoding. The position is also what tells decode_into at the
// end whether anything was left unread.
struct MemoryReader {
    const Bytes* data;
    std::size_t at = 0;
};

// libpng's read callback: it must deliver exactly n bytes or not return. For a truncated file
// png_error jumps back to the setjmp in decode_into, so the copy below is not reached and the
// position stays inside the buffer.
void read_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (r->at + n > r->data->size()) png_error(png, "read past the end");
    std::memcpy(out, r->data->data() + r->at, n);
    r->at += n;
}

// Fills everything in d; no object with a destructor is made after setjmp.
bool decode_into(const Bytes* file, DecodedPng* d, png_structp png, png_infop info) {
    // Made before setjmp and changed by the callback after it. Such a local has no dependable
    // value once longjmp has come back, so the error path returns a constant and does not look at
    // it. The normal path may use its position.
    MemoryReader reader{file};
    // Any libpng error in the calls below lands here a second time with a nonzero value. That
    // covers a bad checksum, a broken deflate stream and the callback's own error. The structs are
    // still alive then; decode_png releases them on both paths.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &reader, read_memory);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    png_get_IHDR(png, info, &w, &h, &d->bit_depth, &d->colour_type, &d->interlace, nullptr,
                 nullptr);
    d->width = w;
    d->height = h;
    png_colorp plte = nullptr;
    int entries = 0;
    // A file without PLTE gives 0 here and the palette stays empty, which the RGB test relies on.
    // Where the chunk is there, the vector gets as many entries as the file holds, not a padded
    // 256, so the tests can check how many were written.
    if (png_get_PLTE(png, info, &plte, &entries) != 0) {
        d->palette.resize(static_cast<std::size_t>(entries));
        for (int i = 0; i < entries; ++i)
            d->palette[i] = {plte[i].red, plte[i].green, plte[i].blue};
    }
    // The row length is libpng's for the file's own format, because no transform was asked for:
    // one byte a pixel for 8-bit indices, three for 8-bit RGB. Rows are read one after another,
    // which gives the picture in order since the encoder's files are not interlaced.
    d->rows.assign(h, Bytes(png_get_rowbytes(png, info)));
    for (auto& row : d->rows) png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
    // Reaching the end chunk is not enough: bytes after it would go unnoticed by libpng. Comparing
    // the position with the file size makes a file with trailing data fail too.
    return reader.at == file->size();
}

// Decodes a PNG held in memory into d by way of decode_into. The structs are made here and
// destroyed here, outside the function with the setjmp, so an error that jumps out of the middle
// of a read still releases them. With no error handler given, libpng's default one prints the
// message and jumps.
DecodedPng decode_png(const Bytes& file) {
    DecodedPng d;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    d.ok = decode_into(&file, &d, png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
}

// The rows as red, green, blue, whether the file holds them so or as indices into its PLTE.
std::vector<Bytes> rgb_rows(const DecodedPng& d) {
    // Anything not indexed is handed back as stored, so the result is red, green, blue only for
    // 8-bit RGB files. The tests check the colour type separately.
    if (d.colour_type != PNG_COLOR_TYPE_PALETTE) return d.rows;
    std::vector<Bytes> rows;
    for (const Bytes& row : d.rows) {
        Bytes rgb;
        for (std::uint8_t i : row) {
            // The checked access matters: an encoder that cut its palette too short would leave an
            // index past the end, and at() then throws and fails the test rather than reading
            // other memory.
            const vmx::Rgb c = d.palette.at(i);
            rgb.insert(rgb.end(), {c.r, c.g, c.b});
        }
        rows.push_back(std::move(rgb));
    }
    return rows;
}

// How many colours RGB rows hold.
std::size_t colour_count(const std::vector<Bytes>& rows) {
    // Each pixel becomes one number, red in the highest byte: the bytes 1, 2, 3 give 0x010203. The
    // set keeps one of each, so its size is the number of different colours. The loop stops before
    // an incomplete pixel at the end of a row.
    std::set<std::uint32_t> seen;
    for (const Bytes& row : rows)
        for (std::size_t x = 0; x + 2 < row.size(); x += 3)
            seen.insert(std::uint32_t{row[x]} << 16 | std::uint32_t{row[x + 1]} << 8 | row[x + 2]);
    return seen.size();
}

// ---- The command line ----

struct UsageCase {
    // Shown through SCOPED_TRACE when a row of the table fails, since the arguments alone do not
    // say which rule was meant.
    const char* name;
    std::vector<std::string> args;
    const char* hint;  // the help the hint points at
};

// Runs the real program once for each wrong command line and holds it to one contract: status 2,
// nothing on standard output, a message that starts with the program's name, and a hint at the
// help of the command that was typed. An error before a command is known, such as "convert",
// points at the general help.
TEST(VmxartCommandLine, UsageErrorsExitTwoWithAHint) {
    const std::vector<UsageCase> cases = {
        {"nothing", {}, "vmxart --help"},
        {"unknown command", {"convert", "d"}, "vmxart --help"},
        {"unknown option", {"--colour"}, "vmxart --help"},
        {"list without disc", {"list"}, "vmxart list --help"},
        {"list option of extract", {"list", "-j", "2", "d"}, "vmxart list --help"},
        {"extract without disc", {"extract", "-o", "out"}, "vmxart extract --help"},
        {"bad format", {"extract", "-f", "gif", "d"}, "vmxart extract --help"},
        {"unknown family", {"extract", "--only", "e,x", "d"}, "vmxart extract --help"},
        {"range reversed", {"extract", "-r", "9-5", "d"}, "vmxart extract --help"},
        {"range zero", {"extract", "-r", "0-5", "d"}, "vmxart extract --help"},
        {"range above 1000", {"extract", "-r", "5-1001", "d"}, "vmxart extract --help"},
        {"range not a number", {"extract", "--range", "a-b", "d"}, "vmxart extract --help"},
        {"jobs zero", {"extract", "-j", "0", "d"}, "vmxart extract --help"},
        {"jobs missing", {"extract", "d", "-j"}, "vmxart extract --help"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_vmxart(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Here and below, rfind with position 0 is a test for a prefix: it can match at the very
        // start only, and gives npos otherwise. Unlike find it does not go on searching the rest
        // of the text.
        EXPECT_EQ(r.err.rfind("vmxart: ", 0), 0u) << r.err;
        EXPECT_NE(
            r.err.find(host_lines(std::string("Try '") + c.hint + "' for more information.\n")),
            std::string::npos)
            << r.err;
    }
}

TEST(VmxartCommandLine, HelpAndVersionGoToStandardOutput) {
    const RunResult version = run_vmxart({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("vmxart ", 0), 0u);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"list", "--help"}, {"extract", "-h"}}) {
        // Help that was asked for is a result, not an error: it goes to standard output with
        // status 0 and leaves standard error empty, the reverse of the usage errors above. It
        // holds before a command, after one, and in the short form.
        const RunResult help = run_vmxart(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Usage: vmxart"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }
    EXPECT_NE(run_vmxart({"extract", "--help"}).out.find("--jobs"), std::string::npos);
}

// Calls the parser directly, without a process for each form. A single number is both ends of the
// range, a missing end is filled in from the limits 1 and 1000 ("-20" is 1 to 20, "30-" is 30 to
// 1000), and signs, spaces, a lone dash, a second dash and a reversed pair are refused.
TEST(VmxartCommandLine, RangeForms) {
    struct Case {
        const char* text;
        bool ok;
        int low, high;
    };
    const Case cases[] = {
        {"5-9", true, 5, 9},     {"7", true, 7, 7},         {"-20", true, 1, 20},
        {"30-", true, 30, 1000}, {"1-1000", true, 1, 1000}, {"9-5", false, 0, 0},
        {"-", false, 0, 0},      {"", false, 0, 0},         {"1-2-3", false, 0, 0},
        {"+5", false, 0, 0},     {" 5", false, 0, 0},       {"1001", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Neither end of an accepted range can be -1, so an output the parser forgot to set shows
        // up in the comparisons below. For refused forms the outputs are not looked at.
        std::int16_t low = -1;
        std::int16_t high = -1;
        ASSERT_EQ(vmx::art::parse_range(c.text, low, high), c.ok);
        if (c.ok) {
            EXPECT_EQ(low, c.low);
            EXPECT_EQ(high, c.high);
        }
    }
}

TEST(VmxartCommandLine, FamiliesByLetterOrNameInTableOrder) {
    // The letters come back in the program's own order, not the order asked for, and a family
    // named twice appears once: "E" and "e" are both the eyecatch family, so five words give the
    // three letters e, n, s and then m.
    std::string letters;
    std::string bad;
    ASSERT_TRUE(
        vmx::art::parse_families({"m", "E", "staff-roll", "background", "e"}, letters, bad));
    EXPECT_EQ(letters,
              "ens"
              "m");
    // One good word does not save the list. The call fails on the first word it does not know and
    // hands that word back, which is what an error message needs; the plural "wallpapers" is not
    // taken for the wallpaper family.
    EXPECT_FALSE(vmx::art::parse_families({"w", "wallpapers"}, letters, bad));
    EXPECT_EQ(bad, "wallpapers");
}

// ---- A disc dropped on the program ----

// The working directory for one scope, so that a lone "list" or "--help" names something there.
class InDirectory {
  public:
    // The old directory is saved in the initialiser, before the body changes it. If the change
    // throws, the object was never made and the destructor does not run, which is right, as
    // nothing has to be undone.
    explicit InDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(testing_support::fs_path(dir));
    }
    ~InDirectory() { std::filesystem::current_path(saved_); }
    // A copy would change the directory back a second time, at the end of its own scope, so
    // copying is ruled out and there is one restore for each change.
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

  private:
    std::filesystem::path saved_;
};

// Checks the rule that tells a drop from a typed command line, and the folder a drop gets. A plan
// needs a console of the program's own and a first argument that exists and is no command or
// option word. The folder is then named after that first item and placed beside it.
TEST(VmxartDrop, WhatIsDroppedOnAConsoleOfItsOwnIsExtractedBesideTheFirstItem) {
    ScratchDir dir;
    const std::string image = dir / "disc1.iso";
    const std::string folder = dir / "copy.of.disc2";
    // The dot is in the parent folder and the file has none. Cutting an extension off the whole
    // path, rather than off the last name, would give "v1" here; the expected folder is "disc3
    // pictures" inside v1.0.
    const std::string bare = dir / ("v1.0" + kSep + "disc3");
    const std::string playlist = dir / "Velmor.m3u";
    testing_support::write_file(image, "not checked here");
    testing_support::write_file(playlist, "disc1.iso\n");
    testing_support::make_dirs(folder);
    testing_support::make_dirs(dir / "v1.0");
    testing_support::write_file(bare, "no extension");
    // Things in the working directory that look like a command or an option.
    testing_support::make_dirs(dir / "list");
    // With the working directory set to this scratch folder, "list" and "--help" both exist as
    // paths. A rule that looked only at whether the first argument exists would take them for
    // dropped items; the last two cases demand that they stay a command and an option.
    testing_support::write_file(dir / "--help", "");
#ifdef _WIN32
    const std::string root = "C:\\";
#else
    const std::string root = "/";
#endif

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool owns_console;
        // Also says whether a plan is expected at all: an empty optional means drop_plan must
        // return none, and the folder beside it is then not compared.
        std::optional<std::string> place;  // where the folder goes; none: no plan
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"an image", {image}, true, dir.path(), "disc1 pictures"},
        {"a folder keeps its dots", {folder}, true, dir.path(), "copy.of.disc2 pictures"},
        {"a folder ending in a separator",
         {folder + kSep},
         true,
         dir.path(),
         "copy.of.disc2 pictures"},
        {"a file without extension", {bare}, true, dir / "v1.0", "disc3 pictures"},
        {"several items: named after the first",
         {folder, image, bare},
         true,
         dir.path(),
         "copy.of.disc2 pictures"},
        {"a playlist", {playlist, image}, true, dir.path(), "Velmor pictures"},
        {"a later item need not exist: the run says so",
         {image, dir / "gone.iso"},
         true,
         dir.path(),
         "disc1 pictures"},
        {"started from a console", {image}, false, std::nullopt, ""},
        {"a first path that does not exist", {dir / "disc9.iso", image}, true, std::nullopt, ""},
        {"no argument", {}, true, std::nullopt, ""},
        {"a command", {"list", image}, true, std::nullopt, ""},
        {"an option", {"--help"}, true, std::nullopt, ""},
    };
    // Declared after the scratch directory and so destroyed before it: the process has left the
    // folder by the time the folder's own object goes.
    InDirectory in(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<vmx::art::DropPlan> plan = vmx::art::drop_plan(c.args, c.owns_console);
        // An ASSERT and not an EXPECT, because the checks below dereference both optionals. Past
        // this line they are either both set or both empty, and the empty pair has nothing more to
        // compare.
        ASSERT_EQ(plan.has_value(), c.place.has_value());
        if (!plan) continue;
        EXPECT_TRUE(plan->has_place);
        EXPECT_EQ(plan->place, *c.place);
        EXPECT_EQ(plan->folder, c.folder);
        // A drop must behave as a plain extract with default settings would: each dropped item in
        // the order given, PNG files, no filter on families or numbers, and progress and report
        // left on. The output folder is the place, one separator and the name.
        const vmx::art::ArtOptions& o = plan->options;
        EXPECT_EQ(o.action, vmx::art::ArtOptions::Action::kExtract);
        EXPECT_EQ(o.discs, c.args);
        EXPECT_EQ(o.output_dir, *c.place + kSep + c.folder);
        EXPECT_EQ(o.format, vmx::art::OutputFormat::kPng);
        EXPECT_FALSE(o.quiet);
        EXPECT_FALSE(o.aspect);
        EXPECT_EQ(o.families, "");
        EXPECT_FALSE(o.range_given);
    }

    // A root has nothing beside it: the folder is named by the volume, or plainly.
    const std::optional<vmx::art::DropPlan> at_root = vmx::art::drop_plan({root}, true);
    ASSERT_TRUE(at_root.has_value());
    EXPECT_FALSE(at_root->has_place);
    // The suffix " pictures" is 9 characters with its space. The name before it depends on the
    // volume, so the test asks only that there is one, which the length above 9 shows.
    EXPECT_EQ(at_root->folder.substr(at_root->folder.size() - 9), " pictures");
    EXPECT_GT(at_root->folder.size(), 9u);
    // A relative first item: the current directory.
    const std::optional<vmx::art::DropPlan> here = vmx::art::drop_plan({"disc1.iso"}, true);
    // The file is found because the working directory is still the scratch folder. With no
    // directory in the argument the place stays empty, and the output path must not gain a leading
    // separator, which would make it a path from the root.
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(here->place, "");
    EXPECT_EQ(here->options.output_dir, "disc1 pictures");
}

// ---- PNG encoding ----

vmx::Palette ramp_palette() {
    // Entry i is i, 255 - i and i * 7 cut to a byte, so entry 40 is 40, 215, 24. Since red alone
    // tells the entries apart, a palette that is shifted, reordered or has its channels swapped
    // shows up in the comparison.
    vmx::Palette pal{};
    for (std::size_t i = 0; i < pal.size(); ++i) {
        pal[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                  static_cast<std::uint8_t>(i * 7)};
    }
    return pal;
}

// The highest index a picture uses; its PLTE must hold the colours up to there.
std::size_t highest_index(const std::vector<Bytes>& rows) {
    // Starts at 0, so a picture without pixels gives 0 as one that uses index 0 alone does.
    // Callers add 1 to get a number of entries, which is therefore at least one.
    std::size_t top = 0;
    for (const Bytes& row : rows)
        for (std::uint8_t i : row) top = std::max<std::size_t>(top, i);
    return top;
}

// Each picture in both ways the encoder has: one piece through libdeflate, and streamed through
// zlib (a whole limit of 0). Bands of uneven size, as the row emission hands them over.
TEST(VmxartPng, IndexedKeepsIndicesWithThePaletteUpToTheHighestUsed) {
    // Four sizes with different spreads of indices. The mask is one less than a power of two, so
    // the masking leaves indices from 0 to the mask; with 0x1F the whole-file way should write at
    // most 32 palette entries. The 1 by 1 picture is the smallest case: one pixel, one entry.
    const vmx::Palette pal = ramp_palette();
    struct Case {
        std::int32_t width, height;
        std::uint8_t mask;  // the indices used: 0 to mask
    };
    const Case cases[] = {{37, 11, 0xFF}, {37, 11, 0x1F}, {1, 1, 0}, {700, 300, 0x3F}};
    for (const Case& c : cases) {
        testing_support::IndexedPicture pic =
            testing_support::make_test_picture(5, c.width, c.height);
        for (auto& i : pic.pixels) i &= c.mask;
        for (const std::size_t limit : {vmx::kPngWholeLimit, std::size_t{0}}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " limit " +
                         std::to_string(limit));
            host::MemorySink sink;
            vmx::PngEncoder encoder(sink, {c.width, c.height, true, &pal, limit});
            // A third of the rows goes first and the rest after it: 11 rows arrive as 3 and 8. For
            // the picture of height 1 the first band has 0 rows, so the encoder also has to accept
            // a call that brings nothing.
            const std::int32_t first = c.height / 3;
            encoder.write_rows(pic.pixels.data(), first);
            encoder.write_rows(pic.pixels.data() + first * c.width, c.height - first);
            // The reason is printed with the failure. Errors of the encoder surface here, at the
            // end, so write_rows is called without a check of its own.
            ASSERT_TRUE(encoder.finish()) << encoder.error();

            const DecodedPng d = decode_png(sink.bytes);
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(d.width, static_cast<std::uint32_t>(c.width));
            EXPECT_EQ(d.height, static_cast<std::uint32_t>(c.height));
            EXPECT_EQ(d.bit_depth, 8);
            EXPECT_EQ(d.colour_type, PNG_COLOR_TYPE_PALETTE);
            EXPECT_EQ(d.interlace, PNG_INTERLACE_NONE);
            // A streamed image cannot know its highest index before its PLTE goes out.
            const std::size_t entries = limit == 0 ? 256 : highest_index(d.rows) + 1;
            ASSERT_EQ(d.palette.size(), entries);
            for (std::size_t i = 0; i < entries; ++i) EXPECT_EQ(d.palette[i], pal[i]) << i;
            for (std::size_t y = 0; y < static_cast<std::size_t>(c.height); ++y) {
                const auto at = pic.pixels.begin() + static_cast<std::ptrdiff_t>(y * c.width);
                // The stored indices must be the source's own, not merely lead to the same
                // colours: an encoder that renumbered its palette would pass a comparison of
                // colours and fail here.
                ASSERT_EQ(d.rows[y], Bytes(at, at + c.width)) << "row " << y;
            }
        }
    }
}

// Ramps, noise, flat rows and rows that step from the row above, so that the filter choice
// differs from row to row; one piece and streamed.
TEST(VmxartPng, RgbRowsTopDown) {
    struct Case {
        std::int32_t width, height;
    };
    const Case cases[] = {{300, 5}, {1, 3}, {2, 2}, {640, 120}};
    // The same fixed seed on each run, so a failing picture can be made again. It is not reset
    // between sizes, which gives each size other noise.
    std::uint32_t seed = 9;
    for (const Case& c : cases) {
        const auto row_bytes = static_cast<std::size_t>(c.width) * 3;
        Bytes rows(row_bytes * static_cast<std::size_t>(c.height));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::size_t y = i / row_bytes;
            // A linear congruential step in 32-bit arithmetic that wraps around. The noise row
            // below takes the top byte, as the low bits of such a generator repeat after a short
            // period. The step runs for each byte, also in the rows that do not use it.
            seed = seed * 1103515245 + 12345;
            switch (y % 4) {
                case 0:
                    rows[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
                    break;
                case 1:
                    rows[i] = static_cast<std::uint8_t>(seed >> 24);
                    break;
                case 2:
                    rows[i] = static_cast<std::uint8_t>(y * 9);
                    break;
                default:
                    // The column of the pixel plus the row number, so the three bytes of a pixel
                    // are equal and each pixel is one more than its left neighbour: a row that
                    // costs little after a difference filter and much without one.
                    rows[i] = static_cast<std::uint8_t>((i % row_bytes) / 3 + y);
                    break;
            }
        }
        for (const std::size_t limit : {vmx::kPngWholeLimit, std::size_t{0}}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " limit " +
                         std::to_string(limit));
            host::MemorySink sink;
            vmx::PngEncoder encoder(sink, {c.width, c.height, false, nullptr, limit});
            encoder.write_rows(rows.data(), c.height);
            ASSERT_TRUE(encoder.finish()) << encoder.error();
            const DecodedPng d = decode_png(sink.bytes);
            ASSERT_TRUE(d.ok);
            // Both forms are brought to red, green, blue first, because the encoder may choose to
            // store an RGB picture as indices. The pixels must match whichever form it took; the
            // form itself is checked after them.
            const std::vector<Bytes> got = rgb_rows(d);
            ASSERT_EQ(got.size(), static_cast<std::size_t>(c.height));
            for (std::size_t y = 0; y < static_cast<std::size_t>(c.height); ++y) {
                ASSERT_EQ(got[y].size(), row_bytes);
                ASSERT_EQ(0, std::memcmp(got[y].data(), rows.data() + y * row_bytes, row_bytes))
                    << y;
            }
            // Indexed where 256 colours are enough and the image is kept whole, else RGB.
            const std::size_t colours = colour_count(got);
            if (colours <= 256 && limit != 0) {
                EXPECT_EQ(d.colour_type, PNG_COLOR_TYPE_PALETTE);
                // Exactly one entry for each colour: a palette with duplicates or unused entries
                // would decode to the right pixels and still fail here.
                EXPECT_EQ(d.palette.size(), colours);
            } else {
                EXPECT_EQ(d.colour_type, PNG_COLOR_TYPE_RGB);
                EXPECT_TRUE(d.palette.empty());
            }
        }
    }
}

// One thread's scratch carries images of every kind one after another, a failed one and one
// larger than what is kept among them: each file is the one a fresh encoder writes.
TEST(VmxartPng, OneScratchWritesWhatFreshEncodersWrite) {
    // Guards the reuse of buffers between pictures. Whatever one image leaves in the scratch, such
    // as a palette, a longer row or a half-done stream, must not reach the next one. The reference
    // is the same encoder without a scratch, compared byte for byte.
    const vmx::Palette pal = ramp_palette();
    struct Case {
        const char* name;
        std::int32_t width, height;
        bool indexed;
        int colours;  // distinct values per byte, from the seed
        std::size_t limit;
        int level;
        bool short_of_rows;
    };
    // The order is part of the test: a small picture follows the failed one, other pictures follow
    // the large one of 2100 x 2000 = 4,200,000 bytes, and a whole picture follows the streamed
    // one. Each neighbour would show state the other had left.
    const Case cases[] = {
        {"indexed", 120, 40, true, 256, vmx::kPngWholeLimit, 0, false},
        {"rgb of few colours", 90, 30, false, 3, vmx::kPngWholeLimit, 0, false},
        {"rgb", 200, 50, false, 256, vmx::kPngWholeLimit, 0, false},
        {"indexed, a row short", 64, 64, true, 16, vmx::kPngWholeLimit, 0, true},
        {"small indexed", 7, 3, true, 4, vmx::kPngWholeLimit, 0, false},
        {"larger than kept", 2100, 2000, true, 2, vmx::kPngWholeLimit, 1, false},
        {"rgb, other level", 150, 20, false, 256, vmx::kPngWholeLimit, 3, false},
        {"streamed rgb", 300, 40, false, 256, 0, 0, false},
        {"rgb of few colours again", 33, 9, false, 2, vmx::kPngWholeLimit, 0, false},
    };
    // Writes one picture into a fresh sink, with the scratch or with a null pointer for none, and
    // returns what finish() said. The bytes are handed out on failure too, because even a refused
    // file must come out the same in both ways.
    const auto encode = [&](const Case& c, const Bytes& rows, vmx::PngScratch* scratch,
                            Bytes& file) {
        host::MemorySink sink;
        vmx::PngEncoder encoder(sink, {c.width, c.height, c.indexed, &pal, c.limit, c.level},
                                scratch);
        // A case marked short holds back its last row, 63 of 64, so finish() has to refuse it. The
        // failure comes in the middle of the table so that the scratch has to recover from it.
        encoder.write_rows(rows.data(), c.height - (c.short_of_rows ? 1 : 0));
        const bool ok = encoder.finish();
        file = sink.bytes;
        return ok;
    };
    vmx::PngScratch scratch;
    std::uint32_t seed = 3;
    // The second round lets the first cases meet a scratch that has been through all the others;
    // in the first round the opening case finds it new. The seed runs on, so the pictures differ
    // between the rounds.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const std::size_t row_bytes = static_cast<std::size_t>(c.width) * (c.indexed ? 1 : 3);
            Bytes rows(row_bytes * static_cast<std::size_t>(c.height));
            for (std::size_t i = 0; i < rows.size(); ++i) {
                seed = seed * 1103515245 + 12345;
                // Runs of one value, so that deflate finds matches, and every value in use.
                rows[i] = static_cast<std::uint8_t>(((seed >> 28) < 3 ? seed >> 16 : i / 5) %
                                                    static_cast<std::uint32_t>(c.colours));
            }
            Bytes fresh, kept;
            const bool fresh_ok = encode(c, rows, nullptr, fresh);
            const bool kept_ok = encode(c, rows, &scratch, kept);
            EXPECT_EQ(kept_ok, fresh_ok);
            // Ties the comparison to the expected outcome. Without it, two encoders that both
            // failed on a good picture would agree with each other and pass.
            EXPECT_EQ(fresh_ok, !c.short_of_rows);
            EXPECT_EQ(kept, fresh);
            if (fresh_ok) {
                EXPECT_TRUE(decode_png(kept).ok);
            }
        }
    }
}

TEST(VmxartPng, FailuresAreReported) {
    const Bytes row(60, 0);  // two RGB rows of 10 pixels
    {
        host::MemorySink sink;  // a row short
        vmx::PngEncoder encoder(sink, {10, 2, false, nullptr});
        // One of the two declared rows. The encoder cannot know that no more will come, so the
        // shortage can be found only in finish(), and its text is fixed here.
        encoder.write_rows(row.data(), 1);
        EXPECT_FALSE(encoder.finish());
        EXPECT_EQ(encoder.error(), "rows missing");
    }
    {
        host::MemorySink sink;  // a row too many
        vmx::PngEncoder encoder(sink, {10, 1, true, nullptr});
        // The buffer's 60 bytes cover the two indexed rows of 10 that are passed, so the call
        // reads valid memory and the refusal comes from the encoder. The text is not fixed, only
        // that there is one.
        encoder.write_rows(row.data(), 2);
        EXPECT_FALSE(encoder.finish());
        EXPECT_FALSE(encoder.error().empty());
    }
    {
        // Staged rows that cannot be read back: the file is refused, and the reason says why.
        host::MemorySource staged(Bytes(15, 1));
        vmx::PictureDescription picture;
        picture.width = 10;
        picture.height = 2;
        picture.kind = vmx::RowKind::kDirect;
        host::MemorySink sink;
        std::string reason;
        EXPECT_FALSE(vmx::write_png(picture, staged, sink, reason));
        EXPECT_NE(reason.find("staged rows"), std::string::npos) << reason;
    }
}

// ---- The progress line ----

TEST(VmxartProgress, LineShowsCountsWhereRateAndTimeLeft) {
    // Narrower terminals lose the place at work first, then the rates; the count and the time
    // left stay longest.
    struct Case {
        int columns;
        const char* line;
    };
    // A line may take one column less than the terminal has. The full line is 71 characters and so
    // appears at 72 but not at 71. Without the place it is 52, without the data rate 42, with
    // count and time alone 26, each needing one column more. At 15 columns even the count of 15
    // characters is cut to 14.
    const Case cases[] = {
        {200, "25/100 pictures  disc 2 background  5.0 MB/s  2.5 pictures/s  0:30 left"},
        {72, "25/100 pictures  disc 2 background  5.0 MB/s  2.5 pictures/s  0:30 left"},
        {71, "25/100 pictures  5.0 MB/s  2.5 pictures/s  0:30 left"},
        {53, "25/100 pictures  5.0 MB/s  2.5 pictures/s  0:30 left"},
        {52, "25/100 pictures  2.5 pictures/s  0:30 left"},
        {43, "25/100 pictures  2.5 pictures/s  0:30 left"},
        {42, "25/100 pictures  0:30 left"},
        {27, "25/100 pictures  0:30 left"},
        {26, "25/100 pictures"},
        {15, "25/100 picture"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            vmx::art::Progress::render(25, 100, "disc 2 background", 10.0, 50'000'000, c.columns),
            c.line)
            << c.columns;
    }
    // With nothing done and no time gone there is no rate to work from, so rates and time left are
    // absent rather than a division by zero. In the next case one picture took 3725 seconds and
    // one is left, which is 1 hour, 2 minutes and 5 seconds; the hours appear because they are
    // needed.
    EXPECT_EQ(vmx::art::Progress::render(0, 7, "", 0.0, 0, 80), "0/7 pictures");
    EXPECT_EQ(vmx::art::Progress::render(1, 2, "d", 3725.0, 0, 80),
              "1/2 pictures  d  0.0 MB/s  0.0 pictures/s  1:02:05 left");
    // Rates keep a tenth below 100 only: a fast run's figures do not flicker in their last
    // digits.
    struct Rate {
        std::uint64_t done;
        std::uint64_t bytes;
        const char* rates;
    };
    // Each count is over 10 seconds. 999 pictures give 99.9, still with its tenth, and 1000 give a
    // plain 100. Above that the figure is rounded, not cut: 74088 give 7408.8, shown as 7409, and
    // 12345.6 MB is shown as 12346.
    const Rate rates[] = {
        {999, 999'000'000, "99.9 MB/s  99.9 pictures/s"},
        {1000, 1'000'000'000, "100 MB/s  100 pictures/s"},
        {74088, 123'456'000'000, "12346 MB/s  7409 pictures/s"},
    };
    for (const Rate& r : rates) {
        const std::string line = vmx::art::Progress::render(r.done, 100000, "", 10.0, r.bytes, 200);
        // The two spaces on each side pin the whole field, so a rate with an extra leading digit
        // or a trailing tenth cannot pass as a partial match.
        EXPECT_NE(line.find(std::string("  ") + r.rates + "  "), std::string::npos) << line;
    }
}

TEST(VmxartProgress, RedrawsAtMostTenTimesASecondAndErasesAtTheEnd) {
    // A clock of the test's own: 100000 pictures, one every 0.1 ms, are ten seconds.
    using Clock = vmx::art::Progress::Clock;
    Clock::time_point now{};
    const auto tick = std::chrono::microseconds(100);
    std::vector<std::string> drawn;
    std::vector<Clock::time_point> when;
    {
        // The draw function and the clock are both passed in: the first collects strings instead
        // of writing to a terminal, the second reads a variable the loop moves on. The test
        // therefore covers ten seconds of progress without waiting, with the same result each
        // time.
        vmx::art::Progress progress(
            true, 100000, 80,
            [&](const std::string& s) {
                // The two lists grow together, so entry i of one belongs to entry i of the other
                // and the gaps between draws can be measured afterwards.
                drawn.push_back(s);
                when.push_back(now);
            },
            true, [&] { return now; });
        for (int i = 0; i < 100000; ++i) {
            now += tick;
            progress.picture_done(10, "");
        }
        progress.finish();
        progress.picture_done(10, "");  // after the end: nothing more
    }
    // The first draw, then one each tenth of a second of the ten, then the erasing.
    ASSERT_EQ(drawn.size(), 1u + 99u + 1u);
    // The erasing is left out of the check, since finish() does not wait for a tenth of a second:
    // it comes at 10000 ms, only 99.9 ms after the last draw.
    for (std::size_t i = 1; i + 1 < when.size(); ++i)
        EXPECT_GE(when[i] - when[i - 1], std::chrono::milliseconds(100)) << i;
    // Draw 50 falls at 5000.1 ms, when picture 50001 is done. At 10 bytes each that is about
    // 500,000 bytes in 5 seconds, 0.1 MB a second; the 49,999 pictures left at 10,000 a second
    // take 5 seconds.
    EXPECT_EQ(drawn[50], "\r\x1b[K50001/100000 pictures  0.1 MB/s  10000 pictures/s  0:05 left");
    EXPECT_EQ(drawn.back(), "\r\x1b[K");
    for (std::size_t i = 0; i + 1 < drawn.size(); ++i) EXPECT_EQ(drawn[i].rfind("\r\x1b[K", 0), 0u);

    // A console without line controls gets its line overwritten with blanks instead.
    std::vector<std::string> blank;
    {
        vmx::art::Progress progress(
            true, 3, 12, [&](const std::string& s) { blank.push_back(s); }, false);
        progress.picture_done(10, "");
        // Text above the line takes three steps in one string: erase the line, write the note,
        // draw the line again. It is expected at once, though the last draw was less than a tenth
        // of a second ago, for otherwise the terminal would be left without its line.
        progress.print_above("note\n");
    }
    const std::string erase = "\r           \r";  // the 11 columns a line may take
    // There is no finish() in the block above, yet a third string is expected, the erasing:
    // leaving the scope has to clear the line, so that a run which ends by an exception does not
    // leave one behind.
    ASSERT_EQ(blank.size(), 3u);
    EXPECT_EQ(blank[0], erase + "1/3 picture");
    EXPECT_EQ(blank[1].rfind(erase + "note\n1/3 picture", 0), 0u) << blank[1];
    EXPECT_EQ(blank[2], erase);

    std::vector<std::string> none;
    // The first argument switches the line off, as for output that is no terminal. Every call must
    // then be harmless, so that callers need no check of their own before reporting.
    vmx::art::Progress off(false, 10, 80, [&](const std::string& s) { none.push_back(s); });
    off.working_on("disc 1", "eyecatch");
    off.picture_done(1, "disc 1 eyecatch");
    off.finish();
    EXPECT_TRUE(none.empty());
}

// Every job of a set starts at once: the line names the one whose picture was written last, not
// the one started last.
TEST(VmxartProgress, TheLineNamesTheJobOfThePictureWrittenLast) {
    using Clock = vmx::art::Progress::Clock;
    Clock::time_point now{};
    std::vector<std::string> drawn;
    vmx::art::Progress progress(
        true, 3, 80, [&](const std::string& s) { drawn.push_back(s); }, true, [&] { return now; });
    // A whole second between the steps is far more than the tenth that limits redrawing, so each
    // picture_done() is free to draw and the test sees the line after it.
    const auto step = [&] { now += std::chrono::seconds(1); };
    progress.working_on("disc 1", "event");
    step();
    progress.working_on("disc 3", "background");
    step();
    // Disc 3 was announced later, yet the picture belongs to disc 1, and the line must say disc 1.
    // The place therefore has to come from the argument of picture_done(), not from the last
    // working_on().
    progress.picture_done(10, "disc 1 event");
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.back().rfind("\r\x1b[K1/3 pictures  disc 1 event  ", 0), 0u) << drawn.back();
    step();
    progress.picture_done(10, "disc 3 background");
    EXPECT_EQ(drawn.back().rfind("\r\x1b[K2/3 pictures  disc 3 background  ", 0), 0u)
        << drawn.back();
}

// Every worker reports to the one line at once; run under ThreadSanitizer too (the tsan preset).
TEST(VmxartProgress, WorkersReportAtOnceAndNoPictureIsLost) {
    using Clock = vmx::art::Progress::Clock;
    std::atomic<std::int64_t> ticks{0};
    std::vector<std::string> drawn;
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    // The clock moves on 7 ms with each reading, from whichever thread, so redraws fall due often
    // while the workers run. It is atomic because it may be read at once by several threads. The
    // list of drawn strings has no lock of its own and depends on the draw calls being made one at
    // a time.
    vmx::art::Progress progress(
        true, kThreads * kEach, 200, [&](const std::string& s) { drawn.push_back(s); }, true,
        [&] { return Clock::time_point(std::chrono::milliseconds(ticks.fetch_add(7))); });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&progress, t] {
            for (int i = 0; i < kEach; ++i) {
                progress.working_on("disc " + std::to_string(t), "eyecatch");
                progress.picture_done(100, "disc " + std::to_string(t) + " eyecatch");
                // Once in each hundred pictures, starting with the first: 5 notes from each of 8
                // workers, 40 in all, which is 4000 / 100 in the count at the end. A lost or
                // doubled note changes that count.
                if (i % 100 == 0) progress.print_above("note\n");
            }
        });
    }
    for (std::thread& w : workers) w.join();
    // By now the workers are joined, so this forced redraw must show the final total. Without it
    // the last drawn line could be one from up to a tenth of a second before the end, with a lower
    // count.
    progress.print_above("end\n");
    progress.finish();
    ASSERT_GE(drawn.size(), 3u);
    // The very last string is the erasing by finish(); the one before it is the note "end" with
    // the redrawn line. The 4000 in it shows that no report was lost between threads.
    const std::string& last = drawn[drawn.size() - 2];
    EXPECT_EQ(last.rfind("\r\x1b[Kend\n4000/4000 pictures  disc ", 0), 0u) << last;
    EXPECT_EQ(
        std::count_if(drawn.begin(), drawn.end(),
                      [](const std::string& s) { return s.find("note\n") != std::string::npos; }),
        kThreads * kEach / 100);
}

// A run that stops ends its line while workers may still report: nothing is drawn after the line
// is erased (and, under ThreadSanitizer, the switch that finish() turns off is read safely).
TEST(VmxartProgress, NothingIsDrawnAfterTheEndWhileWorkersStillReport) {
    using Clock = vmx::art::Progress::Clock;
    std::atomic<std::int64_t> ticks{0};
    std::vector<std::string> drawn;  // by the draw function, which runs under the line's lock
    // The clock jumps 50 ms at each reading, so a redraw is due after a few reports at most. If
    // finish() failed to stop the line, one of the many reports after it would almost surely draw.
    vmx::art::Progress progress(
        true, 1000000, 80, [&](const std::string& s) { drawn.push_back(s); }, true,
        [&] { return Clock::time_point(std::chrono::milliseconds(ticks.fetch_add(50))); });
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            while (!stop) {
                progress.working_on("disc 1", "eyecatch");
                progress.picture_done(10, "disc 1 eyecatch");
                ++reports;
            }
        });
    }
    while (reports < 2000) std::this_thread::yield();
    progress.finish();
    // Waiting for 2000 more reports after the end proves that workers really were reporting to a
    // finished line. Stopping them first would make the test pass without exercising anything.
    const int at_end = reports.load();
    while (reports < at_end + 2000) std::this_thread::yield();
    stop = true;
    // The list of drawn strings may be read only after this: until the threads are joined a stray
    // draw could still be changing it.
    for (std::thread& w : workers) w.join();
    ASSERT_GE(drawn.size(), 2u);
    EXPECT_EQ(drawn.back(), "\r\x1b[K");
}

// ---- The sample disc set ----

TEST(VmxartSampleSet, DiscsOfTheirOwnNumbers) {
    // Checks the tool that makes the sample discs, which the later tests build on. Each disc of a
    // set carries its own number in its info file and in the names of its archives, and the one
    // under velmor3 is on disc 1 alone.
    ScratchDir dir;
    testing_support::RunSpec spec;
    spec.program = MAKE_SAMPLE_DISC_EXE;
    spec.args = {"--set", "3", dir.path()};
    ASSERT_EQ(testing_support::run(spec).status, 0);
    EXPECT_EQ(testing_support::list_dir(dir.path()),
              (std::vector<std::string>{"disc1", "disc2", "disc3"}));
    for (int n = 1; n <= 3; ++n) {
        const std::string disc = dir / ("disc" + std::to_string(n));
        const Bytes info = testing_support::read_file(disc + "/velmor5.inf");
        EXPECT_EQ(std::string(info.begin(), info.end()), "VELMOR2" + std::to_string(n) + "\r\n");
        EXPECT_TRUE(
            testing_support::file_exists(disc + "/velmor1/wpall" + std::to_string(n) + ".all"));
        EXPECT_TRUE(
            testing_support::file_exists(disc + "/velmor1/nbgfile" + std::to_string(n) + ".all"));
        EXPECT_EQ(testing_support::file_exists(disc + "/velmor3/moal.ab"), n == 1);
    }
    // Discs of a set must differ in content under the same file name, or the later check that one
    // disc's pictures did not replace another's would prove nothing.
    EXPECT_NE(testing_support::read_file(dir / "disc1/velmor1/eyecatch.all"),
              testing_support::read_file(dir / "disc2/velmor1/eyecatch.all"));
    // The number of discs has an upper bound, and a set of 10 is past it: the tool must refuse
    // with status 1.
    spec.args = {"--set", "10", dir / "more"};
    EXPECT_EQ(testing_support::run(spec).status, 1);
}

// ---- Whole runs against vmxbmp ----

namespace fs = std::filesystem;

// One letter for each family, in the order vmxart uses for its archives. vmxbmp_files() walks this
// string, so a family missing here would be missing from the reference files of the comparison.
constexpr char kFamilies[] = "enwvdsm";

// Every regular file below root, by path relative to it, with its bytes.
std::map<std::string, Bytes> read_tree(const std::string& root_text) {
    const fs::path root = testing_support::fs_path(root_text);
    // Sorted by name, so two trees compare equal whatever order the file system lists them in.
    // Only regular files are entered; an empty folder leaves no trace in the map.
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            // "disc2/Vmxec01.png" on every host, as list names the files.
            std::string name = testing_support::utf8_of(fs::relative(entry.path(), root));
            std::replace(name.begin(), name.end(), '\\', '/');
            files[name] = testing_support::read_file(testing_support::utf8_of(entry.path()));
        }
    }
    return files;
}

// vmxbmp's files of every family of a disc, in one directory.
std::map<std::string, Bytes> vmxbmp_files(const std::string& disc, const std::string& out,
                                          bool aspect, const std::string& temp) {
    testing_support::make_dirs(out);
    // vmxbmp takes one family a run, so the reference needs one run for each letter, into the same
    // folder. The status is checked with the letter beside it, as a family that failed would
    // otherwise show up only as a wrong number of files.
    for (const char* c = kFamilies; *c != '\0'; ++c) {
        std::vector<std::string> args = {std::string(1, *c)};
        if (aspect) args.push_back("-a");
        args.push_back(out);
        args.push_back(disc);
        const RunResult r = testing_support::run_vmxbmp(args, temp);
        EXPECT_EQ(r.status, 0) << *c << ": " << r.out;
    }
    return read_tree(out);
}

// Pixels of a BMP as stored by vmxbmp, top row first: red, green, blue per pixel, and the
// indices when it has a colour table.
struct Pixels {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<Bytes> rgb;
    std::vector<Bytes> indices;
    std::vector<vmx::Rgb> table;
};

// Reads the fields at their fixed places in a BMP: pixel offset at 10, width at 18, height at 22,
// bits a pixel at 28. It handles 8-bit files with a full table of 256 entries and takes anything
// else for 24-bit. The height must be positive, meaning the rows are stored from the bottom up.
Pixels bmp_pixels(const Bytes& bmp) {
    Pixels p;
    p.width = static_cast<std::int32_t>(testing_support::get_le32(bmp, 18));
    p.height = static_cast<std::int32_t>(testing_support::get_le32(bmp, 22));
    const int bits = testing_support::get_le16(bmp, 28);
    const std::size_t offset = testing_support::get_le32(bmp, 10);
    const std::size_t w = static_cast<std::size_t>(p.width);
    const std::size_t row = bits == 8 ? w : 3 * w;
    // BMP rows are padded to a multiple of four bytes. A 24-bit row of 3 pixels is 9 bytes and
    // takes 12; a row of 320 bytes stays 320.
    const std::size_t stride = (row + 3) & ~std::size_t{3};
    if (bits == 8) {
        // The table follows the 14-byte file header and the 40-byte info header, hence 54. An
        // entry is four bytes in the order blue, green, red, unused, so the three are turned round
        // here.
        for (std::size_t i = 0; i < 256; ++i)
            p.table.push_back({bmp.at(54 + 4 * i + 2), bmp.at(54 + 4 * i + 1), bmp.at(54 + 4 * i)});
    }
    for (std::int32_t y = 0; y < p.height; ++y) {
        // Turns the stored order round: row 0 of the result is the last row in the file. For a
        // height of 240 it is read at offset + 239 * stride, and row 239 at the offset itself.
        const std::size_t at = offset + stride * static_cast<std::size_t>(p.height - 1 - y);
        Bytes rgb(3 * w);
        Bytes indices;
        for (std::size_t x = 0; x < w; ++x) {
            if (bits == 8) {
                const std::uint8_t i = bmp.at(at + x);
                indices.push_back(i);
                rgb[3 * x] = p.table[i].r;
                rgb[3 * x + 1] = p.table[i].g;
                rgb[3 * x + 2] = p.table[i].b;
            } else {
                rgb[3 * x] = bmp.at(at + 3 * x + 2);
                rgb[3 * x + 1] = bmp.at(at + 3 * x + 1);
                rgb[3 * x + 2] = bmp.at(at + 3 * x);
            }
        }
        p.rgb.push_back(std::move(rgb));
        if (bits == 8) p.indices.push_back(std::move(indices));
    }
    return p;
}

// The same picture: an indexed PNG for an 8-bit BMP (same palette, same indices), RGB for the
// rest, and the same colours in every pixel.
void expect_same_picture(const std::string& name, const Bytes& bmp, const Bytes& png) {
    SCOPED_TRACE(name);
    // The BMP by vmxbmp is the truth here and the PNG is what gets judged. A failed ASSERT leaves
    // only this function; the caller goes on with its next picture, so one run can report several
    // bad ones.
    const Pixels want = bmp_pixels(bmp);
    const DecodedPng got = decode_png(png);
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(got.width, static_cast<std::uint32_t>(want.width));
    ASSERT_EQ(got.height, static_cast<std::uint32_t>(want.height));
    EXPECT_EQ(got.bit_depth, 8);
    if (!want.table.empty()) {
        ASSERT_EQ(got.colour_type, PNG_COLOR_TYPE_PALETTE);
        // The colours up to the highest index used, the indices as they are.
        const std::size_t entries = highest_index(want.indices) + 1;
        EXPECT_EQ(got.palette,
                  std::vector<vmx::Rgb>(want.table.begin(),
                                        want.table.begin() + static_cast<std::ptrdiff_t>(entries)));
        EXPECT_EQ(got.rows, want.indices);
    } else {
        // RGB, or indexed where 256 colours are enough, with the same colour in every pixel.
        EXPECT_EQ(got.colour_type,
                  colour_count(want.rgb) <= 256 ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB);
        EXPECT_EQ(rgb_rows(got), want.rgb);
    }
}

// Replaces the last four characters, so the name must end in a dot and three letters:
// "Vmxec01.bmp" with ".png" becomes "Vmxec01.png". The new ending brings its own dot.
std::string replace_ext(std::string name, const char* ext) {
    return name.substr(0, name.size() - 4) + ext;
}

// A scratch root with a folder for temporary files inside it. Each run made through vmxart() is
// pointed at that folder, so a test can look afterwards whether anything was left behind. The root
// must stay the first member, as temp is built from it.
struct SampleRun {
    ScratchDir root;
    std::string temp = root / "temp";
    SampleRun() { testing_support::make_dirs(temp); }
    RunResult vmxart(std::vector<std::string> args) const {
        return run_vmxart(args, temp_env(temp));
    }
};

TEST(VmxartExtract, EveryFamilyAsVmxbmpWritesIt) {
    SampleRun s;
    const std::string disc = s.root / "disc";
    ASSERT_EQ(make_sample({disc}), "");
    // Both shapes are tested in folders of their own: the tag "-a" keeps reference, BMP and PNG
    // output of the second pass apart from the first, whose files would otherwise be found again
    // and counted.
    for (bool aspect : {false, true}) {
        SCOPED_TRACE(aspect ? "aspect" : "plain");
        const std::string tag = aspect ? "-a" : "";
        const auto reference = vmxbmp_files(disc, s.root / ("ref" + tag), aspect, s.temp);
        ASSERT_EQ(reference.size(), 39u);  // 3 + 6 + 3 + 18 + 4 + 3 + 2

        std::vector<std::string> flags;
        if (aspect) flags.push_back("--aspect");
        std::vector<std::string> bmp_args = {"extract", "-q", "--no-gallery",        "-f",
                                             "bmp",     "-o", s.root / ("bmp" + tag)};
        bmp_args.insert(bmp_args.end(), flags.begin(), flags.end());
        bmp_args.push_back(disc);
        const RunResult bmp_run = s.vmxart(bmp_args);
        ASSERT_EQ(bmp_run.status, 0) << bmp_run.err;
        EXPECT_EQ(bmp_run.out, "");
        auto bmps = read_tree(s.root / ("bmp" + tag));
        std::map<std::string, Bytes> expected;
        // vmxbmp writes into one flat folder, while vmxart makes a folder for each disc by its
        // number. The single sample disc has number 2, so its names get that prefix before the
        // comparison.
        for (const auto& [name, bytes] : reference) expected["disc2/" + name] = bytes;
        ASSERT_EQ(bmps.size(), expected.size());
        for (const auto& [name, bytes] : expected) {
            // The sizes of the two maps already agree. A name that is missing all the same is
            // created empty by the lookup, and the difference then shows it, so one wrong name
            // does not end the loop.
            EXPECT_EQ(testing_support::hex_diff(bytes, bmps[name]), "") << name;
        }

        std::vector<std::string> png_args = {"extract", "-o", s.root / ("png" + tag)};
        png_args.insert(png_args.end(), flags.begin(), flags.end());
        png_args.push_back(disc);
        const RunResult png_run = s.vmxart(png_args);
        ASSERT_EQ(png_run.status, 0) << png_run.err;
        EXPECT_EQ(png_run.out, "disc 2 (" + disc + "): 39 pictures written to " + s.root.path() +
                                   kSep + "png" + tag + kSep + "disc2, 0 errors\ngallery: " +
                                   s.root.path() + kSep + "png" + tag + kSep + "index.html\n");
        auto pngs = read_tree(s.root / ("png" + tag));
        // erase() returns how many entries it removed, so the sum proves that both files were
        // there and at the same time leaves only pictures in the map for the count that follows.
        EXPECT_EQ(pngs.erase("index.html") + pngs.erase("manifest.json"), 2u);
        ASSERT_EQ(pngs.size(), reference.size());
        for (const auto& [name, bytes] : reference) {
            const std::string png_name = "disc2/" + replace_ext(name, ".png");
            ASSERT_EQ(pngs.count(png_name), 1u) << png_name;
            expect_same_picture(png_name, bytes, pngs[png_name]);
        }
    }
    // Checked after both shapes and formats have run: neither program may leave a temporary file
    // in the folder it was pointed at.
    EXPECT_TRUE(testing_support::list_dir(s.temp).empty());
}

TEST(VmxartExtract, OnlyAndRangeSelectFamiliesAndNumbers) {
    SampleRun s;
    const std::string disc = s.root / "disc";
    ASSERT_EQ(make_sample({disc}), "");
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> files;
    };
    // Letters and names may be mixed in a list, and the range applies to each chosen family by its
    // own numbers: 2-3 picks two pictures from each of two families. In the second case family m
    // has nothing from 17 up and simply adds no file; that is no error.
    const std::vector<Case> cases = {
        {{"--only", "n,eyecatch", "-r", "2-3"},
         {"Vmxec02.png", "Vmxec03.png", "Vmxn2002.png", "Vmxn2003.png"}},
        {{"--only", "m,v", "-r", "17-"}, {"Vmxev17.png", "Vmxev18.png"}},
        {{"--only", "staff-roll", "--range", "2"}, {"Vmxes002.png"}},
        {{"--only", "w"}, {"Vmxwp201.png", "Vmxwp202.png", "Vmxwp203.png"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string out = s.root / ("out" + std::to_string(i));
        std::vector<std::string> args = {"extract", "-q", "-o", out};
        args.insert(args.end(), cases[i].options.begin(), cases[i].options.end());
        args.push_back(disc);
        const RunResult r = s.vmxart(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The whole folder is compared, not just the expected names, so a picture from a family or
        // number that was not asked for fails the test as well.
        EXPECT_EQ(testing_support::list_dir(out + "/disc2"), cases[i].files) << i;
    }
    // An empty range is a usage error, not a way to say "all pictures"; a script with an unset
    // variable is told so instead of extracting everything.
    EXPECT_EQ(s.vmxart({"extract", "-r", "", disc}).status, 2);

    // A list is one argument, or one per option given again: the disc after it is no family,
    // whatever follows the disc.
    const std::string wallpapers = s.root / "lists";
    const std::vector<std::vector<std::string>> lists = {
        {"--only", "w", disc, "-q"},
        {"--only=w", disc, "--no-gallery"},
        {"--only", "w", "--only", "wallpaper", disc, "-q"},
    };
    // The three forms write into the same folder one after another, and the folder must hold the
    // same three files each time. The third form names the wallpaper family twice, by letter and
    // by word, which must neither fail nor add anything.
    for (const std::vector<std::string>& list : lists) {
        std::vector<std::string> args = {"extract", "-o", wallpapers};
        args.insert(args.end(), list.begin(), list.end());
        const RunResult r = s.vmxart(args);
        EXPECT_EQ(r.status, 0) << list[0] << " " << list[1] << ": " << r.err;
        EXPECT_EQ(testing_support::list_dir(wallpapers + "/disc2"),
                  (std::vector<std::string>{"Vmxwp201.png", "Vmxwp202.png", "Vmxwp203.png"}))
            << list[0] << " " << list[1];
    }
    const RunResult palettes =
        s.vmxart({"extract", "-o", s.root / "palettes", "--palette", "act", disc, "--only", "w"});
    EXPECT_EQ(palettes.status, 0) << palettes.err;
    // Three wallpapers and one palette file for each of them. That the option given after the disc
    // still takes effect is part of the check: without it there would be pictures of other
    // families too.
    EXPECT_EQ(testing_support::list_dir(s.root / "palettes" + "/disc2").size(), 6u);
}

TEST(VmxartExtract, OutputFoldersAreMadeWithTheirParents) {
    SampleRun s;
    const std::string disc = s.root / "disc";
    ASSERT_EQ(make_sample({disc}), "");
    // A lone path is no command when the program shares its console (the runner's programs have
    // none of their own): nothing is written beside it.
    const RunResult lone = s.vmxart({disc});
    EXPECT_EQ(lone.status, 2);
    EXPECT_NE(lone.err.find("unknown command"), std::string::npos) << lone.err;
    EXPECT_FALSE(testing_support::file_exists(disc + " pictures"));

    struct Case {
        const char* name;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"a name with a space, as a drop makes it", s.root / "disc pictures"},
        {"Japanese names and missing parents",
         s.root / ("画像" + kSep + "ヴェルモア" + kSep + "一")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = s.vmxart({"extract", "--only", "e", "-o", c.out, disc});
        // The folders on the way to the output do not exist yet, in the second case three levels
        // of them with names outside ASCII. The summary must repeat the path exactly as it was
        // given.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "disc 2 (" + disc + "): 3 pictures written to " + c.out + kSep +
                             "disc2, 0 errors\ngallery: " + c.out + kSep + "index.html\n");
        EXPECT_EQ(testing_support::list_dir(c.out + kSep + "disc2"),
                  (std::vector<std::string>{"Vmxec01.png", "Vmxec02.png", "Vmxec03.png"}));
    }

    // Below a file no folder can be made; nothing is written and the run fails, in one line with
    // what was lost.
    const std::string file = s.root / "file";
    testing_support::write_file(file, "in the way");
    // The parent in this path is a regular file, which makes creating the folder impossible on any
    // system and for any user, unlike a folder with its write permission taken away, which root
    // may still write to.
    const RunResult r = s.vmxart({"extract", "-o", file + kSep + "art", disc});
    EXPECT_EQ(r.status, 1);
    // The reason is the system's: "not a directory" here, "no such file or directory" on Windows.
    const std::string head =
        "vmxart: " + disc + ": cannot write into " + file + kSep + "art" + kSep + "disc2: ";
    const std::string tail = host_lines("; 39 pictures of this disc were not written\n");
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    // The first line feed is also the last character, so the message is one line, not one for each
    // of the 39 pictures that could not be written.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // A test for the ending: the last place the tail is found must be the text's length less the
    // tail's. The min keeps the subtraction from wrapping below zero when the message is shorter
    // than the tail.
    EXPECT_EQ(r.err.size() - std::min(r.err.size(), tail.size()), r.err.rfind(tail)) << r.err;
    EXPECT_EQ(r.out, "disc 2 (" + disc + "): 0 pictures written to " + file + kSep + "art" + kSep +
                         "disc2, 1 error\n");
    // The file in the way must come through unchanged: a failed run may not replace or remove what
    // it ran into.
    EXPECT_EQ(testing_support::read_file(file),
              Bytes({'i', 'n', ' ', 't', 'h', 'e', ' ', 'w', 'a', 'y'}));
}

// Disc 1 of a sample set as an ISO image, disc 2 as a directory.
struct TwoDiscs : SampleRun {
    std::string set = root / "set";
    std::string iso = root / "disc1.iso";
    std::string disc2 = set + "/disc2";
    // What went wrong while the set was made, or empty. gtest's ASSERT macros cannot be used in a
    // constructor, so the reason is kept here and each test asserts on it first, before it uses
    // the paths.
    std::string error;
    // Pass false in a test that needs no image: the ISO is then not made, and the test can run on
    // a machine without the tool for it. Such a test must ask for disc1(false), the folder, as the
    // image path names nothing.
    explicit TwoDiscs(bool image = true) {
        error = make_sample({"--set", "2", set});
        if (error.empty() && image) testing_support::images::make_iso_of(set + "/disc1", iso, "-R");
    }
    std::string disc1(bool image) const { return image ? iso : set + "/disc1"; }
};

TEST(VmxartExtract, ADiscSetFromAnImageAndADirectory) {
    // Making an image depends on a tool that may be missing. The helper then gives a reason, and
    // the test is reported as skipped with it instead of failing.
    if (std::string why = testing_support::images::why_no_images(); !why.empty())
        GTEST_SKIP() << why;
    TwoDiscs t;
    ASSERT_EQ(t.error, "");
    const std::string out = t.root / "out";
    const RunResult r = t.vmxart({"extract", "-o", out, t.iso, t.disc2});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "disc 1 (" + t.iso + "): 39 pictures written to " + out + kSep +
                         "disc1, 0 errors\ndisc 2 (" + t.disc2 + "): 12 pictures written to " +
                         out + kSep + "disc2, 0 errors; no v, d, s, m on this disc\ngallery: " +
                         out + kSep + "index.html\n");
    EXPECT_EQ(testing_support::list_dir(out),
              (std::vector<std::string>{"disc1", "disc2", "index.html", "manifest.json"}));
    const std::vector<std::string> disc2_names = {"Vmxec01.png",  "Vmxec02.png",  "Vmxec03.png",
                                                  "Vmxn2001.png", "Vmxn2002.png", "Vmxn2003.png",
                                                  "Vmxn2004.png", "Vmxn2005.png", "Vmxn2006.png",
                                                  "Vmxwp201.png", "Vmxwp202.png", "Vmxwp203.png"};
    EXPECT_EQ(testing_support::list_dir(out + "/disc2"), disc2_names);
    const auto disc1 = testing_support::list_dir(out + "/disc1");
    EXPECT_EQ(disc1.size(), 39u);
    EXPECT_EQ(std::count(disc1.begin(), disc1.end(), "Vmxwp101.png"), 1);
    EXPECT_EQ(std::count(disc1.begin(), disc1.end(), "Vmxmn02.png"), 1);
    // Both discs have an eyecatch 1; neither replaced the other.
    EXPECT_NE(testing_support::read_file(out + "/disc1/Vmxec01.png"),
              testing_support::read_file(out + "/disc2/Vmxec01.png"));

    // The same disc twice, once as an image and once as its directory: nothing is written.
    const std::string again = t.root / "again";
    // Disc 1 is given in two forms, with disc 2 between them. The clash has to be found by disc
    // number and before any work starts, so not even disc 2, which is in no conflict, is written
    // and the output folder is not made.
    const RunResult twice = t.vmxart({"extract", "-o", again, t.iso, t.disc2, t.set + "/disc1"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.out, "");
    EXPECT_EQ(twice.err, host_lines("vmxart: " + t.iso + " and " + t.set +
                                    "/disc1 are both disc 1: give vmxart only one of them; "
                                    "nothing was written\n"));
    EXPECT_FALSE(testing_support::file_exists(again));
}

// The images are made where xorriso runs and found by content elsewhere: "Image" in the name.
TEST(VmxartSetImages, AFolderOfTheSetAndAPlaylistOfItStandForTheirDiscs) {
    if (std::string why = testing_support::images::why_no_images(); !why.empty())
        GTEST_SKIP() << why;
    TwoDiscs t;
    ASSERT_EQ(t.error, "");
    // The set as users keep it: an image and a copied disc side by side, and files that are no
    // discs: a note, a packed bonus, and an "image" that is packed inside.
    const std::string box = t.root / "box";
    testing_support::make_dirs(box);
    // Moved, not copied, so the paths held in t for the image and for disc 2 are no longer valid
    // from here on; the test uses the names inside box instead.
    fs::rename(testing_support::fs_path(t.iso), testing_support::fs_path(box + kSep + "disc1.iso"));
    fs::rename(testing_support::fs_path(t.disc2), testing_support::fs_path(box + kSep + "disc2"));
    testing_support::write_file(box + kSep + "notes.txt", "disc 3 is lent out\n");
    testing_support::write_file(box + kSep + "bonus.zip", Bytes{'P', 'K', 5, 6, 0, 0, 0, 0});
    // Its name says disc image and its first bytes say otherwise. The report below calls it a
    // gzip-compressed file, so the decision is made on content, not on the extension. The note in
    // the text file is passed over without a message.
    testing_support::write_file(box + kSep + "disc3.iso", Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0});
    const std::string packed_tail = ", which vmxart does not read; unpack it first\n";
    const std::string out = t.root / "out";
    const RunResult r = t.vmxart({"extract", "-o", out, box});
    // Status 1 although both discs were extracted in full: the two packed files might have held
    // discs, so the run counts as incomplete and names them, while the good discs are still
    // written.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_lines("vmxart: " + box + kSep + "bonus.zip: a ZIP archive" + packed_tail +
                                "vmxart: " + box + kSep + "disc3.iso: a gzip-compressed file" +
                                packed_tail));
    const std::string summary = "disc 1 (" + box + kSep + "disc1.iso): 39 pictures written to " +
                                out + kSep + "disc1, 0 errors\ndisc 2 (" + box + kSep +
                                "disc2): 12 pictures written to " + out + kSep +
                                "disc2, 0 errors; no v, d, s, m on this disc\n";
    EXPECT_EQ(r.out, summary + "gallery: " + out + kSep + "index.html\n");
    // The pictures only: the page and the manifest name the discs as given.
    const auto pictures_below = [](const std::string& dir) {
        auto files = read_tree(dir);
        EXPECT_EQ(files.erase("index.html") + files.erase("manifest.json"), 2u);
        return files;
    };
    const auto tree = pictures_below(out);
    EXPECT_EQ(tree.size(), 51u);

    // A playlist in another folder: BOM, comments, CR LF, paths relative to it, one missing.
    const std::string lists = t.root / "lists";
    const std::string playlist = lists + kSep + "Velmor.m3u";
    testing_support::make_dirs(lists);
    testing_support::write_file(playlist, std::string("\xEF\xBB\xBF#EXTM3U\r\n# my copy\r\n"
                                                      "../box/disc2\r\n"
                                                      "#EXTINF:0,Disc 1\r\n"
                                                      "../box/disc1.iso\r\n"
                                                      "../box/disc4.cue\r\n"));
    const std::string out2 = t.root / "out2";
    const RunResult p = t.vmxart({"extract", "-o", out2, playlist});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, host_lines("vmxart: " + playlist + ", line 6: " + lists + kSep +
                                "../box/disc4.cue: no such file or directory\n"));
    EXPECT_EQ(p.out, "disc 2 (" + lists + kSep + "../box/disc2): 12 pictures written to " + out2 +
                         kSep + "disc2, 0 errors; no v, d, s, m on this disc\ndisc 1 (" + lists +
                         kSep + "../box/disc1.iso): 39 pictures written to " + out2 + kSep +
                         "disc1, 0 errors\ngallery: " + out2 + kSep + "index.html\n");
    // Reached through another path and in another order, the pictures must still be the same
    // bytes. The maps are compared inside EXPECT_TRUE so that a failure does not print the bytes
    // of the pictures.
    EXPECT_TRUE(pictures_below(out2) == tree);

    // list takes them as extract does.
    const RunResult listed = t.vmxart({"list", box});
    EXPECT_EQ(listed.status, 1);
    // The same two complaints in the same words and order as from extract, which is compared
    // directly rather than written out a second time.
    EXPECT_EQ(listed.err, r.err);
    EXPECT_EQ(listed.out.rfind("disc 1: " + box + kSep + "disc1.iso\n", 0), 0u) << listed.out;
    EXPECT_NE(listed.out.find("\ndisc 2: " + box + kSep + "disc2\n"), std::string::npos);
    // The files that are no discs follow the folder's discs in the list too.
    EXPECT_NE(listed.out.find("\n" + box + kSep + "bonus.zip: a ZIP archive" + packed_tail),
              std::string::npos)
        << listed.out;
}

TEST(VmxartExtract, AnyNumberOfJobsGivesTheSameFilesAndReport) {
    TwoDiscs t(false);
    ASSERT_EQ(t.error, "");
    // What the runs with one job wrote, under keys such as "png/disc1/Vmxec01.png", so both
    // formats fit in one map. The runs with 8 jobs come second in the loop and are measured
    // against it.
    std::map<std::string, Bytes> first;
    std::string first_out;
    for (const char* jobs : {"1", "8"}) {
        for (const char* format : {"png", "bmp"}) {
            SCOPED_TRACE(std::string(jobs) + " " + format);
            // Named by format and not by number of jobs on purpose: the path appears in the
            // report, and the reports of 1 and 8 jobs are compared as text. That is also why the
            // folder has to be removed at the end of each round.
            const std::string out = t.root / (std::string("out-") + format);
            testing_support::RunResult r = t.vmxart(
                {"extract", "-j", jobs, "-f", format, "-a", "-o", out, t.disc1(false), t.disc2});
            ASSERT_EQ(r.status, 0) << r.err;
            // The page and the manifest too are the same bytes for every number of jobs.
            auto tree = read_tree(out);
            // 39 pictures of disc 1, 12 of disc 2, the page and the manifest. The next line makes
            // sure that none of them is a half-written file under a temporary name.
            EXPECT_EQ(tree.size(), 53u);
            for (const auto& [name, bytes] : tree) EXPECT_EQ(name.find(".part"), std::string::npos);
            const std::string key = format;
            if (std::string(jobs) == "1") {
                for (auto& [name, bytes] : tree) first[key + "/" + name] = bytes;
                if (key == "png") {
                    first_out = r.out;
                }
            } else {
                for (const auto& [name, bytes] : tree)
                    EXPECT_TRUE(first[key + "/" + name] == bytes) << name;
                if (key == "png") {
                    EXPECT_EQ(r.out, first_out);
                }
            }
            // Without this the run with 8 jobs would find the earlier manifest and pictures in the
            // same folder, and a picture it failed to write would be covered by the old one.
            fs::remove_all(out);
        }
    }
}

// Bytes of a file, changed in place.
void patch_file(const std::string& path, std::size_t at, const Bytes& bytes) {
    // The file is read whole, changed in memory and written back, so its length stays the same.
    // The patch must lie inside the file: std::copy writes over existing bytes and does not make
    // the vector longer.
    Bytes data = testing_support::read_file(path);
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    testing_support::write_file(path, data);
}

TEST(VmxartExtract, ADamagedArchiveLosesOnlyWhatFollowsTheDamage) {
    struct Case {
        const char* name;
        std::function<void(const std::string& disc1)> damage;
        std::vector<std::string> lost;  // files of disc 1 that must not be there
        std::string error;              // the one line about it, after "vmxart: <disc1>: "
    };
    const std::vector<Case> cases = {
        {"impossible background header",
         [](const std::string& d) {
             // Background 3 starts at 88064; its width (word 2) becomes 0.
             patch_file(d + "/velmor1/nbgfile1.all", 88064 + 8, {0, 0, 0, 0});
         },
         {"Vmxn1003.png"},
         "velmor1/nbgfile1.all: picture 3 at offset 88064: impossible picture header; passed "
         "over to offset 98304, where the next record was found; the pictures from there on are "
         "numbered from the records found"},
        {"eyecatch archive cut short",
         [](const std::string& d) {
             const std::string path = d + "/velmor1/eyecatch.all";
             // Inside the second picture record.
             fs::resize_file(testing_support::fs_path(path), 81920 + 40000);
         },
         {"Vmxec03.png"},
         "velmor1/eyecatch.all: picture 2 at offset 81920 is damaged (cut short or unreadable); "
         "written with the missing bytes as 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set for each case, as the damage is done to the files of disc 1 and would
        // otherwise carry over into the next case.
        TwoDiscs t(false);
        ASSERT_EQ(t.error, "");
        const std::string disc1 = t.disc1(false);
        c.damage(disc1);
        const std::string out = t.root / "out";
        const RunResult r = t.vmxart({"extract", "-o", out, disc1, t.disc2});
        EXPECT_EQ(r.status, 1);
        // The whole of standard error is compared, so the damage is told once, in one line, and
        // disc 2 adds nothing. The separators in the archive's name follow the host, hence
        // host_seps on the expected text.
        EXPECT_EQ(r.err, host_lines("vmxart: " + disc1 + ": " + host_seps(c.error) + "\n"));
        const auto names = testing_support::list_dir(out + "/disc1");
        // 38 of 39 pictures in both cases. With the bad header, picture 3 is gone and its number
        // stays free. With the archive cut at 81920 + 40000 = 121920, picture 2 begins before the
        // cut and is still written, filled up with zeros; picture 3, which lay behind it, is the
        // one lost.
        EXPECT_EQ(names.size(), 39u - c.lost.size());
        for (const std::string& lost : c.lost)
            EXPECT_EQ(std::count(names.begin(), names.end(), lost), 0) << lost;
        for (const char* kept : {"Vmxn1001.png", "Vmxn1002.png", "Vmxec01.png", "Vmxmn02.png",
                                 "Vmxwp103.png", "Vmxev18.png"})
            EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
        EXPECT_EQ(testing_support::list_dir(out + "/disc2").size(), 12u);
        EXPECT_NE(r.out.find("(" + disc1 + "): " + std::to_string(39 - c.lost.size()) +
                             " pictures written to " + out + kSep + "disc1, 1 error\n"),
                  std::string::npos)
            << r.out;
    }
}

// POSIX only: the runner sends SIGINT to a program started in the background. Under Windows an
// interrupt is a console's Ctrl-C, and the test runner gives its programs no console.
#ifndef _WIN32
TEST(VmxartExtract, AnInterruptLeavesNoTemporaryFile) {
    SampleRun s;
    const std::string disc = s.root / "disc";
    // Enlarged so that the run lasts long enough to be interrupted in the middle. On a faster
    // machine it could still end too early, and the ASSERT before the signal then says so instead
    // of blaming the program.
    ASSERT_EQ(make_sample({disc, "--scale", "30"}), "");
    const std::string out = s.root / "out";
    testing_support::RunSpec spec;
    spec.program = VMXART_EXE;
    spec.args = {"extract", "-j", "4", "-a", "-o", out, disc};
    spec.env = {"TMPDIR=" + s.temp};
    auto run = testing_support::start_with_limits(spec, testing_support::Limits{});
    // Wait for the first files, then interrupt in the middle of the run.
    auto finished_files = [&] {
        return testing_support::list_dir_matching(out + "/disc2", "Vmx", ".png").size();
    };
    // Waits up to 2000 times 5 ms, about ten seconds, and stops sooner once ten pictures are there
    // or the program has ended. Ten finished files show that the workers are busy, which is when a
    // temporary file is most likely to be open.
    for (int i = 0; i < 2000 && !run->finished() && finished_files() < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(run->finished()) << "the run ended before it could be interrupted";
    run->send(SIGINT);
    const RunResult r = run->wait();
    // The shell's convention for a program ended by a signal, 130 for SIGINT. A caller can tell an
    // interrupted run from one that failed with status 1.
    EXPECT_EQ(r.status, 128 + SIGINT);
    const auto names = testing_support::list_dir(out + "/disc2");
    EXPECT_GE(names.size(), 10u);
    // What remains has to be finished pictures under their final names. A name that starts with
    // .vmx would be a temporary file that the interrupted run did not clean up.
    for (const std::string& name : names) {
        EXPECT_EQ(name.rfind(".vmx", 0), std::string::npos) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".png") << name;
    }
    EXPECT_TRUE(testing_support::list_dir(s.temp).empty());
}
#endif

// A failure of the program's own in the middle of a run (planted through the one variable the
// tests set for it) ends it at once with one line and status 1, and leaves no file half made.
TEST(VmxartExtract, AFailureOfTheProgramsOwnEndsTheRunInOneLine) {
    SampleRun s;
    const std::string disc = s.root / "disc";
    ASSERT_EQ(make_sample({disc, "--scale", "4"}), "");
    struct Case {
        const char* planted;
        const char* line;
    };
    const Case cases[] = {
        {"a planted failure", "vmxart: internal error: a planted failure\n"},
        {"memory", "vmxart: out of memory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.planted);
        const std::string out = s.root / "out";
        // The base environment points the program at the scratch folder for temporary files; the
        // variable is added to it, not put in its place, so the check for leftovers below looks in
        // the right folder.
        std::vector<std::string> env = temp_env(s.temp);
        env.push_back(std::string("VMXART_TEST_FAILURE=") + c.planted);
        const RunResult r = run_vmxart({"extract", "-j", "4", "-o", out, disc}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, host_lines(c.line));
        EXPECT_EQ(r.out, "");
        // Pictures written whole, or not at all; no page or manifest of a run that failed.
        for (const std::string& name : testing_support::list_dir(out + kSep + "disc2"))
            EXPECT_EQ(name.find(".vmx"), std::string::npos) << name;
        // The disc's folder exists because the run had begun writing. The page and the manifest
        // are absent, so a failed run cannot be taken for a finished one by whoever reads the
        // folder later.
        EXPECT_EQ(testing_support::list_dir(out), std::vector<std::string>{"disc2"});
        EXPECT_TRUE(testing_support::list_dir(s.temp).empty());
        // Both cases use the same folder, and files of the first would otherwise be there when the
        // second is checked.
        std::filesystem::remove_all(testing_support::fs_path(out));
    }
}

TEST(VmxartList, JsonAgreesWithWhatExtractWrites) {
    TwoDiscs t(false);
    ASSERT_EQ(t.error, "");
    const std::string disc1 = t.disc1(false);
    // The same damage as in the test of damaged archives, picture 3 of the background archive, so
    // that the listing has something to report besides whole pictures.
    patch_file(disc1 + "/velmor1/nbgfile1.all", 88064 + 8, {0, 0, 0, 0});
    // The format is given to list as well, because the listing names the files extract would
    // write; with another format the names in the two documents would not agree.
    const RunResult listed = t.vmxart({"list", "--json", "-f", "bmp", disc1, t.disc2});
    EXPECT_EQ(listed.status, 1);  // the damage is listed, and it is a failure
    const nlohmann::json doc = nlohmann::json::parse(listed.out);
    const std::string out = t.root / "out";
    EXPECT_EQ(t.vmxart({"extract", "-q", "-f", "bmp", "-o", out, disc1, t.disc2}).status, 1);
    auto written = read_tree(out);
    // Copied out before the two files are erased from the map, which has to hold pictures alone
    // for the count at the end.
    const std::string manifest_text(written["manifest.json"].begin(),
                                    written["manifest.json"].end());
    EXPECT_EQ(written.erase("index.html") + written.erase("manifest.json"), 2u);

    // The manifest is the listing plus what became of each file, and the run's report.
    nlohmann::json manifest = nlohmann::json::parse(manifest_text);
    EXPECT_EQ(manifest["report"].size(), 1u);
    // From here the parts a listing cannot have are checked and then removed one by one. What is
    // left must equal the listing exactly, so a field that exists in only one of the two documents
    // fails the comparison, even one added later.
    manifest.erase("report");
    // Its own schema, with the run's settings and each record's digest beside the listing's.
    EXPECT_EQ(manifest["schema"], 2);
    EXPECT_EQ(manifest["run"]["format"], "bmp");
    manifest.erase("run");
    manifest["schema"] = doc["schema"];
    for (auto& disc : manifest["discs"]) {
        for (auto& archive : disc["archives"]) {
            for (auto& p : archive["pictures"]) {
                EXPECT_EQ(p["file"]["name"], p["output"]);
                EXPECT_EQ(p["earlier_run"], false);
                p.erase("file");
                p.erase("earlier_run");
                EXPECT_EQ(p["record_sha256"].get<std::string>().size(), 64u);
                p.erase("record_sha256");
            }
        }
    }
    EXPECT_EQ(manifest, doc);

    std::map<std::string, Bytes> listed_files;
    ASSERT_EQ(doc["discs"].size(), 2u);
    EXPECT_EQ(doc["discs"][0]["disc"], disc1);
    EXPECT_EQ(doc["discs"][0]["number"], 1);
    EXPECT_EQ(doc["discs"][1]["number"], 2);
    std::size_t pictures = 0;
    for (const auto& disc : doc["discs"]) {
        std::size_t total = 0;
        for (const auto& archive : disc["archives"]) {
            for (const auto& p : archive["pictures"]) {
                const std::string name = p["output"];
                ASSERT_EQ(written.count(name), 1u) << name;
                // The size is read back from the file that extract wrote, so the listing is
                // measured against real output and not against another statement by the same
                // program.
                const Pixels px = bmp_pixels(written.at(name));
                EXPECT_EQ(p["width"], px.width) << name;
                EXPECT_EQ(p["height"], px.height) << name;
                EXPECT_EQ(p["colour"], archive["family"] == "v" ? "direct15" : "palette8");
                ++total;
            }
        }
        EXPECT_EQ(disc["totals"]["pictures"], total);
        pictures += total;
    }
    // Together with the lookup of each name above, this makes the match complete in both
    // directions: no listed picture without a file, and no file that the listing does not know.
    EXPECT_EQ(pictures, written.size());
    const auto& archives = doc["discs"][0]["archives"];
    ASSERT_EQ(archives.size(), 7u);
    EXPECT_EQ(archives[0]["family"], "e");
    EXPECT_EQ(archives[0]["archive"], "velmor1/eyecatch.all");  // "/" on every host
    EXPECT_EQ(archives[0]["placeholders"], 4);
    EXPECT_EQ(archives[0]["pictures"][0]["offset"], 2048);
    EXPECT_FALSE(archives[1].contains("damage"));  // the walk went past it
    // The record that was passed over carries the number it would have had, its own offset and the
    // offset where reading went on, the same three figures that extract gives in its message.
    EXPECT_EQ(archives[1]["passed_over"][0]["picture"], 3);
    EXPECT_EQ(archives[1]["passed_over"][0]["offset"], 88064);
    EXPECT_EQ(archives[1]["passed_over"][0]["end"], 98304);
    EXPECT_EQ(archives[1]["passed_over"][0]["header_lost"], true);
    EXPECT_EQ(archives[2]["placeholders"], 2);
    EXPECT_EQ(doc["discs"][1]["archives"].size(), 3u);  // disc 2 holds e, n and w only
}

TEST(VmxartList, TableNamesDiscsArchivesAndTotals) {
    TwoDiscs t(false);
    ASSERT_EQ(t.error, "");
    // One good disc and one path that does not exist: the good one must still be listed in full,
    // while the missing one goes to standard error and makes the status 1.
    const RunResult r = t.vmxart({"list", t.disc2, t.root / "nothing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_lines("vmxart: " + t.root / "nothing" + ": no such file or directory\n"));
    EXPECT_EQ(r.out.rfind("disc 2: " + t.disc2 + "\n  e eyecatch          " +
                              host_seps("velmor1/eyecatch.all") + "\n",
                          0),
              0u)
        << r.out;
    // Every family's archive starts in one column, that of the longest name's.
    const RunResult all = t.vmxart({"list", t.disc1(false)});
    EXPECT_EQ(all.status, 0) << all.err;
    // A set, so archives that all start in one column leave a single entry, and one that is out of
    // line leaves a second.
    std::set<std::size_t> columns;
    std::size_t archives = 0;
    for (std::size_t at = all.out.find(host_seps("  velmor")); at != std::string::npos;
         at = all.out.find(host_seps("  velmor"), at + 1)) {
        // The distance from the line feed before it: 1 for the line feed itself, 2 for the indent,
        // 2 for the letter and its space, and 16 for the widest name, 21 together. The search text
        // starts at the two spaces in front of the path.
        columns.insert(at - all.out.rfind('\n', at));
        ++archives;
    }
    EXPECT_EQ(archives, 7u) << all.out;
    EXPECT_EQ(columns, (std::set<std::size_t>{1 + 2 + 2 + 16})) << all.out;
    EXPECT_NE(r.out.find("       4  320x240    8-bit palette         98304  disc2/Vmxn2004.png\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  no v, d, s, m on this disc\n  total: 12 pictures, 6 placeholders, 0 "
                         "damaged\n"),
              std::string::npos)
        << r.out;
}

}  // namespace

namespace {

// A cue sheet whose data file is missing names that file, as vmxbmp does.
TEST(VmxartList, ASheetWhoseDataFileIsMissingNamesIt) {
    // The sheet can be read and is well formed; only the file it names is missing. The message
    // must therefore carry both paths, the sheet as it was given and the data file looked for in
    // the sheet's own folder.
    ScratchDir root;
    const std::string sheet = root / "disc.cue";
    testing_support::write_file(sheet,
                                std::string("FILE \"gone.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n"
                                            "    INDEX 01 00:00:00\r\n"));
    const RunResult r = run_vmxart({"list", sheet});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_lines("vmxart: " + sheet + ": cannot be read: " + root / "gone.bin" +
                                ", which its sheet names, is missing\n"));
}

}  // namespace

// ---- What extract writes beside the pictures ----

namespace {

std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Every picture object of a manifest, by its output name.
std::map<std::string, nlohmann::json> manifest_pictures(const nlohmann::json& manifest) {
    // Keyed by output name, so two pictures with the same name would fall together into one entry.
    // The tests that compare the size of this map therefore also show that no two pictures claim
    // one file.
    std::map<std::string, nlohmann::json> pictures;
    for (const auto& disc : manifest["discs"]) {
        for (const auto& archive : disc["archives"]) {
            for (const auto& p : archive["pictures"]) pictures[p["output"]] = p;
        }
    }
    return pictures;
}

#ifndef _WIN32
// What sha256sum prints for a file: its digest, or "" where the tool is missing.
std::string sha256sum_of(const std::string& path) {
    testing_support::RunSpec spec;
    spec.program = "/usr/bin/sha256sum";
    spec.args = {path};
    // The caller takes an empty result to mean that there is nothing to compare with and passes
    // over the check. The tool prints 64 hexadecimal digits and then the file name; only the
    // digits are kept.
    if (!testing_support::file_exists(spec.program)) return "";
    return testing_support::run(spec).out.substr(0, 64);
}
#endif

TEST(VmxartGallery, TheManifestRecordsEveryFileAsWrittenTheSameForEveryJobCount) {
    TwoDiscs t(false);
    ASSERT_EQ(t.error, "");
    std::map<std::string, Bytes> first;
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        // A folder for each number of jobs, unlike in the test of the reports. The page and the
        // manifest are still expected to be the same bytes, so neither may contain the name of the
        // output folder.
        const std::string out = t.root / (std::string("out") + jobs);
        // The palette formats are given out of order and in mixed case. The checks below expect
        // them in alphabetical order, act, gpl, pal, whatever order was asked for.
        const RunResult r = t.vmxart({"extract", "-q", "-j", jobs, "-a", "-f", "bmp", "--palette",
                                      "pal,ACT,gpl", "-o", out, t.disc1(false), t.disc2});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, Bytes> tree = read_tree(out);
        if (first.empty()) {
            first = tree;
        } else {
            EXPECT_TRUE(tree["index.html"] == first["index.html"]);
            EXPECT_TRUE(tree["manifest.json"] == first["manifest.json"]);
        }
        const nlohmann::json manifest = nlohmann::json::parse(text_of(tree["manifest.json"]));
        const auto pictures = manifest_pictures(manifest);
        ASSERT_EQ(pictures.size(), 51u);
        // Counts the files the manifest accounts for, to be compared with the tree at the end: a
        // file on disk that the manifest does not mention makes the two numbers differ.
        std::size_t files = 2;  // the page and the manifest
        std::size_t palettes = 0;
        for (const auto& [name, p] : pictures) {
            SCOPED_TRACE(name);
            const Bytes& bmp = tree[name];
            ASSERT_FALSE(bmp.empty());
            EXPECT_EQ(p["file"]["size"], bmp.size());
            // The digest is worked out again from the bytes on disk, so it has to describe the
            // finished file, after the stretching and with its header, and not the picture as it
            // was inside the archive.
            EXPECT_EQ(p["file"]["sha256"], vmx::digest::sha256_hex(text_of(bmp)));
            const Pixels px = bmp_pixels(bmp);
            EXPECT_EQ(p["width"], px.width);
            EXPECT_EQ(p["height"], px.height);  // stretched by --aspect, as written
            ++files;
            const bool palette_picture = p["colour"] == "palette8";
            ASSERT_EQ(p.contains("palettes"), palette_picture);
            // Pictures of direct colour have no colour table, so the line before demands that they
            // list no palette files at all, not an empty list.
            if (!palette_picture) continue;
            const auto& written = p["palettes"];
            ASSERT_EQ(written.size(), 3u);
            // Keeps the dot and drops the three letters after it: "disc1/Vmxec01.bmp" gives
            // "disc1/Vmxec01.", ready for the ending of each palette format.
            const std::string stem = name.substr(0, name.size() - 3);
            EXPECT_EQ(written[0]["name"], stem + "act");
            EXPECT_EQ(written[1]["name"], stem + "gpl");
            EXPECT_EQ(written[2]["name"], stem + "pal");
            for (const auto& f : written) {
                const Bytes& bytes = tree[f["name"]];
                EXPECT_EQ(f["size"], bytes.size());
                EXPECT_EQ(f["sha256"], vmx::digest::sha256_hex(text_of(bytes)));
                ++files;
            }
            ++palettes;
        }
        // Of the 51 pictures the 18 of family v are direct colour, which leaves 33. The bound
        // guards against a manifest that calls everything direct, as the palette checks above
        // would then be skipped without a word.
        EXPECT_GT(palettes, 30u);
        EXPECT_EQ(tree.size(), files);
#ifndef _WIN32
        // The system's own tool agrees.
        const std::vector<std::pair<std::string, nlohmann::json>> recorded = {
            {"disc1/Vmxec01.bmp", pictures.at("disc1/Vmxec01.bmp")["file"]["sha256"]},
            {"disc2/Vmxn2004.act", pictures.at("disc2/Vmxn2004.bmp")["palettes"][0]["sha256"]}};
        for (const auto& [name, digest] : recorded) {
            const std::string tool = sha256sum_of(out + "/" + name);
            if (!tool.empty()) {
                EXPECT_EQ(digest, tool) << name;
            }
        }
#endif
    }

    // A palette file holds the colour table of the plain picture.
    const std::string plain = t.root / "plain";
    ASSERT_EQ(t.vmxart({"extract", "-q", "-f", "bmp", "--only", "n", "--palette", "act", "-o",
                        plain, t.disc2})
                  .status,
              0);
    for (const char* stem : {"disc2/Vmxn2001", "disc2/Vmxn2006"}) {
        const Pixels px = bmp_pixels(testing_support::read_file(plain + "/" + stem + ".bmp"));
        const Bytes act = testing_support::read_file(plain + "/" + stem + ".act");
        // 256 entries of three bytes, red, green, blue, without a header. The BMP's table holds
        // them the other way round, and bmp_pixels() has already turned it, so the two can be
        // compared entry by entry.
        ASSERT_EQ(act.size(), 768u);
        for (std::size_t i = 0; i < 256; ++i) {
            EXPECT_EQ((vmx::Rgb{act[3 * i], act[3 * i + 1], act[3 * i + 2]}), px.table.at(i))
                << stem << " " << i;
        }
    }
}

TEST(VmxartGallery, ARerunKeepsTheEarlierPicturesStillThereUnchanged) {
    TwoDiscs t(false);
    ASSERT_EQ(t.error, "");
    const std::string out = t.root / "out";
    ASSERT_EQ(
        t.vmxart({"extract", "-q", "--palette", "act", "-o", out, t.disc1(false), t.disc2}).status,
        0);
    // One picture changed, one gone, one palette file changed since.
    patch_file(out + "/disc2/Vmxn2001.png", 40, {0x55});
    fs::remove(testing_support::fs_path(out + "/disc2/Vmxn2002.png"));
    patch_file(out + "/disc2/Vmxn2003.act", 0, {0x55});

    // Disc 2 is not given at all this time and of disc 1 only one family, so whatever else the new
    // manifest shows must have come from the earlier run.
    const RunResult again = t.vmxart({"extract", "-q", "--only", "e", "-o", out, t.disc1(false)});
    // The two pictures left out are named, though this run lost nothing of its own.
    ASSERT_EQ(again.status, 0) << again.err;
    const std::string changed = out + kSep + "disc2" + kSep + "Vmxn2001.png";
    const std::string removed = out + kSep + "disc2" + kSep + "Vmxn2002.png";
    const std::string left_out = " since the earlier run; left out of the page and the manifest";
    EXPECT_EQ(again.err, host_lines("vmxart: " + changed + ": changed" + left_out +
                                    "\nvmxart: " + removed + ": removed" + left_out + "\n"));
    const nlohmann::json manifest =
        nlohmann::json::parse(text_of(testing_support::read_file(out + "/manifest.json")));
    const auto pictures = manifest_pictures(manifest);
    // 51 from the first run less the changed one and the removed one. Three of the 49 were written
    // again by this run, and the other 46 are carried over, which is the number the page gives
    // further down.
    EXPECT_EQ(pictures.size(), 49u);
    EXPECT_EQ(pictures.at("disc1/Vmxec01.png")["earlier_run"], false);
    EXPECT_EQ(pictures.at("disc1/Vmxn1001.png")["earlier_run"], true);
    EXPECT_EQ(pictures.at("disc2/Vmxn2004.png")["earlier_run"], true);
    EXPECT_EQ(pictures.count("disc2/Vmxn2001.png"), 0u);
    EXPECT_EQ(pictures.count("disc2/Vmxn2002.png"), 0u);
    // Picture 2003 is itself unchanged and stays, but the palette file beside it no longer matches
    // its record. Its only entry goes, and with it the whole field.
    EXPECT_FALSE(pictures.at("disc2/Vmxn2003.png").contains("palettes"));
    EXPECT_EQ(pictures.at("disc2/Vmxn2004.png")["palettes"][0]["name"], "disc2/Vmxn2004.act");
    // The totals are this run's.
    ASSERT_EQ(manifest["discs"].size(), 2u);
    EXPECT_EQ(manifest["discs"][0]["totals"]["pictures"], 3);
    // Disc 2 keeps its place in the manifest for the sake of its earlier pictures, with a total of
    // 0, because the run itself wrote none of them.
    EXPECT_EQ(manifest["discs"][1]["disc"], t.disc2);
    EXPECT_EQ(manifest["discs"][1]["totals"]["pictures"], 0);
    const std::string page = text_of(testing_support::read_file(out + "/index.html"));
    EXPECT_NE(page.find("<h1>The pictures of 2 discs</h1>"), std::string::npos);
    EXPECT_NE(page.find("This run: 3 pictures. Also shown: 46 pictures from an earlier run"),
              std::string::npos);
    EXPECT_NE(page.find("<li>" + removed + ": removed" + left_out + "</li>"), std::string::npos);
    ASSERT_TRUE(manifest["report"].is_array());
    EXPECT_EQ(manifest["report"].size(), 2u);
    // EXPECT does not end the test, and the manifest is const: nlohmann's operator[] on a const
    // array does not check the index. The condition keeps a wrong size from turning into a read
    // past the end.
    if (manifest["report"].size() == 2u) {
        EXPECT_EQ(manifest["report"][0], changed + ": changed" + left_out);
    }

    // A manifest that is not one of ours is reported and replaced by this run's alone.
    testing_support::write_file(out + "/manifest.json", std::string("{\"discs\": 3}"));
    const RunResult spoilt = t.vmxart({"extract", "-q", "--only", "e", "-o", out, t.disc1(false)});
    EXPECT_EQ(spoilt.status, 0);
    EXPECT_EQ(spoilt.err, host_lines("vmxart: " + out + kSep +
                                     "manifest.json: the earlier manifest is not read (no list of "
                                     "discs); the new one holds this run's pictures only\n"));
    const nlohmann::json replaced =
        nlohmann::json::parse(text_of(testing_support::read_file(out + "/manifest.json")));
    // The three eyecatch pictures of this run alone. Those of the earlier runs are still on disk,
    // but without a readable record of them they are not shown.
    EXPECT_EQ(manifest_pictures(replaced).size(), 3u);
}

TEST(VmxartGallery, NoGalleryAndRunsThatWriteNothingLeaveNeitherFile) {
    TwoDiscs t(false);
    ASSERT_EQ(t.error, "");
    // The same folder twice is one disc: two copies of it clash.
    const std::string copy = t.root / "copy2";
    fs::copy(testing_support::fs_path(t.disc2), testing_support::fs_path(copy),
             fs::copy_options::recursive);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    // Three ways to end up without the two files: asked not to write them, nothing found to
    // extract, and a clash of discs that stops the run. The first is a success, the others are
    // failures.
    const std::vector<Case> cases = {
        {"--no-gallery", {"--no-gallery", t.disc2}, 0},
        {"no disc of the set", {t.root / "nothing"}, 1},
        {"one disc twice", {t.disc2, copy}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = t.root / "out";
        std::vector<std::string> args = {"extract", "-q", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(t.vmxart(args).status, c.status);
        EXPECT_FALSE(testing_support::file_exists(out + "/index.html"));
        EXPECT_FALSE(testing_support::file_exists(out + "/manifest.json"));
        std::error_code ignored;
        // The overload with an error code does not throw. Two of the cases may not have made the
        // folder at all, and each case has to start without one, or files of the case before would
        // be found.
        fs::remove_all(testing_support::fs_path(out), ignored);
    }
}

}  // namespace

// ---- Dropped on vmxart.exe: under wine, in a console of its own as Explorer starts it ----
#ifdef _WIN32
#include <shlobj.h>

namespace {

// What tools/test-windows.sh made: drop/ (disc1.iso, disc2.iso and the folder disc3 of a sample
// set), drop-linux/ (the Linux build's extract of those three), readonly/disc2.iso in a folder
// that cannot be written, and readonly.ok when it really cannot.
std::string windows_fixtures() {
    // Without the variable the result is an empty string, which the tests take as the sign to
    // skip. When it is set, its separators are turned into the host's, as the tests append names
    // with backslashes to it.
    const char* dir = std::getenv("VMXBMP_FIXTURES");
    return dir != nullptr ? testing_support::host_seps(dir) : "";
}

// Starts the program with a console of its own, the condition on which drop_plan() takes paths for
// dropped items. The same arguments through run_vmxart() would be refused as an unknown command.
RunResult run_dropped(const std::vector<std::string>& args) {
    testing_support::RunSpec spec;
    spec.program = VMXART_EXE;
    spec.args = args;
    spec.own_console = true;
    return testing_support::run(spec);
}

TEST(VmxartDropped, TwoImagesAndAFolderGiveOneFolderAsOnLinux) {
    const std::string fixtures = windows_fixtures();
    if (fixtures.empty()) GTEST_SKIP() << "VMXBMP_FIXTURES is made by tools/test-windows.sh";
    ScratchDir dir;
    // The discs are copied out of the fixtures first, because a drop writes its folder beside the
    // first item. Otherwise the fixtures themselves would gain a folder of pictures and the next
    // run would find it there.
    fs::copy(testing_support::fs_path(fixtures + "\\drop"), testing_support::fs_path(dir.path()),
             fs::copy_options::recursive);
    const RunResult r = run_dropped({dir / "disc1.iso", dir / "disc2.iso", dir / "disc3"});
    const std::string folder = dir / "disc1 pictures";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("disc 3 (" + dir / "disc3" + "): 12 pictures written to " + folder +
                         "\\disc3, 0 errors; no v, d, s, m on this disc\ngallery: " + folder +
                         "\\index.html\nThe pictures are in " + folder + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(testing_support::list_dir(folder),
              (std::vector<std::string>{"disc1", "disc2", "disc3", "index.html", "manifest.json"}));
    // The page and the manifest name the discs as given, in each host's paths: the pictures are
    // what must be the same.
    const auto pictures = [](std::map<std::string, Bytes> tree) {
        tree.erase("index.html");
        tree.erase("manifest.json");
        return tree;
    };
    const auto linux_files = pictures(read_tree(fixtures + "\\drop-linux"));
    // Checks the reference before it is used: 39 pictures of disc 1 and 12 each of the other two.
    // An empty or incomplete reference is then reported as such, not as a fault in the new files.
    EXPECT_EQ(linux_files.size(), 39u + 12u + 12u);
    // The pictures from images and a folder under Windows must be the same bytes as those of the
    // Linux build, names included, since read_tree() gives both with forward slashes.
    EXPECT_TRUE(pictures(read_tree(folder)) == linux_files);
}

TEST(VmxartDropped, FromAPlaceThatCannotBeWrittenIntoPictures) {
    const std::string fixtures = windows_fixtures();
    if (fixtures.empty()) GTEST_SKIP() << "VMXBMP_FIXTURES is made by tools/test-windows.sh";
    const std::string readonly = fixtures + "\\readonly";
    // The marker is there only when the folder truly refuses writing. Without that the program
    // would rightly write beside the image, and the test would fail for a reason that lies in the
    // machine.
    if (!testing_support::file_exists(readonly + ".ok"))
        GTEST_SKIP() << "no folder that cannot be written (root without chattr)";
    PWSTR known = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Pictures, 0, nullptr, &known)));
    const std::string pictures = testing_support::utf8_of(fs::path(known));
    // The shell allocates the path and the caller has to free it with this function. The text was
    // copied into a string on the line before, so nothing refers to the buffer any more.
    CoTaskMemFree(known);
    const std::string folder = pictures + "\\vmxdrop-disc2 pictures";
    // This is the user's real Pictures folder, not a scratch one, so the test removes its own
    // folder by full name before the run, in case an earlier one broke off, and again at the end.
    fs::remove_all(testing_support::fs_path(folder));

    const RunResult r = run_dropped({readonly + "\\vmxdrop-disc2.iso"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The change of place has to be said first, before any report of pictures, because the user
    // would look for them beside the image.
    EXPECT_EQ(r.out.rfind(readonly + " cannot be written; the pictures go to " + folder + "\n", 0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("written to " + folder +
                         "\\disc2, 0 errors; no v, d, s, m on this disc\ngallery: " + folder +
                         "\\index.html\nThe pictures are in " + folder + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(read_tree(folder + "\\disc2") == read_tree(fixtures + "\\drop-linux\\disc2"));
    // The folder that cannot be written must hold just the image afterwards: no output folder and
    // no leftover from the attempt to find out whether it can be written.
    EXPECT_EQ(testing_support::list_dir(readonly), (std::vector<std::string>{"vmxdrop-disc2.iso"}));
    fs::remove_all(testing_support::fs_path(folder));
}

TEST(VmxartDropped, NothingDroppedExplainsTheTwoWays) {
    // No argument in a console of its own is what a double click gives. That is treated as a
    // question and not as a mistake, so the text goes to standard output with status 0, while the
    // same empty command line from a shared console is a usage error with status 2.
    const RunResult r = run_dropped({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("vmxart takes every picture off the discs", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("drop the discs on vmxart.exe in Explorer"), std::string::npos);
    EXPECT_NE(r.out.find("vmxart.exe extract -o DIR DISC..."), std::string::npos);
}

}  // namespace
#endif
