// The program reading its disc from image files: every command gives the same files as from the
// disc directory, and broken or foreign images get the program's own messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace testing_support;
using images::Frame;

// Each test builds its own disc tree by running the sample-disc program into root, so the tests
// share no files. root is declared first because the three paths are initialised from it.
struct SampleDisc {
    ScratchDir root;
    std::string disc = root / "disc";
    std::string out = root / "out";
    std::string temp = root / "temp";
    SampleDisc() {
        RunSpec spec;
        spec.program = MAKE_SAMPLE_DISC_EXE;
        spec.args = {disc};
        // A failed generator run stops the test here, before a later comparison could fail for a
        // less obvious reason.
        if (run(spec).status != 0) throw std::runtime_error("sample disc not made");
        make_dirs(temp);
    }
    // Converts with command into a fresh directory and returns it.
    RunResult convert(const std::string& command, const std::string& drive,
                      const std::string& into) const {
        // The output directory is made before the run. TEMP points into the scratch root, so a
        // test can check that no temporary files stay behind.
        make_dirs(into);
        RunSpec spec;
        spec.args = {command, into, drive};
        spec.env = {"TEMP=" + temp};
        return run(spec);
    }
};

// One way of packing the disc. frame and with_cue together choose the file handed to the program:
// cooked without a cue sheet is the ISO itself, everything else goes through a .bin.
struct Image {
    const char* name;
    const char* iso_options;
    Frame frame;
    bool with_cue;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Image& i) {
    return os << i.name;
}

class ImageRuns : public ::testing::TestWithParam<Image> {};

// The image file that Read_Drive names for this case.
std::string make_image(const SampleDisc& s, const Image& c, const std::string& tree) {
    const std::string iso = s.root / "disc.iso";
    images::make_iso_of(tree, iso, c.iso_options);
    // Cooked frames need no rewrapping, so the ISO is used as it stands.
    if (c.frame == Frame::kCooked && !c.with_cue) return iso;
    const std::string bin = s.root / "disc.bin";
    write_file(bin, images::to_frames(read_file(iso), c.frame));
    if (!c.with_cue) return bin;
    const std::string cue = s.root / "disc.cue";
    // The cue sheet names the .bin without a directory, so both files have to sit side by side in
    // root.
    write_file(cue, images::cue_text("disc.bin", c.frame));
    return cue;
}

TEST_P(ImageRuns, EveryCommandGivesTheFilesOfTheDirectory) {
    if (std::string why = images::why_no_images(); !why.empty()) GTEST_SKIP() << why;
    SampleDisc s;
    const std::string drive = make_image(s, GetParam(), s.disc);
    for (const char* command : {"e", "w", "n", "d", "s", "v", "m"}) {
        SCOPED_TRACE(command);
        const std::string from_dir = s.out + host_seps("/dir-") + command;
        // Both output directories carry the command letter, so the files of one command never mix
        // with those of another.
        const std::string from_image = s.out + host_seps("/image-") + command;
        RunResult a = s.convert(command, s.disc, from_dir);
        RunResult b = s.convert(command, drive, from_image);
        ASSERT_EQ(a.status, 0) << a.out;
        ASSERT_EQ(b.status, 0) << b.out;
        // Only the standard output is compared: the two runs write into different directories, so
        // any text that names output files would differ.
        EXPECT_EQ(a.out, b.out);
        std::vector<std::string> names = list_dir(from_dir);
        // Without this check, two runs that wrote nothing would count as equal.
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(list_dir(from_image), names);
        for (const std::string& name : names) {
            EXPECT_EQ(
                hex_diff(read_file(from_dir + kSep + name), read_file(from_image + kSep + name)),
                "")
                << name;
        }
    }
}

// The case name becomes part of the test name, which gtest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ImageRuns,
    ::testing::Values(Image{"iso_rock_ridge", "-R", Frame::kCooked, false},
                      // Plain ISO names: upper case with ";1", as on the pressed discs.
                      Image{"iso_plain_names", "--norock", Frame::kCooked, false},
                      Image{"cue_mode1", "--norock", Frame::kMode1, true},
                      Image{"cue_mode2", "-R", Frame::kMode2, true},
                      Image{"bin_alone_mode1", "--norock", Frame::kMode1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageMessages, ForeignBrokenAndIncompleteImages) {
    if (std::string why = images::why_no_images(); !why.empty()) GTEST_SKIP() << why;
    SampleDisc s;
    const std::string required = sjis("ヴェルモア２のＣＤが必要です。\n");

    // Not an image at all.
    const std::string text = s.root / "notes.txt";
    // 100000 bytes reach well past sector 16 (byte 32768), where an ISO volume descriptor would
    // be, so the file is refused for its content and not for being short.
    write_file(text, std::string(100000, 'x'));
    RunResult r = s.convert("e", text, s.out + host_seps("/a"));
    EXPECT_EQ(r.status, 1);
    // Equality, not a search: the message must be the whole output.
    EXPECT_EQ(r.out, required);

    // An image without the disc-info file.
    const std::string bare = s.root / "bare";
    make_dirs(bare + host_seps("/velmor1"));
    // The archive that command e reads is present, so only the absent velmor5.inf can cause the
    // refusal.
    write_file(bare + host_seps("/velmor1/eyecatch.all"),
               read_file(s.disc + host_seps("/velmor1/eyecatch.all")));
    const std::string no_info = s.root / "noinfo.iso";
    images::make_iso_of(bare, no_info, "-R");
    r = s.convert("e", no_info, s.out + host_seps("/b"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, required);

    // An image without the archive of the command names the path as formed.
    const std::string partial = s.root / "partial";
    // velmor1 exists but stays empty, and velmor5.inf is copied, so the run gets past the disc
    // check and fails at the archive.
    make_dirs(partial + host_seps("/velmor1"));
    write_file(partial + host_seps("/velmor5.inf"), read_file(s.disc + host_seps("/velmor5.inf")));
    const std::string partial_iso = s.root / "disc2.iso";
    images::make_iso_of(partial, partial_iso, "--norock");
    r = s.convert("w", partial_iso, s.out + host_seps("/c"));
    EXPECT_EQ(r.status, 1);
    // The image path is treated like a directory: the message shows disc2.iso followed by the path
    // inside it.
    const std::string missing = "[" + partial_iso + host_seps("/velmor1/wpall2.all]");
    EXPECT_NE(r.out.find(missing + sjis("が見つかりません。\n")), std::string::npos) << r.out;
}

TEST(ImageMessages, TruncatedImageEndsAfterThePicturesBeforeTheCut) {
    if (std::string why = images::why_no_images(); !why.empty()) GTEST_SKIP() << why;
    SampleDisc s;
    const std::string iso = s.root / "disc.iso";
    // The disc-info file first, so that the cut leaves it readable.
    images::make_iso_of(s.disc, iso, "-R --sort-weight 100 /velmor5.inf");
    // Cut the image in the middle of the direct-colour archive.
    const Bytes whole = read_file(iso);
    const Bytes archive = read_file(s.disc + host_seps("/velmor1/ebg32k.all"));
    // The archive's place in the image depends on the ISO tool, so it is found by its first 4096
    // bytes; the archive must be at least that long.
    auto at = std::search(whole.begin(), whole.end(), archive.begin(), archive.begin() + 4096);
    ASSERT_NE(at, whole.end());
    const std::string cut = s.root / "cut.iso";
    // Keeps everything up to the archive's midpoint; whatever the image holds after that is lost.
    write_file(cut, Bytes(whole.begin(), at + static_cast<std::ptrdiff_t>(archive.size() / 2)));

    RunResult full = s.convert("v", s.disc, s.out + host_seps("/full"));
    RunResult part = s.convert("v", cut, s.out + host_seps("/cut"));
    ASSERT_EQ(full.status, 0);
    // Running out of data partway through the archive still counts as success.
    EXPECT_EQ(part.status, 0) << part.out;
    std::vector<std::string> written = list_dir(s.out + host_seps("/cut"));
    std::vector<std::string> all = list_dir(s.out + host_seps("/full"));
    ASSERT_FALSE(written.empty());
    EXPECT_LT(written.size(), all.size());
    // Every picture before the damaged one is exact; at most the last may carry the damage.
    for (std::size_t i = 0; i + 1 < written.size(); ++i) {
        EXPECT_EQ(written[i], all[i]);
        EXPECT_EQ(hex_diff(read_file(s.out + host_seps("/full/") + all[i]),
                           read_file(s.out + host_seps("/cut/") + written[i])),
                  "")
            << written[i];
    }
    // Covers both runs, since they share the temporary directory.
    EXPECT_TRUE(list_dir(s.temp).empty());
}

}  // namespace
