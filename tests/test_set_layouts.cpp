// Disc sets laid out as downloads, rips and earlier runs leave them, and the words vmxart finds
// for what it cannot take: whole runs of the program over folders built in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "disc/sheets.hpp"
#include "support.hpp"
#include "vmxart_support.hpp"

namespace {

namespace fs = std::filesystem;

using testing_support::Bytes;
using testing_support::host_lines;
using testing_support::kSep;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::vmxart::make_sample;

// A sample set of two disc folders, and vmxart run with a temporary directory of its own.
struct SetRun {
    ScratchDir root;
    std::string temp = root / "temp";
    std::string sample = root / "sample";
    std::string error;
    SetRun() {
        testing_support::make_dirs(temp);
        error = make_sample({"--set", "2", sample});
    }
    std::string disc(int n) const { return sample + kSep + "disc" + std::to_string(n); }
    RunResult vmxart(const std::vector<std::string>& args, const std::string& cwd = "") const {
        testing_support::RunSpec spec;
        spec.program = VMXART_EXE;
        spec.args = args;
        spec.env = testing_support::vmxart::temp_env(temp);
        spec.cwd = cwd;
        return testing_support::run(spec);
    }
};

void copy_tree(const std::string& from, const std::string& to) {
    fs::copy(testing_support::fs_path(from), testing_support::fs_path(to),
             fs::copy_options::recursive);
}

// A cue sheet of one data track of 2048-byte sectors in the file it names.
std::string cue_of(const std::string& named) {
    return "FILE \"" + named + "\" BINARY\r\n  TRACK 01 MODE1/2048\r\n    INDEX 01 00:00:00\r\n";
}

// The discs a run took, as "N PATH": list's "disc N: PATH" and extract's "disc N (PATH): ...".
std::vector<std::string> discs_taken(const std::string& out) {
    std::vector<std::string> taken;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("disc ", 0) != 0 || line.size() < 8) continue;
        const std::string number = line.substr(5, 1);
        if (line.compare(6, 2, ": ") == 0) {
            taken.push_back(number + " " + line.substr(8));
        } else if (line.compare(6, 2, " (") == 0) {
            taken.push_back(number + " " + line.substr(8, line.find("): ") - 8));
        }
    }
    return taken;
}

TEST(VmxartSetLayouts, EverySetAsUsersKeepItGivesItsDiscs) {
    if (std::string why = testing_support::images::why_no_images(); !why.empty())
        GTEST_SKIP() << why;
    SetRun t;
    ASSERT_EQ(t.error, "");
    const std::string set = t.root / "Set";
    const auto sep = [](std::initializer_list<std::string> parts) {
        std::string path;
        for (const std::string& p : parts) path += (path.empty() ? "" : kSep) + p;
        return path;
    };
    // The two discs as folders side by side, the set folder as users copy it.
    const auto folders = [&] {
        testing_support::make_dirs(set);
        copy_tree(t.disc(1), set + kSep + "disc1");
        copy_tree(t.disc(2), set + kSep + "disc2");
    };
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        std::vector<std::string> args;
        std::vector<std::string> taken;  // "N PATH"
    };
    const std::string out = t.root / "out";
    const std::vector<Case> cases = {
        {"a sub-folder per disc, each with its sheet and image",
         [&] {
             for (int n : {1, 2}) {
                 const std::string game = "Game (Disc " + std::to_string(n) + ")";
                 const std::string dir = sep({set, game});
                 testing_support::make_dirs(dir);
                 testing_support::images::make_iso_of(t.disc(n), sep({dir, game + ".bin"}), "-R");
                 testing_support::write_file(sep({dir, game + ".cue"}), cue_of(game + ".bin"));
                 testing_support::write_file(sep({dir, "readme.txt"}), "from the download\n");
             }
         },
         {"list", set},
         {"1 " + sep({set, "Game (Disc 1)", "Game (Disc 1).cue"}),
          "2 " + sep({set, "Game (Disc 2)", "Game (Disc 2).cue"})}},
        {"the output of an earlier run inside the set folder",
         [&] {
             folders();
             ASSERT_EQ(t.vmxart({"extract", "-q", "-o", sep({set, "art"}), set}).status, 0);
         },
         {"list", set},
         {"1 " + sep({set, "disc1"}), "2 " + sep({set, "disc2"})}},
        {"the run's own output folder, without a manifest, inside the set folder",
         [&] {
             folders();
             ASSERT_EQ(
                 t.vmxart({"extract", "-q", "--no-gallery", "-o", sep({set, "art"}), set}).status,
                 0);
         },
         {"extract", "-q", "--no-gallery", "-o", sep({set, "art"}), set},
         {}},
        {"the folder of an earlier drop given again with its neighbours",
         [&] {
             folders();
             ASSERT_EQ(t.vmxart({"extract", "-q", "-o", (t.root / "Set pictures"), set}).status, 0);
         },
         {"list", (t.root / "Set pictures"), sep({set, "disc2"})},
         {"2 " + sep({set, "disc2"})}},
        {"the output folder of vmxart insert, with its images, inside the set folder",
         [&] {
             folders();
             const std::string inserted = sep({set, "inserted"});
             testing_support::make_dirs(inserted);
             testing_support::images::make_iso_of(t.disc(1), sep({inserted, "disc1.iso"}), "-R");
             testing_support::write_file(sep({inserted, "vmxart-insert.json"}), "{}\n");
         },
         {"extract", "-q", "-o", out, set},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(testing_support::fs_path(set));
        fs::remove_all(testing_support::fs_path(out));
        c.lay_out();
        const RunResult r = t.vmxart(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(discs_taken(r.out), c.taken) << r.out;
        if (c.args[0] == "extract") {
            // Quiet: no summary to read the discs from, but both written, and nothing else.
            const std::string into = c.args[c.args.size() - 2];
            std::vector<std::string> made = testing_support::list_dir(into);
            made.erase(std::remove_if(made.begin(), made.end(),
                                      [](const std::string& f) { return f.rfind("disc", 0); }),
                       made.end());
            EXPECT_EQ(made, (std::vector<std::string>{"disc1", "disc2"}));
            EXPECT_EQ(testing_support::list_dir(into + kSep + "disc2").size(), 12u);
        }
    }

    // vmxart's output given alone is named: the one thing given, and no disc.
    const std::string pictures = (t.root / "Set pictures");
    const RunResult alone = t.vmxart({"list", pictures});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, host_lines("vmxart: " + pictures +
                                    ": holds pictures vmxart wrote, not a disc of the "
                                    "set\n"));
    // The listing shows the refused input as its one entry.
    // The listing's table, whose lines end in a line feed on every host.
    EXPECT_EQ(alone.out, pictures + ": holds pictures vmxart wrote, not a disc of the set\n");
}

// "not a disc of the set" sends the user to look for another disc: only for what is read whole
// and holds nothing of the set. A damaged or incomplete disc cannot be read.
TEST(VmxartDiscWords, NoDiscOfTheSetOnlyForWhatIsReadAndHoldsNone) {
    if (std::string why = testing_support::images::why_no_images(); !why.empty())
        GTEST_SKIP() << why;
    SetRun t;
    ASSERT_EQ(t.error, "");
    const std::string other = t.root / "other";
    testing_support::make_dirs(other + kSep + "docs");
    testing_support::write_file(other + kSep + "docs" + kSep + "readme.txt", "another game\n");
    const std::string other_iso = t.root / "other.iso";
    testing_support::images::make_iso_of(other, other_iso, "-R");
    const std::string notes = t.root / "notes";
    testing_support::make_dirs(notes);
    testing_support::write_file(notes + kSep + "todo.txt", "rip disc 3\n");
    const std::string text_iso = t.root / "text.iso";
    testing_support::write_file(text_iso, "not an image\n");
    const std::string lost = t.root / "lost.cue";
    testing_support::write_file(lost, cue_of("lost.bin"));
    const std::string empty = t.root / "empty.cue";
    testing_support::write_file(empty, "REM nothing here\r\n");
    struct Case {
        std::string disc;
        std::string line;  // after "vmxart: DISC: "
    };
    const std::vector<Case> cases = {
        {notes, "not a disc of the set (no velmor5.inf)"},
        {other_iso, "not a disc of the set (no velmor5.inf)"},
        {text_iso, "not a disc of the set (not a disc image (no volume descriptor at sector 16))"},
        {lost, "cannot be read: " + t.root / "lost.bin" + ", which its sheet names, is missing"},
        {empty, "cannot be read: the sheet names no data file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disc);
        const RunResult r = t.vmxart({"list", c.disc});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, host_lines("vmxart: " + c.disc + ": " + c.line + "\n"));
    }
}

// extract without -o takes the directory meant for the pictures as its first disc: said, with
// the option it was meant for, and nothing written anywhere.
TEST(VmxartDiscWords, AFirstArgumentThatIsNoDiscIsTheOutputLeftOut) {
    SetRun t;
    ASSERT_EQ(t.error, "");
    const std::string work = t.root / "work";
    testing_support::make_dirs(work);
    const RunResult r = t.vmxart({"extract", "art", t.disc(1), t.disc(2)}, work);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_lines("vmxart: art: no such file or directory (to write into art, use "
                                "-o art); nothing was written\n"));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(testing_support::list_dir(work).empty());

    // A missing disc image is a missing disc, and with -o given the first argument is a disc.
    struct Case {
        std::vector<std::string> args;
        std::string missing;
    };
    const std::vector<Case> cases = {
        {{"extract", "-q", "disc3.iso", t.disc(2)}, "disc3.iso"},
        {{"extract", "-q", "-o", "out", "art", t.disc(2)}, "art"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        const RunResult m = t.vmxart(c.args, work);
        EXPECT_EQ(m.status, 1);
        EXPECT_EQ(m.err, host_lines("vmxart: " + c.missing + ": no such file or directory\n"));
        EXPECT_EQ(m.out, "");
    }
}

// Every number that several discs share is named, each clash with its discs, and nothing is
// written.
TEST(VmxartDiscWords, EveryClashOfNumbersIsNamed) {
    SetRun t;
    ASSERT_EQ(t.error, "");
    const std::string a = t.root / "copy1a";
    const std::string b = t.root / "copy1b";
    const std::string c = t.root / "copy2";
    copy_tree(t.disc(1), a);
    copy_tree(t.disc(1), b);
    copy_tree(t.disc(2), c);
    const std::string out = t.root / "out";
    const RunResult r = t.vmxart({"extract", "-o", out, t.disc(1), t.disc(2), a, c, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_lines("vmxart: " + t.disc(1) + ", " + a + " and " + b +
                                " are all disc 1: give vmxart only one of them; nothing was "
                                "written\nvmxart: " +
                                t.disc(2) + " and " + c +
                                " are both disc 2: give vmxart only one of them; nothing was "
                                "written\n"));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(testing_support::file_exists(out));
}

// A sheet names its image by the path it had on the dumper's machine: the image beside the sheet
// is the one meant, and when it is not there either, both places are named.
TEST(VmxartDiscWords, ASheetsAbsolutePathIsLookedForBesideIt) {
    if (std::string why = testing_support::images::why_no_images(); !why.empty())
        GTEST_SKIP() << why;
    SetRun t;
    ASSERT_EQ(t.error, "");
    const std::string dir = t.root / "dump";
    testing_support::make_dirs(dir);
    const std::string image = dir + kSep + "Game (Disc 2).bin";
    testing_support::images::make_iso_of(t.disc(2), image, "-R");
    const std::vector<std::string> named = {"C:\\Users\\me\\Downloads\\Game (Disc 2).bin",
                                            "/mnt/dumps/old/Game (Disc 2).bin"};
    for (const std::string& path : named) {
        SCOPED_TRACE(path);
        // The sheet's own name differs: only the name it gives leads to the image.
        const std::string sheet = dir + kSep + "disc2.cue";
        testing_support::write_file(sheet, cue_of(path));
        const RunResult r = t.vmxart({"list", sheet});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("disc 2: " + sheet + "\n", 0), 0u) << r.out;
    }
    fs::remove(testing_support::fs_path(image));
    const std::string sheet = dir + kSep + "disc2.cue";
    testing_support::write_file(sheet, cue_of(named[0]));
    const RunResult r = t.vmxart({"list", sheet});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_lines("vmxart: " + sheet + ": cannot be read: " + named[0] +
                                ", which its sheet names, is missing, and so is " + image +
                                " beside the sheet\n"));
}

// A raw image whose download stopped early says so, with where it ends: not a scratched disc,
// not another disc.
TEST(VmxartDiscWords, ABinCutShortSaysWhereItEnds) {
    if (std::string why = testing_support::images::why_no_images(); !why.empty())
        GTEST_SKIP() << why;
    SetRun t;
    ASSERT_EQ(t.error, "");
    const std::string iso = t.root / "disc2.iso";
    testing_support::images::make_iso_of(t.disc(2), iso, "-R");
    const Bytes whole = testing_support::read_file(iso);
    using testing_support::images::Frame;
    Bytes frames = testing_support::images::to_frames(whole, Frame::kMode1);
    // The volume descriptors are there, the directories and velmor5.inf are not.
    constexpr std::size_t kKept = 20;
    frames.resize(kKept * 2352 + 1000);
    const std::string bin = t.root / "Game (Disc 2).bin";
    testing_support::write_file(bin, frames);
    const std::string sheet = t.root / "Game (Disc 2).cue";
    testing_support::write_file(
        sheet, testing_support::images::cue_text("Game (Disc 2).bin", Frame::kMode1));
    const RunResult r = t.vmxart({"extract", "-o", t.root / "out", sheet});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_lines("vmxart: " + sheet +
                                ": cannot be read: the image is cut short at "
                                "sector 20 of " +
                                std::to_string(testing_support::get_le32(whole, 16 * 2048 + 80)) +
                                " (a download that stopped?)\n"));
    EXPECT_FALSE(testing_support::file_exists(t.root / "out"));
}

TEST(VmxartDiscWords, AbsoluteNamesOfEveryHost) {
    struct Case {
        const char* name;
        bool absolute;
        const char* file;
    };
    const Case cases[] = {
        {"C:\\Users\\me\\Game (Disc 2).bin", true, "Game (Disc 2).bin"},
        {"d:/rips/disc2.bin", true, "disc2.bin"},
        {"/home/me/disc2.bin", true, "disc2.bin"},
        {"\\\\server\\share\\disc2.bin", true, "disc2.bin"},
        {"images\\disc2.bin", false, "disc2.bin"},
        {"disc2.bin", false, "disc2.bin"},
        {"2:disc.bin", false, "2:disc.bin"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(disc::sheets::is_absolute_name(c.name), c.absolute) << c.name;
        EXPECT_EQ(disc::sheets::file_name_of(c.name), c.file) << c.name;
    }
}

}  // namespace
