// End-to-end tests of commands e and w: archives of 37-sector picture records and
// one-sector placeholders are built here, the real program converts them, and every output file
// is compared whole with a BMP built independently from the format rules.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace testing_support;

// Builds eyecatch and wallpaper archives record by record, runs the converter on them and compares
// screen output and files with expectations made from the same in-memory pictures. picture_record
// and placeholder_record give the records, append strings them together, and Disc supplies scratch
// directories, archive paths and the run itself. An archive must be written before convert is
// called, since the program reads it from the scratch disc. expect_same_file then compares an
// output as a whole, and name_of predicts its name from a counter that counts pictures, not
// records.
constexpr std::int32_t kWidth = 320;
constexpr std::int32_t kHeight = 224;
constexpr std::size_t kPictureRecord = archives::kEyecatchRecord;  // 75776
// The first tile byte is at 64 and the tiles take 71680 bytes, so they end at 71744; the 1984
// bytes from there to the palette at 73728 belong to no pixel.
constexpr std::size_t kTileArea = archives::kEyecatchTiles;        // record offset of the tiles
constexpr std::size_t kTileBytes = 320 * 224;                      // 71680
constexpr std::size_t kPaletteAt = archives::kEyecatchPalette;     // 73728
// "うその壁紙" in Shift_JIS.
const Bytes& kMarker = archives::kPlaceholderMarker;

// Both texts are UTF-8 here and go through sjis() wherever the output of a run under LANG=C is
// checked.
const std::string kDescEyecatch = "アイキャッチ画像を変換します。(320x224~)";
const std::string kDescWallpaper = "壁紙、タイトル、ED写真を変換します。(320x224~)";

// ---- Archive builder ----

using archives::eyecatch_pixel_of_tile_byte;

// A picture record: a header that is not the marker, the tiles, filler where nothing is read,
// the palette at the start of sector 36 and a last byte.
Bytes picture_record(const IndexedPicture& pic, Bytes header = {}) {
    // An empty header becomes four bytes that do not match the marker. A test that wants a near
    // miss passes its own header, as the nine-byte case of Sequence does.
    if (header.empty()) header = {'P', 'I', 'C', 'T'};
    return archives::eyecatch_record(pic, header, 0xE7);  // filler: never part of a picture
}

// A placeholder: the marker, then 54 header bytes and a sector rest that must not matter.
Bytes placeholder_record(std::uint8_t fill) {
    // Callers vary the fill byte, so a converter that compared bytes past the marker would fail to
    // recognise some of these records.
    return archives::eyecatch_placeholder(fill);
}

// The picture a record cut to `kept` bytes must give: tile bytes that are not there are 0,
// palette bytes that are not there are 0xFF.
IndexedPicture picture_of_cut_record(const Bytes& rec, std::size_t kept) {
    // Reads the record as if it had no end: an offset at or past kept gives the missing value.
    // With kept at kPaletteAt + 101, palette offset 100 still comes from rec and offset 101 gives
    // 0xFF, so colour 50 keeps its high byte and gets 0xFF as its low byte.
    auto byte = [&](std::size_t at, std::uint8_t missing) { return at < kept ? rec[at] : missing; };
    IndexedPicture pic;
    pic.width = kWidth;
    pic.height = kHeight;
    pic.pixels.resize(kTileBytes);
    for (std::size_t i = 0; i < kTileBytes; ++i) {
        // The record holds its bytes tile by tile while pixels are kept row by row, so each byte
        // is placed through the mapping. A byte that was cut off still has its pixel, which
        // becomes 0.
        pic.pixels[eyecatch_pixel_of_tile_byte(i)] = byte(kTileArea + i, 0);
    }
    for (std::size_t c = 0; c < 256; ++c) {
        // Colour words are big-endian: the byte at the even offset is the high half. A colour with
        // both bytes gone becomes 0xFFFF.
        pic.palette.push_back(static_cast<std::uint16_t>(byte(kPaletteAt + 2 * c, 0xFF) << 8 |
                                                         byte(kPaletteAt + 2 * c + 1, 0xFF)));
    }
    return pic;
}

void append(Bytes& archive, const Bytes& record) {
    archive.insert(archive.end(), record.begin(), record.end());
}

// ---- Runs ----

struct Disc : ScratchDisc {
    // The digit given here goes to ScratchDisc only. archive_path takes a digit of its own, also
    // '2' by default, so a test on disc 3 must pass it in both places.
    explicit Disc(char digit = '2') : ScratchDisc(digit) {}
    std::string archive_path(char command, char digit = '2') const {
        // Command e has one path whatever the digit, while the wallpaper archive carries the digit
        // in its name: 'w' with '3' ends in /velmor1/wpall3.all.
        return command == 'e' ? disc + kSep + host_seps(archives::kEyecatch)
                              : disc + host_seps("/velmor1/wpall") + std::string(1, digit) + ".all";
    }
    std::vector<std::string> env(const std::string& lang = "LANG=C") const {
        return {"TEMP=" + temp, lang};
    }
    // Hides ScratchDisc::convert, so the call inside has to be qualified. It turns the command
    // letter into the string that the base takes.
    RunResult convert(char command, const std::vector<std::string>& options = {},
                      const std::string& lang = "LANG=C", std::string write_dir = "") const {
        return ScratchDisc::convert(std::string(1, command), options, lang, write_dir);
    }
    // Nothing of the run may stay in the temporary directory.
    void expect_no_staging_left() const {
        EXPECT_TRUE(list_dir_matching(temp, "convtemp", ".tmp").empty())
            << "a staging file was left in " << temp;
    }
};

// The assertion returns from this helper alone, so after a missing file the calling test still
// goes on to its next check.
void expect_same_file(const Bytes& expected, const std::string& path) {
    ASSERT_TRUE(file_exists(path)) << path;
    Bytes actual = read_file(path);
    EXPECT_TRUE(expected == actual) << path << "\n" << hex_diff(expected, actual);
}

std::string name_of(char command, int digit, int number) {
    char buf[32];
    if (command == 'e') {
        // The width in %02d is a minimum: 7 gives Vmxec07.bmp and 100 gives Vmxec100.bmp. The
        // digit has no part in eyecatch names.
        std::snprintf(buf, sizeof buf, "Vmxec%02d.bmp", number);
    } else {
        // Disc digit and counter stand side by side, so disc 2 and picture 1 give Vmxwp201.bmp.
        std::snprintf(buf, sizeof buf, "Vmxwp%d%02d.bmp", digit, number);
    }
    return buf;
}

// ---- Archive sequences: pictures, placeholders, odd headers ----

// One letter per record: P a picture, D a placeholder, 9 a picture whose header matches the
// marker in its first nine bytes only, F a last fragment of ten marker bytes (a header read that
// meets the end). The expected screen is written out with '#' for each echoed path, in order.
struct SequenceCase {
    const char* name;
    char command;
    char disc;
    const char* records;
    // Needs as many '#' as records has 'P' and '9' together; the test asserts this before it
    // compares any file.
    const char* screen;
};

// A placeholder prints one dot, and a run of dots is closed by a newline before the next picture
// or at the end of the archive. DDDPDDPD therefore gives three dots and a newline, an echo, two
// dots and a newline, an echo, then one dot and a newline.
const SequenceCase kSequences[] = {
    {"TwoPictures", 'e', '2', "PP", "##"},
    {"PlaceholdersBeforeBetweenAfter", 'e', '2', "DDDPDDPD", "...\n#..\n#.\n"},
    {"PlaceholderRunBetweenPictures", 'e', '2', "PDDP", "#..\n#"},
    {"PlaceholdersOnly", 'e', '2', "DDD", "...\n"},
    {"EmptyArchive", 'e', '2', "", ""},
    {"NineMarkerBytesIsAPicture", 'e', '2', "9P", "##"},
    {"MarkerFragmentAtEndIsNoPlaceholder", 'e', '2', "PDF", "#.\n"},
    {"MarkerFragmentOnly", 'e', '2', "F", ""},
    {"WallpaperDisc2", 'w', '2', "PDP", "#.\n#"},
    {"WallpaperDisc3", 'w', '3', "DP", ".\n#"},
};

// GoogleTest finds this overload and prints the case name in its messages; without it the
// parameter would be shown as raw bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class Sequence : public ::testing::TestWithParam<SequenceCase> {};

// Walks records to build the archive and screen to build the expectations, then runs the program
// twice: with the two streams apart, and with both on one file. Only the second run can show the
// order of dots and echoes.
TEST_P(Sequence, WritesEveryPictureAndPrintsTheDots) {
    const SequenceCase& c = GetParam();
    Disc d(c.disc);
    Bytes archive;
    std::vector<IndexedPicture> pictures;
    for (const char* r = c.records; *r != '\0'; ++r) {
        // The seed is the record's position plus one, so PDDP uses seeds 1 and 4. Pictures of one
        // archive differ, and a swapped or repeated one shows in the file comparison.
        std::uint32_t seed = static_cast<std::uint32_t>(r - c.records) + 1;
        switch (*r) {
            case 'P':
                pictures.push_back(make_test_picture(seed, kWidth, kHeight));
                append(archive, picture_record(pictures.back()));
                break;
            case '9': {
                // Nine bytes agree with the marker and the tenth is made to differ, so a converter
                // that compares too few bytes would take this picture for a placeholder.
                Bytes header(kMarker.begin(), kMarker.begin() + 9);
                header.push_back(0x87);
                pictures.push_back(make_test_picture(seed, kWidth, kHeight));
                append(archive, picture_record(pictures.back(), header));
                break;
            }
            case 'D':
                append(archive, placeholder_record(static_cast<std::uint8_t>(0x30 + seed)));
                break;
            case 'F':
                // Ten bytes are fewer than the 64 of a header, so this last piece must give
                // neither a dot nor a picture.
                append(archive, kMarker);
                break;
        }
    }
    write_file(d.archive_path(c.command, c.disc), archive);

    std::vector<std::string> names;
    std::string echoes, screen_out, merged;
    for (const char* s = c.screen; *s != '\0'; ++s) {
        if (*s == '#') {
            // The number comes from the pictures named so far, so placeholders use up no number:
            // in DDDPDDPD the two files are 01 and 02.
            names.push_back(name_of(c.command, c.disc - '0', static_cast<int>(names.size()) + 1));
            echoes += d.out + kSep + names.back() + "\r\n";
            merged += d.out + kSep + names.back() + "\r\n";
        } else {
            screen_out += *s;
            merged += *s;
        }
    }
    // Guards the loop below, which indexes pictures by the position in names.
    ASSERT_EQ(names.size(), pictures.size()) << "the case's screen and records disagree";
    const std::string preamble = sjis(expected_preamble(
        d.temp + kSep, c.disc - '0', c.command == 'e' ? kDescEyecatch : kDescWallpaper, false));

    RunResult r = d.convert(c.command);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, preamble + screen_out);
    EXPECT_EQ(r.err, echoes);
    // The names are in number order, which with two digits is also the sorted order of the
    // listing. Equality also rules out extra files.
    EXPECT_EQ(list_dir(d.out), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        expect_same_file(expected_bmp(pictures[i], false), d.out + kSep + names[i]);
    }
    d.expect_no_staging_left();

    // The same run with both streams on one file: each echo comes in its place among the dots.
    RunResult m = run_merged({std::string(1, c.command), d.out, d.disc}, d.env());
    EXPECT_EQ(m.status, 0);
    // A dot still held in a buffer when the next echo is written would land after it here,
    // although the two separate streams above would look right.
    EXPECT_EQ(m.out, host_lines(preamble + merged));
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Archives, Sequence, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Where the pixels of a record go ----

TEST(EyecatchPixels, RecordBytesLandOnTheirPixels) {
    struct Spot {
        std::size_t record_byte;
        std::int32_t x, y;
    };
    // Byte 64 starts the first 8 x 8 tile, so 72 is eight bytes on and begins its second row. 128
    // is one tile of 64 bytes on, at x 8. 2624 is 40 tiles or 2560 bytes on, which starts the next
    // band at y 8. 71743 is the last tile byte.
    const Spot spots[] = {{64, 0, 0},  {71, 7, 0},   {72, 0, 1},
                          {128, 8, 0}, {2624, 0, 8}, {71743, 319, 223}};
    // All pixels and colours are 0, so a non-zero byte in the pixel area can come only from a spot
    // set below.
    IndexedPicture blank{kWidth, kHeight, Bytes(kTileBytes, 0), std::vector<std::uint16_t>(256)};
    Bytes rec = picture_record(blank);
    for (std::size_t i = 0; i < std::size(spots); ++i) {
        rec[spots[i].record_byte] = static_cast<std::uint8_t>(11 + i);
    }
    Disc d;
    write_file(d.archive_path('e'), rec);
    RunResult r = d.convert('e');
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes bmp = read_file(d.out + host_seps("/Vmxec01.bmp"));
    // The size is 54 header bytes, 256 palette entries of 4 bytes and 71680 pixels, so the pixels
    // start at 1078.
    ASSERT_EQ(bmp.size(), 72758u);
    int marked = 0;
    for (std::size_t i = 1078; i < bmp.size(); ++i) marked += bmp[i] != 0;
    EXPECT_EQ(marked, 6) << "only the six marked bytes may be non-zero";
    for (std::size_t i = 0; i < std::size(spots); ++i) {
        const Spot& s = spots[i];
        SCOPED_TRACE("record byte " + std::to_string(s.record_byte));
        // BMP rows are stored bottom-up.
        std::size_t at = 1078 + static_cast<std::size_t>(kHeight - 1 - s.y) * kWidth + s.x;
        // For the spot at (0, 0) the row offset is 223 * 320, which gives byte 72438; (319, 223)
        // lies in the first stored row, at byte 1397. Each spot has its own value from 11 to 16,
        // so two exchanged spots fail.
        EXPECT_EQ(bmp[at], 11 + i);
    }
}

// ---- Aspect correction ----

TEST(EyecatchAspect, StretchesEverySevenRowsToEight) {
    for (char command : {'e', 'w'}) {
        SCOPED_TRACE(std::string("command ") + command);
        Disc d;
        IndexedPicture first = make_test_picture(101, kWidth, kHeight);
        IndexedPicture second = make_test_picture(102, kWidth, kHeight);
        Bytes archive;
        append(archive, placeholder_record(0));
        append(archive, picture_record(first));
        append(archive, picture_record(second));
        write_file(d.archive_path(command), archive);

        RunResult r = d.convert(command, {"-a"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  sjis(expected_preamble(d.temp + kSep, 2,
                                         command == 'e' ? kDescEyecatch : kDescWallpaper, true)) +
                      ".\n");
        const std::string one = d.out + kSep + name_of(command, 2, 1);
        const std::string two = d.out + kSep + name_of(command, 2, 2);
        EXPECT_EQ(r.err, one + "\r\n" + two + "\r\n");
        expect_same_file(expected_bmp(first, true), one);
        expect_same_file(expected_bmp(second, true), two);
        d.expect_no_staging_left();

        // Output rows counted from the bottom that carry one source row unblended.
        Bytes bmp = read_file(one);
        // 224 rows are 32 groups of seven and become 256. With 960 bytes a row and 54 header bytes
        // that makes 245814, and no palette is stored.
        ASSERT_EQ(bmp.size(), 245814u);
        // The bottom group takes source rows 223 to 217 to output rows 0 to 7, and its two ends
        // are unblended. Row 8 starts the next group with source row 216, and row 255 ends the
        // last one with source row 0.
        const std::pair<int, int> unblended[] = {{0, 223}, {7, 217}, {8, 216}, {255, 0}};
        for (auto [out_row, src_row] : unblended) {
            SCOPED_TRACE("output row " + std::to_string(out_row));
            // Steps of 53 give seven columns, from 0 to 318, each at a different place within its
            // 8-pixel tile.
            for (std::int32_t x = 0; x < kWidth; x += 53) {
                // The colour word has red in its low five bits, green above it and blue in bits 10
                // to 14, while the file stores blue first.
                std::uint16_t c = first.palette[first.pixels[src_row * kWidth + x]];
                std::size_t at = 54 + static_cast<std::size_t>(out_row) * 960 + 3 * x;
                EXPECT_EQ(bmp[at], expected_level((c >> 10) & 31)) << "blue, x " << x;
                EXPECT_EQ(bmp[at + 1], expected_level((c >> 5) & 31)) << "green, x " << x;
                EXPECT_EQ(bmp[at + 2], expected_level(c & 31)) << "red, x " << x;
            }
        }
    }
}

// ---- A last record cut short ----

TEST(EyecatchTruncated, LastRecordIsWrittenWholeWithDefinedFiller) {
    const std::size_t cuts[] = {
        kTileArea,           // header only: no tile byte, no palette byte
        kTileArea + 3000,    // inside the tile area
        kPaletteAt,          // the tiles whole, no palette
        kPaletteAt + 101,    // inside the palette, half a colour word
        kPaletteAt + 512,    // right after the palette
        kPictureRecord - 1,  // all but the record's last byte
    };
    for (std::size_t kept : cuts) {
        SCOPED_TRACE("last record cut to " + std::to_string(kept) + " bytes");
        Disc d;
        IndexedPicture first = make_test_picture(7, kWidth, kHeight);
        Bytes last = picture_record(make_test_picture(8, kWidth, kHeight));
        Bytes archive = picture_record(first);
        archive.insert(archive.end(), last.begin(), last.begin() + static_cast<long>(kept));
        write_file(d.archive_path('e'), archive);

        RunResult r = d.convert('e');
        EXPECT_EQ(r.status, 0);
        // Even a record of which only the 64 header bytes are left is numbered, written and echoed
        // like a whole one.
        EXPECT_EQ(r.err,
                  d.out + host_seps("/Vmxec01.bmp\r\n") + d.out + host_seps("/Vmxec02.bmp\r\n"));
        EXPECT_EQ(list_dir(d.out), (std::vector<std::string>{"Vmxec01.bmp", "Vmxec02.bmp"}));
        expect_same_file(expected_bmp(first, false), d.out + host_seps("/Vmxec01.bmp"));
        expect_same_file(expected_bmp(picture_of_cut_record(last, kept), false),
                         d.out + host_seps("/Vmxec02.bmp"));
        d.expect_no_staging_left();
    }
}

TEST(EyecatchOutput, ReplacesAnExistingFile) {
    Disc d;
    IndexedPicture pic = make_test_picture(3, kWidth, kHeight);
    write_file(d.archive_path('e'), picture_record(pic));
    // The old file is longer than the 72758 bytes of the new one, so writing over it without
    // cutting it would leave a tail of x.
    write_file(d.out + host_seps("/Vmxec01.bmp"), std::string(100000, 'x'));
    RunResult r = d.convert('e');
    EXPECT_EQ(r.status, 0);
    expect_same_file(expected_bmp(pic, false), d.out + host_seps("/Vmxec01.bmp"));
    EXPECT_EQ(list_dir(d.out), std::vector<std::string>{"Vmxec01.bmp"});
}

// The range of -n belongs to commands n, d and s only.
TEST(EyecatchOutput, RangeOptionChangesNothing) {
    Disc d;
    IndexedPicture one = make_test_picture(21, kWidth, kHeight);
    IndexedPicture two = make_test_picture(22, kWidth, kHeight);
    Bytes archive = picture_record(one);
    append(archive, picture_record(two));
    write_file(d.archive_path('w'), archive);
    // The option would pick picture 2 alone if it applied; both pictures are expected, under their
    // usual numbers.
    RunResult r = d.convert('w', {"-n2-2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sjis(expected_preamble(d.temp + kSep, 2, kDescWallpaper, false)));
    EXPECT_EQ(list_dir(d.out), (std::vector<std::string>{"Vmxwp201.bmp", "Vmxwp202.bmp"}));
    expect_same_file(expected_bmp(one, false), d.out + host_seps("/Vmxwp201.bmp"));
    expect_same_file(expected_bmp(two, false), d.out + host_seps("/Vmxwp202.bmp"));
}

// The counter is not limited to two digits: the hundredth picture is Vmxec100.bmp.
TEST(EyecatchOutput, HundredthPictureHasThreeDigits) {
    Disc d;
    Bytes archive;
    IndexedPicture last;
    for (int i = 1; i <= 100; ++i) {
        IndexedPicture pic = make_test_picture(static_cast<std::uint32_t>(i), kWidth, kHeight);
        append(archive, picture_record(pic));
        if (i == 100) last = pic;
    }
    write_file(d.archive_path('e'), archive);
    RunResult r = d.convert('e');
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> names;
    std::string echoes;
    for (int i = 1; i <= 100; ++i) {
        names.push_back(name_of('e', 2, i));
        echoes += d.out + kSep + names.back() + "\r\n";
    }
    EXPECT_EQ(names.back(), "Vmxec100.bmp");
    EXPECT_EQ(r.err, echoes);
    // Sorting has to wait until the echoes are compared, because those come in number order. In
    // the listing Vmxec100.bmp stands between Vmxec10.bmp and Vmxec11.bmp.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_dir(d.out), names);
    expect_same_file(expected_bmp(last, false), d.out + host_seps("/Vmxec100.bmp"));
    d.expect_no_staging_left();
}

// ---- An output directory that cannot take the file ----

struct UnwritableCase {
    const char* name;
    bool read_only;   // an existing directory without write permission
    const char* sub;  // the Write_Dir below the scratch root
};

void PrintTo(const UnwritableCase& c, std::ostream* os) {
    *os << c.name;
}

class Unwritable : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(Unwritable, ReportsThePathAndStops) {
    const UnwritableCase& c = GetParam();
#ifdef _WIN32
    if (c.read_only) GTEST_SKIP() << "Windows has no write permission bits on a directory";
#else
    if (c.read_only && ::geteuid() == 0) {
        GTEST_SKIP() << "as root a read-only directory is still writable";
    }
#endif
    Disc d;
    const std::string write_dir = d.root / c.sub;
    // The case with plain/sub needs this file: a path that goes through a regular file cannot be
    // opened or created.
    write_file(d.root / "plain", std::string("a regular file"));
#ifndef _WIN32
    if (c.read_only) {
        make_dirs(write_dir);
        ASSERT_EQ(::chmod(write_dir.c_str(), 0555), 0);
    }
#endif
    // The leading placeholder shows that its line of dots is closed before the error message, and
    // the second picture shows that the run stops at the first failure.
    Bytes archive = placeholder_record(1);
    append(archive, picture_record(make_test_picture(1, kWidth, kHeight)));
    append(archive, picture_record(make_test_picture(2, kWidth, kHeight)));
    write_file(d.archive_path('e'), archive);

    RunResult r = d.convert('e', {}, "LANG=C", write_dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, sjis(expected_preamble(d.temp + kSep, 2, kDescEyecatch, false) + ".\n[" +
                          write_dir + host_seps("/Vmxec01.bmp]に書き込めません。\n")));
    // A path is echoed only for a picture that was written, so nothing may appear here.
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(file_exists(write_dir + host_seps("/Vmxec01.bmp")));
    EXPECT_FALSE(file_exists(write_dir + host_seps("/Vmxec02.bmp")));
    if (c.read_only) {
        EXPECT_TRUE(list_dir(write_dir).empty());
    }
    d.expect_no_staging_left();
}

const UnwritableCase kUnwritable[] = {
    {"Missing", false, "missing"},
    {"MissingNested", false, "missing/deeper"},
    {"UnderARegularFile", false, "plain/sub"},
    {"ReadOnly", true, "readonly"},
};

INSTANTIATE_TEST_SUITE_P(Dirs, Unwritable, ::testing::ValuesIn(kUnwritable),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Standard output, byte for byte, in both encodings ----

struct ScreenCase {
    char command;
    bool aspect;
    bool utf8;
};

TEST(EyecatchScreen, StandardOutputBytesInBothEncodings) {
    const ScreenCase cases[] = {
        {'e', false, false}, {'e', false, true}, {'e', true, false}, {'e', true, true},
        {'w', false, false}, {'w', false, true}, {'w', true, false}, {'w', true, true},
    };
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(std::string("command ") + c.command + (c.aspect ? " -a" : "") +
                     (c.utf8 ? " UTF-8" : " Shift_JIS"));
        Disc d;
        Bytes archive = placeholder_record(9);
        append(archive, picture_record(make_test_picture(5, kWidth, kHeight)));
        // This placeholder ends the archive, so its dot must get its newline with no picture after
        // it.
        append(archive, placeholder_record(10));
        write_file(d.archive_path(c.command), archive);

        std::vector<std::string> options;
        if (c.aspect) options.push_back("-a");
        RunResult r = d.convert(c.command, options, c.utf8 ? "LANG=C.UTF-8" : "LANG=C");
        const std::string text =
            expected_preamble(d.temp + kSep, 2, c.command == 'e' ? kDescEyecatch : kDescWallpaper,
                              c.aspect) +
            ".\n.\n";
        EXPECT_EQ(r.status, 0);
        // The expected text is held in UTF-8; under LANG=C the same text is compared after
        // conversion to Shift_JIS.
        EXPECT_EQ(r.out, c.utf8 ? text : sjis(text));
        EXPECT_EQ(r.err, d.out + kSep + name_of(c.command, 2, 1) + "\r\n");
    }
}

}  // namespace
