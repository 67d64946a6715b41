// vmxart: its command line, the PNG encoding, the progress line, and whole runs of the real
// program against vmxbmp.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "host/stream.hpp"
#include "support.hpp"
#include "vmxart/command_line.hpp"
#include "vmxart/png_writer.hpp"
#include "vmxart/progress.hpp"

namespace {

using testing_support::Bytes;
using testing_support::RunResult;
using testing_support::ScratchDir;

RunResult run_vmxart(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    testing_support::RunSpec spec;
    spec.program = VMXART_EXE;
    spec.args = args;
    spec.env = std::move(env);
    return testing_support::run(spec);
}

// ---- PNG decoding, independent of the encoder: libpng's reader without transforms ----

struct DecodedPng {
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = -1;
    int interlace = -1;
    std::vector<vmx::Rgb> palette;  // PLTE, when there is one
    std::vector<Bytes> rows;        // as stored: indices, or red, green, blue
};

struct MemoryReader {
    const Bytes* data;
    std::size_t at = 0;
};

void read_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (r->at + n > r->data->size()) png_error(png, "read past the end");
    std::memcpy(out, r->data->data() + r->at, n);
    r->at += n;
}

// Fills everything in d; no object with a destructor is made after setjmp.
bool decode_into(const Bytes* file, DecodedPng* d, png_structp png, png_infop info) {
    MemoryReader reader{file};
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
    if (png_get_PLTE(png, info, &plte, &entries) != 0) {
        d->palette.resize(static_cast<std::size_t>(entries));
        for (int i = 0; i < entries; ++i)
            d->palette[i] = {plte[i].red, plte[i].green, plte[i].blue};
    }
    d->rows.assign(h, Bytes(png_get_rowbytes(png, info)));
    for (auto& row : d->rows) png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
    return reader.at == file->size();
}

DecodedPng decode_png(const Bytes& file) {
    DecodedPng d;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    d.ok = decode_into(&file, &d, png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
}

// ---- The command line ----

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* hint;  // the help the hint points at
};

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
        EXPECT_EQ(r.err.rfind("vmxart: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(std::string("Try '") + c.hint + "' for more information.\n"),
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
        const RunResult help = run_vmxart(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Usage: vmxart"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }
    EXPECT_NE(run_vmxart({"extract", "--help"}).out.find("--jobs"), std::string::npos);
}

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
    std::string letters;
    std::string bad;
    ASSERT_TRUE(
        vmx::art::parse_families({"m", "E", "staff-roll", "background", "e"}, letters, bad));
    EXPECT_EQ(letters,
              "ens"
              "m");
    EXPECT_FALSE(vmx::art::parse_families({"w", "wallpapers"}, letters, bad));
    EXPECT_EQ(bad, "wallpapers");
}

// ---- PNG encoding ----

vmx::Palette ramp_palette() {
    vmx::Palette pal{};
    for (std::size_t i = 0; i < pal.size(); ++i) {
        pal[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                  static_cast<std::uint8_t>(i * 7)};
    }
    return pal;
}

TEST(VmxartPng, IndexedKeepsIndicesAndTheWholePalette) {
    const vmx::Palette pal = ramp_palette();
    const testing_support::IndexedPicture pic = testing_support::make_test_picture(5, 37, 11);
    host::MemorySink sink;
    vmx::art::PngEncoder encoder(sink, {37, 11, true, &pal});
    // Bands of uneven size, as the row emission hands them over.
    encoder.write_rows(pic.pixels.data(), 4);
    encoder.write_rows(pic.pixels.data() + 4 * 37, 7);
    ASSERT_TRUE(encoder.finish()) << encoder.error();

    const DecodedPng d = decode_png(sink.bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 37u);
    EXPECT_EQ(d.height, 11u);
    EXPECT_EQ(d.bit_depth, 8);
    EXPECT_EQ(d.colour_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(d.interlace, PNG_INTERLACE_NONE);
    ASSERT_EQ(d.palette.size(), 256u);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(d.palette[i], pal[i]) << i;
    for (std::size_t y = 0; y < 11; ++y) {
        EXPECT_EQ(d.rows[y], Bytes(pic.pixels.begin() + static_cast<std::ptrdiff_t>(y * 37),
                                   pic.pixels.begin() + static_cast<std::ptrdiff_t>(y * 37 + 37)))
            << "row " << y;
    }
}

TEST(VmxartPng, RgbRowsTopDown) {
    constexpr int kW = 300;
    constexpr int kH = 5;
    Bytes rows(static_cast<std::size_t>(kW * kH * 3));
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    host::MemorySink sink;
    vmx::art::PngEncoder encoder(sink, {kW, kH, false, nullptr});
    encoder.write_rows(rows.data(), kH);
    ASSERT_TRUE(encoder.finish()) << encoder.error();
    const DecodedPng d = decode_png(sink.bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.colour_type, PNG_COLOR_TYPE_RGB);
    EXPECT_TRUE(d.palette.empty());
    ASSERT_EQ(d.rows.size(), static_cast<std::size_t>(kH));
    for (std::size_t y = 0; y < kH; ++y) {
        EXPECT_EQ(0, std::memcmp(d.rows[y].data(), rows.data() + y * kW * 3, kW * 3)) << y;
    }
}

TEST(VmxartPng, FailuresAreReported) {
    const Bytes row(60, 0);  // two RGB rows of 10 pixels
    {
        host::MemorySink sink;  // a row short
        vmx::art::PngEncoder encoder(sink, {10, 2, false, nullptr});
        encoder.write_rows(row.data(), 1);
        EXPECT_FALSE(encoder.finish());
    }
    {
        host::MemorySink sink;  // a row too many
        vmx::art::PngEncoder encoder(sink, {10, 1, true, nullptr});
        encoder.write_rows(row.data(), 2);
        EXPECT_FALSE(encoder.finish());
    }
}

// ---- The progress line ----

TEST(VmxartProgress, LineShowsCountsWhereRateAndTimeLeft) {
    const std::string line =
        vmx::art::Progress::render(25, 100, "disc 2 background", 10.0, 50'000'000, 200);
    EXPECT_EQ(line, "25/100 pictures  disc 2 background  5.0 MB/s  0:30 left");
    EXPECT_EQ(vmx::art::Progress::render(25, 100, "disc 2 background", 10.0, 0, 21),
              "25/100 pictures  dis");
    EXPECT_EQ(vmx::art::Progress::render(0, 7, "", 0.0, 0, 80), "0/7 pictures");
    EXPECT_EQ(vmx::art::Progress::render(1, 2, "d", 3725.0, 0, 80),
              "1/2 pictures  d  0.0 MB/s  1:02:05 left");
}

TEST(VmxartProgress, RedrawsAtMostTenTimesASecondAndErasesAtTheEnd) {
    std::vector<std::string> drawn;
    const auto start = std::chrono::steady_clock::now();
    {
        vmx::art::Progress progress(true, 100000, 80,
                                    [&](const std::string& s) { drawn.push_back(s); });
        for (int i = 0; i < 100000; ++i) progress.picture_done(10);
        progress.finish();
        progress.picture_done(10);  // after the end: nothing more
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(drawn.size(), 2u);
    EXPECT_LE(static_cast<double>(drawn.size() - 1), 1 + seconds * 10);
    EXPECT_EQ(drawn.back(), "\r\x1b[K");
    for (std::size_t i = 0; i + 1 < drawn.size(); ++i) EXPECT_EQ(drawn[i].rfind("\r\x1b[K", 0), 0u);

    std::vector<std::string> none;
    vmx::art::Progress off(false, 10, 80, [&](const std::string& s) { none.push_back(s); });
    off.working_on("disc 1", "eyecatch");
    off.picture_done(1);
    off.finish();
    EXPECT_TRUE(none.empty());
}

// ---- The sample disc set ----

TEST(VmxartSampleSet, DiscsOfTheirOwnNumbers) {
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
    EXPECT_NE(testing_support::read_file(dir / "disc1/velmor1/eyecatch.all"),
              testing_support::read_file(dir / "disc2/velmor1/eyecatch.all"));
    spec.args = {"--set", "10", dir / "more"};
    EXPECT_EQ(testing_support::run(spec).status, 1);
}

}  // namespace
