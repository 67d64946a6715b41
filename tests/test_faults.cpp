// Faults from outside, through the real program: full disks, unwritable directories,
// interrupts, concurrent runs, hostile temporary directories and arguments, damaged archives.
// Whatever happens, a run must end with status 0 or 1 (or by the signal it was sent), leave no
// staging or partial file, and leave only output files that are complete.
// Linux-only: the faults come from rlimits, signals, FIFOs, links and immutable directories,
// and every run is bounded by RLIMIT_FSIZE and SIGALRM.
#ifndef _WIN32
#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/files.hpp"
#include "host/stream.hpp"
#include "support.hpp"

namespace {

using namespace testing_support;

// The sector is the unit that records are padded to and that disc offsets are counted in: record
// sizes, the palette position of the mini-game layout and the image surgery of the
// UnreadableSector test all build on it.
constexpr std::size_t kSector = 2048;

// Gives the first sector boundary strictly after p, so a boundary moves on by a whole sector: 2047
// gives 2048, but 2048 gives 4096. A caller that wants plain rounding up passes p - 1 instead, as
// the disc image test does.
std::size_t next_sector_after(std::size_t p) {
    return (p / kSector + 1) * kSector;
}

void append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// The pattern must hold exactly one int conversion. snprintf cuts the result to 63 characters,
// which the short picture names used here do not reach.
std::string numbered(const char* pattern, int n) {
    char name[64];
    std::snprintf(name, sizeof name, pattern, n);
    return name;
}

// The size test comes first, because without it the subtraction would wrap for a text shorter than
// the tail.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The fault tests' own series of pseudo-random numbers.
class Rng : public Random {
  public:
    // The second argument is fixed and only the seed varies, so a test gets the same bytes in each
    // run and a failure can be repeated.
    explicit Rng(std::uint32_t seed) : Random(seed, 977u) {}
};

// ---- Archive records, laid out by the format rules ----

// Eyecatch and wallpaper: a 37-sector picture record, tiles band by band from byte 64, the
// palette at the start of sector 36.
Bytes eyecatch_picture(const IndexedPicture& pic) {
    // A record spans 37 * 2048 = 75776 bytes. The 320 x 224 tiles end at 64 + 71680 = 71744,
    // before the palette at 36 * 2048 = 73728.
    return archives::eyecatch_record(pic, {'P'}, 0x5A);
}

// The damage fixture puts such an entry before, between and after its pictures, and the picture
// numbers still run 01, 02: a placeholder yields no file and takes no number.
Bytes eyecatch_placeholder() {
    return archives::eyecatch_placeholder(0x33);
}

// Background layout, sides multiples of 8: header words (w4 - w1 - 32 is the palette gap,
// w6 + w7 the skip, w7 the trailer), tiles from byte 96, gap, palette, trailer.
struct BackgroundRecord {
    // The whole record, padded with filler to a sector boundary, so that records can simply be
    // appended to each other.
    Bytes bytes;
    std::size_t tiles_at = 96;
    // Counted from the start of the record, not of the archive. The cut tests add the record's
    // start to it.
    std::size_t palette_at = 0;
};

// Finds the byte of pixel (x, y) from the first tile byte: whole tiles before it, then rows and
// columns within the tile. For width 16, pixel (9, 10) lies in tile 1 * 2 + 1 = 3, so its offset
// is 3 * 64 + 2 * 8 + 1 = 209.
std::size_t tile_offset(std::int32_t width, std::int32_t x, std::int32_t y) {
    return static_cast<std::size_t>(((y / 8) * (width / 8) + x / 8) * 64 + (y % 8) * 8 + x % 8);
}

// Builds the record and notes where its palette lies, so that tests can cut inside it. A 24 x 16
// picture with gap 40 and trailer 100 has its palette at 96 + 384 + 40 = 520, ends at 520 + 512 +
// 100 = 1132 and is padded to 2048.
BackgroundRecord background_record(const IndexedPicture& pic, std::uint32_t gap = 0,
                                   std::uint32_t trailer = 0) {
    BackgroundRecord r;
    r.palette_at = 96 + static_cast<std::size_t>(pic.width) * pic.height + gap;
    r.bytes = archives::background_record(
        archives::Layout::kBackground,
        {pic, static_cast<std::int32_t>(gap), static_cast<std::int32_t>(trailer)});
    // A record that already ends on a boundary would gain a full sector of filler here, since
    // next_sector_after never returns its argument.
    r.bytes.resize(next_sector_after(r.bytes.size()), archives::kFiller);
    return r;
}

// Only the header of a background record that claims width x height; the archive ends there.
Bytes background_header_only(std::uint32_t width, std::uint32_t height) {
    // Eight big-endian words make the 32 bytes. The fifth is 32 and the second 0, so the palette
    // gap is 32 - 0 - 32 = 0, and both skip words are 0. No tile or palette byte follows, so a
    // reader has to supply all of them.
    Bytes header;
    for (std::uint32_t w : {0u, 0u, width, height, 32u, 0u, 0u, 0u}) put_be32(header, w);
    return header;
}

// Direct colour: 144 rows of width colour words, padded to the sector after the pixels.
struct EventPicture {
    // The normal width. The double width of 576 is used for one picture in the file size tests.
    std::int32_t width = 288;
    std::vector<std::uint16_t> words;  // top row first
};

EventPicture make_event_picture(std::uint32_t seed, std::int32_t width) {
    EventPicture pic;
    pic.width = width;
    Rng rng(seed);
    pic.words.resize(static_cast<std::size_t>(width) * 144);
    // The shift takes 16 bits from the middle of the random number. Bit 15 may be set too;
    // expected_event_bmp reads only the lower 15, so the program has to ignore it as well.
    for (auto& w : pic.words) w = static_cast<std::uint16_t>(rng.next() >> 7);
    return pic;
}

// The words are handed over without the width, so only their number tells a 288-wide record from a
// 576-wide one.
Bytes event_record(const EventPicture& pic) {
    return archives::event32k_record(pic.words, 0x6B);
}

// Builds the BMP by hand from the format, apart from the program's own writer: a 54-byte header,
// then 24-bit rows from the bottom up. Width 288 gives 54 + 288 * 144 * 3 = 124470 bytes.
Bytes expected_event_bmp(const EventPicture& pic) {
    const std::uint32_t w = static_cast<std::uint32_t>(pic.width);
    Bytes out{'B', 'M'};
    put_le32(out, 54 + w * 144 * 3);
    put_le32(out, 0);
    put_le32(out, 54);
    put_le32(out, 40);
    put_le32(out, w);
    put_le32(out, 144);
    put_le16(out, 1);
    put_le16(out, 24);
    put_le32(out, 0);
    put_le32(out, w * 144 * 3);
    // The two resolution fields and the two colour counts, which end the 40-byte info header.
    for (int i = 0; i < 4; ++i) put_le32(out, 0);
    // BMP stores the bottom row first, while words holds the top row first. Rows need no padding:
    // 288 * 3 = 864 and 576 * 3 = 1728 are both multiples of 4, and another width would have to be
    // one too.
    for (std::int32_t y = 143; y >= 0; --y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint16_t c = pic.words[static_cast<std::size_t>(y) * w + x];
            // The colour word keeps blue in its top five bits and red in its lowest five. BMP
            // wants blue, green, red, so the fields are taken from high to low.
            out.push_back(expected_level((c >> 10) & 31));
            out.push_back(expected_level((c >> 5) & 31));
            out.push_back(expected_level(c & 31));
        }
    }
    return out;
}

// Mini-game: maps of tile references (2n and 2n + 1 both select tile n, the upper half is
// ignored), a pool of `count` tiles at 20488, the palette in the sector after the last tile.
struct MinigameRecord {
    Bytes bytes;
    // What the program should draw from bytes, worked out while the map is filled, so that it does
    // not depend on the program's own decoding.
    IndexedPicture picture;
};

// Fills tiles, map and expected picture in one pass. Count must be at least 1, because the last
// map cell refers to tile count - 1. With 8 tiles the pool ends at 20488 + 512 = 21000 and the
// palette starts at 22528.
MinigameRecord minigame_record(std::uint32_t seed, std::size_t count = 8) {
    Rng rng(seed);
    archives::MinigameRecord layout;
    layout.tiles.assign(count, Bytes(64));
    for (auto& t : layout.tiles) {
        for (auto& b : t) b = static_cast<std::uint8_t>(rng.next() >> 3);
    }
    MinigameRecord r;
    // Only the size and the palette of this picture are kept. The loops below overwrite all of its
    // pixels, as 56 x 80 tiles of 8 x 8 cover 448 x 640 exactly.
    r.picture = make_test_picture(seed, 640, 448);
    for (int tr = 0; tr < 56; ++tr) {
        for (int tc = 0; tc < 80; ++tc) {
            // Every tile is used, the last one included, so it bounds the pool.
            std::size_t n = (tr == 55 && tc == 79) ? count - 1 : rng.below(count);
            // Random upper bits and a random lowest bit check that a reader ignores both. Tile 7,
            // for example, appears as 14 or 15 in the lower half.
            layout.entry(tr, tc) =
                (rng.next() & 0xFFFF0000u) | static_cast<std::uint32_t>(2 * n + (rng.next() & 1));
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    r.picture.pixels[static_cast<std::size_t>(8 * tr + y) * 640 + 8 * tc + x] =
                        layout.tiles[n][static_cast<std::size_t>(8 * y + x)];
                }
            }
        }
    }
    layout.palette = r.picture.palette;
    // Depends on the tile count, so a reader has to find the highest tile in use before it can
    // find the palette. That is why the last cell is forced to the last tile.
    layout.palette_at = next_sector_after(archives::kTilePool + 64 * count);
    layout.filler = 0x99;
    r.bytes = layout.bytes();
    return r;
}

// ---- A scratch disc, and what a run leaves ----

using Disc = ScratchDisc;

// Maps the program's command letter to the archive it reads, relative to the disc's root. Lookups
// use at(), which throws for a letter that is not listed.
const std::map<char, std::string> kArchiveOf = {
    {'e', "velmor1/eyecatch.all"}, {'w', "velmor1/wpall2.all"}, {'n', "velmor1/nbgfile2.all"},
    {'v', "velmor1/ebg32k.all"},   {'m', "velmor3/moal.ab"},
};

// A BMP file that is exactly as long as its header says, with sizes that agree.
std::string incomplete_reason(const std::string& path) {
    Bytes b = read_file(path);
    // The length test must come first: the fields read below reach up to byte 38.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return "no BMP header";
    std::uint32_t bf_size = get_le32(b, 2);
    std::uint32_t off_bits = get_le32(b, 10);
    std::uint32_t image = get_le32(b, 34);
    if (bf_size != b.size()) {
        return "bfSize " + std::to_string(bf_size) + " but " + std::to_string(b.size()) + " bytes";
    }
    if (off_bits + image != bf_size) return "bfOffBits + biSizeImage differs from bfSize";
    return "";
}

// Uses EXPECT throughout, so one bad file does not hide the others in the directory.
void expect_only_complete_pictures(const std::string& dir) {
    for (const std::string& name : list_dir(dir)) {
        EXPECT_TRUE(name.rfind("Vmx", 0) == 0 && ends_with(name, ".bmp"))
            << "unexpected file " << name;
        std::string reason = incomplete_reason(dir + "/" + name);
        EXPECT_EQ(reason, "") << name;
    }
}

// Names that only an unfinished run leaves: the staging file and partial outputs.
std::vector<std::string> work_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : list_dir(dir)) {
        if (name.rfind("convtemp", 0) == 0 || ends_with(name, ".part")) found.push_back(name);
    }
    return found;
}

// The text the program is expected to write to standard error: the path of each finished picture
// on a line of its own, ended by CR LF, in the order in which the pictures were written.
std::string echo_of(const std::string& dir, const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += dir + "/" + n + "\r\n";
    return text;
}

// Polls until cond holds or the run ends; false when the run ended first or time ran out.
bool wait_until(StartedRun& run, const std::function<bool()>& cond, double seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        // The condition is tested once more after the end, since it may have come true between the
        // test above and the exit. So a run that ended can still give true.
        if (run.finished()) return cond();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

// Whether the process holds a file being written into dir: a partial file of vmxbmp's, or a
// file without a name there, which its descriptor links show as "dir/#inode (deleted)".
bool writing_into(int pid, const std::string& dir) {
    if (!list_dir_matching(dir, ".vmxbmp-", ".part").empty()) return true;
    char real[4096];
    // The links under /proc show resolved paths, so the directory has to be resolved as well or
    // the prefix would not match when a parent is a symbolic link.
    if (::realpath(dir.c_str(), real) == nullptr) return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : list_dir(fds)) {
        char target[4096];
        const ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        // A descriptor may be closed between the listing and this call. That is no error, only one
        // candidate less.
        if (n <= 0) continue;
        const std::string link(target, static_cast<std::size_t>(n));
        if (link.rfind(std::string(real) + "/#", 0) == 0) return true;
    }
    return false;
}

// The base for the limits of each run in these tests. A run that hangs is ended by SIGALRM after
// 60 seconds and then shows status 128 + SIGALRM instead of blocking the suite.
Limits bounded() {
    Limits l;
    l.alarm_seconds = 60;
    return l;
}

// ---- A write that fails in the middle of a picture ----

struct Picture {
    std::string name;
    Bytes expected;
};

// One way to run into the size limit. The limit must lie between the sizes of the files that
// should succeed and the size of the one that should fail, otherwise the run stops at another
// picture than finished says.
struct LimitCase {
    const char* name;
    char command;
    bool aspect;
    // RLIMIT_FSIZE in bytes. It applies to each file by itself, not to the sum of all files
    // written.
    long long file_size;
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG. With the default action the
    // signal ends the process, unless the program arranges otherwise.
    bool test_ignores_sigxfsz;  // false: the program must cope with the default action
    bool staging_fails;         // the staging file, not the output, meets the limit
    std::function<Bytes(std::vector<Picture>&)> build;  // the archive; its pictures in order
    // Also the index, in the list that build fills, of the picture whose writing fails.
    std::size_t finished;                               // pictures written before the failing one
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of a dump of the struct's raw bytes. The other case types below have
// one for the same reason.
void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

// Makes one square background per side length and appends what the program should write for it.
// Sides must be multiples of 8.
Bytes background_sizes(std::vector<Picture>& pics, const std::vector<std::int32_t>& sides,
                       bool aspect) {
    Bytes archive;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        IndexedPicture p =
            make_test_picture(static_cast<std::uint32_t>(40 + i), sides[i], sides[i]);
        // The palette gap grows by 8 bytes per picture (0, 8, 16) and each record has a 100-byte
        // trailer. A reader that ignored these header words would go wrong from the second picture
        // on.
        append(archive, background_record(p, 8 * static_cast<std::uint32_t>(i), 100).bytes);
        pics.push_back(
            {numbered("Vmxn2%03d.bmp", static_cast<int>(i + 1)), expected_bmp(p, aspect)});
    }
    return archive;
}

const LimitCase kLimitCases[] = {
    // With "-a" the 256 x 256 picture needs 224310 bytes, its staging only 65536.
    {"OutputOfTheThirdBackground", 'n', true, 100000, true, false,
     [](std::vector<Picture>& p) {
         // The limit of 100000 lies between the 65536 bytes of staging and the 224310 of output,
         // so it is the output that fails. The two 64 x 64 pictures pass.
         return background_sizes(p, {64, 64, 256}, true);
     },
     2},
    {"SameWithoutIgnoringTheSignal", 'n', true, 100000, false, false,
     [](std::vector<Picture>& p) {
         return background_sizes(p, {64, 64, 256}, true);
     },
     2},
    // 1032 x 1032 stages 1065024 bytes, too many to hold in memory: they go to the file.
    {"StagingOfTheSecondBackground", 'n', false, 100000, true, true,
     [](std::vector<Picture>& p) {
         // The picture of 64 x 64 fits under the limit in both stages. The next needs 1032 * 1032
         // = 1065024 staging bytes, more than ten times the limit, so it fails before any output
         // is begun.
         return background_sizes(p, {64, 1032}, false);
     },
     1},
    // Pictures 1 to 13 give 124470 bytes, the double-width 14th 248886.
    {"WideEventPicture", 'v', false, 200000, false, false,
     [](std::vector<Picture>& p) {
         Bytes archive;
         for (int n = 1; n <= 14; ++n) {
             // The limit of 200000 lies between 124470 and 248886, so only the double-width
             // picture can exceed it.
             EventPicture e =
                 make_event_picture(static_cast<std::uint32_t>(n), n == 14 ? 576 : 288);
             append(archive, event_record(e));
             p.push_back({numbered("Vmxev%02d.bmp", n), expected_event_bmp(e)});
         }
         return archive;
     },
     13},
    {"MinigameAspect", 'm', true, 500000, true, false,
     [](std::vector<Picture>& p) {
         // The 640 * 448 = 286720 indexed pixels stay below the limit of 500000, so the output is
         // the file that meets it. It is the first picture, so nothing may be left.
         MinigameRecord r = minigame_record(5);
         p.push_back({"Vmxmn01.bmp", expected_bmp(r.picture, true)});
         return r.bytes;
     },
     0},
};

class FileSizeLimit : public ::testing::TestWithParam<LimitCase> {};

// Runs the same archive twice: without the size limit, to show that the archive itself is good and
// to get reference files, then with it. Without the first run, an archive built wrongly could look
// like the expected failure.
TEST_P(FileSizeLimit, FailsWithTheMessageAndKeepsOnlyFinishedPictures) {
    const LimitCase& c = GetParam();
    Disc d;
    std::vector<Picture> pics;
    d.put(kArchiveOf.at(c.command), c.build(pics));
    // Guards pics[c.finished] below: the case must contain a picture that fails after the finished
    // ones.
    ASSERT_GT(pics.size(), c.finished);
    const std::vector<std::string> options =
        c.aspect ? std::vector<std::string>{"-a"} : std::vector<std::string>{};

    // Without the limit every picture is written, as the format rules say.
    ScratchDir free_out;
    RunResult full =
        run_with_limits(d.spec(std::string(1, c.command), options, free_out.path()), bounded());
    ASSERT_EQ(full.status, 0) << full.out;
    for (const Picture& p : pics) {
        ASSERT_EQ(hex_diff(p.expected, read_file(free_out / p.name)), "") << p.name;
    }

    Limits limits = bounded();
    limits.file_size = c.file_size;
    limits.ignore_sigxfsz = c.test_ignores_sigxfsz;
    RunResult r = run_with_limits(d.spec(std::string(1, c.command), options), limits);
    // Status 1 shows that the program ended by itself. A run killed by SIGXFSZ would show 128 plus
    // the signal number, as the interrupt tests rely on.
    EXPECT_EQ(r.status, 1) << r.out;

    std::vector<std::string> finished;
    for (std::size_t i = 0; i < c.finished; ++i) finished.push_back(pics[i].name);
    const std::string tail = sjis("に書き込めません。\n");
    if (c.staging_fails) {
        // The staging file has a name of its own in TEMP: [TEMP/convtempXXXXXXXX.tmp].
        const std::string head = "[" + d.temp + "/convtemp";
        // Searches from the end, because the error must be the last thing printed and the program
        // may name its temporary directory earlier.
        std::size_t at = r.out.rfind(head);
        ASSERT_NE(at, std::string::npos) << r.out;
        // The eight characters after the head differ from run to run and are skipped. All that
        // follows them is compared, so nothing may be printed after the message.
        EXPECT_EQ(r.out.substr(at + head.size() + 8), ".tmp]" + tail);
    } else {
        EXPECT_TRUE(ends_with(r.out, "[" + d.out + "/" + pics[c.finished].name + "]" + tail))
            << r.out;
    }
    EXPECT_EQ(r.err, echo_of(d.out, finished));
    // The failing picture must appear under neither its final nor a partial name. The numbers have
    // leading zeros, so the order by name is also the order in the archive.
    EXPECT_EQ(list_dir(d.out), finished);
    for (const std::string& name : finished) {
        EXPECT_EQ(read_file(d.out + "/" + name), read_file(free_out / name)) << name;
    }
    EXPECT_TRUE(list_dir(d.temp).empty());
}

INSTANTIATE_TEST_SUITE_P(Writes, FileSizeLimit, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- An output directory that takes no file ----

// Sets the immutable attribute, which stops even root from creating files; undone on scope exit.
class Immutable {
  public:
    // Root passes over permission bits, so chmod is not enough for it. Setting the attribute needs
    // a privilege and a file system that supports it; the caller has to check ok().
    explicit Immutable(const std::string& dir) : dir_(dir) { ok_ = set(true); }
    // The attribute must be cleared before the scratch directory is removed, because entries of an
    // immutable directory cannot be deleted. If setting it failed, there is nothing to undo.
    ~Immutable() {
        if (ok_) set(false);
    }
    bool ok() const { return ok_; }

  private:
    // Reads the flags, changes the one bit and writes them back, so that the other attributes of
    // the directory are kept. Returns false when any of the steps fails, and on systems without
    // this attribute.
    bool set(bool on) {
#ifdef __linux__
        int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
#else
        (void)on;
        return false;
#endif
    }
    std::string dir_;
    bool ok_ = false;
};

// Three causes for the same failure: a path component that is not a directory, a directory that
// does not exist, and one that exists but refuses new entries. The program should answer all of
// them with the same message.
enum class DirKind { kUnderRegularFile, kMissing, kReadOnly };

struct UnwritableCase {
    const char* name;
    char command;
    DirKind kind;
    // The program learns that the directory is unusable only when it writes, so its message names
    // the first picture rather than the directory.
    const char* first_name;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) {
    *os << c.name;
}

const UnwritableCase kUnwritableCases[] = {
    {"BackgroundUnderAFile", 'n', DirKind::kUnderRegularFile, "Vmxn2001.bmp"},
    {"BackgroundMissing", 'n', DirKind::kMissing, "Vmxn2001.bmp"},
    {"BackgroundReadOnly", 'n', DirKind::kReadOnly, "Vmxn2001.bmp"},
    {"EventUnderAFile", 'v', DirKind::kUnderRegularFile, "Vmxev01.bmp"},
    {"EventReadOnly", 'v', DirKind::kReadOnly, "Vmxev01.bmp"},
    {"MinigameUnderAFile", 'm', DirKind::kUnderRegularFile, "Vmxmn01.bmp"},
    {"MinigameReadOnly", 'm', DirKind::kReadOnly, "Vmxmn01.bmp"},
    {"WallpaperReadOnly", 'w', DirKind::kReadOnly, "Vmxwp201.bmp"},
};

class UnwritableWriteDir : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableWriteDir, ReportsTheFirstPictureAndWritesNothing) {
    const UnwritableCase& c = GetParam();
    Disc d;
    switch (c.command) {
        case 'n':
            d.put(kArchiveOf.at('n'), background_record(make_test_picture(1, 16, 16)).bytes);
            break;
        case 'v':
            d.put(kArchiveOf.at('v'), event_record(make_event_picture(1, 288)));
            break;
        case 'm':
            d.put(kArchiveOf.at('m'), minigame_record(1).bytes);
            break;
        default:
            // Only the wallpaper command comes here. Its records share the eyecatch layout, so the
            // same builder serves both.
            d.put(kArchiveOf.at(c.command), eyecatch_picture(make_test_picture(1, 320, 224)));
    }
    std::string write_dir;
    // Declared after the disc, so that it is destroyed first, even when an assertion leaves the
    // test early. The attribute is then gone before the disc's directories are cleaned up.
    std::unique_ptr<Immutable> immutable;
    switch (c.kind) {
        case DirKind::kUnderRegularFile:
            write_file(d.root / "plain", std::string("a file"));
            write_dir = d.root / "plain/sub";
            break;
        case DirKind::kMissing:
            write_dir = d.root / "missing";
            break;
        case DirKind::kReadOnly:
            write_dir = d.root / "readonly";
            make_dirs(write_dir);
            // Permission bits are enough for an ordinary user. Only root needs the attribute, and
            // where that cannot be set the case is skipped, since the directory would still be
            // writable.
            if (::geteuid() != 0) {
                ASSERT_EQ(::chmod(write_dir.c_str(), 0555), 0);
            } else {
                immutable = std::make_unique<Immutable>(write_dir);
                if (!immutable->ok()) GTEST_SKIP() << "no way to make a directory unwritable";
            }
            break;
    }
    RunResult r = run_with_limits(d.spec(std::string(1, c.command), {}, write_dir), bounded());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        ends_with(r.out, sjis("[" + write_dir + "/" + c.first_name + "]に書き込めません。\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(list_dir(d.temp).empty());
    // The directory has served its purpose once the run is over. Clearing the attribute here
    // leaves an ordinary directory for the rest of the test.
    immutable.reset();
    if (c.kind == DirKind::kReadOnly) {
        EXPECT_TRUE(list_dir(write_dir).empty());
    } else {
        // The program must not have created the directory it was given. In the case under a
        // regular file, the path cannot exist at all.
        EXPECT_FALSE(file_exists(write_dir));
    }
}

INSTANTIATE_TEST_SUITE_P(Dirs, UnwritableWriteDir, ::testing::ValuesIn(kUnwritableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Interrupts ----

enum class Moment { kAfterFirstPicture, kWhileWritingOutput };

struct SignalCase {
    const char* name;
    int signal_number;
    Moment moment;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

const SignalCase kSignalCases[] = {
    {"InterruptWhileStaging", SIGINT, Moment::kAfterFirstPicture},
    {"InterruptWhileWriting", SIGINT, Moment::kWhileWritingOutput},
    {"TerminateWhileStaging", SIGTERM, Moment::kAfterFirstPicture},
    {"TerminateWhileWriting", SIGTERM, Moment::kWhileWritingOutput},
    {"HangupWhileWriting", SIGHUP, Moment::kWhileWritingOutput},
};

class Interrupted : public ::testing::TestWithParam<SignalCase> {};

// The large second picture gives the test time to hit the chosen moment. Expected is the shell's
// form of a death by signal, for example 128 + 2 = 130 for SIGINT, with the first picture intact
// and no trace of the second.
TEST_P(Interrupted, EndsByTheSignalAndKeepsOnlyTheFinishedPicture) {
    const SignalCase& c = GetParam();
    Disc d;
    // A small picture, then a header claiming 8000 x 8000: 64 MB to stage and to write.
    IndexedPicture first = make_test_picture(7, 16, 16);
    Bytes archive = background_record(first).bytes;
    // Only the header is stored, so the archive stays small while the run still has 8000 * 8000 =
    // 64000000 pixels to work through.
    append(archive, background_header_only(8000, 8000));
    d.put(kArchiveOf.at('n'), archive);
    const std::string done = d.out + "/Vmxn2001.bmp";

    std::unique_ptr<StartedRun> run = start_with_limits(d.spec("n"), bounded());
    auto moment = [&] {
        // The finished picture is required for both moments. Without this test, the first
        // picture's own output file could satisfy writing_into and the signal would come too
        // early.
        if (!file_exists(done)) return false;
        return c.moment == Moment::kAfterFirstPicture || writing_into(run->pid(), d.out);
    };
    ASSERT_TRUE(wait_until(*run, moment)) << "the run ended before the moment came";
    run->send(c.signal_number);
    RunResult r = run->wait();

    EXPECT_EQ(r.status, 128 + c.signal_number);
    EXPECT_EQ(list_dir(d.temp), std::vector<std::string>{});
    EXPECT_EQ(list_dir(d.out), std::vector<std::string>{"Vmxn2001.bmp"});
    EXPECT_EQ(hex_diff(expected_bmp(first, false), read_file(done)), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Background pictures of 8 x 8, one sector each.
Bytes small_backgrounds(int count, std::vector<Picture>& pics) {
    Bytes archive;
    for (int i = 1; i <= count; ++i) {
        IndexedPicture p = make_test_picture(static_cast<std::uint32_t>(i), 8, 8);
        append(archive, background_record(p).bytes);
        pics.push_back({numbered("Vmxn2%03d.bmp", i), expected_bmp(p, false)});
    }
    return archive;
}

// Pictures present must be the first ones of the archive, each complete and right.
void expect_leading_pictures(const std::string& dir, const std::vector<Picture>& pics) {
    std::vector<std::string> names = list_dir(dir);
    ASSERT_LE(names.size(), pics.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(names[i], pics[i].name);
        EXPECT_EQ(hex_diff(pics[i].expected, read_file(dir + "/" + names[i])), "") << names[i];
    }
}

// The write to standard output raises SIGPIPE, so the status is 128 + 13 = 141. How many pictures
// were finished by then is left open; the temporary directory must be empty in any case.
TEST(InterruptedRun, StandardOutputIntoAClosedPipe) {
    Disc d;
    std::vector<Picture> pics;
    d.put(kArchiveOf.at('n'), small_backgrounds(3, pics));
    Limits limits = bounded();
    limits.stdout_closed_pipe = true;
    RunResult r = run_with_limits(d.spec("n"), limits);
    EXPECT_EQ(r.status, 128 + SIGPIPE);
    EXPECT_EQ(list_dir(d.temp), std::vector<std::string>{});
    expect_leading_pictures(d.out, pics);
}

// A signal ignored when a program starts stays ignored across exec, which is how nohup works. A
// program that installs its cleanup handler without looking would undo this and be ended by the
// hangup.
TEST(InterruptedRun, HangupIgnoredOnEntryStaysIgnored) {
    Disc d;
    IndexedPicture first = make_test_picture(9, 16, 16);
    Bytes archive = background_record(first).bytes;
    append(archive, background_header_only(4000, 4000));
    d.put(kArchiveOf.at('n'), archive);
    // Cut short after its header: tile bytes 0, palette bytes 0xFF (white).
    IndexedPicture cut;
    // The run is meant to go on to its end, so the second picture must be complete too. All pixels
    // have index 0 and all palette words are 0xFFFF, hence a white picture of 4000 x 4000.
    cut.width = cut.height = 4000;
    cut.pixels.assign(4000u * 4000u, 0);
    cut.palette.assign(256, 0xFFFF);

    Limits limits = bounded();
    limits.ignored_signals = {SIGHUP};
    std::unique_ptr<StartedRun> run = start_with_limits(d.spec("n"), limits);
    // The first picture shows that the program has passed its start-up and set its signal
    // handling, so the hangup meets a run in full work.
    ASSERT_TRUE(wait_until(*run, [&] { return file_exists(d.out + "/Vmxn2001.bmp"); }));
    run->send(SIGHUP);
    RunResult r = run->wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(hex_diff(expected_bmp(first, false), read_file(d.out + "/Vmxn2001.bmp")), "");
    EXPECT_EQ(hex_diff(expected_bmp(cut, false), read_file(d.out + "/Vmxn2002.bmp")), "");
    EXPECT_EQ(list_dir(d.temp), std::vector<std::string>{});
}

// Interrupts spread over a run of many small pictures, to land between creating a file and
// taking note of it, or between a rename and forgetting the partial name.
TEST(InterruptedRun, AtMomentsSpreadOverTheRunNothingHalfDoneIsLeft) {
    Disc d;
    std::vector<Picture> pics;
    d.put(kArchiveOf.at('n'), small_backgrounds(150, pics));
    const auto start = std::chrono::steady_clock::now();
    // This run gives the time over which the signals are spread, and shows that all 150 pictures
    // come out right when nothing disturbs it.
    RunResult full = run_with_limits(d.spec("n"), bounded());
    const auto duration = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(full.status, 0);
    expect_leading_pictures(d.out, pics);
    ASSERT_EQ(list_dir(d.out).size(), pics.size());

    constexpr int kRuns = 16;
    for (int i = 0; i < kRuns; ++i) {
        ScratchDir out;
        const int sig = i % 2 == 0 ? SIGINT : SIGTERM;
        SCOPED_TRACE("run " + std::to_string(i));
        std::unique_ptr<StartedRun> run = start_with_limits(d.spec("n", {}, out.path()), bounded());
        // Run i is signalled after i/16 of the measured time: run 0 at once, run 8 at about the
        // middle, run 15 shortly before the end.
        std::this_thread::sleep_for(duration * i / kRuns);
        run->send(sig);
        RunResult r = run->wait();
        // Timing varies, so a run may finish before the signal reaches it. Both endings are right;
        // the checks on the files hold for either.
        EXPECT_TRUE(r.status == 0 || r.status == 128 + sig) << r.status;
        EXPECT_EQ(list_dir(d.temp), std::vector<std::string>{});
        expect_leading_pictures(out.path(), pics);
    }
}

// ---- Two runs at once ----

TEST(ConcurrentRuns, SameTemporaryDirectoryGivesTheFilesOfRunsOneAfterTheOther) {
    ScratchDir root;
    const std::string temp = root / "temp";
    make_dirs(temp);
    struct Side {
        Disc disc;
        std::vector<Picture> pics;
    };
    Side sides[2];
    for (int s = 0; s < 2; ++s) {
        Bytes archive;
        for (int n = 1; n <= 5; ++n) {
            // Seeds 1 to 5 on one side and 101 to 105 on the other give different pictures under
            // the same names, so a mix-up cannot go unnoticed.
            MinigameRecord r = minigame_record(static_cast<std::uint32_t>(100 * s + n));
            append(archive, r.bytes);
            sides[s].pics.push_back({numbered("Vmxmn%02d.bmp", n), expected_bmp(r.picture, true)});
        }
        sides[s].disc.put(kArchiveOf.at('m'), archive);
    }
    // Replaces the environment so that both sides use the shared directory instead of the
    // temporary directory of their own disc.
    auto spec_of = [&](const Side& side, const std::string& out) {
        RunSpec spec = side.disc.spec("m", {"-a"}, out);
        spec.env = {"TEMP=" + temp};
        return spec;
    };

    std::vector<std::unique_ptr<StartedRun>> runs;
    for (const Side& side : sides)
        runs.push_back(start_with_limits(spec_of(side, side.disc.out), bounded()));
    // Both runs were started before either is waited for. Waiting inside the loop above would run
    // them one after the other and test nothing.
    for (auto& run : runs) EXPECT_EQ(run->wait().status, 0);

    for (const Side& side : sides) {
        ScratchDir after;
        // The same conversion again with no other run beside it. Its files are the reference for
        // those made side by side.
        ASSERT_EQ(run_with_limits(spec_of(side, after.path()), bounded()).status, 0);
        ASSERT_EQ(list_dir(side.disc.out).size(), side.pics.size());
        for (const Picture& p : side.pics) {
            Bytes together = read_file(side.disc.out + "/" + p.name);
            EXPECT_EQ(together, read_file(after / p.name)) << p.name;
            EXPECT_EQ(hex_diff(p.expected, together), "") << p.name;
        }
    }
    EXPECT_EQ(list_dir(temp), std::vector<std::string>{});
}

// ---- Files planted where the program writes ----

enum class Plant { kRegularFile, kLinkToVictim, kDanglingLink };

struct Planted {
    std::string name;
    Plant kind;
};

// What a planted entry is: its link target, or its content.
std::string describe(const std::string& path) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // readlink adds no terminating zero, so the length has to come from its result.
    if (n >= 0) return "link to " + std::string(target, static_cast<std::size_t>(n));
    if (!file_exists(path)) return "missing";
    Bytes b = read_file(path);
    return "file " + std::string(b.begin(), b.end());
}

void plant(const Disc& d, const std::string& dir, const Planted& p) {
    const std::string path = dir + "/" + p.name;
    switch (p.kind) {
        case Plant::kRegularFile:
            write_file(path, "planted " + p.name);
            break;
        case Plant::kLinkToVictim:
            ASSERT_EQ(::symlink((d.root / "victim").c_str(), path.c_str()), 0);
            break;
        case Plant::kDanglingLink:
            // Each planted name gets a target of its own. If one appears after the run, the link
            // that was followed is known.
            ASSERT_EQ(::symlink((d.root / ("nowhere-" + p.name)).c_str(), path.c_str()), 0);
            break;
    }
}

class PlantedInTemp : public ::testing::TestWithParam<Plant> {};

// Plants entries that look like staging files, runs a normal conversion and expects each of them
// unchanged. The parameter sets the kind of the plain name convtemp.tmp; the three longer names
// follow the pattern with eight characters.
TEST_P(PlantedInTemp, NeitherFollowedNorOverwrittenNorRemoved) {
    Disc d;
    write_file(d.root / "victim", std::string("the victim's own bytes"));
    const std::vector<Planted> planted = {
        {"convtemp.tmp", GetParam()},
        {"convtempaaaaaaaa.tmp", Plant::kLinkToVictim},
        {"convtemp00000000.tmp", Plant::kRegularFile},
        {"convtempzzzzzzzz.tmp", Plant::kDanglingLink},
    };
    std::map<std::string, std::string> before;
    for (const Planted& p : planted) {
        plant(d, d.temp, p);
        before[p.name] = describe(d.temp + "/" + p.name);
    }
    std::vector<Picture> pics;
    d.put(kArchiveOf.at('n'), small_backgrounds(2, pics));

    RunResult r = run_with_limits(d.spec("n"), bounded());
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(list_dir(d.out).size(), pics.size());
    expect_leading_pictures(d.out, pics);
    std::vector<std::string> names;
    for (const Planted& p : planted) {
        EXPECT_EQ(describe(d.temp + "/" + p.name), before[p.name]) << p.name;
        // The target of a dangling link comes into being only when something opens the link for
        // creation. The entry in the directory would look the same, so describe alone would not
        // show it.
        EXPECT_FALSE(file_exists(d.root / ("nowhere-" + p.name))) << p.name;
        names.push_back(p.name);
    }
    std::sort(names.begin(), names.end());
    // An exact comparison covers both directions: no planted entry was removed, and no staging
    // file of the run was left beside them.
    EXPECT_EQ(list_dir(d.temp), names);
    EXPECT_EQ(describe(d.root / "victim"), "file the victim's own bytes");
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedInTemp,
                         ::testing::Values(Plant::kRegularFile, Plant::kLinkToVictim,
                                           Plant::kDanglingLink),
                         [](const auto& info) {
                             // These strings become part of the test names, which may hold only
                             // letters, digits and underscores.
                             switch (info.param) {
                                 case Plant::kRegularFile:
                                     return std::string("RegularFile");
                                 case Plant::kLinkToVictim:
                                     return std::string("LinkToAFile");
                                 default:
                                     return std::string("DanglingLink");
                             }
                         });

// Two output names and one partial name are taken by links beforehand. The outputs must end up as
// regular files, while the targets of the links and the foreign partial entry stay as they were.
TEST(PlantedInWriteDir, OutputNameThatIsALinkIsReplacedNotFollowed) {
    Disc d;
    write_file(d.root / "victim", std::string("the victim's own bytes"));
    plant(d, d.out, {"Vmxn2001.bmp", Plant::kLinkToVictim});
    plant(d, d.out, {"Vmxn2002.bmp", Plant::kDanglingLink});
    plant(d, d.out, {".vmxbmp-aaaaaaaa.part", Plant::kLinkToVictim});
    std::vector<Picture> pics;
    d.put(kArchiveOf.at('n'), small_backgrounds(2, pics));

    RunResult r = run_with_limits(d.spec("n"), bounded());
    EXPECT_EQ(r.status, 0) << r.out;
    for (const Picture& p : pics) {
        struct stat st {};
        // lstat looks at the entry itself. With stat, a link to a correct regular file would pass
        // the test below.
        ASSERT_EQ(::lstat((d.out + "/" + p.name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << p.name;
        EXPECT_EQ(hex_diff(p.expected, read_file(d.out + "/" + p.name)), "") << p.name;
    }
    EXPECT_EQ(describe(d.root / "victim"), "file the victim's own bytes");
    EXPECT_FALSE(file_exists(d.root / "nowhere-Vmxn2002.bmp"));
    EXPECT_EQ(describe(d.out + "/.vmxbmp-aaaaaaaa.part"), "link to " + d.root / "victim");
    EXPECT_EQ(list_dir(d.temp), std::vector<std::string>{});
}

// An output file without a name until it is complete: nothing of it is in the directory while it
// is written or after it is discarded, and committing it replaces whatever has the final name
// (a file, a link, a dangling link) without writing through it.
TEST(UnnamedOutputFile, IsInvisibleUntilCommittedAndReplacesWithoutFollowing) {
    ScratchDir root;
    const std::string dir = root / "out";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // Not all file systems support files without a name, so one is opened as a trial. Closing it
    // makes it vanish again.
    const int probe = ::open(dir.c_str(), O_RDWR | O_TMPFILE, 0600);
    if (probe < 0) GTEST_SKIP() << "no O_TMPFILE on this file system";
    ::close(probe);
    write_file(root / "victim", std::string("the victim's own bytes"));
    const std::string bytes(70000, 'x');  // past the direct-write size, and a buffered tail
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());

    enum class There { kNothing, kFile, kLink, kDanglingLink };
    for (There there : {There::kNothing, There::kFile, There::kLink, There::kDanglingLink}) {
        SCOPED_TRACE(static_cast<int>(there));
        const std::string final_path = dir + "/Vmxn2001.bmp";
        ::unlink(final_path.c_str());
        if (there == There::kFile) write_file(final_path, std::string("old picture"));
        if (there == There::kLink) {
            ASSERT_EQ(::symlink((root / "victim").c_str(), final_path.c_str()), 0);
        }
        if (there == There::kDanglingLink) {
            ASSERT_EQ(::symlink((root / "nowhere").c_str(), final_path.c_str()), 0);
        }
        // Taken after the old entry is planted, so that the comparison before the commit also
        // shows that this entry is still in place.
        const std::vector<std::string> before = list_dir(dir);

        auto file = host::PendingFile::create_unnamed(dir + "/", ".vmxbmp-", ".part", 0644);
        ASSERT_NE(file, nullptr);
        // The 70000 bytes are split into one write of 60000 and one of 10000, so that both a large
        // piece and a smaller rest pass through the file.
        file->write(data, 60000);
        file->write(data + 60000, bytes.size() - 60000);
        ASSERT_TRUE(file->flush());
        // Even after the flush the data has no name in the directory. Only the commit may change
        // the listing.
        EXPECT_EQ(list_dir(dir), before);
        ASSERT_TRUE(file->commit(final_path));

        EXPECT_EQ(describe(final_path), "file " + bytes);
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{"Vmxn2001.bmp"});
        EXPECT_EQ(describe(root / "victim"), "file the victim's own bytes");
        EXPECT_FALSE(file_exists(root / "nowhere"));
    }

    // The last round left a committed picture under the final name. Discarding another file must
    // leave that picture and add nothing.
    auto dropped = host::PendingFile::create_unnamed(dir + "/", ".vmxbmp-", ".part", 0644);
    ASSERT_NE(dropped, nullptr);
    dropped->write(data, 100);
    dropped->discard();
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"Vmxn2001.bmp"});
    EXPECT_EQ(describe(dir + "/Vmxn2001.bmp"), "file " + bytes);
}

// ---- Hostile arguments and environments ----

struct Hostile {
    std::vector<std::string> args;  // after the command n
    std::vector<std::string> env;
    std::string cwd;
    int status = 1;
    std::string out_tail;    // standard output ends with these bytes
    std::string out_part;    // and holds these (when not empty)
    std::string written_in;  // the directory that then holds the picture; empty: none written
};

struct HostileCase {
    const char* name;
    // Gets the disc after a good archive has been put on it, and may then replace entries or
    // create directories. It runs before the program starts.
    std::function<Hostile(const Disc&)> make;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

// 0xFF and 0xFE occur nowhere in UTF-8, and the two bytes after them are continuation bytes
// without a start. The messages must repeat the name byte for byte.
const std::string kNonUtf8 = "\xff\xfe\x80\x82";
// Kept in the encoding of the source, so that a case can expect it converted by sjis or, under a
// UTF-8 locale, as it stands.
const std::string kCannotWrite = "に書き込めません。\n";

const HostileCase kHostileCases[] = {
    {"LongWriteDir",
     [](const Disc& d) {
         // A name of 10000 characters exceeds what Linux takes for a component (255) and for a
         // path (4096). It can be neither opened nor created, but must still be printed in full.
         std::string wd = d.root / std::string(10000, 'w');
         return Hostile{{wd, d.disc},
                        {"TEMP=" + d.temp},
                        "",
                        1,
                        "[" + wd + "/Vmxn2001.bmp]" + sjis(kCannotWrite),
                        "",
                        ""};
     }},
    {"LongReadDrive",
     [](const Disc& d) {
         return Hostile{{d.out, d.root / std::string(10000, 'r')},
                        {"TEMP=" + d.temp},
                        "",
                        1,
                        sjis("ヴェルモア２のＣＤが必要です。\n"),
                        "",
                        ""};
     }},
    {"LongTemp",
     [](const Disc& d) {
         // An unusable temporary directory is reported but does not stop the conversion: the
         // status is 0 and the picture is written.
         std::string temp = d.root / std::string(10000, 't');
         return Hostile{{d.out, d.disc},
                        {"TEMP=" + temp},
                        "",
                        0,
                        sjis("全画像を変換します。\n"),
                        sjis("テンポラリ[") + temp + "/" + sjis("]は存在しません。\n"),
                        d.out};
     }},
    {"NonUtf8WriteDirMissing",
     [](const Disc& d) {
         std::string wd = d.root / kNonUtf8;
         return Hostile{{wd, d.disc},
                        {"TEMP=" + d.temp},
                        "",
                        1,
                        "[" + wd + "/Vmxn2001.bmp]" + sjis(kCannotWrite),
                        "",
                        ""};
     }},
    {"NonUtf8WriteDirMissingUnderUtf8",
     [](const Disc& d) {
         // The same name as in the case before, but the locale now asks for UTF-8, so the message
         // is expected without conversion.
         std::string wd = d.root / kNonUtf8;
         return Hostile{{wd, d.disc},
                        {"TEMP=" + d.temp, "LANG=C.UTF-8"},
                        "",
                        1,
                        "[" + wd + "/Vmxn2001.bmp]" + kCannotWrite,
                        "",
                        ""};
     }},
    {"NonUtf8WriteDirExisting",
     [](const Disc& d) {
         std::string wd = d.root / kNonUtf8;
         // With the directory in place, the same odd name is an ordinary target and the conversion
         // must succeed.
         make_dirs(wd);
         return Hostile{
             {wd, d.disc}, {"TEMP=" + d.temp}, "", 0, sjis("全画像を変換します。\n"), "", wd};
     }},
    {"NonUtf8ReadDrive",
     [](const Disc& d) {
         return Hostile{{d.out, d.root / kNonUtf8},
                        {"TEMP=" + d.temp},
                        "",
                        1,
                        sjis("ヴェルモア２のＣＤが必要です。\n"),
                        "",
                        ""};
     }},
    // Names on the disc that are no files: a pipe would wait for a writer for ever, a device
    // gives bytes without end.
    {"ArchiveIsANamedPipe",
     [](const Disc& d) {
         const std::string archive = d.disc + "/velmor1/nbgfile2.all";
         // The test has already put a good archive under this name, so it has to go before the
         // pipe can take its place.
         std::remove(archive.c_str());
         // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
         // return one.
         EXPECT_EQ(::mkfifo(archive.c_str(), 0600), 0);
         return Hostile{{d.out, d.disc},
                        {"TEMP=" + d.temp},
                        "",
                        1,
                        "[" + archive + "]" + sjis("が見つかりません。\n"),
                        "",
                        ""};
     }},
    {"ArchiveIsALinkToADevice",
     [](const Disc& d) {
         const std::string archive = d.disc + "/velmor1/nbgfile2.all";
         std::remove(archive.c_str());
         EXPECT_EQ(::symlink("/dev/zero", archive.c_str()), 0);
         return Hostile{{d.out, d.disc},
                        {"TEMP=" + d.temp},
                        "",
                        1,
                        "[" + archive + "]" + sjis("が見つかりません。\n"),
                        "",
                        ""};
     }},
    {"DiscInfoIsANamedPipe",
     [](const Disc& d) {
         const std::string info = d.disc + "/velmor5.inf";
         std::remove(info.c_str());
         EXPECT_EQ(::mkfifo(info.c_str(), 0600), 0);
         return Hostile{{d.out, d.disc},
                        {"TEMP=" + d.temp},
                        "",
                        1,
                        sjis("ヴェルモア２のＣＤが必要です。\n"),
                        "",
                        ""};
     }},
    {"ShellMetacharactersInTemp",
     [](const Disc& d) {
         // No blank and no ";": the whole name is the directory, which the staging file uses.
         std::string temp =
             d.root / "t`touch${IFS}ran`$(touch${IFS}ran)&&touch${IFS}ran|touch${IFS}ran'\"<>*";
         // If a shell ever saw this name, ${IFS} would supply the blanks and touch would create a
         // file called ran in the working directory. That is the disc's root here, where the test
         // looks for it.
         make_dirs(temp);
         return Hostile{{d.out, d.disc},
                        {"TEMP=" + temp},
                        d.root.path(),
                        0,
                        sjis("全画像を変換します。\n"),
                        sjis("テンンポラリ[") + temp + "/]\n",
                        d.out};
     }},
};

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, EndsWithTheProgramsOwnMessage) {
    Disc d;
    IndexedPicture pic = make_test_picture(3, 16, 16);
    d.put(kArchiveOf.at('n'), background_record(pic).bytes);
    Hostile h = GetParam().make(d);
    // Built by hand rather than by the disc's helper, because the case decides on the arguments,
    // the environment and the working directory.
    RunSpec spec;
    spec.args = {"n"};
    spec.args.insert(spec.args.end(), h.args.begin(), h.args.end());
    spec.env = h.env;
    spec.cwd = h.cwd;
    Limits limits = bounded();
    // Shorter than usual: a program that waits on the pipe or reads the endless device is stopped
    // after 20 seconds, and the status comparison then fails.
    limits.alarm_seconds = 20;
    RunResult r = run_with_limits(spec, limits);

    EXPECT_EQ(r.status, h.status) << r.out;
    EXPECT_TRUE(ends_with(r.out, h.out_tail)) << r.out;
    if (!h.out_part.empty()) {
        EXPECT_NE(r.out.find(h.out_part), std::string::npos) << r.out;
    }
    if (h.written_in.empty()) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(list_dir(d.out), std::vector<std::string>{});
    } else {
        EXPECT_EQ(r.err, h.written_in + "/Vmxn2001.bmp\r\n");
        EXPECT_EQ(hex_diff(expected_bmp(pic, false), read_file(h.written_in + "/Vmxn2001.bmp")),
                  "");
        EXPECT_EQ(work_files(h.written_in), std::vector<std::string>{});
    }
    // Nothing ran a shell on the names, and nothing is left in any of the directories.
    EXPECT_FALSE(file_exists(d.root / "ran"));
    for (const std::string& name : list_dir(d.root.path())) {
        // These directories are checked elsewhere: the output directory above, the odd name
        // through written_in when it is used, and the disc receives no output. The others, among
        // them the special temporary directories, are searched for leftovers.
        if (name == "disc" || name == "out" || name == kNonUtf8) continue;
        std::string dir = d.root / name;
        EXPECT_EQ(work_files(dir), std::vector<std::string>{}) << name;
    }
    EXPECT_EQ(list_dir(d.temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Arguments, HostileInput, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Damaged archives ----

// A picture record of a fixture archive, and for tiled layouts where its bytes lie.
struct Span {
    // Start and end are offsets in the archive, the end exclusive and with the padding counted in.
    // Spans are stored in archive order, which the cut test needs.
    std::size_t start = 0;
    std::size_t end = 0;
    std::string name;
    // Points into the fixture's keep. When it is null, a cut record is checked only for its name
    // and for a complete file, not for its pixels.
    const IndexedPicture* tiled = nullptr;  // background layout: content of a cut record
    std::size_t palette_at = 0;             // from the record start
};

struct DamagedFixture {
    Bytes archive;
    std::vector<Span> spans;
    // Must not reallocate once spans point into it, and has to live as long as they do.
    std::vector<IndexedPicture> keep;  // pictures the spans point at
};

struct DamageCase {
    const char* name;
    char command;
    // The cut test expects a file for a record as soon as this many of its bytes exist. For two of
    // the formats a single byte is enough.
    std::size_t header;  // bytes of a record that must exist for it to be converted
    std::function<void(DamagedFixture&)> build;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

// Must be called before the record is appended, as it takes the current archive size as the start.
// With 2048 bytes there and a record of 2048, the span is 2048 to 4096.
void add_span(DamagedFixture& f, std::size_t size, const std::string& name) {
    f.spans.push_back({f.archive.size(), f.archive.size() + size, name, nullptr, 0});
}

const DamageCase kDamageCases[] = {
    {"Eyecatch", 'e', 64,
     [](DamagedFixture& f) {
         append(f.archive, eyecatch_placeholder());
         for (int n = 1; n <= 2; ++n) {
             Bytes rec =
                 eyecatch_picture(make_test_picture(static_cast<std::uint32_t>(n), 320, 224));
             add_span(f, rec.size(), numbered("Vmxec%02d.bmp", n));
             append(f.archive, rec);
             append(f.archive, eyecatch_placeholder());
         }
     }},
    {"Background", 'n', 32,
     [](DamagedFixture& f) {
         // The spans keep pointers to the elements. Without the reserve, a later push_back could
         // move the vector and leave the earlier pointers dangling.
         f.keep.reserve(3);
         const std::int32_t widths[] = {16, 24, 8};
         for (int n = 1; n <= 3; ++n) {
             f.keep.push_back(make_test_picture(static_cast<std::uint32_t>(n), widths[n - 1], 16));
             // Only the second record has a gap (40) and a trailer (100), so the cuts also meet a
             // palette that does not follow its tiles directly.
             BackgroundRecord rec =
                 background_record(f.keep.back(), n == 2 ? 40 : 0, n == 2 ? 100 : 0);
             add_span(f, rec.bytes.size(), numbered("Vmxn2%03d.bmp", n));
             f.spans.back().tiled = &f.keep.back();
             f.spans.back().palette_at = rec.palette_at;
             append(f.archive, rec.bytes);
         }
     }},
    {"Event32k", 'v', 1,
     [](DamagedFixture& f) {
         for (int n = 1; n <= 2; ++n) {
             Bytes rec = event_record(make_event_picture(static_cast<std::uint32_t>(n), 288));
             add_span(f, rec.size(), numbered("Vmxev%02d.bmp", n));
             append(f.archive, rec);
         }
     }},
    {"Minigame", 'm', 1,
     [](DamagedFixture& f) {
         for (int n = 1; n <= 2; ++n) {
             Bytes rec = minigame_record(static_cast<std::uint32_t>(n)).bytes;
             add_span(f, rec.size(), numbered("Vmxmn%02d.bmp", n));
             append(f.archive, rec);
         }
     }},
};

// Bounds every run: a damaged header may claim a picture of hundreds of megabytes.
Limits damage_limits() {
    Limits l = bounded();
    l.alarm_seconds = 30;
    l.file_size = 64ll << 20;
    l.ignore_sigxfsz = true;
    return l;
}

// The invariants of any run, whatever the archive holds.
void expect_clean_end(const RunResult& r, const Disc& d) {
    EXPECT_TRUE(r.status == 0 || r.status == 1)
        << (r.status == 128 + SIGALRM ? std::string("the run hung")
                                      : "status " + std::to_string(r.status));
    EXPECT_EQ(work_files(d.out), std::vector<std::string>{});
    EXPECT_EQ(list_dir(d.temp), std::vector<std::string>{});
    expect_only_complete_pictures(d.out);
}

// The disc is reused from run to run, so the files of one run must go before the next. Otherwise
// they would pass for its output.
void clear_dir(const std::string& dir) {
    for (const std::string& name : list_dir(dir)) std::remove((dir + "/" + name).c_str());
}

class DamagedArchive : public ::testing::TestWithParam<DamageCase> {};

// Cuts the archive at the places where reading changes its nature: record borders, header ends,
// the middle of tiles, inside the palette and the last bytes. For each length the exact list of
// files is expected.
TEST_P(DamagedArchive, CutShortAtManyLengths) {
    const DamageCase& c = GetParam();
    DamagedFixture f;
    c.build(f);
    Disc d;
    const std::string archive_rel = kArchiveOf.at(c.command);
    const std::string command(1, c.command);
    d.put(archive_rel, f.archive);
    // Reference files from the undamaged archive, index 0 without and index 1 with the aspect
    // option. Records that lie wholly before a cut must give the same bytes.
    ScratchDir whole[2];
    for (int aspect = 0; aspect < 2; ++aspect) {
        RunResult r = run_with_limits(
            d.spec(command, aspect ? std::vector<std::string>{"-a"} : std::vector<std::string>{},
                   whole[aspect].path()),
            damage_limits());
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(list_dir(whole[aspect].path()).size(), f.spans.size());
    }

    std::vector<std::size_t> lengths = {0, 1, f.archive.size() - 1};
    for (const Span& s : f.spans) {
        // The 7 bytes into the palette are an odd number on purpose: three colour words are whole
        // and the fourth is split after its high byte. Layouts without a palette position are cut
        // 600 bytes before the end instead.
        for (std::size_t at :
             {s.start, s.start + 1, s.start + c.header - 1, s.start + c.header,
              (s.start + s.end) / 2, s.palette_at ? s.start + s.palette_at + 7 : s.end - 600,
              s.end - 2, s.end - 1, s.end}) {
            if (at <= f.archive.size()) lengths.push_back(at);
        }
    }
    std::sort(lengths.begin(), lengths.end());
    // Several cut points coincide, for example start and start + header - 1 when the header is 1
    // byte. Sorting has to come first, since unique removes only neighbours.
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());

    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::size_t cut = lengths[i];
        const bool aspect = i % 2 == 1;
        SCOPED_TRACE("cut at " + std::to_string(cut) + (aspect ? " with -a" : ""));
        d.put(archive_rel,
              Bytes(f.archive.begin(), f.archive.begin() + static_cast<std::ptrdiff_t>(cut)));
        clear_dir(d.out);
        RunResult r = run_with_limits(
            d.spec(command, aspect ? std::vector<std::string>{"-a"} : std::vector<std::string>{}),
            damage_limits());
        expect_clean_end(r, d);

        // Every record whose header is there is written, whole; those not cut are unchanged.
        std::vector<std::string> expected_names;
        for (const Span& s : f.spans) {
            // Records follow each other, so the first one without its header ends the list. With
            // records of 2048 bytes and a 32-byte header, a cut at 2079 leaves one name and a cut
            // at 2080 two.
            if (s.start + c.header > cut) break;
            expected_names.push_back(s.name);
            const Bytes got = read_file(d.out + "/" + s.name);
            if (s.end <= cut) {
                EXPECT_EQ(got, read_file(whole[aspect] / s.name)) << s.name;
            } else if (s.tiled != nullptr) {
                // Missing tile bytes read as 0, missing palette bytes as 0xFF.
                IndexedPicture p = *s.tiled;
                for (std::int32_t y = 0; y < p.height; ++y) {
                    for (std::int32_t x = 0; x < p.width; ++x) {
                        // Works in archive offsets: the record's start, its 96 bytes before the
                        // tiles, and the pixel's place in tile order. The bytes lost are the last
                        // in tile order, which is not the same as the last rows of the picture.
                        if (s.start + 96 + tile_offset(p.width, x, y) >= cut) {
                            p.pixels[static_cast<std::size_t>(y) * p.width + x] = 0;
                        }
                    }
                }
                for (std::size_t k = 0; k < 256; ++k) {
                    // Each colour word is two bytes, high byte first, and each byte is judged by
                    // itself. With the second background (start 2048, palette at 520) cut at 2575,
                    // word 3 keeps its high byte at 2574 and gets 0xFF as its low byte.
                    std::size_t at = s.start + s.palette_at + 2 * k;
                    std::uint16_t hi = at < cut ? p.palette[k] >> 8 : 0xFF;
                    std::uint16_t lo = at + 1 < cut ? p.palette[k] & 0xFF : 0xFF;
                    p.palette[k] = static_cast<std::uint16_t>(hi << 8 | lo);
                }
                EXPECT_EQ(hex_diff(expected_bmp(p, aspect), got), "") << s.name;
            }
        }
        EXPECT_EQ(list_dir(d.out), expected_names);
    }
}

// Changes a few random places in the archive and asks only for a proper end. Which pictures come
// out cannot be foretold, so their content is not compared.
TEST_P(DamagedArchive, MutatedBytesNeverCrashOrHang) {
    const DamageCase& c = GetParam();
    DamagedFixture f;
    c.build(f);
    Disc d;
    // Seeded by the command letter, so each format gets its own changes, and the same ones in each
    // run.
    Rng rng(static_cast<std::uint32_t>(c.command));
    constexpr int kCases = 16;
    for (int i = 0; i < kCases; ++i) {
        Bytes bytes = f.archive;
        const std::size_t changes = 1 + rng.below(6);
        std::string what;
        for (std::size_t j = 0; j < changes; ++j) {
            // Half of the changes go into the first bytes of a record, where headers and maps are.
            const Span& s = f.spans[rng.below(f.spans.size())];
            // Even-numbered changes fall into the first 64 bytes of a record, odd ones anywhere in
            // the archive. The first change is thus always near a record's start.
            std::size_t at = j % 2 == 0 ? s.start + rng.below(64) : rng.below(bytes.size());
            if (i % 4 == 3 && at + 4 <= bytes.size()) {
                // The shift by 0, 8, 16 or 24 bits gives values of very different size, so that
                // header words become absurdly large as well as just slightly wrong. The word is
                // stored high byte first, as the headers are.
                std::uint32_t v = rng.next() >> (rng.below(4) * 8);
                for (int k = 0; k < 4; ++k)
                    bytes[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
                what += " word@" + std::to_string(at);
            } else {
                bytes[at] = static_cast<std::uint8_t>(rng.next() >> 24);
                what += " byte@" + std::to_string(at);
            }
        }
        const bool aspect = i % 2 == 1;
        // The trace lists each changed offset, which together with the fixed seed is enough to
        // find a failing case again.
        SCOPED_TRACE("case " + std::to_string(i) + ":" + what + (aspect ? " with -a" : ""));
        d.put(kArchiveOf.at(c.command), bytes);
        clear_dir(d.out);
        RunResult r = run_with_limits(
            d.spec(std::string(1, c.command),
                   aspect ? std::vector<std::string>{"-a"} : std::vector<std::string>{}),
            damage_limits());
        expect_clean_end(r, d);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedArchive, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A disc that cannot be read to the end ----

TEST(UnreadableSector, EndsTheConversionAndKeepsThePicturesBefore) {
    if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xorriso";
    Disc d;
    std::vector<IndexedPicture> pics;
    Bytes archive;
    for (int n = 1; n <= 4; ++n) {
        pics.push_back(make_test_picture(static_cast<std::uint32_t>(60 + n), 320, 224));
        append(archive, eyecatch_picture(pics.back()));
    }
    d.put(kArchiveOf.at('e'), archive);
    const std::string iso = d.root / "disc.iso";
    const std::string command =
        "xorriso -as mkisofs -quiet -r -o '" + iso + "' '" + d.disc + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    // Move the archive's data to the end of the image (the extent in its directory records,
    // both byte orders, follows it), then cut the image in the middle of the third picture.
    Bytes image = read_file(iso);
    // The first 4096 bytes of the archive are enough to find where its data lies. File data starts
    // on a sector boundary, so the division below gives the sector number.
    auto found = std::search(image.begin(), image.end(), archive.begin(), archive.begin() + 4096);
    ASSERT_NE(found, image.end());
    const auto old_lba = static_cast<std::uint32_t>((found - image.begin()) / kSector);
    // Passing the size minus 1 makes this a plain rounding up: an image that already ends on a
    // boundary gets the sector right after it.
    const auto new_lba = static_cast<std::uint32_t>(next_sector_after(image.size() - 1) / kSector);
    // An ISO 9660 directory record holds the start sector and the length side by side, each first
    // in little-endian and then in big-endian order. Matching all 16 bytes makes a chance hit in
    // other data unlikely.
    auto both_orders = [](std::uint32_t lba, std::uint32_t size) {
        Bytes b;
        put_le32(b, lba);
        put_be32(b, lba);
        put_le32(b, size);
        put_be32(b, size);
        return b;
    };
    const auto size = static_cast<std::uint32_t>(archive.size());
    const Bytes extent = both_orders(old_lba, size);
    const Bytes moved = both_orders(new_lba, size);
    int patched = 0;
    // The search resumes at the place just patched. It no longer matches there, because the new
    // sector number differs from the old, so the loop moves on and ends.
    for (auto at = image.begin();
         (at = std::search(at, image.end(), extent.begin(), extent.end())) != image.end();
         ++patched) {
        std::copy(moved.begin(), moved.end(), at);
    }
    ASSERT_GE(patched, 1);
    image.resize(static_cast<std::size_t>(new_lba) * kSector, 0);
    // Two whole records of 75776 bytes and 30000 bytes of the third. The directory still gives the
    // full length of four.
    append(image, Bytes(archive.begin(), archive.begin() + 2 * 37 * kSector + 30000));
    write_file(iso, image);

    RunSpec spec = d.spec("e");
    // The disc is the last argument of the spec; the image file takes its place.
    spec.args.back() = iso;
    RunResult r = run_with_limits(spec, bounded());
    EXPECT_EQ(r.status, 0) << r.out;
    for (int n = 1; n <= 2; ++n) {
        const std::string name = numbered("Vmxec%02d.bmp", n);
        EXPECT_EQ(hex_diff(expected_bmp(pics[static_cast<std::size_t>(n - 1)], false),
                           read_file(d.out + "/" + name)),
                  "")
            << name;
    }
    // The picture being read when the error came is written whole, its unreadable sectors
    // (from the one the image ends in) as tile bytes 0 and palette bytes 0xFF; nothing after it.
    IndexedPicture third = pics[2];
    const std::size_t third_at = 2 * 37 * kSector;
    // A sector that is only partly in the image counts as lost. The data ends at 151552 + 30000 =
    // 181552, inside the sector that starts at 180224, so the third record is readable up to
    // 180224 - 151552 = 28672.
    const std::size_t unreadable = (third_at + 30000) / kSector * kSector - third_at;
    for (std::size_t i = 0; i < 320 * 224; ++i) {
        if (64 + i >= unreadable) {
            // Turns the place in tile order back into a pixel: 2560 bytes make a band of 40 tiles.
            // The first lost byte, i = 28608, is in band 11, tile 7, hence row 88, column 56.
            third.pixels[(8 * (i / 2560) + (i % 64) / 8) * 320 + 8 * ((i / 64) % 40) + i % 8] = 0;
        }
    }
    // The palette begins at byte 73728 of the record, far behind the readable 28672, so all of it
    // is replaced.
    third.palette.assign(256, 0xFFFF);
    EXPECT_EQ(hex_diff(expected_bmp(third, false), read_file(d.out + "/Vmxec03.bmp")), "");
    EXPECT_EQ(list_dir(d.out),
              (std::vector<std::string>{"Vmxec01.bmp", "Vmxec02.bmp", "Vmxec03.bmp"}));
    EXPECT_EQ(list_dir(d.temp), std::vector<std::string>{});
}

// The stream under the converters: one bad sector costs that sector alone, in place.
class OneBadSector final : public host::Source {
  public:
    OneBadSector(Bytes bytes, std::size_t sector) : bytes_(std::move(bytes)), sector_(sector) {}
    // Refuses any request that touches the bad sector, even if the rest of the range is good. To
    // get the good parts, the stream has to ask again in smaller pieces. A range that ends exactly
    // where the sector begins passes.
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        const std::uint64_t from = sector_ * kSector;
        if (offset < from + kSector && offset + n > from) return -1;
        return inner_.read_at(offset, dst, n);
    }

  private:
    Bytes bytes_;
    // Built from bytes_, so it has to be declared after it: members are initialised in the order
    // of declaration.
    host::MemorySource inner_{bytes_};
    std::size_t sector_;
};

TEST(UnreadableSector, OnlyTheBadSectorReadsAsZerosInItsPlace) {
    Rng rng(77);
    Bytes data(20 * kSector);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng.next() >> 5);
    host::InStream in(std::make_unique<OneBadSector>(data, 5));

    // Before the bad sector, in the same block: read without error.
    Bytes got(kSector);
    // The source fails for any larger block that includes sector 5. The read must still succeed,
    // and an error further on must not be reported yet.
    EXPECT_EQ(in.read(got.data(), got.size()), kSector);
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + kSector));
    EXPECT_FALSE(in.error());

    // Across it: the sectors around it are there, the bad one is zeros, the position moves on.
    in.seek(4 * kSector + 100);
    // Filled with 0xAA, so that zeros in the result can only have been put there by the stream.
    got.assign(2 * kSector, 0xAA);
    // The return value counts only bytes really read: 1948 from sector 4 and 100 from sector 6
    // make 2048, although 4096 bytes of the buffer are filled and the position moves by 4096.
    EXPECT_EQ(in.read(got.data(), got.size()), kSector);
    Bytes want(data.begin() + 4 * kSector + 100, data.begin() + 6 * kSector + 100);
    std::fill(want.begin() + (kSector - 100), want.begin() + (2 * kSector - 100), 0);
    EXPECT_EQ(hex_diff(want, got), "");
    EXPECT_TRUE(in.error());
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(in.tell(), 6 * kSector + 100);
    EXPECT_EQ(in.getc(), data[6 * kSector + 100]);

    // A byte of the bad sector: the end-of-file value, and still no end of file.
    in.seek(5 * kSector + 7);
    // The return value alone does not tell a bad byte from the end of the data; eof() does. The
    // position moves on by one even so, so a caller reading byte by byte gets past the sector.
    EXPECT_EQ(in.getc(), host::InStream::kEof);
    EXPECT_EQ(in.tell(), 5 * kSector + 8);
    EXPECT_FALSE(in.eof());
}

}  // namespace
#endif  // _WIN32
