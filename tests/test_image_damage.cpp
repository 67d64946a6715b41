// Disc images as users have them and as they get damaged: every kind of image and drive gives
// the files of the directory, even when directories span many sectors and no temporary directory
// is usable; damaged images end with a message or with the pictures that can still be read.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "disc/image.hpp"
#include "host/files.hpp"
#include "support.hpp"

namespace {

using namespace testing_support;
using images::Frame;
using images::open_in_image;

// User bytes of one cooked sector. Offsets in the helpers below count in these units, so they hold
// only for an image that to_frames has not yet wrapped into raw frames.
constexpr std::size_t kSector = 2048;
const char* const kAllCommands[] = {"e", "w", "n", "d", "s", "v", "m"};

#ifndef _WIN32
// A run that takes longer than this has hung: the damage below costs no time to notice.
Limits hang_guard() {
    Limits limits;
    limits.alarm_seconds = 5;
    return limits;
}
#endif

// Reads the little-endian number at byte at, which serves for the first half of a both-order
// field. The caller must ensure that at + 3 lies inside b. Each byte is widened before its shift,
// because a byte of 0x80 or more shifted by 24 as a plain int would run into the sign bit.
std::uint32_t le32_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// An ISO 9660 number in both byte orders, as directory records and descriptors keep them.
void put_both32(Bytes& b, std::size_t at, std::uint32_t value) {
    // The little-endian half fills bytes 0 to 3 and the big-endian half fills bytes 4 to 7 from
    // the end backwards: 0xFE00 becomes 00 FE 00 00, then 00 00 FE 00. Both halves change
    // together, so the damage is the same whichever half a reader uses.
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        b[at + 7 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The sample disc (disc 2 of the set), optionally with 300 more files in its root and in
// velmor1, so that those directories span many sectors.
struct Sample {
    // Must stay the first member: the three paths below are built from it, and members are
    // initialised in the order of their declaration.
    ScratchDir root;
    std::string disc = root / "disc";
    std::string out = root / "out";
    std::string temp = root / "temp";

    explicit Sample(bool crowded = false) {
        RunSpec spec;
        spec.program = MAKE_SAMPLE_DISC_EXE;
        spec.args = {disc};
        // A constructor cannot use the ASSERT macros, which return from a void function, so a
        // failure here is thrown and fails the test that builds the Sample.
        if (run(spec).status != 0) throw std::runtime_error("sample disc not made");
        // Created empty, so that tests can check at the end that no temporary file was left in it.
        // The output directories are made later, by convert.
        make_dirs(temp);
        if (!crowded) return;
        // A plain ISO record for such a name takes 48 bytes (33 fixed, 14 for the name with ";1",
        // one of padding), so 42 fit a sector and 300 need at least eight sectors.
        for (int i = 0; i < 300; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "extra%03d.dat", i);
            write_file(disc + "/" + name, Bytes{static_cast<std::uint8_t>(i)});
            // The second byte makes this file differ from its namesake in the root, so the two
            // directories hold the same names but not the same contents.
            write_file(disc + "/velmor1/" + name, Bytes{static_cast<std::uint8_t>(i), 1});
        }
    }
    // Builds an image of the disc directory and returns its bytes in memory. Callers may pad, wrap
    // or damage that copy; made.iso itself is overwritten by the next call.
    Bytes iso(const std::string& options) const {
        const std::string path = root / "made.iso";
        images::make_iso_of(disc, path, options);
        return read_file(path);
    }
    // Runs the program with the output directory before the drive on its command line, creating
    // that directory first. The exit status is handed back unchecked, because the damage tests
    // expect some runs to fail.
    RunResult convert(const std::string& command, const std::string& drive, const std::string& into,
                      const std::vector<std::string>& env) const {
        make_dirs(into);
        RunSpec spec;
        spec.args = {command, into, drive};
        spec.env = env;
#ifdef _WIN32
        return run(spec);  // which ends a run that hangs by itself
#else
        return run_with_limits(spec, hang_guard());
#endif
    }
};

// Looks for reports in the error output instead of relying on the exit status: the undefined
// behaviour sanitizer by default prints its "runtime error" line and lets the program go on to end
// normally.
void expect_no_sanitizer_report(const RunResult& r) {
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

void expect_same_files(const std::string& want_dir, const std::string& got_dir) {
    std::vector<std::string> names = list_dir(want_dir);
    // Two empty directories would compare as equal, so a reference run that wrote nothing has to
    // fail here. The ASSERT leaves only this helper; the calling test goes on.
    ASSERT_FALSE(names.empty());
    // Comparing the listings catches files that exist only in got_dir, which the loop below would
    // not see because it walks the wanted names.
    EXPECT_EQ(list_dir(got_dir), names);
    for (const std::string& name : names) {
        EXPECT_EQ(hex_diff(read_file(want_dir + "/" + name), read_file(got_dir + "/" + name)), "")
            << name;
    }
}

// Converts with every command from the disc directory and from drive, and compares.
void expect_image_gives_the_directory(const Sample& s, const std::string& drive,
                                      const std::vector<std::string>& env,
                                      const std::vector<const char*>& commands) {
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        // One pair of output directories per command, so the files of one command cannot hide what
        // another failed to write. Calls that share a Sample must therefore use different
        // commands.
        const std::string from_dir = s.out + "/dir-" + command;
        const std::string from_image = s.out + "/image-" + command;
        RunResult a = s.convert(command, s.disc, from_dir, env);
        RunResult b = s.convert(command, drive, from_image, env);
        // The run from the directory is the yardstick, so its failure ends the comparison. A
        // failure of the image run is only recorded, and its output and files are still compared.
        ASSERT_EQ(a.status, 0) << a.out;
        EXPECT_EQ(b.status, 0) << b.out;
        expect_no_sanitizer_report(b);
        // Only the output directory that a fallback of the temporary directory names differs.
        std::string shown = b.out;
        // Each search resumes at the start of the text just put in. That cannot match again, since
        // from_dir ends in "dir-" plus the command where from_image has "image-", so the loop ends
        // once the last occurrence is replaced.
        for (std::size_t at = 0; (at = shown.find(from_image, at)) != std::string::npos;) {
            shown.replace(at, from_image.size(), from_dir);
        }
        EXPECT_EQ(a.out, shown);
        expect_same_files(from_dir, from_image);
    }
}

const std::vector<const char*> kEveryCommand(std::begin(kAllCommands), std::end(kAllCommands));

// ---- Images of every kind, with crowded directories ----

enum class Sheet { kNone, kCue, kCloneCd, kToc, kNeroDao, kNeroTao };

// One row of kKinds: how the image is made, how its sectors are framed and which sheet describes
// it. write_image turns a row into files, and the row's label becomes part of the test name.
struct Kind {
    const char* label;
    const char* iso_options;
    Frame frame;
    Sheet sheet;
    // Read only for the cue and toc sheets; rows with another sheet leave it empty.
    const char* mode;  // the track mode the sheet gives
    bool pregap;       // track 1's two-second pregap stored in front of sector 0
};

// Lets a failing test print the label instead of the raw bytes of the struct. It has to be in the
// same namespace as Kind for the test library to find it.
std::ostream& operator<<(std::ostream& os, const Kind& k) {
    return os << k.label;
}

void put_be(Bytes& out, std::uint64_t value, int bytes) {
    // Appends the lowest bytes of value with the highest first, so 64 in four bytes is 00 00 00
    // 40. Whatever does not fit in the given width is dropped.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_chunk(Bytes& out, const char* id, const Bytes& body) {
    // The id must have four characters. The length that follows counts the body alone, not these
    // eight bytes of header, so an empty body gives a length of zero.
    out.insert(out.end(), id, id + 4);
    put_be(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
}

// A Nero image of one track: its sectors from byte start (a pregap in front), then the chunk
// list Nero writes for disc-at-once (cue points and the track table) or track-at-once (the
// track extents), and the footer that points to the list.
Bytes nero_image(const Bytes& sectors, std::uint64_t start, std::uint32_t sector_size, bool dao) {
    Bytes image = sectors;
    // Taken before the chunks are appended: this is the offset the footer at the very end of the
    // file hands to a reader, which has to start from there to find the list.
    const std::uint64_t list_at = image.size();
    Bytes list;
    if (dao) {
        Bytes cues;
        // Counted from sector 0, so the stored pregap is left out: with 300 sectors in front at
        // 2352 bytes each, start is 705600 and only the sectors behind it count.
        const std::uint32_t leadout =
            static_cast<std::uint32_t>((sectors.size() - start) / sector_size);
        // 0xFFFFFF6A is -150 in 32 bits, two seconds before sector 0. The entries keep that value
        // however long the stored pregap is. The first tuple names its type so that the braces
        // after it can be converted to the same one.
        for (auto [track, index, lsn] : {std::tuple<int, int, std::uint32_t>{0, 0, 0xFFFFFF6A},
                                         {1, 0, 0xFFFFFF6A},
                                         {1, 1, 0},
                                         {0xAA, 1, leadout}}) {
            cues.insert(cues.end(), {0x41, static_cast<std::uint8_t>(track),
                                     static_cast<std::uint8_t>(index), 0});
            put_be(cues, lsn, 4);
        }
        put_chunk(list, "CUEX", cues);
        Bytes dao_table;
        // The size of this whole table: 22 bytes up to the track numbers (4 + 16 + 2) and 42 for
        // the one track (12 + 2 + 4 + 3 * 8), 64 in all. Adding a field or a track changes this
        // sum.
        put_be(dao_table, 22 + 42, 4);
        dao_table.insert(dao_table.end(), 13 + 3, 0);  // catalogue number and session fields
        dao_table.insert(dao_table.end(), {1, 1});     // first and last track
        dao_table.insert(dao_table.end(), 12, 0);      // ISRC
        put_be(dao_table, sector_size, 2);
        dao_table.insert(dao_table.end(),
                         {sector_size == 2048 ? std::uint8_t{0} : std::uint8_t{6}, 0, 0, 0});
        // Three byte offsets into the file: the pregap begins at 0, the data at start, and the
        // track ends at the size of the sector data. With the 300 sectors of write_image in cooked
        // form, start is 614400.
        put_be(dao_table, 0, 8);  // pregap
        put_be(dao_table, start, 8);
        put_be(dao_table, sectors.size(), 8);
        put_chunk(list, "DAOX", dao_table);
    } else {
        Bytes extents;
        // Unlike the table above, this form gives the start and a length, not an end. It has no
        // place for the pregap, so the extent begins straight at sector 0.
        put_be(extents, start, 8);
        put_be(extents, sectors.size() - start, 8);
        put_be(extents, 0, 4);
        put_be(extents, 0, 4);
        put_be(extents, 0, 8);
        put_chunk(list, "ETN2", extents);
    }
    Bytes session;
    put_be(session, 1, 4);
    put_chunk(list, "SINF", session);
    put_chunk(list, "END!", {});
    image.insert(image.end(), list.begin(), list.end());
    image.insert(image.end(), {'N', 'E', 'R', '5'});
    put_be(image, list_at, 8);
    return image;
}

// Writes the image of kind k into s.root and returns what Read_Drive names.
std::string write_image(const Sample& s, const Kind& k) {
    // The pregap is put in front while the sectors are still cooked, and to_frames then wraps
    // pregap and data in one go. Joining them after the wrapping would need a pregap already in
    // the layout of the frame.
    Bytes sectors = s.iso(k.iso_options);
    // Nero's track table can place sector 0 anywhere; four seconds are found by nothing else.
    const std::size_t pregap = k.sheet == Sheet::kNeroDao ? 300 : k.pregap ? 150 : 0;
    sectors = concat(Bytes(pregap * kSector, 0), sectors);
    sectors = images::to_frames(sectors, k.frame);
    // The .ccd text below names no data file, so the image has to share the sheet's name and end
    // in .img. The other sheets name game.bin or, for .nrg, carry the sectors themselves.
    const std::string data = s.root / (k.sheet == Sheet::kCloneCd ? "game.img" : "game.bin");
    write_file(data, sectors);
    // At 75 sectors a second, the 150 stored sectors are the two seconds given here. A larger
    // pregap in a row with a sheet would need a new time here and in the toc text.
    const std::string index = k.pregap ? "01 00:02:00" : "01 00:00:00";
    switch (k.sheet) {
        case Sheet::kNone:
            // Without a sheet the reader is given the data file alone, so for bin_with_pregap
            // nothing tells it that sector 0 lies 150 frames in.
            return data;
        case Sheet::kCue:
            write_file(s.root / "game.cue", std::string("FILE \"game.bin\" BINARY\n  TRACK 01 ") +
                                                k.mode + "\n" +
                                                (k.pregap ? "    INDEX 00 00:00:00\n" : "") +
                                                "    INDEX " + index + "\n");
            return s.root / "game.cue";
        case Sheet::kCloneCd:
            write_file(s.root / "game.ccd",
                       "[CloneCD]\r\nVersion=3\r\n[Disc]\r\nTocEntries=4\r\nSessions=1\r\n"
                       "[TRACK 1]\r\nMODE=1\r\nINDEX 1=0\r\n");
            return s.root / "game.ccd";
        case Sheet::kToc:
            write_file(s.root / "game.toc", std::string("// written by hand\nCD_ROM\n\nTRACK ") +
                                                k.mode + "\nDATAFILE \"game.bin\"\n" +
                                                (k.pregap ? "START 00:02:00\n" : ""));
            return s.root / "game.toc";
        case Sheet::kNeroDao:
        case Sheet::kNeroTao: {
            // Holds for the .nrg rows of kKinds, whose frames are cooked or Mode 1. The same size
            // goes into the table and converts the pregap into a byte offset, so it must match
            // what to_frames produced.
            const std::uint32_t size = k.frame == Frame::kCooked ? 2048 : 2352;
            write_file(s.root / "game.nrg",
                       nero_image(sectors, pregap * size, size, k.sheet == Sheet::kNeroDao));
            return s.root / "game.nrg";
        }
    }
    return data;
}

class CrowdedImages : public ::testing::TestWithParam<std::tuple<Kind, bool>> {};

TEST_P(CrowdedImages, GiveTheFilesOfTheDirectoryWithAndWithoutATemporaryDirectory) {
    if (std::string why = images::why_no_images(); !why.empty()) GTEST_SKIP() << why;
    const auto& [kind, temp_usable] = GetParam();
    Sample s(true);
    const std::string drive = write_image(s, kind);
    // The second path is never created, so the program is pointed at a directory that does not
    // exist.
    const std::string temp = temp_usable ? s.temp : s.root / "no-such-dir";
    // All three variables are set to the same path, so that none inherited from the environment of
    // the test run can supply a usable directory.
    const std::vector<std::string> env = {"TMPDIR=" + temp, "TEMP=" + temp, "TMP=" + temp};
    expect_image_gives_the_directory(s, drive, env, kEveryCommand);
    // Checks that nothing is left behind after all seven commands. When the unusable path was
    // given, s.temp was not named at all and has to be untouched.
    EXPECT_EQ(list_dir(s.temp), std::vector<std::string>{});
}

// The 21 rows run with and without a temporary directory, which makes 42 tests of seven commands,
// each command converting once from the directory and once from the image. A new row costs 28
// conversions.
const Kind kKinds[] = {
    {"iso_rock_ridge", "-R", Frame::kCooked, Sheet::kNone, "", false},
    {"iso_plain_names", "--norock", Frame::kCooked, Sheet::kNone, "", false},
    {"iso_joliet", "--norock -J", Frame::kCooked, Sheet::kNone, "", false},
    {"bin_mode1", "-R", Frame::kMode1, Sheet::kNone, "", false},
    {"bin_mode2", "-R -J", Frame::kMode2, Sheet::kNone, "", false},
    {"bin_2336_byte_frames", "-R", Frame::kMode2Headerless, Sheet::kNone, "", false},
    {"bin_with_pregap", "-R", Frame::kMode2, Sheet::kNone, "", true},
    {"cue_mode1", "-R", Frame::kMode1, Sheet::kCue, "MODE1/2352", false},
    {"cue_mode2", "--norock", Frame::kMode2, Sheet::kCue, "MODE2/2352", false},
    {"cue_2336_byte_frames", "-R", Frame::kMode2Headerless, Sheet::kCue, "MODE2/2336", false},
    {"cue_cooked", "-R", Frame::kCooked, Sheet::kCue, "MODE1/2048", false},
    {"cue_pregap_in_bin", "-R", Frame::kMode1, Sheet::kCue, "MODE1/2352", true},
    {"clone_cd", "-R", Frame::kMode1, Sheet::kCloneCd, "", false},
    {"toc_mode1", "-R", Frame::kCooked, Sheet::kToc, "MODE1", false},
    {"toc_mode1_raw", "-R", Frame::kMode1, Sheet::kToc, "MODE1_RAW", false},
    {"toc_mode2_raw", "-R", Frame::kMode2, Sheet::kToc, "MODE2_RAW", false},
    {"toc_mode2_form_mix", "-R", Frame::kMode2Headerless, Sheet::kToc, "MODE2_FORM_MIX", false},
    {"toc_pregap", "-R", Frame::kMode1, Sheet::kToc, "MODE1_RAW", true},
    {"nrg_disc_at_once_raw", "-R", Frame::kMode1, Sheet::kNeroDao, "", false},
    {"nrg_disc_at_once_cooked", "-R -J", Frame::kCooked, Sheet::kNeroDao, "", false},
    {"nrg_track_at_once", "-R", Frame::kCooked, Sheet::kNeroTao, "", true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CrowdedImages,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::Bool()),
                         [](const auto& info) {
                             // Gives names such as cue_mode1_temp and cue_mode1_no_temp. The test
                             // library accepts only letters, digits and underscores here and wants
                             // each name once, so labels must keep to that.
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "_temp" : "_no_temp");
                         });

// ---- Damaged images ----

// The byte offset of the root directory record in the first volume descriptor of type (1 the
// primary, 2 the Joliet one).
std::size_t root_record(const Bytes& iso, std::uint8_t type) {
    // Volume descriptors begin at sector 16, one to a sector, each with its type in byte 0 and
    // "CD001" behind it. The walk stops at the terminator, type 255, or at the first sector
    // without the mark. The root record sits at byte 156, so in the first descriptor it is at
    // 32768 + 156 = 32924.
    for (std::size_t at = 16 * kSector; at + kSector <= iso.size(); at += kSector) {
        if (std::memcmp(&iso[at + 1], "CD001", 5) != 0 || iso[at] == 255) break;
        if (iso[at] == type) return at + 156;
    }
    // Reached when the image lacks the tree asked for, for instance type 2 in an image made
    // without -J, so a damage row with unsuitable options fails loudly.
    throw std::runtime_error("no volume descriptor of that type");
}

std::uint32_t root_lsn(const Bytes& iso, std::uint8_t type) {
    // The extent's sector number starts at byte 2 of a directory record; the length in bytes that
    // the damage functions change starts at byte 10.
    return le32_at(iso, root_record(iso, type) + 2);
}

Bytes ucs2(const std::string& ascii) {
    Bytes name;
    // Joliet stores two bytes per character, the high one first, so an ASCII letter follows a zero
    // and "velmor1" takes 14 bytes. Characters beyond ASCII would come out wrong.
    for (char c : ascii) name.insert(name.end(), {0, static_cast<std::uint8_t>(c)});
    return name;
}

Bytes ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The byte offset of the record named name in the first sector of the directory at lsn.
std::size_t record_named(const Bytes& iso, std::uint32_t lsn, const Bytes& name) {
    std::size_t at = std::size_t{lsn} * kSector;
    // Byte 0 of a record is its length, and zero marks the end of the records in a sector. That
    // test also keeps the step from being zero. Only one sector is searched, which serves the
    // small directories of an uncrowded Sample.
    for (std::size_t pos = at; pos < at + kSector && iso[pos] != 0; pos += iso[pos]) {
        // Byte 32 holds the length of the name in bytes and the name follows at 33. Names are
        // compared as stored, so callers pass upper case and ";1" for the primary tree and ucs2
        // text for Joliet.
        if (iso[pos + 32] == name.size() &&
            std::equal(name.begin(), name.end(),
                       iso.begin() + static_cast<std::ptrdiff_t>(pos + 33))) {
            return pos;
        }
    }
    throw std::runtime_error("no such directory record");
}

// kMessageOrPictures: damage whose effect depends on what the bytes after it happen to be.
enum class Outcome { kPictures, kDiscRequired, kArchiveNotFound, kMessageOrPictures };

struct Damage {
    const char* label;
    const char* iso_options;
    // Changes the cooked image in place, before it is wrapped for a container, so one function
    // serves the .iso, the .bin and the .cue.
    std::function<void(Bytes&)> damage;
    Outcome outcome;
    std::string extra_cue_lines;  // after the first track of the sheet
    bool sheet_only = false;      // the damage lies in the sheet
};

std::ostream& operator<<(std::ostream& os, const Damage& d) {
    return os << d.label;
}

void set_joliet_root_size(Bytes& iso, std::uint32_t size) {
    put_both32(iso, root_record(iso, 2) + 10, size);
}

void empty_primary_root(Bytes& iso) {
    // Only the length becomes zero. The descriptor and the sector number stay valid, so the
    // primary tree can still be opened but lists nothing, and the files can be reached through
    // Joliet alone.
    put_both32(iso, root_record(iso, 1) + 10, 0);
}

std::string tracks_82_to_99() {
    std::string lines;
    // The numbers jump from the sheet's first track to 82, and each track starts a minute after
    // the one before: track 82 at 22:00:00, track 99 at 39:00:00.
    for (int track = 82; track <= 99; ++track) {
        char line[80];
        std::snprintf(line, sizeof line, "  TRACK %02d AUDIO\n    INDEX 01 %02d:00:00\n", track,
                      track - 60);
        lines += line;
    }
    return lines;
}

// The 16 rows pair a change with the result the program must give. Where the primary tree stays
// intact beside damaged Joliet, the pictures are expected; the joliet_only rows take that tree
// away, and the result then depends on the damage.
const Damage kDamages[] = {
    {"joliet_name_past_its_record", "-R -J",
     [](Bytes& iso) { iso[record_named(iso, root_lsn(iso, 2), ucs2("velmor1")) + 32] = 0xFF; },
     Outcome::kPictures, "", false},
    {"joliet_record_past_its_sector", "-R -J",
     [](Bytes& iso) { iso[record_named(iso, root_lsn(iso, 2), ucs2("velmor1"))] = 0xFF; },
     Outcome::kPictures, "", false},
    {"joliet_root_size_ffffff08", "-R -J",
     [](Bytes& iso) { set_joliet_root_size(iso, 0xFFFFFF08); }, Outcome::kPictures, "", false},
    {"joliet_root_size_fe00", "-R -J", [](Bytes& iso) { set_joliet_root_size(iso, 0xFE00); },
     Outcome::kPictures, "", false},
    {"joliet_root_size_fffff800", "-R -J",
     [](Bytes& iso) { set_joliet_root_size(iso, 0xFFFFF800); }, Outcome::kPictures, "", false},
    // The same damage where the Joliet tree is all there is to read: the primary root is empty.
    {"joliet_only_name_past_its_record", "--norock -J",
     [](Bytes& iso) {
         empty_primary_root(iso);
         iso[record_named(iso, root_lsn(iso, 2), ucs2("velmor1")) + 32] = 0xFF;
     },
     Outcome::kArchiveNotFound, "", false},
    {"joliet_only_record_past_its_sector", "--norock -J",
     [](Bytes& iso) {
         empty_primary_root(iso);
         // A reader that trusts the length byte looks for the next record 255 bytes on, where the
         // bytes may or may not look like one.
         iso[record_named(iso, root_lsn(iso, 2), ucs2("velmor1"))] = 0xFF;
     },
     Outcome::kMessageOrPictures, "", false},
    {"joliet_only_root_size_ffffff08", "--norock -J",
     [](Bytes& iso) {
         empty_primary_root(iso);
         // The records in front of the excess are unharmed, so even as the only tree this one has
         // to give the pictures.
         set_joliet_root_size(iso, 0xFFFFFF08);
     },
     Outcome::kPictures, "", false},
    {"joliet_only_root_size_fe00", "--norock -J",
     [](Bytes& iso) {
         empty_primary_root(iso);
         set_joliet_root_size(iso, 0xFE00);
     },
     Outcome::kPictures, "", false},
    {"joliet_only_root_size_fffff800", "--norock -J",
     [](Bytes& iso) {
         empty_primary_root(iso);
         set_joliet_root_size(iso, 0xFFFFF800);
     },
     Outcome::kPictures, "", false},
    {"primary_root_size_fffff800", "--norock",
     [](Bytes& iso) { put_both32(iso, root_record(iso, 1) + 10, 0xFFFFF800); }, Outcome::kPictures,
     "", false},
    {"primary_root_outside_the_image", "-R",
     [](Bytes& iso) { put_both32(iso, root_record(iso, 1) + 2, 0x7FFFFFF0); },
     Outcome::kDiscRequired, "", false},
    {"volume_size_zero", "-R", [](Bytes& iso) { put_both32(iso, 16 * kSector + 80, 0); },
     Outcome::kPictures, "", false},
    // The Rock Ridge name entry claims more than its record: the ISO name still matches.
    {"rock_ridge_name_past_its_record", "-R",
     [](Bytes& iso) {
         // Goes from the root's entry for VELMOR1 to that directory's first sector, then to the
         // record of the file within it. Both steps use the ISO names, which the Rock Ridge
         // entries leave as they are.
         std::size_t dir =
             std::size_t{le32_at(iso, record_named(iso, root_lsn(iso, 1), ascii("VELMOR1")) + 2)} *
             kSector;
         std::size_t rec =
             record_named(iso, static_cast<std::uint32_t>(dir / kSector), ascii("EYECATCH.ALL;1"));
         // The search begins at the ISO name, which contains no "NM", and so finds the name entry
         // behind it. The entry's third byte is its length; the loop bound keeps that byte inside
         // the record.
         for (std::size_t p = rec + 33; p + 2 < rec + iso[rec]; ++p) {
             if (iso[p] == 'N' && iso[p + 1] == 'M') iso[p + 2] = 0xFF;
         }
     },
     Outcome::kPictures, "", false},
    // velmor1 names the root as its extent, a loop for a reader that walks the tree.
    {"directory_that_is_its_parent", "--norock",
     [](Bytes& iso) {
         std::uint32_t root = root_lsn(iso, 1);
         // Looking for eyecatch.all in velmor1 now searches the root, which has no such file, so
         // the archive counts as missing even though the disc can be read.
         put_both32(iso, record_named(iso, root, ascii("VELMOR1")) + 2, root);
     },
     Outcome::kArchiveNotFound, "", false},
    {"cue_tracks_82_to_99", "-R -J", [](Bytes&) {}, Outcome::kPictures, tracks_82_to_99(), true},
};

// damage_case_name uses these values as indexes into its table of names, so the order of both must
// agree.
enum class Container { kIso, kBin, kCue };

class DamagedImages : public ::testing::TestWithParam<std::tuple<Damage, Container>> {};

TEST_P(DamagedImages, EndWithAMessageOrWithThePicturesThatCanBeRead) {
    if (std::string why = images::why_no_images(); !why.empty()) GTEST_SKIP() << why;
    const auto& [damage, container] = GetParam();
    Sample s;
    Bytes iso = s.iso(damage.iso_options);
    // Has to come before to_frames, because the damage functions count offsets in cooked sectors.
    damage.damage(iso);
    std::string drive = s.root / "game.iso";
    if (container == Container::kIso) {
        write_file(drive, iso);
    } else {
        // The bare .bin gets Mode 1 frames and the one behind a sheet gets Mode 2, so each kind of
        // damage is read through both raw layouts.
        const Frame frame = container == Container::kBin ? Frame::kMode1 : Frame::kMode2;
        drive = s.root / "game.bin";
        write_file(drive, images::to_frames(iso, frame));
        if (container == Container::kCue) {
            drive = s.root / "game.cue";
            write_file(drive, images::cue_text("game.bin", frame) + damage.extra_cue_lines);
        }
    }
    const std::vector<std::string> env = {"TEMP=" + s.temp};
    RunResult r = s.convert("e", drive, s.out + "/image", env);
    expect_no_sanitizer_report(r);
    switch (damage.outcome) {
        case Outcome::kPictures: {
            EXPECT_EQ(r.status, 0) << r.out;
            // The pictures to compare with come from the undamaged directory, through the same
            // command and environment.
            RunResult want = s.convert("e", s.disc, s.out + "/dir", env);
            ASSERT_EQ(want.status, 0);
            expect_same_files(s.out + "/dir", s.out + "/image");
            break;
        }
        case Outcome::kDiscRequired:
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, sjis("ヴェルモア２のＣＤが必要です。\n"));
            break;
        case Outcome::kArchiveNotFound:
            EXPECT_EQ(r.status, 1);
            // The message shows the path inside the image as if the drive were a directory, with
            // the separators of the host.
            EXPECT_NE(r.out.find("[" + drive + host_seps("/velmor1/eyecatch.all") + "]" +
                                 sjis("が見つかりません。\n")),
                      std::string::npos)
                << r.out;
            // convert created this directory, so an empty listing shows that the failed run left
            // no partial picture.
            EXPECT_EQ(list_dir(s.out + "/image"), std::vector<std::string>{});
            break;
        case Outcome::kMessageOrPictures:
            // Either ending is accepted, but each is checked in full: success must give exactly
            // the right pictures, and failure must give a known message and no files.
            if (r.status == 0) {
                RunResult want = s.convert("e", s.disc, s.out + "/dir", env);
                ASSERT_EQ(want.status, 0);
                expect_same_files(s.out + "/dir", s.out + "/image");
            } else {
                EXPECT_EQ(r.status, 1);
                const bool required = r.out == sjis("ヴェルモア２のＣＤが必要です。\n");
                const bool not_found =
                    r.out.find(sjis("が見つかりません。\n")) != std::string::npos;
                EXPECT_TRUE(required || not_found) << r.out;
                EXPECT_EQ(list_dir(s.out + "/image"), std::vector<std::string>{});
            }
            break;
    }
    // Holds for every outcome, so a run that gives up has to clear its temporary files too.
    EXPECT_EQ(list_dir(s.temp), std::vector<std::string>{});
}

std::string damage_case_name(const ::testing::TestParamInfo<std::tuple<Damage, Container>>& info) {
    static const char* const kContainers[] = {"iso", "bin", "cue"};
    return std::string(std::get<0>(info.param).label) + "_" +
           kContainers[static_cast<int>(std::get<1>(info.param))];
}

// Damage in the image goes into every container; damage in the sheet needs a sheet.
std::vector<std::tuple<Damage, Container>> damage_cases() {
    std::vector<std::tuple<Damage, Container>> cases;
    for (const Damage& d : kDamages) {
        for (Container c : {Container::kIso, Container::kBin, Container::kCue}) {
            // 15 rows go into three containers and the sheet row into one, 46 cases in all.
            if (!d.sheet_only || c == Container::kCue) cases.emplace_back(d, c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Reproducers, DamagedImages, ::testing::ValuesIn(damage_cases()),
                         damage_case_name);

// ---- Cue sheets as users' tools write them ----

struct SheetCase {
    const char* label;
    // Writes the sheet (and moves the .bin where the case wants it) and returns Read_Drive.
    std::function<std::string(const Sample&, const std::string& bin)> setup;
    // Empty: the pictures; otherwise the missing file, relative to the sample's root.
    std::string missing;
};

std::ostream& operator<<(std::ostream& os, const SheetCase& c) {
    return os << c.label;
}

std::string mode1_sheet(const std::string& file_field) {
    // The name goes in exactly as given, so the caller supplies the quotes or leaves them out.
    return "FILE " + file_field + " BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n";
}

const SheetCase kSheetCases[] = {
    {"byte_order_mark",
     [](const Sample& s, const std::string&) {
         write_file(s.root / "game.cue", "\xEF\xBB\xBF" + mode1_sheet("\"disc.bin\""));
         return s.root / "game.cue";
     },
     ""},
    {"backslash_separator",
     [](const Sample& s, const std::string& bin) {
         make_dirs(s.root / "images");
         // With the .bin moved away from the sheet, it can be found only if the backslash is taken
         // as a separator on every host.
         std::rename(bin.c_str(), (s.root / "images/disc.bin").c_str());
         write_file(s.root / "game.cue", mode1_sheet("\"images\\disc.bin\""));
         return s.root / "game.cue";
     },
     ""},
    {"file_name_in_other_case",
     [](const Sample& s, const std::string&) {
         write_file(s.root / "game.cue", mode1_sheet("\"DISC.BIN\""));
         return s.root / "game.cue";
     },
     ""},
    {"unquoted_name_with_blanks",
     [](const Sample& s, const std::string& bin) {
         std::rename(bin.c_str(), (s.root / "my disc.bin").c_str());
         // The name has to run up to the type word BINARY; stopping at the first blank would look
         // for a file called "my".
         write_file(s.root / "game.cue", mode1_sheet("my disc.bin"));
         return s.root / "game.cue";
     },
     ""},
#ifndef _WIN32
    // The .bin lies beside the link the user names, not beside the sheet it points to.
    {"sheet_through_a_symbolic_link",
     [](const Sample& s, const std::string&) {
         make_dirs(s.root / "sheets");
         write_file(s.root / "sheets/game.cue", mode1_sheet("\"disc.bin\""));
         // The link's target is relative to the directory of the link. The sheets directory holds
         // no .bin, so a reader that resolves the link before looking for the data finds nothing.
         if (::symlink("sheets/game.cue", (s.root / "game.cue").c_str()) != 0) {
             throw std::runtime_error("symlink failed");
         }
         return s.root / "game.cue";
     },
     ""},
#endif
    {"renamed_with_its_bin",
     [](const Sample& s, const std::string& bin) {
         std::rename(bin.c_str(), (s.root / "game.bin").c_str());
         // The file named in the sheet does not exist, but game.bin shares the sheet's own name
         // and has to be taken in its place.
         write_file(s.root / "game.cue", mode1_sheet("\"Original Title (Disc 2).bin\""));
         return s.root / "game.cue";
     },
     ""},
    // cdrdao's own form: zero sectors not in the file, index 1 after them, and the data behind
    // ten frames of something else.
    {"toc_with_zero_sectors_start_and_file_offset",
     [](const Sample& s, const std::string& bin) {
         write_file(s.root / "game.bin", concat(Bytes(10 * 2352, 0x5A), read_file(bin)));
         // #23520 skips the ten filler frames (10 * 2352). The ten seconds are 750 sectors, or
         // 1764000 bytes. START equals the length of ZERO, so index 1 falls on the first frame
         // read from the file.
         write_file(s.root / "game.toc",
                    "CD_ROM\n\n// Track 1\nTRACK MODE1_RAW\nNO COPY\nZERO MODE1_RAW 00:02:00\n"
                    "DATAFILE \"game.bin\" #23520 00:10:00 // length in bytes: 1764000\n"
                    "START 00:02:00\n");
         return s.root / "game.toc";
     },
     ""},
    {"missing_bin",
     [](const Sample& s, const std::string&) {
         // disc.bin still lies beside the sheet but has neither the sheet's name nor the one it
         // gives, so it must not be used as a substitute.
         write_file(s.root / "game.cue", mode1_sheet("\"lost.bin\""));
         return s.root / "game.cue";
     },
     "lost.bin"},
    {"missing_bin_with_backslash",
     [](const Sample& s, const std::string&) {
         write_file(s.root / "game.cue", mode1_sheet("\"images\\lost.bin\""));
         return s.root / "game.cue";
     },
     "images/lost.bin"},
    {"missing_clone_cd_img",
     [](const Sample& s, const std::string&) {
         // With no file name in the sheet, the message has to name the one derived from it,
         // game.img.
         write_file(s.root / "game.ccd", "[CloneCD]\r\nVersion=3\r\n");
         return s.root / "game.ccd";
     },
     "game.img"},
    {"missing_toc_data_file",
     [](const Sample& s, const std::string&) {
         write_file(s.root / "game.toc", "CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"lost.bin\"\n");
         return s.root / "game.toc";
     },
     "lost.bin"},
};

class ImageSheetVariants : public ::testing::TestWithParam<SheetCase> {};

TEST_P(ImageSheetVariants, ReadTheImageOrNameTheMissingFile) {
    if (std::string why = images::why_no_images(); !why.empty()) GTEST_SKIP() << why;
    const SheetCase& c = GetParam();
    Sample s;
    const std::string bin = s.root / "disc.bin";
    // Every case starts from the same Mode 1 image under this name; setup may then rename it, move
    // it or leave it unused.
    write_file(bin, images::to_frames(s.iso("-R"), Frame::kMode1));
    const std::string drive = c.setup(s, bin);
    const std::vector<std::string> env = {"TEMP=" + s.temp};
    if (c.missing.empty()) {
        expect_image_gives_the_directory(s, drive, env, {"e", "m"});
        return;
    }
    RunResult r = s.convert("e", drive, s.out + "/image", env);
    expect_no_sanitizer_report(r);
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so the missing file must be reported once, with its path taken
    // from the sheet's directory and the separators of the host.
    EXPECT_EQ(r.out, "[" + s.root.path() + kSep + host_seps(c.missing) + "]" +
                         sjis("が見つかりません。\n"));
}

INSTANTIATE_TEST_SUITE_P(Sheets, ImageSheetVariants, ::testing::ValuesIn(kSheetCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Rock Ridge names that continue in other sectors ----

TEST(ImageRockRidgeNames, LongNamesContinuedInOtherSectorsAreFound) {
    if (std::string why = images::why_no_images(); !why.empty()) GTEST_SKIP() << why;
    ScratchDir dir;
    const std::string tree = dir / "tree";
    make_dirs(tree + "/velmor1");
    // Names this long do not fit their directory record; the rest lies in a continuation area.
    std::vector<std::pair<std::string, Bytes>> files;
    for (std::size_t length : {150, 200, 240, 250}) {
        // Each length gives its own letter (150 % 26 is 20, so "u"), and size and fill byte differ
        // as well: 3150 bytes of 150 for the first file. Reading the wrong file therefore shows,
        // and each file spans two sectors.
        std::string name(length - 4, static_cast<char>('a' + length % 26));
        name += ".all";
        files.emplace_back(name, Bytes(3000 + length, static_cast<std::uint8_t>(length)));
        write_file(tree + "/velmor1/" + name, files.back().second);
    }
    const std::string iso = dir / "long.iso";
    images::make_iso_of(tree, iso, "-R");
    const Bytes image = read_file(iso);
    ASSERT_NE(std::search(image.begin(), image.end(), std::begin("CE\x1c\x01"),
                          std::begin("CE\x1c\x01") + 4),
              image.end())
        << "xorriso wrote no continuation area";
    for (const auto& [name, bytes] : files) {
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Both spellings must find the file, so the match has to ignore case over the whole joined
        // name, including the part from the continuation area.
        for (const std::string& spelling : {name, upper}) {
            std::unique_ptr<host::Source> source =
                open_in_image(iso, kSep + "velmor1" + kSep + spelling);
            ASSERT_NE(source, nullptr) << spelling.size() << " characters";
            // Asks for ten bytes more than the file has. The count returned must stop at the
            // file's true end, not run on into the padding of its last sector.
            Bytes got(bytes.size() + 10);
            ASSERT_EQ(source->read_at(0, got.data(), got.size()),
                      static_cast<std::int64_t>(bytes.size()));
            got.resize(bytes.size());
            EXPECT_EQ(got, bytes);
        }
    }
}

#ifndef _WIN32
// ---- Block devices ----

// A read-only loop device over an image, detached at the end.
class LoopDevice {
  public:
    explicit LoopDevice(const std::string& image) {
        const std::string command = "losetup --find --show --read-only '" + image + "' 2>/dev/null";
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, p) != nullptr) device_ = line;
            // A failed command leaves the name empty even if it printed something. Empty is the
            // only sign of failure, and both the test and the destructor go by it.
            if (::pclose(p) != 0) device_.clear();
        }
        // The line ends in a newline, which would spoil the device name where it is used as a path
        // and in the detach command.
        while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) {
            device_.pop_back();
        }
    }
    ~LoopDevice() {
        if (!device_.empty()) {
            std::system(("losetup --detach '" + device_ + "' 2>/dev/null").c_str());
        }
    }
    // A copy would hold the same name, and both destructors would detach the device.
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& device() const { return device_; }

  private:
    std::string device_;
};

TEST(ImageBlockDevice, ReadsTheDiscThroughALoopDeviceAndALinkToIt) {
    if (std::string why = images::why_no_images(); !why.empty()) GTEST_SKIP() << why;
    if (std::system("command -v losetup >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "losetup is not installed";
    }
    Sample s(true);
    const std::string iso = s.root / "disc.iso";
    write_file(iso, s.iso("-R"));
    // Declared after the Sample, so it is destroyed first and the device is detached before the
    // Sample goes. That also happens when the test leaves early through a skip or a failed ASSERT.
    LoopDevice loop(iso);
    if (loop.device().empty()) {
        GTEST_SKIP() << "no loop device could be set up here (needs root and /dev/loop-control)";
    }
    const std::string link = s.root / "cdrom";
    ASSERT_EQ(::symlink(loop.device().c_str(), link.c_str()), 0);
    const std::vector<std::string> env = {"TEMP=" + s.temp};
    expect_image_gives_the_directory(s, loop.device(), env, {"e", "m"});
    // Uses a command the call above does not, because the output directories are named after the
    // command and both calls share this Sample.
    expect_image_gives_the_directory(s, link, env, {"w"});
}

#endif

}  // namespace
