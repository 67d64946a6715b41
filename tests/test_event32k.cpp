// Command v end to end: the direct-colour event archive written as 24-bit BMP files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace testing_support;
using namespace testing_support::pictures;

// Path of the archive as put_archive receives it; each test puts its own archive under this name
// before running the command.
const std::string kArchive = "velmor1/ebg32k.all";
constexpr std::size_t kSector = 2048;
constexpr std::size_t kNarrowBytes = 288 * 144 * 2;  // 82944

// %02d sets a minimum width, not a maximum: 1 gives Vmxev01.bmp, while 100 gives Vmxev100.bmp. The
// buffer holds the longest int, and snprintf would cut the text rather than overrun it.
std::string event_name(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "Vmxev%02d.bmp", number);
    return name;
}

struct ExpectedFile {
    std::string name;
    Bytes bytes;
};

// What the archive must give: records from offset 0, 144 rows of W colour words each (W = 576
// for pictures 14 and 17), the next record on the first sector boundary past the pixels, until
// the archive has no byte there. Bytes the archive does not have count as 0.
std::vector<ExpectedFile> expected_files(const Bytes& archive, bool aspect) {
    // An empty archive never enters the loop and gives an empty list. Otherwise even a single byte
    // at a record start is enough for a full-size picture, since the loop tests only start and
    // never how much of the record is there.
    std::vector<ExpectedFile> files;
    std::size_t start = 0;
    for (int number = 1; start < archive.size(); ++number) {
        const std::size_t w = number == 14 || number == 17 ? 576 : 288;
        // Reads past the end yield 0, so a cut record turns black from the cut onward. If the cut
        // falls inside a word, its high byte is kept and its low byte counts as 0.
        auto at = [&](std::size_t i) { return i < archive.size() ? archive[i] : std::uint8_t{0}; };
        Rows rows;
        for (std::size_t y = 0; y < 144; ++y) {
            Bytes row;
            row.reserve(3 * w);
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t p = start + 2 * (y * w + x);
                // Words are big-endian: bytes 7C 00 make 0x7C00. Blue sits in bits 10 to 14, green
                // in 5 to 9 and red in 0 to 4, already the order of a BMP pixel; bit 15 is masked
                // away.
                const unsigned word = static_cast<unsigned>(at(p) << 8 | at(p + 1));
                row.push_back(level_8bit(word >> 10 & 0x1F));  // blue
                row.push_back(level_8bit(word >> 5 & 0x1F));   // green
                row.push_back(level_8bit(word & 0x1F));        // red
            }
            rows.push_back(std::move(row));
        }
        // Stretching works on top-down rows, before they are reversed for the file. It changes the
        // row count, so the header below takes its height from rows.size() and not from 144.
        if (aspect) rows = stretch_7_to_8(rows);
        Bytes file = bmp_header_bytes(static_cast<std::int32_t>(w),
                                      static_cast<std::int32_t>(rows.size()), 24);
        Bytes pixels = bottom_up_padded(rows);
        file.insert(file.end(), pixels.begin(), pixels.end());
        files.push_back({event_name(number), std::move(file)});
        // 144 rows of w two-byte words are 288 * w bytes; this 288 is not the picture width.
        const std::size_t end = start + 288 * w;
        // The step is strictly past the end. A narrow record ends 40.5 sectors in and the next
        // starts at sector 41; a wide one ends at exactly 81 sectors, yet the next starts at 82,
        // so a full sector is skipped.
        start = (end / kSector + 1) * kSector;
    }
    return files;
}

// Pseudo-random pixel words, a different series per seed.
Bytes pixel_bytes(std::size_t n, std::uint32_t seed) {
    return Random(seed, 374761393u).bytes(n);
}

// An archive with the given record starts (in sectors) and pixel lengths; the bytes between
// one record's pixels and the next record are filled with a pattern no picture may show.
Bytes archive_of(const std::vector<std::pair<std::size_t, std::size_t>>& records,
                 std::size_t total) {
    // The filler covers everything no record overwrites. A reader that starts a picture at a wrong
    // offset picks up 0xE7 bytes and fails the byte comparison.
    Bytes a(total, 0xE7);
    std::uint32_t seed = 1;
    for (auto [sector, length] : records) {
        // The seed grows by one per record, so equal-sized records differ and swapped pictures are
        // noticed. The copy below is unchecked: total must reach at least the end of the last
        // record.
        Bytes px = pixel_bytes(length, seed++);
        std::copy(px.begin(), px.end(), a.begin() + static_cast<std::ptrdiff_t>(sector * kSector));
    }
    return a;
}

// The echo is expected on the error stream, one output path per line ending in CR LF, in picture
// order. With no files it is the empty string.
std::string echo_of(const ConverterRun& run, const std::vector<ExpectedFile>& files) {
    std::string err;
    for (const auto& f : files) err += run.out_file(f.name) + "\r\n";
    return err;
}

// Runs v and checks the whole outcome: status, one echo per file, the files byte for byte and
// nothing else left in the output and temporary directories.
void expect_conversion(const ConverterRun& run, const std::vector<std::string>& options,
                       const std::vector<ExpectedFile>& want) {
    RunResult r = run.convert("v", options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, echo_of(run, want));
    std::vector<std::string> names;
    for (const auto& f : want) {
        names.push_back(f.name);
        EXPECT_EQ(hex_diff(f.bytes, read_file(run.out_file(f.name))), "") << f.name;
    }
    // Names are sorted as text to match the directory listing. Text order is not picture order:
    // Vmxev100.bmp falls between Vmxev10.bmp and Vmxev11.bmp.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_dir(run.out), names);
    // The temporary directory must end up empty, so a test that puts its own file there cannot use
    // this helper.
    EXPECT_EQ(list_dir(run.temp), std::vector<std::string>{});
}

TEST(Event32k, PixelWordsBecomeBlueGreenRed) {
    struct Case {
        std::uint8_t hi, lo;
        Bytes bgr;
    };
    // Each colour is tried alone at full level, then all at level 16 (0x4210 gives 0x84 three
    // times) and all at 31. 0xFC00 must equal 0x7C00 and 0x8000 must be black, which shows that
    // the top bit has no effect.
    const std::vector<Case> cases = {
        {0x00, 0x1F, {0x00, 0x00, 0xFF}}, {0x03, 0xE0, {0x00, 0xFF, 0x00}},
        {0x7C, 0x00, {0xFF, 0x00, 0x00}}, {0xFC, 0x00, {0xFF, 0x00, 0x00}},
        {0x42, 0x10, {0x84, 0x84, 0x84}}, {0x7F, 0xFF, {0xFF, 0xFF, 0xFF}},
        {0x80, 0x00, {0x00, 0x00, 0x00}},
    };
    // The cases run along the top row and, reversed, along the bottom row.
    Bytes archive(kNarrowBytes, 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        archive[2 * i] = cases[i].hi;
        archive[2 * i + 1] = cases[i].lo;
        // Case i goes to column 287 - i of row 143, so case 0 is the very last pixel of the
        // record.
        const std::size_t bottom = 2 * (143 * 288 + 287 - i);
        archive[bottom] = cases[i].hi;
        archive[bottom + 1] = cases[i].lo;
    }
    ConverterRun run;
    run.put_archive(kArchive, archive);
    expect_conversion(run, {}, expected_files(archive, false));

    // The same pixels are checked again against hand-written colours at hand-computed offsets, so
    // an error in expected_files cannot hide an equal one in the converter.
    const Bytes bmp = read_file(run.out_file("Vmxev01.bmp"));
    // 54 header bytes plus 144 rows of 864 bytes. A 288-pixel row is already a multiple of 4
    // bytes, so there is no padding. The check also keeps the iterators below in range.
    ASSERT_EQ(bmp.size(), 124470u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::size_t top = 54 + 143 * 864 + 3 * i;  // the top row is written last
        EXPECT_EQ(Bytes(bmp.begin() + top, bmp.begin() + top + 3), cases[i].bgr) << "case " << i;
        // BMP rows run bottom-up, so the bottom picture row comes directly after the header.
        const std::size_t bottom = 54 + 3 * (287 - i);
        EXPECT_EQ(Bytes(bmp.begin() + bottom, bmp.begin() + bottom + 3), cases[i].bgr)
            << "case " << i;
    }
}

TEST(Event32k, WhereTheArchiveEnds) {
    struct Case {
        const char* what;
        std::size_t length;
        int files;
    };
    // Sector 41 starts at byte 83968, which is also kNarrowBytes + 1024. An archive of exactly
    // that length therefore has no second picture, and one byte more gives one. Length 40001 ends
    // after the high byte of a word.
    const Case cases[] = {
        {"empty archive", 0, 0},
        {"one record, nothing after it", kNarrowBytes, 1},
        {"one record and 1024 bytes more", kNarrowBytes + 1024, 1},
        {"one byte short of the second sector boundary", 41 * kSector - 1, 1},
        {"one byte of a second record", 41 * kSector + 1, 2},
        {"a record cut short in mid-word", 40001, 1},
        {"a second record cut short", 41 * kSector + 30000, 2},
    };
    for (const Case& c : cases) {
        for (bool aspect : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (aspect ? " with -a" : ""));
            // The first record is cut to the archive length, as archive_of must not be given more
            // pixels than fit. Length 0 copies nothing.
            Bytes archive = archive_of({{0, std::min(c.length, kNarrowBytes)}}, c.length);
            // Bytes from sector 41 on belong to picture 2, so they get their own series in place
            // of the filler.
            if (c.length > 41 * kSector) {
                Bytes second = pixel_bytes(c.length - 41 * kSector, 99);
                std::copy(second.begin(), second.end(), archive.begin() + 41 * kSector);
            }
            ConverterRun run;
            run.put_archive(kArchive, archive);
            const auto want = expected_files(archive, aspect);
            // The file count is written by hand in the table, so this tests expected_files itself
            // before its result is used as the reference.
            ASSERT_EQ(want.size(), static_cast<std::size_t>(c.files));
            for (const auto& f : want) EXPECT_EQ(f.bytes.size(), aspect ? 141750u : 124470u);
            expect_conversion(
                run, aspect ? std::vector<std::string>{"-a"} : std::vector<std::string>{}, want);
        }
    }
}

TEST(Event32k, PicturesFourteenAndSeventeenAreDoubleWidth) {
    // Records 1-13 take 41 sectors each, the wide ones 82.
    std::vector<std::pair<std::size_t, std::size_t>> records;
    for (std::size_t i = 0; i < 13; ++i) records.push_back({41 * i, kNarrowBytes});
    // 13 narrow records of 41 sectors end at sector 533. Picture 14 then takes 82, which puts 15
    // at 615; likewise 17 at 697 puts 18 at 779.
    records.push_back({533, 2 * kNarrowBytes});  // 14
    records.push_back({615, kNarrowBytes});      // 15
    records.push_back({656, kNarrowBytes});      // 16
    records.push_back({697, 2 * kNarrowBytes});  // 17
    records.push_back({779, kNarrowBytes});      // 18
    const Bytes archive = archive_of(records, 779 * kSector + kNarrowBytes);

    for (bool aspect : {false, true}) {
        SCOPED_TRACE(aspect ? "with -a" : "plain");
        ConverterRun run;
        run.put_archive(kArchive, archive);
        const auto want = expected_files(archive, aspect);
        ASSERT_EQ(want.size(), 18u);
        expect_conversion(run, aspect ? std::vector<std::string>{"-a"} : std::vector<std::string>{},
                          want);
        for (int n = 1; n <= 18; ++n) {
            const Bytes bmp = read_file(run.out_file(event_name(n)));
            const bool wide = n == 14 || n == 17;
            // Rows are 864 or 1728 bytes and there are 144 of them, or 164 with -a; for example 54
            // + 164 * 1728 = 283446.
            const std::size_t size =
                wide ? (aspect ? 283446u : 248886u) : (aspect ? 141750u : 124470u);
            ASSERT_EQ(bmp.size(), size) << n;
            // Offsets 18 and 22 of a BMP file hold the width and height, little-endian. Only the
            // height changes with -a.
            EXPECT_EQ(get_le32(bmp, 18), wide ? 576u : 288u) << n;
            EXPECT_EQ(get_le32(bmp, 22), aspect ? 164u : 144u) << n;
            // The top-left pixel is the first word of the record at its sector.
            const std::size_t first = records[static_cast<std::size_t>(n - 1)].first * kSector;
            const Bytes px =
                bgr_of_word(static_cast<std::uint16_t>(archive[first] << 8 | archive[first + 1]));
            // The last row in the file is the top row of the picture, so its first pixel lies one
            // row length before the end. This holds with -a too, as the stretch leaves the top row
            // unchanged.
            const std::size_t top_left = bmp.size() - (wide ? 1728 : 864);
            EXPECT_EQ(Bytes(bmp.begin() + top_left, bmp.begin() + top_left + 3), px) << n;
        }
    }
}

TEST(Event32k, HundredthPictureHasThreeDigits) {
    // 99 records before it: 97 narrow ones of 41 sectors and the two wide ones of 82.
    const std::size_t hundredth = (97 * 41 + 2 * 82) * kSector;
    // Only picture 100 has pixel data of its own, and just 100 bytes of it; the 99 before it are
    // pure filler. The test is about numbering and record starts, and the rest of the last picture
    // is black.
    const Bytes archive = archive_of({{hundredth / kSector, 100}}, hundredth + 100);
    ConverterRun run;
    run.put_archive(kArchive, archive);
    const auto want = expected_files(archive, false);
    ASSERT_EQ(want.size(), 100u);
    ASSERT_EQ(want.back().name, "Vmxev100.bmp");
    expect_conversion(run, {}, want);
}

TEST(Event32k, AspectRowsByHand) {
    // Row y has red level y % 32 in every pixel, except row 142 (red 0) and row 143 (red 31).
    Bytes archive(kNarrowBytes);
    for (std::size_t y = 0; y < 144; ++y) {
        // Rows 142 and 143 would get 14 and 15 from the remainder. Forcing them to 0 and 31 sets
        // them far apart, so the weights of the blend show clearly in the result.
        const unsigned red = y == 142 ? 0 : y == 143 ? 31 : y % 32;
        for (std::size_t x = 0; x < 288; ++x) {
            // The high byte's bits 2 and 3 are the two lowest blue bits, so blue runs 0, 1, 2, 3
            // along the row while red stays constant.
            archive[2 * (y * 288 + x)] = static_cast<std::uint8_t>(x % 4 << 2);  // some blue
            archive[2 * (y * 288 + x) + 1] = static_cast<std::uint8_t>(red);
        }
    }
    ConverterRun run;
    run.put_archive(kArchive, archive);
    expect_conversion(run, {"-a"}, expected_files(archive, true));

    const Bytes bmp = read_file(run.out_file("Vmxev01.bmp"));
    ASSERT_EQ(bmp.size(), 141750u);
    // Red of output row j counted from the top, at the first pixel.
    auto red_at = [&](std::size_t j) { return bmp.at(54 + (163 - j) * 864 + 2); };
    // The top five output rows equal source rows 0 to 4, unblended. Blending is looked at from the
    // bottom end instead, where the last output row is source row 143 as it stands.
    for (std::size_t j = 0; j < 5; ++j)
        EXPECT_EQ(red_at(j), level_8bit(static_cast<unsigned>(j))) << j;
    EXPECT_EQ(red_at(163), 255);                               // source row 143
    EXPECT_EQ(red_at(162), 36);                                // (255 * 1 + 0 * 6) / 7
    // Row 141 has level 13 because 141 % 32 = 13. The division cuts off the fraction, as in 255 /
    // 7 = 36 one row below.
    EXPECT_EQ(red_at(161), (0 * 2 + level_8bit(13) * 5) / 7);  // rows 142 and 141 blended
    // Output row 162 is the second row in the file, hence 54 + 864; + 2 picks red, the third byte
    // of a pixel.
    for (std::size_t x = 0; x < 288; ++x) {  // every pixel of that row, not just the first
        ASSERT_EQ(bmp.at(54 + 864 + 3 * x + 2), 36) << "x=" << x;
    }
}

TEST(Event32k, RangeOptionChangesNothing) {
    const Bytes archive = archive_of({{0, kNarrowBytes}, {41, kNarrowBytes}, {82, kNarrowBytes}},
                                     82 * kSector + kNarrowBytes);
    const auto want = expected_files(archive, false);
    ASSERT_EQ(want.size(), 3u);
    // With this command -n is accepted but selects nothing: all three pictures are expected even
    // for -n2. The last set adds -a to show that the option next to it still works.
    const std::vector<std::vector<std::string>> option_sets = {
        {"-n2"}, {"-n2-3"}, {"-n3-1000", "-a"}};
    for (const auto& options : option_sets) {
        SCOPED_TRACE(options[0]);
        ConverterRun run;
        run.put_archive(kArchive, archive);
        // The only set with two options is the one holding -a, so the set's size decides which
        // reference applies.
        expect_conversion(run, options, options.size() > 1 ? expected_files(archive, true) : want);
    }
}

TEST(Event32k, OutputKindIsTwentyFourBitWithAndWithoutAspect) {
    for (bool aspect : {false, true}) {
        ConverterRun run;
        // An empty archive gives no pictures, so the output consists of the messages alone and can
        // be compared as a whole.
        run.put_archive(kArchive, Bytes{});
        RunResult r =
            run.convert("v", aspect ? std::vector<std::string>{"-a"} : std::vector<std::string>{});
        // The temporary directory differs per run and is printed with a separator at its end, so
        // it is spliced in. The text is converted to Shift_JIS before the comparison, and the
        // 24bit line is the same for both settings.
        const std::string want =
            "ヴェルモア２画像ＢＭＰ変換\tv.1.30α1\tProgramed by ROVANE\n\n"
            "テンンポラリ[" +
            run.temp + kSep +
            "]\n"
            "ヴェルモア２ CD No.1 が検出されました。\n\n"
            "３２ｋ色イベント画像を変換します。(288x144~)\n" +
            std::string(aspect ? "アスペクト比を修正します。\n"
                               : "アスペクト比を修正しません。\n") +
            "output : 24bit color bitmap file\n\n";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, sjis(want));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(list_dir(run.out), std::vector<std::string>{});
    }
}

TEST(Event32k, StagingFileIsPrivateAndRemoved) {
    ConverterRun run;
    // A file of the old fixed name is neither used nor removed.
    write_file(run.temp + host_seps("/convtemp.tmp"), std::string("keep"));
    const Bytes archive =
        archive_of({{0, kNarrowBytes}, {41, kNarrowBytes}}, 41 * kSector + kNarrowBytes);
    run.put_archive(kArchive, archive);
    // Checked by hand instead of with expect_conversion, which demands an empty temporary
    // directory and would fail on the file placed here.
    RunResult r = run.convert("v", {});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(list_dir(run.temp), std::vector<std::string>{"convtemp.tmp"});
    EXPECT_EQ(read_file(run.temp + host_seps("/convtemp.tmp")), (Bytes{'k', 'e', 'e', 'p'}));
    const auto want = expected_files(archive, false);
    for (const auto& f : want) EXPECT_EQ(hex_diff(f.bytes, read_file(run.out_file(f.name))), "");
}

TEST(Event32k, OutputThatCannotBeWrittenEndsTheRun) {
    const Bytes archive =
        archive_of({{0, kNarrowBytes}, {41, kNarrowBytes}}, 41 * kSector + kNarrowBytes);
    {
        SCOPED_TRACE("missing write directory");
        ConverterRun run;
        run.put_archive(kArchive, archive);
        // The run is set up by hand because the write directory must be one that does not exist.
        // TEMP points to this run's own directory, so the check for leftovers below looks in the
        // right place.
        RunSpec spec;
        const std::string missing = run.out + host_seps("/absent");
        spec.args = {"v", missing, run.disc};
        spec.env = {"TEMP=" + run.temp, "LANG=C"};
        // The qualified name is needed, as the local variable run hides the function.
        RunResult r = testing_support::run(spec);
        EXPECT_EQ(r.status, 1);
        const std::string message =
            sjis("[" + missing + host_seps("/Vmxev01.bmp]に書き込めません。\n"));
        // Other messages come first, so only the tail is compared. Without this check a shorter
        // output would make the unsigned subtraction wrap and substr throw.
        ASSERT_GE(r.out.size(), message.size());
        EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(list_dir(run.temp), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("second name taken by a directory");
        ConverterRun run;
        run.put_archive(kArchive, archive);
        // A directory under the file's name blocks the second picture only, so the run fails after
        // one success.
        make_dirs(run.out_file("Vmxev02.bmp"));
        RunResult r = run.convert("v", {});
        EXPECT_EQ(r.status, 1);
        std::string text = "[";
        text += run.out_file("Vmxev02.bmp");
        text += "]に書き込めません。\n";
        const std::string message = sjis(text);
        ASSERT_GE(r.out.size(), message.size());
        EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message);
        // The echo names only the picture that was written; the failed one is reported in the
        // message and not echoed.
        EXPECT_EQ(r.err, run.out_file("Vmxev01.bmp") + "\r\n");
        // The first picture is complete; no partial file stays behind.
        EXPECT_EQ(list_dir(run.out), (std::vector<std::string>{"Vmxev01.bmp", "Vmxev02.bmp"}));
        EXPECT_EQ(hex_diff(expected_files(archive, false)[0].bytes,
                           read_file(run.out_file("Vmxev01.bmp"))),
                  "");
        EXPECT_EQ(list_dir(run.temp), std::vector<std::string>{});
    }
}

}  // namespace
