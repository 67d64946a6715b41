// The sheets beside disc images, parsed in process: each text gives the first track (its file,
// frame size, bytes before it and pregap), as cue, cdrdao and CloneCD tools write them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disc/sheets.hpp"
#include "host/files.hpp"

namespace {

using disc::sheets::FirstTrack;

using disc::sheets::Kind;

// One row of the parameterised test. The label becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct SheetCase {
    const char* label;
    Kind kind;
    std::string text;
    // No value means that the parser must find no track. The file offset counts bytes and the
    // start frame counts frames, so a time in a .toc can end up as either: "00:00:10" after a file
    // name is 10 * 2352 = 23520 bytes, while START 00:02:00 is 150 frames.
    std::optional<FirstTrack> want;  // file, frame size, file offset, start frame, file line
};

// GoogleTest prints a parameter through this operator when a test fails; without it the message
// would show the raw bytes of the struct. It has to stay in the struct's namespace to be found.
std::ostream& operator<<(std::ostream& os, const SheetCase& c) {
    return os << c.label;
}

std::string cue(const std::string& file, const std::string& mode, const std::string& index) {
    return "FILE " + file + " BINARY\r\n  TRACK 01 " + mode + "\r\n    INDEX 01 " + index + "\r\n";
}

// A static inside a function is built at the first call, so the test registration, which runs
// before main, can use the table whatever the order of initialisation.
const std::vector<SheetCase>& sheet_cases() {
    // The mode sets the frame size; an unknown one gives size 0 but still a track. Times are
    // minutes, seconds and frames: 99:59:74 is (99 * 60 + 59) * 75 + 74 = 449999, and a malformed
    // time counts as 0. In a .toc the ZERO length comes off START: 00:03:00 less 00:02:00 is 225 -
    // 150 = 75. A time after a "#" offset is a length and leaves the offset alone.
    static const std::vector<SheetCase> cases = {
        {"cue_mode1_raw", Kind::kCue, cue("\"disc.bin\"", "MODE1/2352", "00:00:00"),
         FirstTrack{"disc.bin", 2352, 0, 0, 1}},
        {"cue_mode2_raw", Kind::kCue, cue("\"disc.bin\"", "MODE2/2352", "00:00:00"),
         FirstTrack{"disc.bin", 2352, 0, 0, 1}},
        {"cue_cooked", Kind::kCue, cue("\"disc.iso\"", "MODE1/2048", "00:00:00"),
         FirstTrack{"disc.iso", 2048, 0, 0, 1}},
        {"cue_headerless", Kind::kCue, cue("\"disc.bin\"", "MODE2/2336", "00:00:00"),
         FirstTrack{"disc.bin", 2336, 0, 0, 1}},
        {"cue_audio_first", Kind::kCue, cue("\"disc.bin\"", "AUDIO", "00:00:00"),
         FirstTrack{"disc.bin", 2352, 0, 0, 1}},
        {"cue_unknown_mode", Kind::kCue, cue("\"disc.bin\"", "CDG", "00:00:00"),
         FirstTrack{"disc.bin", 0, 0, 0, 1}},
        // Seventy-five frames a second, sixty seconds a minute.
        {"cue_two_second_pregap", Kind::kCue, cue("\"d.bin\"", "MODE1/2352", "00:02:00"),
         FirstTrack{"d.bin", 2352, 0, 150, 1}},
        {"cue_last_frame_of_a_second", Kind::kCue, cue("\"d.bin\"", "MODE1/2352", "00:00:74"),
         FirstTrack{"d.bin", 2352, 0, 74, 1}},
        {"cue_minute_second_frame", Kind::kCue, cue("\"d.bin\"", "MODE1/2352", "01:01:74"),
         FirstTrack{"d.bin", 2352, 0, (60 + 1) * 75 + 74, 1}},
        {"cue_largest_time", Kind::kCue, cue("\"d.bin\"", "MODE1/2352", "99:59:74"),
         FirstTrack{"d.bin", 2352, 0, 449999, 1}},
        {"cue_time_not_a_time", Kind::kCue, cue("\"d.bin\"", "MODE1/2352", "00:02"),
         FirstTrack{"d.bin", 2352, 0, 0, 1}},
        {"cue_index_0_before_1", Kind::kCue,
         "FILE \"d.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 00 00:00:00\n  INDEX 01 00:03:00\n",
         FirstTrack{"d.bin", 2352, 0, 225, 1}},
        {"cue_byte_order_mark_and_remarks", Kind::kCue,
         "\xEF\xBB\xBFREM made by a tool\r\nREM COMMENT \"x\"\r\n" +
             cue("\"d.bin\"", "MODE1/2352", "00:00:00"),
         FirstTrack{"d.bin", 2352, 0, 0, 3}},
        {"cue_lower_case", Kind::kCue,
         "file \"d.bin\" binary\n  track 01 mode1/2352\n    index 01 00:02:00\n",
         FirstTrack{"d.bin", 2352, 0, 150, 1}},
        {"cue_backslash_in_name", Kind::kCue, cue("\"images\\disc.bin\"", "MODE1/2352", "00:00:00"),
         FirstTrack{"images\\disc.bin", 2352, 0, 0, 1}},
        {"cue_slash_in_name", Kind::kCue, cue("\"images/disc.bin\"", "MODE1/2352", "00:00:00"),
         FirstTrack{"images/disc.bin", 2352, 0, 0, 1}},
        {"cue_unquoted_name_with_blanks", Kind::kCue, cue("my disc.bin", "MODE1/2352", "00:00:00"),
         FirstTrack{"my disc.bin", 2352, 0, 0, 1}},
        {"cue_second_file_is_not_the_first_track", Kind::kCue,
         cue("\"one.bin\"", "MODE1/2352", "00:00:00") +
             "FILE \"two.bin\" BINARY\n  TRACK 02 AUDIO\n",
         FirstTrack{"one.bin", 2352, 0, 0, 1}},
        {"cue_without_file", Kind::kCue, "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\n", std::nullopt},
        // cdrdao: zero sectors the file does not hold come off the start of index 1.
        {"toc_zero_and_start", Kind::kToc,
         "CD_ROM\n\n// Track 1\nTRACK MODE1_RAW\nNO COPY\nZERO MODE1_RAW 00:02:00\n"
         "DATAFILE \"game.bin\" #23520 00:10:00 // length in bytes: 1764000\nSTART 00:02:00\n",
         FirstTrack{"game.bin", 2352, 23520, 0, 7}},
        {"toc_start_past_the_zero_sectors", Kind::kToc,
         "CD_ROM\nTRACK MODE1_RAW\nZERO 00:02:00\nDATAFILE \"g.bin\"\nSTART 00:03:00\n",
         FirstTrack{"g.bin", 2352, 0, 75, 4}},
        {"toc_start_without_time", Kind::kToc,
         "CD_ROM\nTRACK MODE1_RAW\nZERO MODE1_RAW 00:01:00\nDATAFILE \"g.bin\"\nSTART\n",
         FirstTrack{"g.bin", 2352, 0, 0, 4}},
        {"toc_start_without_zero", Kind::kToc,
         "CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"g.bin\"\nSTART 00:02:00\n",
         FirstTrack{"g.bin", 2352, 0, 150, 3}},
        {"toc_cooked_with_byte_offset", Kind::kToc,
         "CD_ROM\nTRACK MODE1\nDATAFILE \"g.iso\" #4096\n", FirstTrack{"g.iso", 2048, 4096, 0, 3}},
        {"toc_form1", Kind::kToc, "CD_ROM_XA\nTRACK MODE2_FORM1\nDATAFILE \"g.bin\"\n",
         FirstTrack{"g.bin", 2048, 0, 0, 3}},
        {"toc_file_with_time_offset", Kind::kToc,
         "CD_ROM\nTRACK MODE2_RAW\nFILE \"g.bin\" 00:00:10\n",
         FirstTrack{"g.bin", 2352, 23520, 0, 3}},
        {"toc_backslash_in_name", Kind::kToc, "CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"sub\\g.bin\"\n",
         FirstTrack{"sub\\g.bin", 2352, 0, 0, 3}},
        {"toc_without_file", Kind::kToc, "CD_ROM\nTRACK MODE1_RAW\nZERO 00:02:00\n", std::nullopt},
        {"toc_lower_case", Kind::kToc,
         "cd_rom\ntrack mode1_raw\nzero 00:01:00\ndatafile \"g.bin\" #2352\nstart 00:01:00\n",
         FirstTrack{"g.bin", 2352, 2352, 0, 4}},
    };
    return cases;
}

// Needs no set-up of its own. The plain TESTs below share only the name: they run as SheetTexts,
// the parameterised ones as Sheets/SheetTexts.
class SheetTexts : public ::testing::TestWithParam<SheetCase> {};

TEST_P(SheetTexts, GiveTheFirstTrack) {
    const SheetCase& c = GetParam();
    // Recognition is checked in both directions and from the text alone: each .toc row must be
    // known by its content, in lower case too, and no cue sheet may be taken for one.
    EXPECT_EQ(disc::sheets::is_toc(c.text), c.kind == Kind::kToc);
    // The parser is picked by the row's kind and not by is_toc, so a text recognised wrongly still
    // has its parsing checked.
    const std::optional<FirstTrack> got =
        c.kind == Kind::kToc ? disc::sheets::parse_toc(c.text) : disc::sheets::parse_cue(c.text);
    // Has to come before the fields are read: once both agree, the single check of got below also
    // covers c.want.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) return;
    EXPECT_EQ(got->file, c.want->file);
    EXPECT_EQ(got->frame_size, c.want->frame_size);
    EXPECT_EQ(got->file_offset, c.want->file_offset);
    EXPECT_EQ(got->start_frame, c.want->start_frame);
    EXPECT_EQ(got->file_line, c.want->file_line);
}

// Names each test after its row, such as Sheets/SheetTexts.GiveTheFirstTrack/cue_cooked, instead
// of by its index, so a row can be run alone and keeps its name when others are added.
INSTANTIATE_TEST_SUITE_P(Sheets, SheetTexts, ::testing::ValuesIn(sheet_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The files a sheet names, by which a set folder keeps the sheet and its data files together, and
// the first track's file that the reader opens: one rule for both.
TEST(SheetTexts, FileNamesAndTheFirstTracksFile) {
    struct Case {
        const char* label;
        // Takes part in the decision: "game.TOC" makes a .toc of a text that has no CD_ROM line.
        const char* sheet_name;
        std::string text;
        Kind kind;
        std::vector<std::string> files;
        // An empty string differs from no value: it stands for a track that was found but whose
        // file has no name.
        std::optional<std::string> first;  // the first track's file; nothing without a track
    };
    // Names are kept as written, in order and with repeats, so disc2.bin appears twice in the .toc
    // that uses it for two tracks. An unclosed quote names no file in either format, but the cue
    // parser still returns a track, with an empty name, where the .toc parser returns none. A bare
    // name counts in a cue sheet only.
    const std::vector<Case> cases = {
        {"cue_two_files_bom_crlf_any_case",
         "disc1.cue",
         "\xEF\xBB\xBF"
         "FILE \"Disc 1 (Track 1).bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n"
         "    INDEX 01 00:00:00\r\nfile \"Disc 1 (Track 2).bin\" BINARY\r\n  TRACK 02 AUDIO\r\n",
         Kind::kCue,
         {"Disc 1 (Track 1).bin", "Disc 1 (Track 2).bin"},
         "Disc 1 (Track 1).bin"},
        {"cue_bare_name_with_blanks",
         "my disc.cue",
         "FILE my disc.iso BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n",
         Kind::kCue,
         {"my disc.iso"},
         "my disc.iso"},
        {"cue_bare_name_without_type",
         "d.cue",
         "FILE disc.img\nTRACK 01 MODE1/2352\n",
         Kind::kCue,
         {"disc.img"},
         "disc.img"},
        {"cue_names_as_written_with_either_separator",
         "d.cue",
         "FILE \"sub\\dir\\a.bin\" BINARY\nTRACK 01 MODE1/2352\nFILE \"../b.bin\" MOTOROLA\n",
         Kind::kCue,
         {"sub\\dir\\a.bin", "../b.bin"},
         "sub\\dir\\a.bin"},
        {"cue_line_ends_of_cr_alone",
         "d.cue",
         "FILE \"a.bin\" BINARY\rTRACK 01 MODE1/2352\rFILE \"b.bin\" BINARY\r",
         Kind::kCue,
         {"a.bin", "b.bin"},
         "a.bin"},
        {"cue_takes_no_datafile",
         "d.cue",
         "DATAFILE \"x.bin\"\nFILE \"y.bin\" BINARY\n",
         Kind::kCue,
         {"y.bin"},
         "y.bin"},
        {"cue_unclosed_quote_names_nothing",
         "d.cue",
         "FILE \"disc1.bin BINARY\nTRACK 01 MODE1/2352\n",
         Kind::kCue,
         {},
         ""},
        {"cue_words_that_only_begin_like_file",
         "d.cue",
         "FILENAME \"x.bin\"\nREM FILE \"y.bin\"\n",
         Kind::kCue,
         {},
         std::nullopt},
        {"toc_every_kind_of_file_line",
         "disc2.toc",
         "CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"disc2.bin\" 00:10:00\n"
         "TRACK AUDIO\nFILE \"disc2.bin\" #1234 0\nAUDIOFILE \"track2.wav\" 0\n",
         Kind::kToc,
         {"disc2.bin", "disc2.bin", "track2.wav"},
         "disc2.bin"},
        {"toc_any_case",
         "game.toc",
         "cd_rom\ntrack mode1\nDataFile \"g.iso\"\ntrack audio\naudiofile \"t2.wav\" 0\n",
         Kind::kToc,
         {"g.iso", "t2.wav"},
         "g.iso"},
        {"toc_by_its_name_alone",
         "game.TOC",
         "DATAFILE \"g.bin\"\n",
         Kind::kToc,
         {"g.bin"},
         std::nullopt},
        {"toc_bare_name_names_nothing",
         "game.toc",
         "CD_ROM\nTRACK MODE1\nDATAFILE g.iso\n",
         Kind::kToc,
         {},
         std::nullopt},
        {"toc_unclosed_quote_names_nothing",
         "game.toc",
         "CD_ROM\nTRACK MODE1\nDATAFILE \"g.iso\n",
         Kind::kToc,
         {},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The kind found here, not the expected one, goes into the calls below, so the three
        // functions are tested in the chain in which they depend on each other.
        const Kind kind = disc::sheets::kind_of(c.sheet_name, c.text);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(disc::sheets::file_names(c.text, kind), c.files);
        const std::optional<FirstTrack> track =
            kind == Kind::kToc ? disc::sheets::parse_toc(c.text) : disc::sheets::parse_cue(c.text);
        // A mismatch ends the whole test, not just this case, because the comparison below would
        // read a missing value.
        ASSERT_EQ(track.has_value(), c.first.has_value());
        if (track) {
            EXPECT_EQ(track->file, *c.first);
        }
    }
}

TEST(SheetTexts, CloneCdIsKnownByItsFirstSection) {
    // A byte order mark, blanks and the case of the letters do not matter, but the section must
    // come first: further down, after another section, it does not count.
    EXPECT_TRUE(disc::sheets::is_clone_cd("[CloneCD]\r\nVersion=3\r\n"));
    EXPECT_TRUE(disc::sheets::is_clone_cd("\xEF\xBB\xBF  [clonecd]\n"));
    EXPECT_FALSE(disc::sheets::is_clone_cd("[Disc]\nTocEntries=4\n[CloneCD]\n"));
    EXPECT_FALSE(disc::sheets::is_clone_cd("FILE \"d.bin\" BINARY\n"));
}

// A sheet is small text: a larger file or one with a NUL byte is none, and is not parsed.
TEST(SheetTexts, OnlySmallTextIsASheet) {
    // Exactly the largest size allowed, so one more blank crosses the limit. The text is all
    // blanks, which shows that the size check does not ask for any sheet content.
    const std::string at_cap(disc::sheets::kMaxSheetBytes, ' ');
    EXPECT_TRUE(disc::sheets::sheet_text(at_cap));
    disc::Result<std::string> over = disc::sheets::sheet_text(at_cap + " ");
    // problem() is read next and needs a failed result, hence the assertion that stops the test.
    ASSERT_FALSE(over);
    EXPECT_EQ(over.problem().fault, disc::Fault::kSheetTooLarge);
    std::string with_nul = "FILE \"a";
    // Added as a single character, because a literal converted to a string would end at the NUL
    // and leave no NUL to find.
    with_nul += '\0';
    with_nul += "b\" BINARY\n";
    // Empty text and text with a NUL share one fault, apart from the one for size, so a caller can
    // tell a sheet that is too large from something that is no sheet.
    for (const std::string& text : {std::string(), with_nul}) {
        disc::Result<std::string> none = disc::sheets::sheet_text(text);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.problem().fault, disc::Fault::kNotAnImage);
    }
}

// A sheet's file name is found with either slash as a separator, on every host; the sheet's own
// path keeps the host's rule.
TEST(SheetPaths, BothSlashesSeparateASheetsFileName) {
#ifdef _WIN32
    EXPECT_EQ(host::native_path("images\\sub/disc.bin"), "images\\sub\\disc.bin");
    // The separator stays at the end of the directory, so a file name can be appended directly.
    // "D:" gets none, since "D:\" would mean the root of the drive and not its current directory.
    EXPECT_EQ(host::directory_of("C:/discs/game.cue"), "C:/discs/");
    EXPECT_EQ(host::directory_of("D:game.cue"), "D:");
    EXPECT_EQ(host::directory_of("discs\\game.cue"), "discs\\");
    EXPECT_TRUE(host::is_absolute_path("C:\\discs\\disc.bin"));
    EXPECT_TRUE(host::is_absolute_path("/discs/disc.bin"));
#else
    EXPECT_EQ(host::native_path("images\\sub/disc.bin"), "images/sub/disc.bin");
    EXPECT_EQ(host::directory_of("/discs/game.cue"), "/discs/");
    // Here a backslash is an ordinary character of a file name, so this path has no directory
    // part.
    EXPECT_EQ(host::directory_of("out\\game.cue"), "");
    EXPECT_FALSE(host::is_absolute_path("C:\\discs\\disc.bin"));
    // The order of the two calls matters: only after native_path has turned the backslashes into
    // slashes does the name begin with the root.
    EXPECT_TRUE(host::is_absolute_path(host::native_path("\\discs\\disc.bin")));
#endif
    // A bare name gives an empty directory on every host, so a data file beside such a sheet is
    // looked up relative to the current directory.
    EXPECT_EQ(host::directory_of("game.cue"), "");
    EXPECT_FALSE(host::is_absolute_path("disc.bin"));
}

}  // namespace
