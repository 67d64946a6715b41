// Shared test fixtures: scratch directories, files, running the real program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/stream.hpp"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// The separator the program puts into the paths it forms, and that expectations use.
#ifdef _WIN32
inline const std::string kSep = "\\";
#else
inline const std::string kSep = "/";
#endif

// A fresh directory under the system temporary directory, removed with its contents on
// destruction.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + kSep + name; }

  private:
    std::string path_;
};

// A path written with "/" as the program forms it on this host (with kSep).
std::string host_seps(std::string path);

// Paths are UTF-8 on every host; these give std::filesystem's form and back.
std::filesystem::path fs_path(const std::string& utf8);
std::string utf8_of(const std::filesystem::path& path);

void write_file(const std::string& path, const Bytes& bytes);
void write_file(const std::string& path, const std::string& text);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
void make_dirs(const std::string& path);
// Names in a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);
// Every file below dir, by its path below dir ('/' between names), with its bytes, sorted.
std::vector<std::pair<std::string, Bytes>> files_below(const std::string& dir);

// A minimal disc directory: velmor5.inf for the given disc, velmor1/ and velmor3/.
void make_disc(const std::string& root, char disc_digit = '2');

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number (on Windows 128 + 14 after a hang)
    // Standard output bytes. On Windows as a text-mode reader sees them: every line there ends
    // in CR LF (checked), given back as LF, so that one expectation serves both hosts.
    std::string out;
    std::string err;  // standard error bytes as written: the echo ends in CR LF on every host
};

struct RunSpec {
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> env;   // NAME=VALUE; the locale defaults to LANG=C
    std::string cwd;                // empty: the test's own
    std::string program;            // empty: the vmxbmp under test
    // Windows: a console window of the program's own, as Explorer starts it (standard handles
    // still on the capture files); elsewhere no console at all either way.
    bool own_console = false;
};

RunResult run(const RunSpec& spec);
// Shorthand: vmxbmp with these arguments, LANG=C and TEMP pointing at temp_dir when given.
RunResult run_vmxbmp(const std::vector<std::string>& args, const std::string& temp_dir = "");
// Any of the programs with LANG=C and TEMP pointing at temp_dir.
RunResult run_with_temp(const char* program, std::vector<std::string> args,
                        const std::string& temp_dir);

// The bytes of a UTF-8 text in Shift_JIS (code page 932), through iconv, so expectations are
// written readably and checked independently of the program's own table.
std::string sjis(const std::string& utf8);

// Empty when equal; otherwise a short hex dump around the first difference.
std::string hex_diff(const Bytes& expected, const Bytes& actual);

// Little- and big-endian helpers for building fixtures and reading outputs.
void put_be32(Bytes& out, std::uint32_t value);
void put_be16(Bytes& out, std::uint16_t value);
std::uint32_t get_le32(const Bytes& in, std::size_t at);
std::uint16_t get_le16(const Bytes& in, std::size_t at);

}  // namespace testing_support

// ---- Expected output of the picture converters, built from the format rules alone ----
namespace testing_support {

// A picture of 8-bit palette indices and its palette of 15-bit colour words.
struct IndexedPicture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    Bytes pixels;                        // width x height indices, top row first
    std::vector<std::uint16_t> palette;  // 256 colour words: red bits 0-4, green 5-9, blue 10-14
};

// Pseudo-random pixels and palette words (bit 15 included), the same for the same seed.
IndexedPicture make_test_picture(std::uint32_t seed, std::int32_t width, std::int32_t height);

// round(level * 255 / 31) for a 5-bit level.
std::uint8_t expected_level(unsigned level);

// The whole BMP file a picture must give: an 8-bit file with a colour table (B, G, R, 0), or
// with aspect the 24-bit file whose rows are stretched 7 to 8 (groups aligned at the bottom,
// then the top height mod 7 rows unblended). Rows bottom-up, padded with zeros to 4 bytes.
Bytes expected_bmp(const IndexedPicture& picture, bool aspect);

void put_le32(Bytes& out, std::uint32_t value);
void put_le16(Bytes& out, std::uint16_t value);

// Names in a directory that start with prefix and end with suffix.
std::vector<std::string> list_dir_matching(const std::string& path, const std::string& prefix,
                                           const std::string& suffix);

// What a run prints before the converter starts, as UTF-8: banner, the report of a usable
// temporary directory (shown as given, with its separator), detection, aspect and output kind.
std::string expected_preamble(const std::string& temp_dir_shown, int disc,
                              const std::string& description, bool aspect);

// The program with these arguments and environment, standard error merged into standard output
// in the order written, to check how echoes interleave with messages. out holds the bytes as
// written: compare with host_lines(expected).
RunResult run_merged(const std::vector<std::string>& args, const std::vector<std::string>& env);

// A text as the host's text-mode output writes it: on Windows every line ends in CR LF (a CR LF
// stays one); elsewhere unchanged.
std::string host_lines(const std::string& text);

}  // namespace testing_support

// ---- One random source, one scratch disc, one archive builder per format ----
namespace testing_support {

// Deterministic pseudo-random numbers (xorshift32), so a failing case can be rerun exactly. The
// same seed and salt give the same series; the salt keeps the series of different uses apart.
class Random {
  public:
    explicit Random(std::uint32_t seed, std::uint32_t salt = 12345u);
    std::uint32_t next();
    // Below n; 0 when n is 0.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }
    // n bytes, each the top byte of one number.
    Bytes bytes(std::size_t n);

  private:
    std::uint32_t state_;
};

// n pseudo-random bytes, the same for the same seed.
Bytes noise(std::size_t n, std::uint32_t seed);

// A scratch disc (velmor5.inf for the given disc, velmor1/, velmor3/), an output directory and a
// temporary directory of its own, and runs of the program on them.
struct ScratchDisc {
    ScratchDir root;
    std::string disc = root / "disc";
    std::string out = root / "out";
    std::string temp = root / "temp";

    explicit ScratchDisc(char digit = '2');
    // rel below the disc root, such as "velmor1/ebg32k.all".
    void put(const std::string& rel, const Bytes& bytes) const;
    // vmxbmp command options... write_dir disc, with lang and TEMP=temp; write_dir empty: out.
    RunSpec spec(const std::string& command, const std::vector<std::string>& options = {},
                 const std::string& write_dir = "", const std::string& lang = "LANG=C") const;
    RunResult convert(const std::string& command, const std::vector<std::string>& options = {},
                      const std::string& lang = "LANG=C", const std::string& write_dir = "") const;
    std::string out_file(const std::string& name) const { return out + kSep + name; }
    // Staging and partial files left in the temporary and the output directory.
    std::vector<std::string> leftovers() const;
};

}  // namespace testing_support

// ---- 24-bit rows, headers and converter runs on a scratch disc, from the format rules alone ----
namespace testing_support::pictures {

// round(level * 255 / 31) for a 5-bit level.
std::uint8_t level_8bit(unsigned level5);
// The blue, green and red bytes of a colour word (red bits 0-4, green 5-9, blue 10-14; bit 15
// has no colour).
Bytes bgr_of_word(std::uint16_t word);

// Pixel rows of one picture, top row first, all of one length.
using Rows = std::vector<Bytes>;

// The 7-to-8 stretch of 24-bit rows: groups of seven aligned to the bottom, output row j
// (0 to 7 from the top of its group) sampled 6j/7 rows below the group's first row with
// truncated linear interpolation; the top height mod 7 rows stay as they are.
Rows stretch_7_to_8(const Rows& rows);

// The 54 header bytes, field by field, of a bottom-up BMP of width x height at 8 bits (with a
// 256-colour table) or 24 bits, rows padded to 4 bytes.
Bytes bmp_header_bytes(std::int32_t width, std::int32_t height, int bits);
// The pixel area of a BMP: rows bottom row first, each padded with zeros to 4 bytes.
Bytes bottom_up_padded(const Rows& rows);

// A scratch disc (disc 1) with one archive, an output directory and a TEMP of its own.
struct ConverterRun : ScratchDisc {
    ConverterRun() : ScratchDisc('1') {}
    // rel below the disc root, such as "velmor1/ebg32k.all".
    void put_archive(const std::string& rel, const Bytes& bytes) const { put(rel, bytes); }
};

}  // namespace testing_support::pictures

// ---- The program under resource limits, and started in the background ----
// POSIX only: rlimits, signals and fork have no Windows form; the tests that need them are
// Linux-only.
#ifndef _WIN32
namespace testing_support {

// What the child gets between fork and exec, besides the RunSpec.
struct Limits {
    long long file_size = -1;          // RLIMIT_FSIZE in bytes; negative leaves it as it is
    bool ignore_sigxfsz = false;       // SIGXFSZ ignored, so an over-limit write fails (EFBIG)
    std::vector<int> ignored_signals;  // further signals ignored on entry, as nohup does
    unsigned alarm_seconds = 60;       // SIGALRM ends a run that hangs: status 128 + SIGALRM
    bool stdout_closed_pipe = false;   // standard output into a pipe whose reader has gone
};

// A program started with start_with_limits; killed and reaped on destruction if still running.
class StartedRun {
  public:
    StartedRun(int pid, std::string capture_dir);
    ~StartedRun();
    StartedRun(const StartedRun&) = delete;
    StartedRun& operator=(const StartedRun&) = delete;
    int pid() const { return pid_; }
    void send(int signal_number) const;
    // Whether the program has ended, without waiting.
    bool finished();
    // Waits for the end; status is the exit status or 128 + the signal number.
    RunResult wait();

  private:
    int pid_;
    bool reaped_ = false;
    int wait_status_ = 0;
    std::string capture_;
};

std::unique_ptr<StartedRun> start_with_limits(const RunSpec& spec, const Limits& limits);
// A tool from PATH with its output discarded; true when it exits with status 0.
bool run_quietly(const std::vector<std::string>& argv);
RunResult run_with_limits(const RunSpec& spec, const Limits& limits);

}  // namespace testing_support
#endif

namespace testing_support::images {

enum class Frame { kCooked, kMode1, kMode2, kMode2Headerless, kMode1Subcode, kMode2Subcode };

// The image as a CD drive reads it raw: sync, address and mode (or the form 1 subheader), the
// 2048 data bytes, then EDC and ECC left zero, which the reader does not check; the Subcode
// forms add 96 bytes of subcode to each frame (2448 bytes), as some dumping tools write them.
Bytes to_frames(const Bytes& iso, Frame frame);
// A one-track cue sheet for bin_name in the given framing.
std::string cue_text(const std::string& bin_name, Frame frame);
// Empty when make_iso_of can make images; otherwise why not, for GTEST_SKIP.
std::string why_no_images();
// Makes an ISO 9660 image of the directory tree; options are xorriso's mkisofs options. Where
// xorriso cannot run (Windows), the image comes from the directory VMXBMP_TEST_IMAGES names,
// where a run on Linux with that variable set left it under a name made of the tree's content
// and the options (tools/test-windows.sh does this).
void make_iso_of(const std::string& tree, const std::string& iso, const std::string& options);
// Makes a CHD of a .cue or .iso with chdman createcd and its options; data_files are the files
// the sheet names. Where chdman cannot run (Windows), the CHD comes from the VMXBMP_TEST_IMAGES
// directory, named by the inputs' bytes and the options, as make_iso_of does.
void make_chd_of(const std::string& input, const std::vector<std::string>& data_files,
                 const std::string& chd, const std::string& options);
// Empty when make_chd_of can make CHDs; otherwise why not, for GTEST_SKIP.
std::string why_no_chd();
// The file rel (host separators) inside the image, or nullptr when it cannot be opened.
std::unique_ptr<host::Source> open_in_image(const std::string& image, const std::string& rel);

}  // namespace testing_support::images

namespace testing_support::archives {

constexpr std::size_t kSector = 2048;

// The sector boundary strictly after p: where the next record starts.
constexpr std::size_t next_sector_after(std::size_t p) {
    return (p / kSector + 1) * kSector;
}

// Archive paths below the disc root.
inline const std::string kEyecatch = "velmor1/eyecatch.all";
inline const std::string kBackground2 = "velmor1/nbgfile2.all";
inline const std::string kEvent32k = "velmor1/ebg32k.all";
inline const std::string kMinigame = "velmor3/moal.ab";

// ---- Eyecatch and wallpaper: 37-sector picture records and one-sector placeholders ----

constexpr std::size_t kEyecatchRecord = 37 * kSector;  // 75776
constexpr std::size_t kEyecatchTiles = 64;             // record offset of the tiles
constexpr std::size_t kEyecatchPalette = 36 * kSector;
// "うその壁紙" in Shift_JIS: a record that starts with it is a placeholder.
inline const Bytes kPlaceholderMarker = {0x82, 0xA4, 0x82, 0xBB, 0x82,
                                         0xCC, 0x95, 0xC7, 0x8E, 0x86};

// Tile-area byte i holds the pixel in column 8 * ((i / 64) % 40) + i % 8 and row
// 8 * (i / 2560) + (i % 64) / 8 of the 320 x 224 picture.
std::size_t eyecatch_pixel_of_tile_byte(std::size_t i);
// A picture record: header at the start (not the marker), the tiles, filler where nothing is
// read, the palette at the start of sector 36.
Bytes eyecatch_record(const IndexedPicture& pic, const Bytes& header = {'P', 'I', 'C', 'T'},
                      std::uint8_t filler = 0xE7);
// A placeholder: the marker, then a sector rest that must not matter.
Bytes eyecatch_placeholder(std::uint8_t fill);

// ---- Background (n) and ending (d, s): 32-byte headed records of any size ----

enum class Layout { kBackground, kEnding };

constexpr std::uint8_t kFiller = 0xA5;   // bytes the converter must never take for data
constexpr std::uint8_t kDropped = 0xCD;  // tile bytes right of the width or below the height

// One record, described by its picture and the header values that steer the converter.
struct RecordSpec {
    IndexedPicture picture;
    std::int32_t gap = 0;      // palette gap as the header states it; not positive: no gap
    std::int32_t trailer = 0;  // background layout: word 7, the trailer after the palette
    // Where a record passed over by -n ends, from the record's start (32 + word 6 + word 7, or
    // 8 + word 6 + word 7 in the ending layout); by default where the converted record ends.
    std::optional<std::int64_t> skip_end{};
    std::int32_t ending_word7 = 40;  // ending layout: word 7, a term of the skip only
    // Header values that override the picture's size, for absurd headers.
    std::optional<std::int32_t> width{}, height{};
};

std::int64_t tile_bytes(std::int32_t w, std::int32_t h);
// The 32-byte header of a record: the eight big-endian words that describe it. Unless skip_end
// says otherwise, word 6 makes the skip of a record passed over end where the converted path
// ends, as in the real archives; the ending layout's word 3 is then chosen to give the gap.
Bytes background_header(Layout layout, const RecordSpec& r);
// The bytes of a record up to the point where the converted path leaves it.
Bytes background_record(Layout layout, const RecordSpec& r);

// Records placed one after another, each starting at the first sector boundary strictly after
// the previous record's end.
struct SectorArchive {
    Bytes bytes;
    std::vector<std::int64_t> starts;

    void add(const Bytes& record);
    void add(Layout layout, const RecordSpec& r) { add(background_record(layout, r)); }
    static std::int64_t next_boundary(std::int64_t p) {
        return static_cast<std::int64_t>(next_sector_after(static_cast<std::size_t>(p)));
    }
};

// ---- Direct-colour events (v): 144 rows of colour words, high byte first ----

// The picture's words as the archive stores them, then filler up to the next sector boundary.
Bytes event32k_record(const std::vector<std::uint16_t>& words, std::uint8_t filler);

// ---- Mini-game (m): two tile maps into a tile pool at 20488, then the palette ----

constexpr std::size_t kRightMap = 16384;
constexpr std::size_t kTilePool = 20488;

// One record as the archive lays it out; where its palette goes is stated by the caller.
struct MinigameRecord {
    std::vector<std::uint32_t> left = std::vector<std::uint32_t>(56 * 64, 0);
    std::vector<std::uint32_t> right = std::vector<std::uint32_t>(56 * 16, 0);
    std::vector<Bytes> tiles;
    std::vector<std::uint16_t> palette = std::vector<std::uint16_t>(256, 0);
    std::size_t palette_at = 0;  // from the record start
    std::uint8_t filler = 0xC3;  // unread areas hold a pattern no picture shows

    // The map entry of the tile at tile row tr, tile column tc.
    std::uint32_t& entry(int tr, int tc) {
        return tc < 64 ? left[static_cast<std::size_t>(64 * tr + tc)]
                       : right[static_cast<std::size_t>(16 * tr + tc - 64)];
    }
    // Where that entry's four bytes are, from the record start.
    static std::size_t entry_offset(int tr, int tc) {
        return tc < 64 ? 4 * static_cast<std::size_t>(64 * tr + tc)
                       : kRightMap + 4 * static_cast<std::size_t>(16 * tr + tc - 64);
    }
    // The record up to the end of the palette's sector.
    Bytes bytes() const;
};

}  // namespace testing_support::archives
