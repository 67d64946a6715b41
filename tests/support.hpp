// Shared test fixtures: scratch directories, files, running the real program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
};

RunResult run(const RunSpec& spec);
// Shorthand: vmxbmp with these arguments, LANG=C and TEMP pointing at temp_dir when given.
RunResult run_vmxbmp(const std::vector<std::string>& args, const std::string& temp_dir = "");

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
struct ConverterRun {
    ScratchDir root;
    std::string disc = root / "disc";
    std::string out = root / "out";
    std::string temp = root / "temp";

    ConverterRun();
    // rel below the disc root, such as "velmor1/ebg32k.all".
    void put_archive(const std::string& rel, const Bytes& bytes) const;
    // vmxbmp command options... out disc, with LANG=C and TEMP=temp.
    RunResult convert(const std::string& command, const std::vector<std::string>& options) const;
    std::string out_file(const std::string& name) const { return out + kSep + name; }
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
RunResult run_with_limits(const RunSpec& spec, const Limits& limits);

}  // namespace testing_support
#endif

namespace testing_support::images {

enum class Frame { kCooked, kMode1, kMode2, kMode2Headerless };

// The image as a CD drive reads it raw: sync, address and mode (or the form 1 subheader), the
// 2048 data bytes, then EDC and ECC left zero, which libcdio does not check.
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

}  // namespace testing_support::images
