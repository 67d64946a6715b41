// The command line, the disc check and the temporary directory, through the real program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/disc_check.hpp"
#include "host/text.hpp"
#include "messages/messages.hpp"
#include "support.hpp"

namespace {

using namespace testing_support;

// Runs that get past the options and the disc check print this first. Failures before that point
// print their message without it, so the tests for those expect the bare message.
const std::string kBannerU8 = "ヴェルモア２画像ＢＭＰ変換\tv.1.30α1\tProgramed by ROVANE\n\n";

// Held in UTF-8 like all expected texts here; tests pass it through sjis() when the program is
// expected to write code page 932. The padding after the option names is built with std::string so
// that the number of blanks can be read, and it also gives the + operators a string operand, since
// two literals cannot be added.
const std::string kUsageU8 =
    "ヴェルモア２画像ＢＭＰ変換\tv.1.30α1\tProgramed by ROVANE\n"
    "\n"
    "usage : vmxbmp.exe commnad [option] Write_Dir Read_Drive\n"
    "\n"
    "command : (省略不可)\n"
    "        e\tアイキャッチ画像を変換します。(320x224~)\n"
    "        n\t一般背景、イベント画像を変換します。(288x144~)\n"
    "        w\t壁紙、タイトル、ED写真を変換します。(320x224~)\n"
    "        v\t３２ｋ色イベント画像を変換します。(288x144~)\n"
    "       (d\tＥＤ用画像を変換します。)\n"
    "       (s\tスタッフロール用画像を変換します。)\n"
    "       (m\tミニゲーム首席取得用画像を変換します。)\n"
    "       括弧付きコマンドは変換後ファイルにゴミが入ります。\n"
    "\n"
    "option : (省略可)\n"
    "\t-a" +
    std::string(15, ' ') +
    "アスペクト比修正\n"
    "\t-n[num]-[num]" +
    std::string(4, ' ') +
    "変換ＣＧ番号(n,d,sコマンド)\n"
    "\n"
    "example : vmxewbmp e -a c: d:\n"
    "\tアスペクト比修正有りでDドライブのＣＤから\n"
    "\tCドライブのカレントディレクトリへアイキャッチを変換します。\n";

// Builds the block printed once disc and archive are found. The literal stops in the middle of a
// verb, and the branch taken adds the ending for yes or no. With aspect set the function returns
// early with the 24-bit line, so out24 matters only when aspect is false.
std::string detected(int disc, const std::string& description, bool aspect, bool out24) {
    std::string s = "ヴェルモア２ CD No." + std::to_string(disc) + " が検出されました。\n\n" +
                    description + "\nアスペクト比を修正しま";
    if (aspect) return s + "す。\noutput : 24bit color bitmap file\n\n";
    return s + "せん。\n" +
           (out24 ? "output : 24bit color bitmap file\n\n" : "output : 8bit color bitmap file\n\n");
}

// A disc directory with empty archives for every command, a write directory and a TEMP.
struct Fixture : ScratchDisc {
    // The base class is constructed first, so put() already has a disc to write to. Empty archives
    // are enough for e, w, v and m to finish with status 0, which lets the tests look at messages
    // without any picture data.
    Fixture() {
        for (const char* name : {"eyecatch.all", "nbgfile2.all", "wpall2.all", "ebg32k.all",
                                 "eddata.all", "edstf.all"}) {
            put(std::string("velmor1/") + name, Bytes{});
        }
        put("velmor3/moal.ab", Bytes{});
    }
    // The report as it looks when the directory exists: the path gains one trailing separator in
    // the host's style. The result is UTF-8, so callers convert it together with the rest of the
    // expected text.
    std::string temp_report() const { return "テンンポラリ[" + temp + host_seps("/]\n"); }
    // Hides the free function of the same name, hence the qualified call at the end.
    RunResult run(std::vector<std::string> args, std::vector<std::string> env = {},
                  std::string cwd = "") const {
        RunSpec spec;
        spec.args = std::move(args);
        spec.env = std::move(env);
        // TEMP is supplied only when the caller gives no variables at all. A test that passes even
        // one variable must name its own temporary directory if the output depends on it.
        if (spec.env.empty()) spec.env.push_back("TEMP=" + temp);
        spec.cwd = std::move(cwd);
        return testing_support::run(spec);
    }
};

// Too few arguments count as a request for help: status 0, text on standard output, nothing on
// standard error. An option counts as an argument here, so "-a e" is two and still gives the
// usage.
TEST(CommandLine, UsageWhenFewerThanThreeArguments) {
    Fixture f;
    // The first element is spelled out to give the braced list its element type; the other braces
    // then convert to it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"e"}, {"e", "c:"}, {"-a", "e"}}) {
        RunResult r = f.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, sjis(kUsageU8));
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, UsageInUtf8UnderUtf8Locale) {
    Fixture f;
    // One argument is enough to get the usage, which makes the encoding easy to compare. The
    // spellings show that case does not matter and that the hyphen in "UTF-8" may be absent.
    for (const char* locale : {"LANG=C.UTF-8", "LC_ALL=ja_JP.utf8", "LC_CTYPE=en_US.Utf-8"}) {
        RunResult r = f.run({"e"}, {locale});
        EXPECT_EQ(r.out, kUsageU8) << locale;
    }
    // The first variable that is set decides, even against a later UTF-8 one.
    RunResult r = f.run({"e"}, {"LC_ALL=ja_JP.SJIS", "LANG=C.UTF-8"});
    EXPECT_EQ(r.out, sjis(kUsageU8));
    // A variable set to an empty value counts as unset, so LANG decides.
    r = f.run({"e"}, {"LC_ALL=", "LANG=C.UTF-8"});
    EXPECT_EQ(r.out, kUsageU8);
}

TEST(CommandLine, CommandLetterIsFirstCharacterFoldedToLowerCase) {
    Fixture f;
    const std::string expected =
        sjis(kBannerU8 + f.temp_report() +
             detected(2, "アイキャッチ画像を変換します。(320x224~)", false, false));
    // The whole word "eyecatch" works like "e" because the characters after the first are not
    // compared.
    for (const char* command : {"e", "E", "eyecatch"}) {
        RunResult r = f.run({command, f.out, f.disc});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out, expected) << command;
    }
}

TEST(CommandLine, AspectOptionSpellings) {
    Fixture f;
    // Aspect correction turns the 8-bit output of this command into 24-bit, so the expected block
    // differs from the plain run in two places.
    const std::string expected =
        sjis(kBannerU8 + f.temp_report() +
             detected(2, "アイキャッチ画像を変換します。(320x224~)", true, true));
    for (const char* option : {"-a", "-A", "/a", "/A"}) {
        RunResult r = f.run({"e", option, f.out, f.disc});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out, expected) << option;
        // Options may stand anywhere among the positionals.
        r = f.run({"e", f.out, f.disc, option});
        EXPECT_EQ(r.out, expected) << option;
    }
}

TEST(CommandLine, DetectionMessageOfEveryCommand) {
    Fixture f;
    struct Case {
        const char* command;
        const char* description;
        // Depth of the output without -a; only v is 24-bit by itself.
        bool out24;
    };
    const Case cases[] = {
        {"e", "アイキャッチ画像を変換します。(320x224~)", false},
        {"w", "壁紙、タイトル、ED写真を変換します。(320x224~)", false},
        {"v", "３２ｋ色イベント画像を変換します。(288x144~)", true},
        {"m", "ミニゲーム首席取得用画像を変換します。", false},
    };
    for (const Case& c : cases) {
        RunResult r = f.run({c.command, f.out, f.disc});
        EXPECT_EQ(r.status, 0) << c.command;
        EXPECT_EQ(r.out,
                  sjis(kBannerU8 + f.temp_report() + detected(2, c.description, false, c.out24)))
            << c.command;
        // With -a each of these commands announces 24-bit output, whatever its own depth.
        r = f.run({c.command, "-a", f.out, f.disc});
        EXPECT_EQ(r.out, sjis(kBannerU8 + f.temp_report() + detected(2, c.description, true, true)))
            << c.command;
    }
}

// Two options are accepted, as the pair of -n options in RangeOptionValues shows; the third stops
// the run. Neither banner nor temporary report comes before the message.
TEST(CommandLine, ThirdOptionFailsBeforeAnythingElse) {
    Fixture f;
    RunResult r = f.run({"e", "-a", "-a", "-a", f.out, f.disc});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, sjis("オプションが多すぎます。\n"));
    // Even with no disc at all: the options are sorted first.
    r = f.run({"e", "-a", "-n", "-a", f.out, f.root / "nothing"});
    EXPECT_EQ(r.out, sjis("オプションが多すぎます。\n"));
}

TEST(CommandLine, InvalidOptionShowsTextAfterTheLetter) {
    Fixture f;
    struct Case {
        const char* option;
        // What follows the dash and the letter: "-xyz" loses "-x" and shows "yz". A lone "-" is
        // also taken as an option and has nothing left to show.
        const char* shown;
    } cases[] = {{"-x", ""}, {"-xyz", "yz"}, {"-Q1", "1"}, {"-", ""}};
    for (const Case& c : cases) {
        RunResult r = f.run({"e", c.option, f.out, f.disc});
        EXPECT_EQ(r.status, 1) << c.option;
        EXPECT_EQ(r.out, sjis(std::string("無効なオプション ") + c.shown + "\n")) << c.option;
    }
}

// The range shows in the background converter's announcement; the empty archive then reports
// that no picture was converted.
TEST(CommandLine, RangeOptionValues) {
    // A start of 0 and an end of 1000 stand for open ends: "-n5-1000" prints like "-n5-", and
    // "-N0-1000" means all pictures. A single number is printed as it is, even 1000. Reversed
    // bounds are swapped, so "-n20-7" becomes 7 to 20. Numbers are read leniently: a leading blank
    // or plus sign is skipped, reading stops at the first other character, and no digits give 0.
    Fixture f;
    struct Case {
        const char* option;
        const char* announcement;
    } cases[] = {
        {"-n7", "No.7 を変換します。\n"},        {"-n-20", " - No.20 を変換します。\n"},
        {"-n30-", "No.30 - を変換します。\n"},   {"-n20-7", "No.7 - No.20 を変換します。\n"},
        {"-n5-1000", "No.5 - を変換します。\n"}, {"-n1000", "No.1000 を変換します。\n"},
        {"-n", "No.0 を変換します。\n"},         {"-N0-1000", "全画像を変換します。\n"},
        {"-n 3", "No.3 を変換します。\n"},       {"-n12x", "No.12 を変換します。\n"},
        {"-nx", "No.0 を変換します。\n"},        {"-n+4-", "No.4 - を変換します。\n"},
    };
    const std::string head =
        kBannerU8 + f.temp_report() +
        detected(2, "一般背景、イベント画像を変換します。(288x144~)", false, false);
    for (const Case& c : cases) {
        RunResult r = f.run({"n", c.option, f.out, f.disc});
        EXPECT_EQ(r.status, 1) << c.option;
        EXPECT_EQ(r.out, sjis(head + c.announcement + "指定番号のＣＧは存在しません。\n"))
            << c.option;
    }
    // A later -n keeps what an earlier one set where its own field is empty.
    RunResult r = f.run({"n", "-n5", "-n-9", f.out, f.disc});
    EXPECT_EQ(r.out, sjis(head + "No.5 - No.9 を変換します。\n指定番号のＣＧは存在しません。\n"));
}

// 1234, 3456 and 99999 lie above 1000, the highest number RangeOptionValues accepts. "-n0001-5" is
// refused for its form and not its value, since 1 to 5 would be a valid range. The message comes
// without the banner because options are read before it is printed.
TEST(CommandLine, MalformedRangeIsRejected) {
    Fixture f;
    for (const char* option : {"-n1234", "-n12-3456", "-n99999", "-n0001-5"}) {
        RunResult r = f.run({"n", option, f.out, f.disc});
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_EQ(r.out, sjis("-nオプションの値が異常です。\n")) << option;
    }
}

// The command letter is judged late: options, disc and temporary directory are dealt with first,
// so their output precedes the complaint.
TEST(CommandLine, InvalidCommandAfterBannerAndTemporaryReport) {
    Fixture f;
    RunResult r = f.run({"q", f.out, f.disc});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, sjis(kBannerU8 + f.temp_report() + "無効なコマンド q\n"));
}

TEST(CommandLine, MissingArchiveNamesThePathAsFormed) {
    Fixture f;
    // Takes away the archive that the fixture made, leaving the rest of the disc valid so that the
    // run reaches the archive lookup.
    std::remove((f.disc + host_seps("/velmor1/eyecatch.all")).c_str());
    RunResult r = f.run({"e", f.out, f.disc});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, sjis(kBannerU8 + f.temp_report() + "[" + f.disc +
                          host_seps("/velmor1/eyecatch.all]が見つかりません。\n")));
    // A directory in the archive's place is no archive either.
    make_dirs(f.disc + host_seps("/velmor1/eyecatch.all"));
    r = f.run({"e", f.out, f.disc});
    EXPECT_EQ(r.status, 1);
}

TEST(CommandLine, FourthPositionalIsIgnored) {
    Fixture f;
    RunResult r = f.run({"e", f.out, f.disc, "extra"});
    EXPECT_EQ(r.status, 0);
}

// A missing file and a wrong one give different messages. The content must begin with VELMOR2 in
// capitals: a different digit, lower case, a shorter text and an empty file all count as another
// disc. All of this is decided before the banner.
TEST(DiscCheck, DiscInfoFile) {
    Fixture f;
    struct Case {
        const char* name;
        std::string content;  // empty name: no file at all
        std::string expected;
        int status;
    } cases[] = {
        {"", "", "ヴェルモア２のＣＤが必要です。\n", 1},
        {"velmor5.inf", "VELMOR3", "ヴェルモア２のＣＤではありません。\n", 1},
        {"velmor5.inf", "velmor22", "ヴェルモア２のＣＤではありません。\n", 1},
        {"velmor5.inf", "VELMOR", "ヴェルモア２のＣＤではありません。\n", 1},
        {"velmor5.inf", "", "ヴェルモア２のＣＤではありません。\n", 1},
    };
    for (const Case& c : cases) {
        // Clears the fixture's file, or the one from the case before, so that the case without a
        // name really runs with none.
        std::remove((f.disc + host_seps("/velmor5.inf")).c_str());
        if (*c.name != '\0') write_file(f.disc + kSep + c.name, c.content);
        RunResult r = f.run({"w", f.out, f.disc});
        EXPECT_EQ(r.status, c.status) << c.content;
        EXPECT_EQ(r.out, sjis(c.expected)) << c.content;
    }
}

// The signature alone passes the check; the disc number comes from the byte after it. A digit's
// code less 48 gives the number, so "2" (50) gives 2. With no eighth byte the value is -1, and -1
// - 48 = -49, which goes into the archive name. The run therefore fails only at the archive
// lookup, after the banner.
TEST(DiscCheck, SevenByteInfoFileGivesDiscMinus49) {
    Fixture f;
    write_file(f.disc + host_seps("/velmor5.inf"), "VELMOR2");
    RunResult r = f.run({"w", f.out, f.disc});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, sjis(kBannerU8 + f.temp_report() + "[" + f.disc +
                          host_seps("/velmor1/wpall-49.all]が見つかりません。\n")));
}

TEST(DiscCheck, DiscNumberSelectsTheArchive) {
    Fixture f;
    // The eighth byte makes this disc 7; the text after it has no effect.
    write_file(f.disc + host_seps("/velmor5.inf"), "VELMOR27rest");
    // The fixture has only wpall2.all for this command, so the archive of disc 7 must be added.
    write_file(f.disc + host_seps("/velmor1/wpall7.all"), Bytes{});
    RunResult r = f.run({"w", f.out, f.disc});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              sjis(kBannerU8 + f.temp_report() +
                   detected(7, "壁紙、タイトル、ED写真を変換します。(320x224~)", false, false)));
}

// Builds its own tree instead of using Fixture, whose plain lower-case files would be found first
// and hide whether the lookup copes with capitals and the ";1" that ISO 9660 adds to names.
TEST(DiscCheck, CopiedDiscWithUpperCaseNamesAndVersionSuffix) {
    ScratchDir root;
    std::string disc = root / "copy";
    make_dirs(disc + host_seps("/VELMOR1"));
    make_dirs(root / "out");
    write_file(disc + host_seps("/VELMOR5.INF;1"), "VELMOR22");
    write_file(disc + host_seps("/VELMOR1/EYECATCH.ALL;1"), Bytes{});
    RunSpec spec;
    spec.args = {"e", root / "out", disc};
    spec.env = {"TEMP=" + root.path()};
    RunResult r = run(spec);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, sjis(kBannerU8 + "テンンポラリ[" + root.path() + host_seps("/]\n") +
                          detected(2, "アイキャッチ画像を変換します。(320x224~)", false, false)));
}

TEST(DiscCheck, RelativePathsAndEmptyWriteDir) {
    Fixture f;
    // Relative Write_Dir and Read_Drive, and an empty Write_Dir that stays empty.
    RunResult r = f.run({"e", "out", "disc"}, {"TEMP=temp"}, f.root.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sjis(kBannerU8 + "テンンポラリ[temp" + kSep + "]\n" +
                          detected(2, "アイキャッチ画像を変換します。(320x224~)", false, false)));
    // The empty string still counts as an argument, so there are three and the usage is not shown.
    r = f.run({"e", "", "disc"}, {"TEMP=temp"}, f.root.path());
    // The scan stops at an empty argument, so Read_Drive stays empty too: no disc at "/".
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, sjis("ヴェルモア２のＣＤが必要です。\n"));
}

TEST(TemporaryDirectory, ChoiceAndReport) {
    Fixture f;
    std::string other = f.root / "other";
    make_dirs(other);
    struct Case {
        // Order matters: whichever of TMP and TEMP comes first in the environment wins. Names are
        // matched by their beginning, so TEMPLATE is taken too. The value ends at ";", and blanks
        // around the path are dropped. The HOME case needs some variable, because an empty list
        // would make Fixture::run add TEMP.
        std::vector<std::string> env;
        std::string report;
    } cases[] = {
        {{"TEMP=" + f.temp}, "テンンポラリ[" + f.temp + host_seps("/]\n")},
        {{"TEMP=" + f.temp + kSep}, "テンンポラリ[" + f.temp + host_seps("/]\n")},
        {{"TMP=" + other, "TEMP=" + f.temp}, "テンンポラリ[" + other + host_seps("/]\n")},
        {{"TEMP=" + f.temp, "TMP=" + other}, "テンンポラリ[" + f.temp + host_seps("/]\n")},
        {{"TEMP= " + f.temp + " ;" + other}, "テンンポラリ[" + f.temp + host_seps("/]\n")},
        {{"TEMPLATE=" + other}, "テンンポラリ[" + other + host_seps("/]\n")},
        {{"HOME=/"}, "テンンポラリ[" + f.out + host_seps("/]\n")},
        {{"TEMP=" + f.root / "missing"},
         "テンポラリ[" + f.root / "missing" + host_seps("/]は存在しません。\n") +
             "テンンポラリは、[" + f.out + host_seps("/]に設定されました。\n")},
    };
    for (const Case& c : cases) {
        // The working directory is the root and not Write_Dir, so a report naming f.out proves
        // that the fallback is Write_Dir.
        RunResult r = f.run({"e", f.out, f.disc}, c.env, f.root.path());
        EXPECT_EQ(r.status, 0) << c.env[0];
        EXPECT_EQ(r.out,
                  sjis(kBannerU8 + c.report +
                       detected(2, "アイキャッチ画像を変換します。(320x224~)", false, false)))
            << c.env[0];
    }
}

TEST(TemporaryDirectory, NoStagingOrProbeFileIsLeft) {
    Fixture f;
    RunResult r = f.run({"e", f.out, f.disc});
    // Stops here on failure, since a run that ended early could leave both directories empty and
    // prove nothing.
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(list_dir(f.temp).empty());
    // Empty archives yield no pictures, so anything found in Write_Dir would be a leftover.
    EXPECT_TRUE(list_dir(f.out).empty());
}

TEST(TemporaryDirectory, ShellMetacharactersRunNothing) {
    Fixture f;
    // A directory whose name is a command line: the staging file inside it must be removed
    // without any shell seeing the name.
    const std::string name = "t`touch${IFS}ran`$(touch${IFS}ran)&&touch${IFS}ran";
    make_dirs(f.root / name);
    // The second value is cut at ";", leaving a directory that does not exist, so that run falls
    // back to Write_Dir and still succeeds.
    for (const std::string& temp : {f.root / name, f.temp + host_seps("/x;touch ran")}) {
        RunResult r = f.run({"e", f.out, f.disc}, {"TEMP=" + temp}, f.root.path());
        EXPECT_EQ(r.status, 0);
        // The working directory is the root, so a relative "touch ran" would leave its file
        // exactly here.
        EXPECT_FALSE(file_exists(f.root / "ran")) << temp;
    }
    EXPECT_TRUE(list_dir(f.root / name).empty());
}

TEST(Paths, AbsolutePathsAreNotOptions) {
    Fixture f;
    RunResult r = f.run({"e", f.out, f.disc});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(sjis("無効なオプション")), std::string::npos);
#ifndef _WIN32
    // POSIX only: there an absolute path starts with "/". One component that does not exist (an
    // unmounted /cdrom, say) is a Read_Drive without a disc, not an option, even where its
    // letter is n.
    ASSERT_EQ(f.out[0], '/');
    // "/nfs-not-there" and "/abc" begin like /n and /a, but are still read as the third
    // positional. The disc message, and not one about options, shows that.
    for (const char* drive : {"/cdrom-not-mounted", "/nfs-not-there", "/abc"}) {
        r = f.run({"e", f.out, drive});
        EXPECT_EQ(r.status, 1) << drive;
        EXPECT_EQ(r.out, sjis("ヴェルモア２のＣＤが必要です。\n")) << drive;
    }
#endif
    // The slash forms of the two options still work.
    r = f.run({"n", "/n5-9", f.out, f.disc});
    EXPECT_NE(r.out.find(sjis("No.5 - No.9 を変換します。\n")), std::string::npos);
}

// An empty directory stays empty. Adding a separator would turn "no directory given" into the root
// of the file system.
TEST(Separators, EnsureTrailingSeparator) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
#ifdef _WIN32
        // "\\", "/" and ":" (a drive letter) end a directory; the program appends "\\".
        {"out", "out\\"},
        {"out\\", "out\\"},
        {"out/", "out/"},
        {"a b", "a b\\"},
        {"C:", "C:"},
        {"C:\\TMP\\", "C:\\TMP\\"},
        {"C:\\TMP", "C:\\TMP\\"},
        {"\\\\server\\share", "\\\\server\\share\\"},
        // Inside the program paths are UTF-8, where no byte of a character is 0x5C.
        {"画像", "画像\\"},
#else
        {"out", "out/"},
        {"out/", "out/"},
        {"a b", "a b/"},
        // Only "/" separates here: "\\" and ":" are characters of a name, and so is the trail
        // byte 0x5C of a double-byte character.
        {"C:", "C:/"},
        {"C:\\TMP\\", "C:\\TMP\\/"},
        {"\x95\x5C", "\x95\x5C/"},
#endif
    };
    for (const Case& c : cases) {
        // The function changes its argument in place, so each case works on a copy.
        std::string dir = c.in;
        vmx::ensure_trailing_separator(dir);
        EXPECT_EQ(dir, c.out) << c.in;
    }
}

// The environment rows show both steps of reading TEMP: the name up to "=", then the value from
// index 5 up to ";". With delimiter 0 the token runs to the end of the line or string, and blanks
// and tabs inside it are dropped.
TEST(Separators, ExtractToken) {
    struct Case {
        std::string src;
        // Highest index in the token, not its length: a limit of 2 lets three characters through,
        // so "abcdef" gives "abc".
        std::size_t limit;
        char delimiter;
        std::size_t start;
        std::string token;
        // Position just after the character that ended the token. The end of the string counts as
        // such a character: "TEMP=C:\TMP" has 11 characters, so the result is 12, and an empty
        // source gives 1.
        std::size_t next;
    } cases[] = {
        {"TEMP=C:\\TMP", 127, '=', 0, "TEMP", 5},
        {"TEMP=C:\\TMP", 127, ';', 5, "C:\\TMP", 12},
        {"TEMP= C:\\TMP ;D:\\", 127, ';', 5, "C:\\TMP", 14},
        {"a\tb c\rd", 127, 0, 0, "abc", 6},
        {"line\nnext", 127, 0, 0, "line", 5},
        {"abcdef", 2, 0, 0, "abc", 3},
        {"", 127, ';', 0, "", 1},
    };
    for (const Case& c : cases) {
        // Old content shows that the token is replaced, even when nothing is extracted.
        std::string token = "stale";
        std::size_t next = vmx::extract_token(token, c.limit, c.delimiter, c.src, c.start);
        EXPECT_EQ(token, c.token) << c.src;
        EXPECT_EQ(next, c.next) << c.src;
    }
}

// Every text of the program must come out in code page 932 exactly as iconv makes it.
TEST(Texts, ShiftJisMatchesIconv) {
    namespace t = vmx::text;
    for (const char* s :
         {t::kUsage,          t::kBanner,         t::kDescEyecatch, t::kDescBackground,
          t::kDescWallpaper,  t::kDescEvent32k,   t::kDescEnding,   t::kDescStaffRoll,
          t::kDescMinigame,   t::kTooManyOptions, t::kBadRange,     t::kInvalidOption,
          t::kInvalidCommand, t::kNotFound,       t::kDiscRequired, t::kNotTheDisc,
          t::kTempMissing,    t::kTempSetTo,      t::kTempIs,       t::kDetected,
          t::kAspectOn,       t::kAspectOff,      t::kRangeAll,     t::kRangeEnd,
          t::kNoPicture,      t::kCannotWrite,    t::kBadHeader}) {
        EXPECT_EQ(host::encode_text(s, host::Encoding::kShiftJis), sjis(s)) << s;
        // The texts are stored in UTF-8, so this encoding must return them unchanged.
        EXPECT_EQ(host::encode_text(s, host::Encoding::kUtf8), s);
    }
    // The marker of placeholder records is the same text the table would make.
    EXPECT_EQ(host::encode_text("うその壁紙", host::Encoding::kShiftJis),
              "\x82\xA4\x82\xBB\x82\xCC\x95\xC7\x8E\x86");
}

TEST(Texts, TableAgreesWithIconvForEveryEntry) {
    int entries = 0;
    // ASCII is left out. The counter is wider than 16 bits; a 16-bit one could never reach 0x10000
    // and the loop would not end.
    for (char32_t cp = 0x80; cp < 0x10000; ++cp) {
        std::uint16_t code = host::sjis_code(cp);
        // Zero means that the table has no entry for this character.
        if (code == 0) continue;
        ++entries;
        std::string utf8;
        // Encodes the character in UTF-8 by hand as input for iconv: two bytes below 0x800,
        // otherwise three, with the last byte added after the branches. U+3042 gives 0xE3, 0x81,
        // 0x82.
        if (cp < 0x800) {
            utf8 += static_cast<char>(0xC0 | (cp >> 6));
        } else {
            utf8 += static_cast<char>(0xE0 | (cp >> 12));
            utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        std::string expected = sjis(utf8);
        // Codes below 0x100 are one byte, the others two with the high byte first: 0x82A0 becomes
        // 0x82, 0xA0. The braces matter in the second form, because parentheses would read the two
        // values as a count and a character.
        std::string actual = code < 0x100 ? std::string(1, static_cast<char>(code))
                                          : std::string{static_cast<char>(code >> 8),
                                                        static_cast<char>(code & 0xFF)};
        EXPECT_EQ(actual, expected) << std::hex << static_cast<unsigned>(cp);
    }
    // Without this an empty table would pass, as the loop would skip every character.
    EXPECT_GT(entries, 100);
}

}  // namespace
