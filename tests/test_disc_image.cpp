// Files inside disc images: real images made with xorriso, framed here as raw CD sectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "disc/disc.hpp"
#include "disc/image.hpp"
#include "host/files.hpp"
#include "support.hpp"

namespace {

using testing_support::Bytes;
using testing_support::ScratchDir;
using testing_support::images::cue_text;
using testing_support::images::Frame;
using testing_support::images::open_in_image;
using testing_support::images::to_frames;
using testing_support::images::why_no_images;

// User bytes in one sector. Positions within a file are reckoned in it, however large the raw
// frame around the sector is.
constexpr std::size_t kSector = 2048;

// The same seed gives the same bytes on every platform, because the standard fixes the output of
// mt19937. Distinct seeds make a read from the wrong file or sector show up as a difference.
Bytes noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen() >> 24);
    return bytes;
}

struct DiscFile {
    std::string path;  // below the image's root, as written to the tree
    Bytes bytes;
};

// Sizes chosen so that files end inside a sector, on a sector boundary, and past one library
// chunk; velmor2 holds enough names for its directory to span several sectors.
const std::vector<DiscFile>& disc_files() {
    // Built at the first call and kept until the program ends, so references and pointers into the
    // list stay valid across tests.
    static const std::vector<DiscFile> files = [] {
        std::vector<DiscFile> list;
        list.push_back({"velmor5.inf", Bytes{'V', 'E', 'L', 'M', 'O', 'R', '2', '2', '\r', '\n'}});
        // 600,007 bytes are 292 whole sectors and 1,991 bytes more, so the last sector is partly
        // used. The truncation test also relies on this file being longer than 150 sectors.
        list.push_back({"velmor1/eyecatch.all", noise(600'007, 1)});
        // Exactly 100 sectors, so the end of the file is also the end of a sector.
        list.push_back({"velmor3/backdrop.all", noise(100 * kSector, 2)});
        // The name is longer than 8.3 allows; lookups of it are marked long_name and left out for
        // plain images.
        list.push_back({"velmor3/background_table.dat", noise(5000, 3)});
        list.push_back({"velmor3/license", Bytes{'f', 'r', 'e', 'e', '\n'}});
        // Sizes grow from 1 byte for f000 to 5,514 for f149. A directory record takes at least 33
        // bytes, so 150 of them need more than two sectors. Seeds 100 to 249 keep clear of those
        // used above.
        for (int i = 0; i < 150; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "velmor2/f%03d.dat", i);
            list.push_back({name, noise(1 + static_cast<std::size_t>(i) * 37, 100 + i)});
        }
        return list;
    }();
    return files;
}

const Bytes& file_bytes(const std::string& path) {
    for (const auto& f : disc_files()) {
        if (f.path == path) return f.bytes;
    }
    // A path mistyped in a test ends here instead of being compared with empty content.
    throw std::runtime_error("no fixture file " + path);
}

// Which names the image carries besides the basic ISO 9660 ones; kPlain adds none, so long names
// cannot be looked up there.
enum class Names { kRockRidge, kPlain, kJoliet };

// An ISO 9660 image of 2048-byte sectors holding files.
Bytes make_iso(const ScratchDir& dir, Names names,
               const std::vector<DiscFile>& files = disc_files()) {
    // The tree and made.iso stay in dir. A second call with the same dir would find the files of
    // the first still in the tree and put them in its image as well, so each image gets a fresh
    // ScratchDir.
    std::string tree = dir / "tree";
    for (const auto& f : files) {
        std::string path = tree + "/" + f.path;
        testing_support::make_dirs(path.substr(0, path.rfind('/')));
        testing_support::write_file(path, f.bytes);
    }
    std::string iso = dir / "made.iso";
    // The two kinds without Rock Ridge switch it off explicitly rather than rely on the default of
    // the tool.
    const char* options = names == Names::kRockRidge ? "-R"
                          : names == Names::kPlain   ? "--norock"
                                                     : "--norock -J";
    testing_support::images::make_iso_of(tree, iso, options);
    return testing_support::read_file(iso);
}

// Reads every byte the way the buffered stream does, then at awkward offsets and sizes, and
// compares with the original. Bytes past the requested size must stay untouched.
void expect_same_file(host::Source& source, const Bytes& want, const std::string& where) {
    // A failed ASSERT here returns from this function alone; the calling test goes on with its
    // next file.
    Bytes whole;
    Bytes block(64 * 1024);
    // A short read marks the end. The 600,007 bytes come as nine full blocks and one of 10,183; a
    // file of an exact multiple of 64 KiB would need one more read, returning 0.
    for (std::uint64_t at = 0;; at += block.size()) {
        std::int64_t got = source.read_at(at, block.data(), block.size());
        ASSERT_GE(got, 0) << where << " block at " << at;
        whole.insert(whole.end(), block.begin(), block.begin() + got);
        if (static_cast<std::size_t>(got) < block.size()) break;
    }
    EXPECT_EQ("", testing_support::hex_diff(want, whole)) << where;

    // The content must hold at least one byte, or size - 1 in the probes would wrap around to a
    // huge offset.
    std::uint64_t size = want.size();
    struct Probe {
        std::uint64_t offset;
        std::size_t count;
    };
    // The offsets and counts cross sector edges in different ways: {kSector - 1, 2} takes one byte
    // from each side of an edge, {4095, 4098} the last byte of sector 1, all of 2 and 3 and the
    // first byte of 4. Others start at or past the end, or ask for more than is left.
    std::vector<Probe> probes = {
        {0, 1},         {1, kSector - 1}, {kSector - 1, 2}, {kSector, kSector},
        {4095, 4098},   {1000, 100'000},  {3, 600'000},     {size - 1, 1},
        {size - 1, 10}, {size, 10},       {size + 5000, 7}, {0, size + 100'000}};
    // Reads the last 2,049 bytes, ending exactly at the end of the file. The guard keeps the
    // unsigned subtraction from wrapping for small files.
    if (size > kSector + 1) probes.push_back({size - kSector - 1, kSector + 1});
    for (const Probe& p : probes) {
        // A read is cut at the end of the file: 100,000 bytes asked for at 1,000 of a 5,000-byte
        // file give 4,000. The offset is compared first because size - offset would wrap beyond
        // the end.
        std::uint64_t expected =
            p.offset >= size ? 0 : std::min<std::uint64_t>(p.count, size - p.offset);
        // Sixteen marker bytes follow the requested range and reveal a write beyond it.
        Bytes buffer(p.count + 16, 0xEE);
        std::int64_t got = source.read_at(p.offset, buffer.data(), p.count);
        // Fatal, because got serves as an iterator distance below and a negative one would make an
        // invalid range.
        ASSERT_EQ(static_cast<std::int64_t>(expected), got)
            << where << " read of " << p.count << " at " << p.offset;
        Bytes slice(buffer.begin(), buffer.begin() + got);
        // The offset is held at size so that the iterators stay within want: a probe at size +
        // 5000 compares two empty ranges.
        Bytes original(
            want.begin() + static_cast<std::ptrdiff_t>(std::min(p.offset, size)),
            want.begin() + static_cast<std::ptrdiff_t>(std::min(p.offset, size) + expected));
        EXPECT_EQ("", testing_support::hex_diff(original, slice))
            << where << " read of " << p.count << " at " << p.offset;
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(p.count), buffer.end(),
                                [](std::uint8_t b) { return b == 0xEE; }))
            << where << " wrote past the request at " << p.offset;
    }
}

// The cue sheet that names the sectors, if any; Read_Drive names the sheet when there is one.
enum class Sheet { kNone, kBeside, kOtherBinName, kUnusualSheetName };

struct ImageCase {
    // Becomes the last part of the test name, so it must be unique in its list and hold only
    // letters, digits and underscores.
    const char* label;
    Names names;
    Frame frame;
    // The image is written under this name and the cue sheet refers to it. Its extension need not
    // tell the framing: disc.img is used for cooked sectors and for raw frames.
    const char* image_name;
    Sheet sheet;
    // libiso9660 misreads directories longer than a sector when it reads raw frames itself.
    bool long_directories = true;
};

// Lets GoogleTest print a parameter by its label instead of as a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const ImageCase& c) {
    return os << c.label;
}

// Writes the image (and its cue sheet) for c into dir; returns the path to open.
std::string build_image(const ScratchDir& dir, const ImageCase& c) {
    // The cooked original stays in dir as made.iso, next to the framed image; the truncation test
    // reads it to find where a file lies.
    Bytes sectors = to_frames(make_iso(dir, c.names), c.frame);
    std::string image = dir / c.image_name;
    testing_support::write_file(image, sectors);
    switch (c.sheet) {
        case Sheet::kNone:
            return image;
        case Sheet::kBeside: {
            // The extension is replaced, so disc.bin gets disc.cue. The path returned is that of
            // the sheet, and the reader has to reach the sectors through it.
            std::string cue = image.substr(0, image.rfind('.')) + ".cue";
            testing_support::write_file(cue, cue_text(c.image_name, c.frame));
            return cue;
        }
        case Sheet::kOtherBinName:
            // The sheet shares no base name with the image, so the image can be found only through
            // the FILE line.
            testing_support::write_file(dir / "game.cue", cue_text(c.image_name, c.frame));
            return dir / "game.cue";
        case Sheet::kUnusualSheetName:
            // Here the extension does not say that the file is a cue sheet either; its content has
            // to.
            testing_support::write_file(dir / "game.sheet", cue_text(c.image_name, c.frame));
            return dir / "game.sheet";
    }
    // Not reached for the listed values; it gives the function a result on every path.
    return image;
}

class DiscImageKinds : public ::testing::TestWithParam<ImageCase> {};

TEST_P(DiscImageKinds, ReadsFilesByAnySpellingOfTheirNames) {
    // why_no_images gives the reason as text, and an empty text means that images can be made
    // here.
    if (std::string why = why_no_images(); !why.empty()) GTEST_SKIP() << why;
    const ImageCase& c = GetParam();
    ScratchDir dir;
    std::string image = build_image(dir, c);

    struct Lookup {
        const char* rel;
        const char* file;
        bool long_directory;
        bool long_name;  // beyond 8.3, so only in Rock Ridge and Joliet names
    };
    // Leading and doubled slashes, letter case and the version suffix ";1" must make no
    // difference, so several rows lead to the same fixture file.
    const Lookup lookups[] = {
        {"/velmor5.inf", "velmor5.inf", false, false},
        {"VELMOR5.INF;1", "velmor5.inf", false, false},
        {"/velmor1/eyecatch.all", "velmor1/eyecatch.all", false, false},
        {"//VELMOR1//Eyecatch.All", "velmor1/eyecatch.all", false, false},
        {"/velmor3/backdrop.all;1", "velmor3/backdrop.all", false, false},
        {"/velmor3/License", "velmor3/license", false, false},
        {"/velmor3/Background_Table.dat", "velmor3/background_table.dat", false, true},
        {"/velmor2/f149.dat", "velmor2/f149.dat", true, false},
        {"/VELMOR2/F075.DAT", "velmor2/f075.dat", true, false},
    };
    for (const Lookup& l : lookups) {
        // These two conditions drop lookups that the image kind cannot answer. The loop further
        // down repeats them, so a change to one belongs in both.
        if (l.long_directory && !c.long_directories) continue;
        if (l.long_name && c.names == Names::kPlain) continue;
        std::unique_ptr<host::Source> source =
            open_in_image(image, testing_support::host_seps(l.rel));
        ASSERT_NE(nullptr, source) << l.rel;
        expect_same_file(*source, file_bytes(l.file), l.rel);
    }
    // Besides absent names, this covers a directory, a path that goes on below a file, a name
    // without its extension, the root and the empty path. None of them may give a source.
    const char* const missing[] = {"/velmor1/missing.all",
                                   "/velmor1",
                                   "/velmor1/eyecatch.all/x",
                                   "/velmor4/eyecatch.all",
                                   "/velmor1/eyecatch",
                                   "/",
                                   ""};
    for (const char* rel : missing) {
        EXPECT_EQ(nullptr, open_in_image(image, testing_support::host_seps(rel)))
            << "'" << rel << "'";
    }

    // The image opened once for all of them, as vmxart opens a disc: every file open at the same
    // time, each read as if alone.
    disc::DiscFiles files(image);
    // Declared after files, so the sources are destroyed before the object that opened them. The
    // pointers to the expected bytes stay valid because the fixture list is static.
    std::vector<std::pair<std::unique_ptr<host::Source>, const Bytes*>> opened;
    for (const Lookup& l : lookups) {
        if (l.long_directory && !c.long_directories) continue;
        if (l.long_name && c.names == Names::kPlain) continue;
        disc::Result<std::unique_ptr<host::Source>> source =
            files.open(testing_support::host_seps(l.rel));
        ASSERT_TRUE(source) << l.rel;
        opened.emplace_back(std::move(*source), &file_bytes(l.file));
    }
    // The failed lookups come while the other files are open and before they are read, so a
    // failure that disturbed an open source would show below.
    for (const char* rel : missing) {
        disc::Result<std::unique_ptr<host::Source>> source =
            files.open(testing_support::host_seps(rel));
        EXPECT_FALSE(source) << "'" << rel << "'";
    }
    for (auto& [source, bytes] : opened) expect_same_file(*source, *bytes, "opened at once");
}

// Name kinds are mixed with framings, with and without a sheet. The closing false of the last
// three rows leaves out the velmor2 lookups, whose directory spans several sectors.
INSTANTIATE_TEST_SUITE_P(
    Images, DiscImageKinds,
    ::testing::Values(
        ImageCase{"iso_rock_ridge", Names::kRockRidge, Frame::kCooked, "disc.iso", Sheet::kNone},
        ImageCase{"iso_plain_names", Names::kPlain, Frame::kCooked, "DISC.ISO", Sheet::kNone},
        ImageCase{"iso_joliet", Names::kJoliet, Frame::kCooked, "disc.iso", Sheet::kNone},
        ImageCase{"iso_named_img", Names::kRockRidge, Frame::kCooked, "disc.img", Sheet::kNone},
        ImageCase{"cue_mode1", Names::kRockRidge, Frame::kMode1, "disc.bin", Sheet::kBeside},
        ImageCase{"cue_mode2", Names::kRockRidge, Frame::kMode2, "disc.bin", Sheet::kBeside},
        ImageCase{"cue_plain_names", Names::kPlain, Frame::kMode1, "DISC.BIN", Sheet::kBeside},
        ImageCase{"cue_joliet", Names::kJoliet, Frame::kMode2, "disc.bin", Sheet::kBeside},
        // A MODE1/2048 track of 2048-byte sectors, which some readers take for raw frames.
        ImageCase{"cue_cooked_bin", Names::kRockRidge, Frame::kCooked, "disc.bin", Sheet::kBeside},
        ImageCase{"cue_other_bin_name", Names::kRockRidge, Frame::kMode1, "disc (track 1).bin",
                  Sheet::kOtherBinName},
        ImageCase{"cue_sheet_unusual_name", Names::kPlain, Frame::kMode2, "disc.bin",
                  Sheet::kUnusualSheetName},
        ImageCase{"bin_mode1", Names::kRockRidge, Frame::kMode1, "disc.bin", Sheet::kNone},
        ImageCase{"bin_mode2_plain_names", Names::kPlain, Frame::kMode2, "disc.bin", Sheet::kNone},
        ImageCase{"raw_without_extension", Names::kRockRidge, Frame::kMode1, "disc", Sheet::kNone},
        ImageCase{"raw_named_img", Names::kJoliet, Frame::kMode2, "disc.img", Sheet::kNone},
        ImageCase{"raw_2336_byte_frames", Names::kRockRidge, Frame::kMode2Headerless, "disc.bin",
                  Sheet::kNone, false},
        ImageCase{"raw_2448_byte_frames", Names::kRockRidge, Frame::kMode1Subcode, "disc.img",
                  Sheet::kNone, false},
        ImageCase{"raw_2448_byte_frames_mode2", Names::kJoliet, Frame::kMode2Subcode, "disc.mdf",
                  Sheet::kNone, false}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.label); });

// An image opened once whose file is gone before the next of its files is opened: that file
// cannot be opened, said as for an image that cannot be opened; the one open reads on.
TEST(DiscImageOpenedOnce, AnImageGoneSinceCannotOpenMore) {
#ifdef _WIN32
    GTEST_SKIP() << "an open file cannot be renamed";
#endif
    if (std::string why = why_no_images(); !why.empty()) GTEST_SKIP() << why;
    ScratchDir dir;
    std::string image = dir / "disc.iso";
    testing_support::write_file(image, make_iso(dir, Names::kRockRidge));
    disc::DiscFiles files(image);
    // Opened before the rename, so this source already has what it needs to go on reading.
    disc::Result<std::unique_ptr<host::Source>> first =
        files.open(testing_support::host_seps("/velmor1/eyecatch.all"));
    ASSERT_TRUE(first);
    // On POSIX systems an open file survives the renaming of its path, while a new open by the old
    // path fails.
    std::filesystem::rename(image, dir / "gone.iso");
    disc::Result<std::unique_ptr<host::Source>> second =
        files.open(testing_support::host_seps("/velmor3/license"));
    ASSERT_FALSE(second);
    // The fault must say that the image cannot be opened, not that the file is absent from it.
    EXPECT_EQ(second.problem().fault, disc::Fault::kCannotOpen);
    // The first star takes the pointer out of the Result, the second the source out of the
    // pointer.
    expect_same_file(**first, file_bytes("velmor1/eyecatch.all"), "opened before");
}

TEST(DiscImageNames, ExactSpellingWinsOverOtherCase) {
#ifdef _WIN32
    GTEST_SKIP() << "the tree holds two names that differ only in case";
#endif
    if (std::string why = why_no_images(); !why.empty()) GTEST_SKIP() << why;
    ScratchDir dir;
    // The two files differ in length and in seed, so opening the wrong one cannot pass the
    // comparison.
    const std::vector<DiscFile> files = {{"velmor4/Case.dat", noise(3000, 11)},
                                         {"velmor4/case.dat", noise(4000, 12)}};
    std::string image = dir / "case.iso";
    testing_support::write_file(image, make_iso(dir, Names::kRockRidge, files));
    for (const DiscFile& f : files) {
        std::unique_ptr<host::Source> source =
            open_in_image(image, testing_support::host_seps(f.path));
        ASSERT_NE(nullptr, source) << f.path;
        expect_same_file(*source, f.bytes, f.path);
    }
    // This spelling matches neither name exactly. Which of the two is opened is left free; that
    // one of them opens is required.
    std::unique_ptr<host::Source> loose =
        open_in_image(image, testing_support::host_seps("VELMOR4/CASE.DAT"));
    ASSERT_NE(nullptr, loose);
    // The first 16 bytes are enough to tell the two random contents apart.
    Bytes head(16);
    ASSERT_EQ(16, loose->read_at(0, head.data(), head.size()));
    bool either = std::any_of(files.begin(), files.end(), [&](const DiscFile& f) {
        return std::equal(head.begin(), head.end(), f.bytes.begin());
    });
    EXPECT_TRUE(either);
}

// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // Copied before the variable is set, because the pointer from getenv may no longer be
        // valid after a change to the environment.
        if (const char* old = std::getenv(name)) old_ = old;
        set(name, value.c_str());
    }
    // An unset variable is removed again rather than left empty; the optional keeps the two states
    // apart.
    ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }
    // A copy would restore the old value a second time, perhaps in the middle of another scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // A null value means that the variable is to be removed.
    static void set(const char* name, const char* value) {
#ifdef _WIN32
        _putenv_s(name, value != nullptr ? value : "");  // an empty value removes it
#else
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
#endif
    }
    // The pointer is kept, not the text, so the name must outlive the object; the tests pass
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DiscImageRawBin, LeavesNothingInTheTemporaryDirectory) {
    if (std::string why = why_no_images(); !why.empty()) GTEST_SKIP() << why;
    ScratchDir dir;
    std::string temp = dir / "temp";
    testing_support::make_dirs(temp);
    // Set before anything is opened, so that temporary files placed by TMPDIR would land in the
    // folder listed below. Declared after dir, it is undone before the folder goes.
    ScopedEnv env("TMPDIR", temp);
    std::string image =
        build_image(dir, {"bin", Names::kRockRidge, Frame::kMode2, "disc.bin", Sheet::kNone});
    std::unique_ptr<host::Source> inf =
        open_in_image(image, testing_support::host_seps("/velmor5.inf"));
    std::unique_ptr<host::Source> big =
        open_in_image(image, testing_support::host_seps("/velmor2/f149.dat"));
    ASSERT_NE(nullptr, inf);
    ASSERT_NE(nullptr, big);
    // Listed while both sources are still open, so a temporary copy kept for as long as a source
    // lives would be seen.
    EXPECT_EQ(std::vector<std::string>{}, testing_support::list_dir(temp));
    expect_same_file(*inf, file_bytes("velmor5.inf"), "velmor5.inf");
    expect_same_file(*big, file_bytes("velmor2/f149.dat"), "f149.dat");
}

TEST(DiscImageRawBin, ReadsWithoutAWritableTemporaryDirectory) {
    if (std::string why = why_no_images(); !why.empty()) GTEST_SKIP() << why;
    // Each framing gets its own folder, since build_image leaves its tree and image behind.
    for (Frame frame : {Frame::kMode1, Frame::kMode2}) {
        ScratchDir dir;
        // The folder is not created, so any temporary file placed by TMPDIR would fail to open.
        // Reading has to work without one.
        ScopedEnv env("TMPDIR", dir / "no-such-dir");
        std::string image =
            build_image(dir, {"bin", Names::kRockRidge, frame, "disc.bin", Sheet::kNone});
        for (const char* rel : {"/velmor1/eyecatch.all", "/velmor3/backdrop.all"}) {
            std::unique_ptr<host::Source> source =
                open_in_image(image, testing_support::host_seps(rel));
            ASSERT_NE(nullptr, source) << rel;
            // The fixture paths have no leading slash, so it is cut off for the lookup.
            expect_same_file(*source, file_bytes(std::string(rel).substr(1)), rel);
        }
    }
}

// Finds where a file's data starts in a 2048-byte image, by its random content.
std::size_t sector_of(const Bytes& iso, const Bytes& content) {
    // Stepping by whole sectors is enough because file data in an ISO 9660 image starts on a
    // sector boundary. The content must hold at least 64 bytes; that much noise will not match
    // another file by chance.
    for (std::size_t at = 0; at + 64 <= iso.size(); at += kSector) {
        if (std::equal(content.begin(), content.begin() + 64,
                       iso.begin() + static_cast<std::ptrdiff_t>(at))) {
            return at / kSector;
        }
    }
    throw std::runtime_error("file data not in the image");
}

class DiscImageTruncated : public ::testing::TestWithParam<ImageCase> {};

TEST_P(DiscImageTruncated, ReportsTheMissingPartAsAnError) {
    if (std::string why = why_no_images(); !why.empty()) GTEST_SKIP() << why;
    const ImageCase& c = GetParam();
    ScratchDir dir;
    std::string image = build_image(dir, c);
    const Bytes& want = file_bytes("velmor1/eyecatch.all");
    // The position is looked up in the cooked image, where sectors lie end to end, and turned into
    // a frame number for the real one.
    Bytes iso = testing_support::read_file(dir / "made.iso");
    // Cut through the middle of the file's sector 150 (block 4 of the buffered stream).
    constexpr std::size_t kCutSector = 150;
    // Covers the framings listed for this test; one with subcode would need its own frame size
    // here.
    std::size_t frame_size = c.frame == Frame::kCooked            ? kSector
                             : c.frame == Frame::kMode2Headerless ? 2336
                                                                  : 2352;
    // The cut falls 1,000 bytes into the frame of sector 150 of the file: sectors 0 to 149 stay
    // whole, 150 is partial and the rest is gone. A start at sector 200 with raw 2352-byte frames
    // would give 350 * 2352 + 1000 = 824,200.
    std::size_t cut = (sector_of(iso, want) + kCutSector) * frame_size + 1000;
    // Not the path from build_image, which is the cue sheet when there is one; the sectors
    // themselves are to be cut.
    std::string sectors = dir / c.image_name;
    Bytes bytes = testing_support::read_file(sectors);
    // Without this check a cut beyond the end would make resize lengthen the image with zeros.
    ASSERT_LT(cut, bytes.size());
    bytes.resize(cut);
    testing_support::write_file(sectors, bytes);

    std::unique_ptr<host::Source> source =
        open_in_image(image, testing_support::host_seps("/velmor1/eyecatch.all"));
    ASSERT_NE(nullptr, source);
    Bytes block(64 * 1024);
    // Four blocks of 64 KiB are the first 128 sectors of the file, all before the cut.
    for (std::uint64_t at = 0; at < 4 * block.size(); at += block.size()) {
        ASSERT_EQ(static_cast<std::int64_t>(block.size()),
                  source->read_at(at, block.data(), block.size()));
        EXPECT_TRUE(
            std::equal(block.begin(), block.end(), want.begin() + static_cast<std::ptrdiff_t>(at)));
    }
    // This block holds sectors 128 to 159 and so runs over the cut at 150. The answer must be -1
    // and not a short count, which a caller would take for the end of the file.
    EXPECT_EQ(-1, source->read_at(4 * block.size(), block.data(), block.size()));
    // Ten bytes lie in the whole sector 149 and ten in the partial 150; one missing sector fails
    // the entire read.
    EXPECT_EQ(-1, source->read_at(kCutSector * kSector - 10, block.data(), 20));
    // Sector 153 lies wholly beyond the cut.
    EXPECT_EQ(-1, source->read_at(kCutSector * kSector + 3 * kSector, block.data(), 5));
    // What is still there stays readable after the failures.
    ASSERT_EQ(10, source->read_at(kCutSector * kSector - 10, block.data(), 10));
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 10,
                           want.begin() + static_cast<std::ptrdiff_t>(kCutSector * kSector - 10)));
}

INSTANTIATE_TEST_SUITE_P(
    Images, DiscImageTruncated,
    ::testing::Values(
        ImageCase{"iso", Names::kRockRidge, Frame::kCooked, "disc.iso", Sheet::kNone},
        ImageCase{"cue_mode1", Names::kRockRidge, Frame::kMode1, "disc.bin", Sheet::kBeside},
        ImageCase{"cue_mode2", Names::kRockRidge, Frame::kMode2, "disc.bin", Sheet::kBeside},
        ImageCase{"bin_mode1", Names::kRockRidge, Frame::kMode1, "disc.bin", Sheet::kNone},
        ImageCase{"raw_2336_byte_frames", Names::kRockRidge, Frame::kMode2Headerless, "disc.bin",
                  Sheet::kNone}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.label); });

TEST(DiscImageRejects, FilesThatAreNoDiscImageQuietly) {
    ScratchDir dir;
    // Just the signature of a volume descriptor, type 1 and "CD001" at sector 16, with zeros for
    // the rest. A reader that stopped at the signature would accept it.
    Bytes fake_pvd(64 * kSector, 0);
    fake_pvd[16 * kSector] = 1;
    std::memcpy(fake_pvd.data() + 16 * kSector + 1, "CD001", 5);
    // The same trap in raw frames: frame 16 gets a sync pattern, a mode byte and the signature at
    // its data offset, 16 bytes in.
    Bytes fake_raw(40 * 2352, 0);
    std::size_t frame = 16 * 2352;
    fake_raw[frame] = 0;
    // Fills bytes 1 to 10 of the frame. Bytes 0 and 11 stay zero, which completes the 12-byte sync
    // pattern.
    std::fill(fake_raw.begin() + static_cast<std::ptrdiff_t>(frame) + 1,
              fake_raw.begin() + static_cast<std::ptrdiff_t>(frame) + 11, 0xFF);
    // Byte 15 is the mode, the last of the header; the user data begins at the next one.
    fake_raw[frame + 15] = 1;
    fake_raw[frame + 16] = 1;
    std::memcpy(fake_raw.data() + frame + 17, "CD001", 5);
    struct Case {
        const char* name;
        Bytes bytes;
        disc::Fault fault;  // why it is no image, or why its sheet leads to none
    };
    // Sheets fail in ways of their own: lost.cue names a file that is not there, self.cue names
    // itself, and notes.cue has a TRACK line but no FILE. An empty .cue holds nothing of a sheet
    // and counts as no image.
    const std::vector<Case> cases = {
        {"random.iso", noise(300'000, 7), disc::Fault::kNotAnImage},
        {"readme.txt", Bytes{'n', 'o', ' ', 'd', 'i', 's', 'c', '\n'}, disc::Fault::kNotAnImage},
        {"empty.bin", Bytes{}, disc::Fault::kNotAnImage},
        {"empty.cue", Bytes{}, disc::Fault::kNotAnImage},
        {"superblock_only.iso", fake_pvd, disc::Fault::kNotAnImage},
        {"raw_superblock_only.bin", fake_raw, disc::Fault::kNotAnImage},
        {"lost.cue", Bytes{'F', 'I', 'L', 'E', ' ', '"', 'l', 'o', 's', 't', '.', 'b',
                           'i', 'n', '"', ' ', 'B', 'I', 'N', 'A', 'R', 'Y', '\n'},
         disc::Fault::kSheetMissingFile},
        {"self.cue", Bytes{'F', 'I', 'L', 'E', ' ', 's', 'e', 'l', 'f', '.', 'c', 'u', 'e', '\n'},
         disc::Fault::kSheetUnusableFile},
        {"notes.cue", Bytes{'T', 'R', 'A', 'C', 'K', ' ', '0', '1', '\n'},
         disc::Fault::kSheetNamesNoFile},
    };
    for (const Case& c : cases) {
        testing_support::write_file(dir / c.name, c.bytes);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Called directly instead of through the helper of the other tests, which gives a bare
        // pointer and so cannot tell the fault.
        disc::Result<std::unique_ptr<host::Source>> source =
            disc::open_in_image(dir / c.name, {"velmor5.inf"});
        // Both captures end before the first assertion; a fatal one in between would leave the
        // test with its output still being swallowed.
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(source) << c.name;
        EXPECT_EQ(source.problem().fault, c.fault) << c.name;
        if (c.fault == disc::Fault::kSheetMissingFile) {
            // The name in the sheet is resolved against the folder of the sheet, and the problem
            // carries that path, not the path of the sheet.
            EXPECT_EQ(source.problem().path, dir / "lost.bin");
            EXPECT_EQ(source.problem().at, 1u);
        }
        EXPECT_EQ("", out) << c.name;
        EXPECT_EQ("", err) << c.name;
    }
    // An image that does not exist has a fault of its own, apart from a file that opens but is no
    // image.
    disc::Result<std::unique_ptr<host::Source>> none =
        disc::open_in_image(dir / "no-such-image.iso", {"velmor5.inf"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.problem().fault, disc::Fault::kCannotOpen);
}

}  // namespace
