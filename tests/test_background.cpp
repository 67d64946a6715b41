// End-to-end tests of commands n, d and s: archives of big-endian headed picture
// records in the background and the ending layout are built here, the real program converts
// them, and every output file is compared whole with a BMP built from the format rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace testing_support;

constexpr std::int64_t kSector = 2048;
using archives::kDropped;
using archives::kFiller;
using archives::Layout;

struct Command {
    char letter;
    Layout layout;
    const char* archive;      // under velmor1/
    const char* name_format;  // with the picture number
    const char* description;
};

const Command kN = {'n', Layout::kBackground, "nbgfile2.all", "Vmxn2%03d.bmp",
                    "一般背景、イベント画像を変換します。(288x144~)"};
const Command kD = {'d', Layout::kEnding, "eddata.all", "Vmxed%03d.bmp",
                    "ＥＤ用画像を変換します。"};
const Command kS = {'s', Layout::kEnding, "edstf.all", "Vmxes%03d.bmp",
                    "スタッフロール用画像を変換します。"};

std::string name_of(const Command& c, int number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, c.name_format, number);
    return buf;
}

// ---- Archive builder ----

using archives::RecordSpec;
using archives::tile_bytes;
using Archive = archives::SectorArchive;

Bytes record_header(Layout layout, const RecordSpec& r) {
    return archives::background_header(layout, r);
}
Bytes build_record(Layout layout, const RecordSpec& r) {
    return archives::background_record(layout, r);
}

RecordSpec small_record(std::uint32_t seed) {
    return {make_test_picture(seed, 8, 8)};
}

// ---- Runs ----

struct Disc : ScratchDisc {
    Disc() : ScratchDisc('2') {}
    void put(const Command& c, const Bytes& archive) const {
        ScratchDisc::put(std::string("velmor1/") + c.archive, archive);
    }
    RunResult convert(const Command& c, const std::vector<std::string>& options = {},
                      const std::string& lang = "LANG=C", const std::string& write_dir = "") const {
        return ScratchDisc::convert(std::string(1, c.letter), options, lang, write_dir);
    }
    // Standard error merged into standard output, in the order written.
    RunResult convert_merged(const Command& c, const std::vector<std::string>& options = {}) const {
        const RunSpec s = spec(std::string(1, c.letter), options);
        return run_merged(s.args, s.env);
    }
    std::string preamble(const Command& c, bool aspect) const {
        return expected_preamble(temp + kSep, 2, c.description, aspect);
    }
    std::string echoes(const Command& c, const std::vector<int>& numbers) const {
        std::string text;
        for (int n : numbers) text += out + kSep + name_of(c, n) + "\r\n";
        return text;
    }
    // Exactly the files of these picture numbers, and nothing of the run left behind.
    void expect_files(const Command& c, const std::vector<int>& numbers) const {
        std::vector<std::string> names;
        for (int n : numbers) names.push_back(name_of(c, n));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(list_dir(out), names);
        EXPECT_TRUE(list_dir_matching(temp, "convtemp", ".tmp").empty())
            << "a staging file was left in " << temp;
    }
};

void expect_same_file(const Bytes& expected, const std::string& path) {
    ASSERT_TRUE(file_exists(path)) << path;
    Bytes actual = read_file(path);
    EXPECT_TRUE(expected == actual) << path << "\n" << hex_diff(expected, actual);
}

const std::string kAll = "全画像を変換します。\n";
const std::string kNoPicture = "指定番号のＣＧは存在しません。\n";
std::string bad_header(int number) {
    return "No." + std::to_string(number) + "の画像ヘッダが異常です。\n";
}

// ---- Picture-number ranges ----

struct RangeCase {
    const char* name;
    std::vector<std::string> options;
    std::string announcement;
    std::vector<int> converted;  // empty: the no-picture message and exit status 1
};

const int kRangeRecords = 12;

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.name;
}

class Range : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Range, AnnouncesAndConvertsThePicturesOfTheRange) {
    const RangeCase& c = GetParam();
    for (const Command* cmd : {&kN, &kS}) {
        SCOPED_TRACE(std::string("command ") + cmd->letter);
        Disc d;
        Archive a;
        std::vector<RecordSpec> records;
        for (int i = 1; i <= kRangeRecords; ++i) {
            records.push_back(small_record(static_cast<std::uint32_t>(i)));
            a.add(cmd->layout, records.back());
        }
        // The n archive ends right after the last palette, so the end is met by the one-byte
        // read before the boundary; the s archive is filled up to the boundary, so the end is met
        // by the next header read.
        if (cmd == &kS)
            a.bytes.resize(static_cast<std::size_t>(
                               Archive::next_boundary(static_cast<std::int64_t>(a.bytes.size()))),
                           kFiller);
        d.put(*cmd, a.bytes);

        RunResult r = d.convert(*cmd, c.options);
        const bool none = c.converted.empty();
        EXPECT_EQ(r.status, none ? 1 : 0);
        EXPECT_EQ(r.out, sjis(d.preamble(*cmd, false) + c.announcement + (none ? kNoPicture : "")));
        EXPECT_EQ(r.err, d.echoes(*cmd, c.converted));
        d.expect_files(*cmd, c.converted);
        for (int n : c.converted) {
            SCOPED_TRACE("picture " + std::to_string(n));
            expect_same_file(expected_bmp(records[static_cast<std::size_t>(n - 1)].picture, false),
                             d.out + kSep + name_of(*cmd, n));
        }
    }
}

std::vector<int> numbers(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

const RangeCase kRanges[] = {
    {"Default", {}, "全画像を変換します。\n", numbers(1, 12)},
    {"AllExplicit", {"-n0-1000"}, "全画像を変換します。\n", numbers(1, 12)},
    {"FiveToFive", {"-n5-5"}, "No.5 を変換します。\n", {5}},
    {"FiveAlone", {"-n5"}, "No.5 を変換します。\n", {5}},
    {"FiveToThousand", {"-n5-1000"}, "No.5 - を変換します。\n", numbers(5, 12)},
    {"FiveOnwards", {"-n5-"}, "No.5 - を変換します。\n", numbers(5, 12)},
    {"ZeroToNine", {"-n0-9"}, " - No.9 を変換します。\n", numbers(1, 9)},
    {"UpToNine", {"-n-9"}, " - No.9 を変換します。\n", numbers(1, 9)},
    {"FiveToNine", {"-n5-9"}, "No.5 - No.9 を変換します。\n", numbers(5, 9)},
    {"NineToFiveSwapped", {"-n9-5"}, "No.5 - No.9 を変換します。\n", numbers(5, 9)},
    {"ZeroToZero", {"-n0-0"}, "No.0 を変換します。\n", {1}},
    {"BareN", {"-n"}, "No.0 を変換します。\n", {1}},
    {"LastOnly", {"-n12"}, "No.12 を変換します。\n", {12}},
    {"InsideToBeyond", {"-n10-20"}, "No.10 - No.20 を変換します。\n", numbers(10, 12)},
    {"LowBeyondLast", {"-n13-20"}, "No.13 - No.20 を変換します。\n", {}},
    {"OneBeyondLast", {"-n13"}, "No.13 を変換します。\n", {}},
};

INSTANTIATE_TEST_SUITE_P(Archives, Range, ::testing::ValuesIn(kRanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BackgroundRange, EmptyArchiveHasNoPicture) {
    for (const Command* cmd : {&kN, &kD, &kS}) {
        for (const char* option : {"", "-n3-4"}) {
            for (bool utf8 : {false, true}) {
                SCOPED_TRACE(std::string("command ") + cmd->letter + " " + option +
                             (utf8 ? " UTF-8" : " Shift_JIS"));
                Disc d;
                d.put(*cmd, {});
                std::vector<std::string> options;
                if (*option != '\0') options.push_back(option);
                RunResult r = d.convert(*cmd, options, utf8 ? "LANG=C.UTF-8" : "LANG=C");
                const std::string text = d.preamble(*cmd, false) +
                                         (*option ? "No.3 - No.4 を変換します。\n" : kAll) +
                                         kNoPicture;
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, utf8 ? text : sjis(text));
                EXPECT_EQ(r.err, "");
                d.expect_files(*cmd, {});
            }
        }
    }
}

// The header after the end of the range is never read: an absurd sixth record does no harm
// when the range ends at 5, and stops a run that reaches it.
TEST(BackgroundRange, RecordAfterTheRangeIsNotRead) {
    for (const Command* cmd : {&kN, &kD}) {
        SCOPED_TRACE(std::string("command ") + cmd->letter);
        Archive a;
        std::vector<RecordSpec> records;
        for (int i = 1; i <= 5; ++i) {
            records.push_back(small_record(static_cast<std::uint32_t>(40 + i)));
            a.add(cmd->layout, records.back());
        }
        RecordSpec absurd = small_record(46);
        absurd.width = 0;
        a.add(cmd->layout, absurd);

        Disc d;
        d.put(*cmd, a.bytes);
        RunResult r = d.convert(*cmd, {"-n5-5"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, sjis(d.preamble(*cmd, false) + "No.5 を変換します。\n"));
        d.expect_files(*cmd, {5});
        expect_same_file(expected_bmp(records[4].picture, false), d.out + kSep + name_of(*cmd, 5));

        Disc all;
        all.put(*cmd, a.bytes);
        r = all.convert(*cmd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, sjis(all.preamble(*cmd, false) + kAll + bad_header(6)));
        EXPECT_EQ(r.err, all.echoes(*cmd, numbers(1, 5)));
        all.expect_files(*cmd, numbers(1, 5));
    }
}

// The default range ends at picture 1000: the header of record 1001 (absurd) is never read.
TEST(BackgroundRange, StopsAfterPictureThousand) {
    Archive a;
    for (int i = 1; i <= 1000; ++i)
        a.add(Layout::kEnding, small_record(static_cast<std::uint32_t>(i)));
    RecordSpec absurd = small_record(1001);
    absurd.height = 0;
    a.add(Layout::kEnding, absurd);
    Disc d;
    d.put(kD, a.bytes);
    RunResult r = d.convert(kD);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sjis(d.preamble(kD, false) + kAll));
    d.expect_files(kD, numbers(1, 1000));
    expect_same_file(expected_bmp(small_record(1000).picture, false),
                     d.out + host_seps("/Vmxed1000.bmp"));
}

// ---- Output names ----

TEST(BackgroundNames, NumbersOfTheRangeInTheNamesOfEachArchive) {
    for (const Command* cmd : {&kN, &kD, &kS}) {
        SCOPED_TRACE(std::string("command ") + cmd->letter);
        Archive a;
        for (int i = 1; i <= 6; ++i)
            a.add(cmd->layout, small_record(static_cast<std::uint32_t>(60 + i)));
        Disc d;
        d.put(*cmd, a.bytes);
        RunResult r = d.convert(*cmd, {"-n3-5"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, d.echoes(*cmd, {3, 4, 5}));
        d.expect_files(*cmd, {3, 4, 5});
    }
    EXPECT_EQ(name_of(kN, 3), "Vmxn2003.bmp");
    EXPECT_EQ(name_of(kD, 3), "Vmxed003.bmp");
    EXPECT_EQ(name_of(kS, 3), "Vmxes003.bmp");
}

// ---- Picture sizes, palette gaps, trailers and where the next record starts ----

struct ShapeCase {
    const char* name;
    const Command* command;
    std::int32_t width, height;
    std::int32_t gap;
    std::int32_t trailer;
    std::int64_t next_record;  // where the second record must be looked for
    // Header fields of the first file: without -a, then with -a.
    std::uint32_t size_image, file_size;
    std::uint32_t aspect_height, aspect_size_image, aspect_file_size;
};

const ShapeCase kShapes[] = {
    // 96 + 41472 + 512 = 42080: the next record at 43008.
    {"Background288x144", &kN, 288, 144, 0, 0, 43008, 41472, 42550, 164, 141696, 141750},
    {"Background288x144NegativeGap", &kN, 288, 144, -700, 0, 43008, 41472, 42550, 164, 141696,
     141750},
    // 19 tile rows are read: 96 + 64 * 36 * 19 + 512 = 44384.
    {"Background288x148", &kN, 288, 148, 0, 0, 45056, 42624, 43702, 169, 146016, 146070},
    {"Ending288x148", &kD, 288, 148, 0, 0, 45056, 42624, 43702, 169, 146016, 146070},
    // 13 tiles per tile row: 96 + 64 * 13 * 2 + 512 = 2272.
    {"Background100x16", &kN, 100, 16, 0, 0, 4096, 1600, 2678, 18, 5400, 5454},
    // Rows of 102 bytes padded to 104; with -a 306 padded to 308.
    {"Background102x10", &kN, 102, 10, 0, 0, 4096, 1040, 2118, 11, 3388, 3442},
    {"StaffRoll5x3", &kS, 5, 3, 0, 0, 2048, 24, 1102, 3, 48, 102},
    // One column: rows of 1 byte padded to 4, with -a 3 bytes padded to 4; 7 rows make a group.
    {"Background1x7", &kN, 1, 7, 0, 0, 2048, 28, 1106, 8, 32, 86},
    {"Ending100x16", &kD, 100, 16, 0, 0, 4096, 1600, 2678, 18, 5400, 5454},
    // Positive gaps move the palette on; 96 + 256 + 1500 + 512 = 2364.
    {"BackgroundGap", &kN, 16, 16, 1500, 0, 4096, 256, 1334, 18, 864, 918},
    {"EndingGap", &kD, 16, 16, 1500, 0, 4096, 256, 1334, 18, 864, 918},
    {"EndingNegativeGap", &kS, 16, 16, -1, 0, 2048, 256, 1334, 18, 864, 918},
    // A trailer after the palette: 96 + 256 + 512 + 2000 = 2864.
    {"BackgroundTrailer", &kN, 16, 16, 0, 2000, 4096, 256, 1334, 18, 864, 918},
    // p exactly on a boundary: the next record one whole sector on.
    {"BackgroundOnBoundary", &kN, 16, 16, 0, 3232, 6144, 256, 1334, 18, 864, 918},
    {"EndingOnBoundary", &kD, 16, 16, 1240, 0, 4096, 256, 1334, 18, 864, 918},
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.name;
}

class Shape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shape, WritesTheWholePictureAndFindsTheNextRecord) {
    const ShapeCase& c = GetParam();
    const Command& cmd = *c.command;
    RecordSpec first{make_test_picture(1, c.width, c.height), c.gap, c.trailer};
    RecordSpec second = small_record(2);
    Archive a;
    a.add(cmd.layout, first);
    a.add(cmd.layout, second);
    ASSERT_EQ(a.starts[1], c.next_record) << "the case's next-record offset is wrong";

    for (bool aspect : {false, true}) {
        SCOPED_TRACE(aspect ? "with -a" : "without -a");
        Disc d;
        d.put(cmd, a.bytes);
        std::vector<std::string> options;
        if (aspect) options.push_back("-a");
        RunResult r = d.convert(cmd, options);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, sjis(d.preamble(cmd, aspect) + kAll));
        EXPECT_EQ(r.err, d.echoes(cmd, {1, 2}));
        d.expect_files(cmd, {1, 2});
        const std::string one = d.out + kSep + name_of(cmd, 1);
        expect_same_file(expected_bmp(first.picture, aspect), one);
        expect_same_file(expected_bmp(second.picture, aspect), d.out + kSep + name_of(cmd, 2));

        Bytes bmp = read_file(one);
        ASSERT_GE(bmp.size(), 54u);
        EXPECT_EQ(get_le32(bmp, 18), static_cast<std::uint32_t>(c.width)) << "biWidth";
        EXPECT_EQ(get_le32(bmp, 22),
                  aspect ? c.aspect_height : static_cast<std::uint32_t>(c.height))
            << "biHeight";
        EXPECT_EQ(get_le32(bmp, 34), aspect ? c.aspect_size_image : c.size_image) << "biSizeImage";
        EXPECT_EQ(get_le32(bmp, 2), aspect ? c.aspect_file_size : c.file_size) << "bfSize";
        EXPECT_EQ(bmp.size(), aspect ? c.aspect_file_size : c.file_size) << "file size";
    }
}

INSTANTIATE_TEST_SUITE_P(Records, Shape, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// A last record that the archive cuts short is still written: missing tile bytes are 0,
// missing palette bytes 0xFF.
TEST(BackgroundTruncated, LastRecordIsWrittenWithDefinedFiller) {
    for (const Command* cmd : {&kN, &kD}) {
        const std::size_t tiles_at = cmd->layout == Layout::kBackground ? 96 : 40;
        RecordSpec last{make_test_picture(9, 16, 16)};
        const Bytes rec = build_record(cmd->layout, last);
        for (std::size_t kept : {tiles_at + 100, tiles_at + 256 + 301}) {
            SCOPED_TRACE(std::string("command ") + cmd->letter + ", cut to " +
                         std::to_string(kept));
            RecordSpec first = small_record(8);
            Archive a;
            a.add(cmd->layout, first);
            a.add(Bytes(rec.begin(), rec.begin() + static_cast<long>(kept)));

            IndexedPicture seen = last.picture;
            for (std::int32_t y = 0; y < 16; ++y) {
                for (std::int32_t x = 0; x < 16; ++x) {
                    std::size_t at = tiles_at + 64 * (2 * (y / 8) + x / 8) + 8 * (y % 8) + x % 8;
                    if (at >= kept) seen.pixels[static_cast<std::size_t>(y) * 16 + x] = 0;
                }
            }
            for (std::size_t i = 0; i < 256; ++i) {
                std::size_t at = tiles_at + 256 + 2 * i;
                std::uint16_t hi = at < kept ? rec[at] : 0xFF;
                std::uint16_t lo = at + 1 < kept ? rec[at + 1] : 0xFF;
                seen.palette[i] = static_cast<std::uint16_t>(hi << 8 | lo);
            }
            Disc d;
            d.put(*cmd, a.bytes);
            RunResult r = d.convert(*cmd);
            EXPECT_EQ(r.status, 0) << r.out;
            d.expect_files(*cmd, {1, 2});
            expect_same_file(expected_bmp(first.picture, false), d.out + kSep + name_of(*cmd, 1));
            expect_same_file(expected_bmp(seen, false), d.out + kSep + name_of(*cmd, 2));
        }
    }
}

// ---- Records passed over by -n: the skip of words 6 and 7 ----

// Record 1 is built so that its converted end and its skip end lie in different sectors, with
// decoys where a wrong rule would land: where the converted path goes, where the skip would go
// without word 7, and where it would go with the other layout's constant.
TEST(BackgroundSkip, PassedOverRecordIsSkippedByWordsSixAndSeven) {
    struct SkipCase {
        const Command* command;
        RecordSpec first;
        std::vector<const char*> order;  // after record 1: decoys and the real record 2
        std::int64_t real_at;
    };
    // Background: converted end 96 + 64 + 512 + 1500 = 2172 (next 4096); skip end
    // 32 + word 6 + word 7 = 6150 (next 8192); without word 7 4650 and from the record's start
    // 6118 (both next 6144).
    RecordSpec bg = small_record(1);
    bg.trailer = 1500;
    bg.skip_end = 6150;
    // Ending: converted end 40 + 64 + 512 = 616 (next 2048); skip end 8 + word 6 + word 7 =
    // 4080 (next 4096); without word 7 1980 (next 2048), without the 24 4104 (next 6144).
    RecordSpec ed = small_record(1);
    ed.ending_word7 = 2100;
    ed.skip_end = 4080;
    const SkipCase cases[] = {
        {&kN, bg, {"decoy", "decoy", "real"}, 8192},
        {&kD, ed, {"decoy", "real", "decoy"}, 4096},
        {&kS, ed, {"decoy", "real", "decoy"}, 4096},
    };
    for (const SkipCase& c : cases) {
        const Command& cmd = *c.command;
        SCOPED_TRACE(std::string("command ") + cmd.letter);
        Archive a;
        a.add(cmd.layout, c.first);
        std::vector<RecordSpec> after;
        std::optional<RecordSpec> real;
        for (std::size_t i = 0; i < c.order.size(); ++i) {
            after.push_back(small_record(static_cast<std::uint32_t>(10 + i)));
            a.add(cmd.layout, after.back());
            if (std::string(c.order[i]) == "real") {
                real = after.back();
                ASSERT_EQ(a.starts.back(), c.real_at);
            }
        }
        ASSERT_TRUE(real.has_value());

        Disc d;
        d.put(cmd, a.bytes);
        RunResult r = d.convert(cmd, {"-n2-2"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, sjis(d.preamble(cmd, false) + "No.2 を変換します。\n"));
        d.expect_files(cmd, {2});
        expect_same_file(expected_bmp(real->picture, false), d.out + kSep + name_of(cmd, 2));

        // Converted, the same record is left by the converted path: the first decoy is No.2.
        Disc all;
        all.put(cmd, a.bytes);
        r = all.convert(cmd, {"-n1-2"});
        EXPECT_EQ(r.status, 0) << r.out;
        all.expect_files(cmd, {1, 2});
        expect_same_file(expected_bmp(after[0].picture, false), all.out + kSep + name_of(cmd, 2));
    }
}

// ---- Absurd headers ----

struct AbsurdCase {
    const char* name;
    const Command* command;
    std::optional<std::int32_t> width{}, height{};
    std::int32_t trailer;
};

const AbsurdCase kAbsurd[] = {
    {"WidthZero", &kN, 0, {}, 0},
    {"HeightZero", &kN, {}, 0, 0},
    {"Width9000", &kN, 9000, {}, 0},
    {"Height9000", &kN, {}, 9000, 0},
    {"WidthNegative", &kN, -8, {}, 0},
    {"HeightNegative", &kN, {}, -16, 0},
    {"NegativeTrailer", &kN, {}, {}, -1},
    {"EndingWidthZero", &kD, 0, {}, 0},
    {"EndingWidth9000", &kD, 9000, {}, 0},
    {"StaffRollHeight9000", &kS, {}, 9000, 0},
    {"StaffRollHeightNegative", &kS, {}, -1, 0},
};

void PrintTo(const AbsurdCase& c, std::ostream* os) {
    *os << c.name;
}

class Absurd : public ::testing::TestWithParam<AbsurdCase> {};

TEST_P(Absurd, ReportsTheRecordAfterTheEarlierPictures) {
    const AbsurdCase& c = GetParam();
    const Command& cmd = *c.command;
    RecordSpec one = small_record(1), two = small_record(2), bad = small_record(3);
    bad.width = c.width;
    bad.height = c.height;
    bad.trailer = c.trailer;
    Archive a;
    for (const RecordSpec* r : {&one, &two, &bad}) a.add(cmd.layout, *r);
    a.add(cmd.layout, small_record(4));

    Disc d;
    d.put(cmd, a.bytes);
    RunResult r = d.convert(cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, sjis(d.preamble(cmd, false) + kAll + bad_header(3)));
    EXPECT_EQ(r.err, d.echoes(cmd, {1, 2}));
    d.expect_files(cmd, {1, 2});
    expect_same_file(expected_bmp(one.picture, false), d.out + kSep + name_of(cmd, 1));
    expect_same_file(expected_bmp(two.picture, false), d.out + kSep + name_of(cmd, 2));

    // In order on one screen: the announcement, the two echoes, then the message.
    Disc m;
    m.put(cmd, a.bytes);
    r = m.convert_merged(cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, host_lines(sjis(m.preamble(cmd, false) + kAll) + m.echoes(cmd, {1, 2}) +
                                sjis(bad_header(3))));
}

INSTANTIATE_TEST_SUITE_P(Headers, Absurd, ::testing::ValuesIn(kAbsurd),
                         [](const auto& info) { return std::string(info.param.name); });

// The largest side accepted is 8192.
TEST(BackgroundHeader, SidesOf8192AreAccepted) {
    for (auto [w, h] : {std::pair{8192, 8}, std::pair{8, 8192}}) {
        for (bool aspect : {false, true}) {
            SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + (aspect ? " -a" : ""));
            RecordSpec big{make_test_picture(5, w, h)};
            Archive a;
            a.add(Layout::kBackground, big);
            Disc d;
            d.put(kN, a.bytes);
            std::vector<std::string> options;
            if (aspect) options.push_back("-a");
            RunResult r = d.convert(kN, options);
            EXPECT_EQ(r.status, 0) << r.out;
            d.expect_files(kN, {1});
            expect_same_file(expected_bmp(big.picture, aspect), d.out + host_seps("/Vmxn2001.bmp"));
        }
    }
}

// Gaps, trailers and skips are used as they stand: one that points far beyond the archive
// reads what lies there as the end (palette words 0xFFFF) and then ends the conversion.
TEST(BackgroundHeader, MovesBeyondTheEndEndTheConversion) {
    constexpr std::int32_t kFar = 0x40000000;  // 1 GiB
    struct FarCase {
        const char* name;
        const Command* command;
        std::int32_t gap, trailer;
        bool passed_over;  // -n2: record 1 is passed over by a far skip
    };
    const FarCase cases[] = {
        {"background gap", &kN, kFar, 0, false},
        {"ending gap", &kD, kFar, 0, false},
        {"background trailer", &kN, 0, kFar, false},
        {"background skip", &kN, 0, 0, true},
        {"ending skip", &kS, 0, 0, true},
    };
    for (const FarCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Command& cmd = *c.command;
        RecordSpec first = small_record(1);
        RecordSpec far = small_record(2);
        far.gap = c.gap;
        far.trailer = c.trailer;
        if (c.passed_over) far.skip_end = kFar;
        Archive a;
        a.add(cmd.layout, first);
        // The header of the far record, followed by its body without the gap or the trailer,
        // which would lie far beyond the end of the archive.
        RecordSpec stored = far;
        stored.gap = 0;
        stored.trailer = 0;
        Bytes rec = build_record(cmd.layout, stored);
        Bytes header = record_header(cmd.layout, far);
        std::copy(header.begin(), header.end(), rec.begin());
        a.add(rec);
        a.add(cmd.layout, small_record(3));

        Disc d;
        d.put(cmd, a.bytes);
        if (c.passed_over) {
            RunResult r = d.convert(cmd, {"-n3"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, sjis(d.preamble(cmd, false) + "No.3 を変換します。\n" + kNoPicture));
            d.expect_files(cmd, {});
            continue;
        }
        RunResult r = d.convert(cmd);
        EXPECT_EQ(r.status, 0) << r.out;
        d.expect_files(cmd, {1, 2});
        IndexedPicture seen = far.picture;
        if (c.gap > 0) seen.palette.assign(256, 0xFFFF);
        expect_same_file(expected_bmp(seen, false), d.out + kSep + name_of(cmd, 2));
    }
}

// A record passed over by -n whose skip length is negative would move the archive backwards.
TEST(BackgroundSkip, NegativeSkipOfAPassedOverRecordIsReported) {
    for (const Command* cmd : {&kN, &kD}) {
        SCOPED_TRACE(std::string("command ") + cmd->letter);
        RecordSpec bad = small_record(2);
        // Background: word 6 + word 7 = -1; ending: word 6 + word 7 - 24 = -1.
        bad.skip_end = 31;
        Archive a;
        a.add(cmd->layout, small_record(1));
        a.add(cmd->layout, bad);
        a.add(cmd->layout, small_record(3));
        a.add(cmd->layout, small_record(4));

        Disc d;
        d.put(*cmd, a.bytes);
        RunResult r = d.convert(*cmd, {"-n4"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, sjis(d.preamble(*cmd, false) + "No.4 を変換します。\n" + bad_header(2)));
        EXPECT_EQ(r.err, "");
        d.expect_files(*cmd, {});

        // Converted instead of passed over, the record is fine: its skip is not used.
        Disc all;
        all.put(*cmd, a.bytes);
        r = all.convert(*cmd);
        EXPECT_EQ(r.status, 0) << r.out;
        all.expect_files(*cmd, {1, 2, 3, 4});
        expect_same_file(expected_bmp(bad.picture, false), all.out + kSep + name_of(*cmd, 2));
    }
}

// A skip length of zero passes only to the next sector boundary after the header.
TEST(BackgroundSkip, ZeroSkipMovesToTheNextSector) {
    RecordSpec zero = small_record(1);
    zero.skip_end = 32;  // word 6 + word 7 = 0
    Archive a;
    a.add(Layout::kBackground, zero);
    RecordSpec second = small_record(2);
    a.add(Layout::kBackground, second);
    ASSERT_EQ(a.starts[1], 2048);
    Disc d;
    d.put(kN, a.bytes);
    RunResult r = d.convert(kN, {"-n2"});
    EXPECT_EQ(r.status, 0) << r.out;
    d.expect_files(kN, {2});
    expect_same_file(expected_bmp(second.picture, false), d.out + host_seps("/Vmxn2002.bmp"));
}

// Header values are looked at only for a record that is converted: an absurd record in front
// of the range is passed over by its skip alone.
TEST(BackgroundSkip, AbsurdRecordInFrontOfTheRangeIsPassedOver) {
    for (const Command* cmd : {&kN, &kD}) {
        SCOPED_TRACE(std::string("command ") + cmd->letter);
        RecordSpec absurd = small_record(1);
        absurd.width = 0;
        absurd.height = -5;
        RecordSpec good = small_record(2);
        Archive a;
        a.add(cmd->layout, absurd);
        a.add(cmd->layout, good);
        Disc d;
        d.put(*cmd, a.bytes);
        RunResult r = d.convert(*cmd, {"-n2"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, sjis(d.preamble(*cmd, false) + "No.2 を変換します。\n"));
        d.expect_files(*cmd, {2});
        expect_same_file(expected_bmp(good.picture, false), d.out + kSep + name_of(*cmd, 2));
    }
}

// An output directory that cannot take the file: the path as formed, exit status 1, and no
// file under its final name.
TEST(BackgroundOutput, UnwritableDirectoryIsReported) {
    for (const char* sub : {"missing", "plain/sub"}) {
        SCOPED_TRACE(sub);
        Disc d;
        write_file(d.root / "plain", std::string("a regular file"));
        Archive a;
        a.add(Layout::kBackground, small_record(1));
        a.add(Layout::kBackground, small_record(2));
        d.put(kN, a.bytes);
        const std::string write_dir = d.root / sub;
        RunResult r = d.convert(kN, {"-n2-2"}, "LANG=C", write_dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, sjis(d.preamble(kN, false) + "No.2 を変換します。\n[" + write_dir +
                              host_seps("/Vmxn2002.bmp]に書き込めません。\n")));
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(file_exists(write_dir + host_seps("/Vmxn2002.bmp")));
        d.expect_files(kN, {});
    }
}

}  // namespace
