// vmxart verify: images with faults planted at known sectors, each named by its LBA and by what
// it lies in; clean images of every kind; the track hashes against sha1sum, md5sum and Python's
// zlib; a dat with a matching and a non-matching entry; the parity's repair.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "disc/cd_frame.hpp"
#include "disc/iso9660.hpp"
#include "disc/sector_reader.hpp"
#include "disc/sheets.hpp"
#include "support.hpp"
#include "vmxart/verify/dat.hpp"
#include "vmxart/verify/repair.hpp"
#include "vmxart/verify/sector_places.hpp"
#include "vmxart_support.hpp"

namespace {

using testing_support::Bytes;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_support::images::make_chd_of;
using testing_support::images::make_iso_of;
using testing_support::images::why_no_chd;
using testing_support::images::why_no_images;
using testing_support::vmxart::make_sample;
using testing_support::vmxart::run_vmxart;
using testing_support::vmxart::temp_env;
namespace cd = disc::cd;

enum class Form { kMode1, kForm1, kMode2Headerless, kMode1Subcode };

// The ISO's sectors as frames with their EDC and parity, as a drive reads them.
Bytes frames_of(const Bytes& iso, Form form) {
    Bytes out;
    std::uint8_t frame[cd::kFrameBytes];
    for (std::size_t lba = 0; lba * 2048 < iso.size(); ++lba) {
        const std::span<const std::uint8_t, cd::kUserBytes> data(iso.data() + lba * 2048,
                                                                 cd::kUserBytes);
        const auto l = static_cast<std::int32_t>(lba);
        if (form == Form::kMode1 || form == Form::kMode1Subcode) {
            cd::build_mode1(cd::Frame(frame, cd::kFrameBytes), l, data);
        } else {
            cd::build_mode2_form1(cd::Frame(frame, cd::kFrameBytes), l, {0, 0, cd::kSubmodeData, 0},
                                  data);
        }
        const std::size_t from = form == Form::kMode2Headerless ? 16 : 0;
        out.insert(out.end(), frame + from, frame + cd::kFrameBytes);
        if (form == Form::kMode1Subcode) out.insert(out.end(), 96, static_cast<std::uint8_t>(lba));
    }
    return out;
}

std::string cue_of(const std::string& bin, Form form) {
    const char* mode = form == Form::kMode1 ? "MODE1/2352" : "MODE2/2352";
    return "FILE \"" + bin + "\" BINARY\n  TRACK 01 " + mode + "\n    INDEX 01 00:00:00\n";
}

// What a standard tool prints first on its output for the file.
std::string tool_says(const std::vector<std::string>& argv) {
    testing_support::RunSpec spec;
    // Through the shell, which finds the tool on the PATH.
    spec.program = "/bin/sh";
    spec.args = {"-c", "exec \"$0\" \"$@\""};
    spec.args.insert(spec.args.end(), argv.begin(), argv.end());
    const RunResult r = testing_support::run(spec);
    return r.out.substr(0, r.out.find_first_of(" \n"));
}

struct Fixture {
    ScratchDir root;
    std::string temp = root / "temp";
    std::string disc = root / "disc";
    std::string iso = root / "disc.iso";
    Bytes iso_bytes;
    std::uint32_t archive_lsn = 0;  // velmor1/nbgfile2.all
    std::uint32_t directory_lsn = 0;

    Fixture() {
        testing_support::make_dirs(temp);
        if (make_sample({disc}) != "") throw std::runtime_error("no sample disc");
        make_iso_of(disc, iso, "-R");
        iso_bytes = read_file(iso);
        disc::MemorySectors sectors(iso_bytes);
        auto file = disc::iso9660::find_file(sectors, {"velmor1", "nbgfile2.all"});
        if (!file) throw std::runtime_error("no archive in the image");
        archive_lsn = (*file).parts[0].lsn;
        // The root directory's extent, from the primary volume descriptor.
        directory_lsn = static_cast<std::uint32_t>(iso_bytes[16 * 2048 + 158]) |
                        static_cast<std::uint32_t>(iso_bytes[16 * 2048 + 159]) << 8;
    }
    RunResult vmxart(const std::vector<std::string>& args) const {
        return run_vmxart(args, temp_env(temp));
    }
};

std::string lines_with(const std::string& text, const std::string& part) {
    std::string found;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.find(part) != std::string::npos) found += line + "\n";
        at = end + 1;
    }
    return found;
}

class Verify : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = why_no_images(); !why.empty()) GTEST_SKIP() << why;
    }
};

// Every kind of clean image: all checks hold and the disc is sound.
TEST_F(Verify, CleanImagesOfEveryKindAreSound) {
    Fixture f;
    struct Case {
        const char* name;
        Form form;
        bool cue;
    };
    const std::vector<Case> cases = {{"mode1.bin", Form::kMode1, true},
                                     {"form1.bin", Form::kForm1, true},
                                     {"headerless.bin", Form::kMode2Headerless, false},
                                     {"subcode.img", Form::kMode1Subcode, false}};
    const std::size_t sectors = f.iso_bytes.size() / 2048;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bin = f.root / c.name;
        write_file(bin, frames_of(f.iso_bytes, c.form));
        std::string image = bin;
        if (c.cue) {
            image = f.root / (std::string(c.name) + ".cue");
            write_file(image, cue_of(c.name, c.form));
        }
        const RunResult r = f.vmxart({"verify", image});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("sectors: " + std::to_string(sectors) + " sound, 0 unchecked"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  sound\n"), std::string::npos) << r.out;
    }
    // A cdrdao table and a CloneCD sheet beside their frames.
    const struct {
        const char* sheet;
        const char* data;
        std::string text;
    } sheets[] = {{"table.toc", "table.bin", "CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"table.bin\"\n"},
                  {"clone.ccd", "clone.img", "[CloneCD]\nVersion=3\n"}};
    for (const auto& sheet : sheets) {
        SCOPED_TRACE(sheet.sheet);
        write_file(f.root / sheet.data, frames_of(f.iso_bytes, Form::kMode1));
        write_file(f.root / sheet.sheet, sheet.text);
        const RunResult r = f.vmxart({"verify", f.root / sheet.sheet});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("sectors: " + std::to_string(sectors) + " sound, 0 unchecked"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("<rom name=\"" + std::string(sheet.data) + "\""), std::string::npos)
            << r.out;
    }
    // An ISO has no parity: only its hashes.
    const RunResult iso = f.vmxart({"verify", f.iso});
    EXPECT_EQ(iso.status, 0) << iso.out << iso.err;
    EXPECT_NE(iso.out.find("rebuilt from the user data"), std::string::npos) << iso.out;
    // Frames without any check (EDC and parity zero) are unchecked, not damaged.
    const std::string bare = f.root / "bare.bin";
    write_file(bare, testing_support::images::to_frames(f.iso_bytes,
                                                        testing_support::images::Frame::kMode1));
    const RunResult unchecked = f.vmxart({"verify", bare});
    EXPECT_EQ(unchecked.status, 0) << unchecked.out;
    EXPECT_NE(unchecked.out.find("0 sound, " + std::to_string(sectors) + " unchecked"),
              std::string::npos)
        << unchecked.out;
}

// Faults planted at known sectors, each named by its LBA, what is wrong and what it lies in.
TEST_F(Verify, PlantedFaultsAreNamedByLbaAndByWhatTheyTouch) {
    Fixture f;
    const Bytes clean = frames_of(f.iso_bytes, Form::kMode1);
    // nbgfile2.all's pictures start at 0, 43008, 88064, 98304 and 182272 (vmxart list): its
    // sector 22 (byte 45056) lies in picture 2, its sector 47 (byte 96256) in picture 3.
    const std::uint32_t in_picture2 = f.archive_lsn + 22;
    const std::uint32_t in_picture3 = f.archive_lsn + 47;
    struct Case {
        const char* name;
        std::uint32_t lba;
        std::size_t byte;     // in the frame; SIZE_MAX: the whole frame zeroed
        std::string fault;    // what the report says after "sector N "
        std::string lies_in;  // part of what it says the sector lies in
    };
    const std::vector<Case> cases = {
        {"user data", in_picture2, 16 + 100, "fails its EDC",
         "velmor1/nbgfile2.all, byte 45056, picture 2, rows 0-15 ("},
        {"parity", in_picture3, 2100, "fails its P/Q parity",
         "velmor1/nbgfile2.all, byte 96256, picture 3"},
        {"palette", f.archive_lsn + 42, 16 + 7, "fails its EDC",
         "byte 86016, picture 2, rows 144-147, palette ("},
        {"header address", in_picture3, 14, "has the header address of sector ", "picture 3"},
        {"zeroed", f.directory_lsn, SIZE_MAX, "is all zeros", "directory /"},
        {"system area", 3, 16 + 5, "fails its EDC", "the system area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = clean;
        std::uint8_t* frame = damaged.data() + std::size_t{c.lba} * 2352;
        if (c.byte == SIZE_MAX) {
            std::memset(frame, 0, 2352);
        } else if (c.byte == 14) {
            frame[14] = static_cast<std::uint8_t>(frame[14] == 0x10 ? 0x11 : 0x10);
        } else {
            frame[c.byte] ^= 0x5a;
        }
        const std::string bin = f.root / "damaged.bin";
        write_file(bin, damaged);
        const RunResult r = f.vmxart({"verify", bin});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string line = lines_with(r.out, "  sector ");
        EXPECT_EQ(line.substr(0, 9 + std::to_string(c.lba).size()),
                  "  sector " + std::to_string(c.lba))
            << r.out;
        EXPECT_NE(line.find(c.fault), std::string::npos) << line;
        EXPECT_NE(line.find(c.lies_in), std::string::npos) << line;
        EXPECT_NE(line.find("(image byte " + std::to_string(std::size_t{c.lba} * 2352) + ")"),
                  std::string::npos)
            << line;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n') -
                      std::count(line.begin(), line.end(), '\n'),
                  std::count(r.out.begin(), r.out.end(), '\n') - 1)
            << "one sector named: " << r.out;
        EXPECT_NE(r.out.find("  not sound\n"), std::string::npos) << r.out;
        if (std::string(c.name) == "palette") {
            const nlohmann::json doc =
                nlohmann::json::parse(f.vmxart({"verify", "--json", bin}).out);
            EXPECT_EQ(doc["discs"][0]["faults"][0]["part"], "rows 144-147, palette") << doc.dump();
        }
    }
    // Cut short: the file system's last ten sectors are gone.
    Bytes cut = clean;
    const std::size_t sectors = clean.size() / 2352;
    cut.resize((sectors - 10) * 2352);
    write_file(f.root / "cut.bin", cut);
    const RunResult r = f.vmxart({"verify", f.root / "cut.bin"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("sector " + std::to_string(sectors - 10) +
                         " and the 9 after it are missing: the image is cut short"),
              std::string::npos)
        << r.out;
}

// A CHD's hunk damaged: its frames named as unreadable, and its raw SHA-1 no longer its
// header's.
TEST_F(Verify, ChdHunkDamageAndHeaderHashes) {
    if (std::string why = why_no_chd(); !why.empty()) GTEST_SKIP() << why;
    Fixture f;
    const std::string bin = f.root / "disc.bin";
    const std::string cue = f.root / "disc.cue";
    write_file(bin, frames_of(f.iso_bytes, Form::kMode1));
    write_file(cue, cue_of("disc.bin", Form::kMode1));
    const std::string chd = f.root / "disc.chd";
    make_chd_of(cue, {bin}, chd, "");
    const RunResult clean = f.vmxart({"verify", chd});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("raw-data SHA-1 matches its header"), std::string::npos) << clean.out;
    EXPECT_NE(clean.out.find("overall SHA-1 matches its header"), std::string::npos) << clean.out;
    // The CHD's frames are the .bin's: the same hashes.
    if (const std::string sha1 = tool_says({"sha1sum", bin}); !sha1.empty()) {
        EXPECT_NE(clean.out.find("sha1=\"" + sha1 + "\""), std::string::npos) << clean.out;
    }

    // A byte in the middle of the hunks' data.
    Bytes damaged = read_file(chd);
    damaged[damaged.size() / 2] ^= 0xff;
    write_file(chd, damaged);
    const RunResult bad = f.vmxart({"verify", chd});
    EXPECT_EQ(bad.status, 1) << bad.out;
    EXPECT_NE(bad.out.find("cannot be read: CHD hunk"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("raw-data SHA-1 is "), std::string::npos) << bad.out;
}

// Each track's size, CRC-32, MD5 and SHA-1 as sha1sum, md5sum and Python's zlib give them for
// the .bin; for an ISO the same of the frames it fixes.
TEST_F(Verify, TrackHashesAreThoseOfStandardTools) {
    Fixture f;
    const std::string bin = f.root / "disc.bin";
    write_file(bin, frames_of(f.iso_bytes, Form::kMode1));
    const std::string sha1 = tool_says({"sha1sum", bin});
    const std::string md5 = tool_says({"md5sum", bin});
    const std::string crc = tool_says(
        {"python3", "-c",
         "import sys,zlib; print('%08x' % zlib.crc32(open(sys.argv[1],'rb').read()))", bin});
    if (sha1.empty()) GTEST_SKIP() << "no sha1sum, md5sum and python3 here";
    ASSERT_EQ(sha1.size(), 40u);
    ASSERT_EQ(md5.size(), 32u);
    ASSERT_EQ(crc.size(), 8u);
    const std::string rom = "size=\"" + std::to_string(read_file(bin).size()) + "\" crc=\"" + crc +
                            "\" md5=\"" + md5 + "\" sha1=\"" + sha1 + "\"/>";
    const RunResult raw = f.vmxart({"verify", bin});
    EXPECT_NE(raw.out.find("<rom name=\"disc.bin\" " + rom), std::string::npos) << raw.out;
    const RunResult iso = f.vmxart({"verify", f.iso});
    EXPECT_NE(iso.out.find("<rom name=\"disc.bin\" " + rom), std::string::npos) << iso.out;

    // A dat with an entry of other hashes and one of these: the match is named.
    const std::string dat = f.root / "set.dat";
    write_file(dat,
               "<?xml version=\"1.0\"?>\n<datafile><header><name>t</name></header>\n"
               "<game name=\"Other Disc\"><rom name=\"o.cue\" size=\"80\" crc=\"00000000\"/>"
               "<rom name=\"o.bin\" size=\"2352\" crc=\"12345678\" md5=\"" +
                   std::string(32, '0') + "\" sha1=\"" + std::string(40, '0') +
                   "\"/></game>\n<game name=\"Sample Disc\"><rom name=\"disc.cue\" "
                   "size=\"99\" crc=\"ffffffff\"/><rom name=\"disc.bin\" " +
                   rom + "</game></datafile>\n");
    const RunResult matched = f.vmxart({"verify", "--dat", dat, bin});
    EXPECT_EQ(matched.status, 0) << matched.out << matched.err;
    EXPECT_NE(matched.out.find("dat: matches Sample Disc"), std::string::npos) << matched.out;
    // The same disc damaged: the entry of its name and size, with its track differing.
    Bytes damaged = read_file(bin);
    damaged[f.archive_lsn * 2352 + 300] ^= 1;
    write_file(bin, damaged);
    const RunResult differs = f.vmxart({"verify", "--json", "--dat", dat, bin});
    EXPECT_EQ(differs.status, 1) << differs.out;
    const nlohmann::json doc = nlohmann::json::parse(differs.out);
    EXPECT_EQ(doc["discs"][0]["dat"]["text"], "track 1 differs from Sample Disc") << differs.out;
    EXPECT_EQ(doc["discs"][0]["faults"][0]["lba"], f.archive_lsn);
    // A sheet naming a file per track: each file is a track of its own, in the sheet's order.
    Bytes audio(2352 * 40);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 7);
    write_file(f.root / "audio.bin", audio);
    write_file(bin, frames_of(f.iso_bytes, Form::kMode1));
    write_file(f.root / "two.cue", cue_of("disc.bin", Form::kMode1) +
                                       "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n"
                                       "    INDEX 01 00:00:00\n");
    const RunResult two = f.vmxart({"verify", f.root / "two.cue"});
    EXPECT_EQ(two.status, 0) << two.out << two.err;
    EXPECT_NE(two.out.find("<rom name=\"disc.bin\" " + rom), std::string::npos) << two.out;
    EXPECT_NE(two.out.find("<rom name=\"audio.bin\" size=\"94080\" crc=\"" +
                           tool_says({"python3", "-c",
                                      "import sys,zlib; print('%08x' % "
                                      "zlib.crc32(open(sys.argv[1],'rb').read()))",
                                      f.root / "audio.bin"}) +
                           "\" md5=\"" + tool_says({"md5sum", f.root / "audio.bin"}) +
                           "\" sha1=\"" + tool_says({"sha1sum", f.root / "audio.bin"}) + "\"/>"),
              std::string::npos)
        << two.out;

    // The same two tracks in one file, the audio track's pregap its own: the same hashes.
    Bytes mixed = frames_of(f.iso_bytes, Form::kMode1);
    const std::size_t data_frames = mixed.size() / 2352;
    mixed.insert(mixed.end(), audio.begin(), audio.end());
    write_file(f.root / "mixed.bin", mixed);
    const auto msf = [](std::size_t frames) {
        const auto two = [](std::size_t n) {
            return std::string(1, static_cast<char>('0' + n / 10 % 10)) +
                   static_cast<char>('0' + n % 10);
        };
        return two(frames / 4500) + ":" + two(frames / 75 % 60) + ":" + two(frames % 75);
    };
    write_file(f.root / "mixed.cue",
               "FILE \"mixed.bin\" BINARY\n  TRACK 01 MODE1/2352\n"
               "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 00 " +
                   msf(data_frames) + "\n    INDEX 01 " + msf(data_frames + 10) + "\n");
    const RunResult one_file = f.vmxart({"verify", f.root / "mixed.cue"});
    EXPECT_EQ(one_file.status, 0) << one_file.out << one_file.err;
    const auto hashes_of = [](const std::string& out) {
        std::vector<std::string> found;
        for (std::size_t at = out.find(" size="); at != std::string::npos;
             at = out.find(" size=", at + 1))
            found.push_back(out.substr(at, out.find("/>", at) - at));
        return found;
    };
    EXPECT_EQ(hashes_of(one_file.out), hashes_of(two.out)) << one_file.out << two.out;
    EXPECT_NE(one_file.out.find("<rom name=\"mixed (Track 2).bin\""), std::string::npos)
        << one_file.out;
    // A CHD of them holds the same frames: its audio samples big-endian, the pregap its own.
    if (why_no_chd().empty()) {
        make_chd_of(f.root / "mixed.cue", {f.root / "mixed.bin"}, f.root / "mixed.chd", "");
        const RunResult chd = f.vmxart({"verify", f.root / "mixed.chd"});
        EXPECT_EQ(chd.status, 0) << chd.out << chd.err;
        EXPECT_EQ(hashes_of(chd.out), hashes_of(two.out)) << chd.out << two.out;
    }

    // Unknown is not bad: the same sectors as Mode 2 frames under another name.
    write_file(f.root / "form1.bin", frames_of(f.iso_bytes, Form::kForm1));
    const RunResult unknown = f.vmxart({"verify", "--dat", dat, f.root / "form1.bin"});
    EXPECT_EQ(unknown.status, 0) << unknown.out;
    EXPECT_NE(unknown.out.find("dat: not in this dat"), std::string::npos) << unknown.out;
}

// One wrong byte per codeword is put right; three in one codeword are beyond the parity.
TEST_F(Verify, RepairMendsWhatTheParityCorrects) {
    Fixture f;
    const Bytes clean = frames_of(f.iso_bytes, Form::kMode1);
    Bytes damaged = clean;
    const std::uint32_t mendable = f.archive_lsn + 3;
    const std::uint32_t beyond = f.archive_lsn + 30;
    // Three wrong bytes in one P codeword (the low bytes of column 0's words in rows 4, 8 and
    // 12), which Q's codewords see one each, and a byte elsewhere.
    for (int row : {4, 8, 12}) damaged[mendable * 2352 + 12 + 2 * 43 * row] ^= 0x11;
    damaged[mendable * 2352 + 1001] ^= 0x22;
    // Two whole P codewords wrong (columns 5 and 6, every row): each Q codeword sees two wrong
    // bytes or more but at the P rows, and no turn of P and Q gets them all.
    for (int row = 0; row < 24; ++row) {
        for (int column : {5, 6}) damaged[beyond * 2352 + 12 + 2 * (43 * row + column)] ^= 0x33;
    }
    write_file(f.root / "disc.bin", damaged);
    write_file(f.root / "disc.cue", cue_of("disc.bin", Form::kMode1));
    const std::string out = f.root / "repaired";
    const RunResult r = f.vmxart({"verify", "--repair", "-o", out, f.root / "disc.cue"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("1 sector corrected, 1 beyond what the parity corrects"),
              std::string::npos)
        << r.out;
    const Bytes repaired = read_file(out + testing_support::kSep + "disc.bin");
    ASSERT_EQ(repaired.size(), clean.size());
    EXPECT_TRUE(std::equal(repaired.begin() + mendable * 2352,
                           repaired.begin() + (mendable + 1) * 2352,
                           clean.begin() + mendable * 2352));
    // The rest as it was.
    EXPECT_TRUE(std::equal(repaired.begin() + beyond * 2352, repaired.begin() + (beyond + 1) * 2352,
                           damaged.begin() + beyond * 2352));
    EXPECT_TRUE(testing_support::file_exists(out + testing_support::kSep + "disc.cue"));
    // Never in place: the input is unchanged.
    EXPECT_EQ(read_file(f.root / "disc.bin"), damaged);
    // The repaired image verified: only the sector beyond the parity is left.
    const std::string after =
        r.out.substr(r.out.find("repaired" + std::string(testing_support::kSep)));
    EXPECT_NE(after.find("sector " + std::to_string(beyond) + " fails its EDC"), std::string::npos)
        << r.out;
    EXPECT_EQ(after.find("sector " + std::to_string(mendable)), std::string::npos) << r.out;

    // Every bad sector mended: exit 0.
    Bytes one = clean;
    one[mendable * 2352 + 2000] ^= 0x40;
    write_file(f.root / "one.bin", one);
    const RunResult all =
        f.vmxart({"verify", "--repair", "-o", f.root / "all", f.root / "one.bin"});
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_EQ(read_file(f.root / "all" + testing_support::kSep + "one.bin"), clean);
}

// list and extract read a sector whose EDC fails as it is, and name the picture on it.
TEST_F(Verify, ListAndExtractNameThePictureOnASectorWhoseEdcFails) {
    Fixture f;
    Bytes frames = frames_of(f.iso_bytes, Form::kMode1);
    const std::uint32_t lba = f.archive_lsn + 22;  // byte 45056 of nbgfile2.all: picture 2
    frames[std::size_t{lba} * 2352 + 16 + 700] ^= 0x01;
    const std::string bin = f.root / "disc.bin";
    write_file(bin, frames);
    const std::string line =
        "nbgfile2.all: picture 2 at offset 43008: sector " + std::to_string(lba) + " fails its EDC";
    const RunResult list = f.vmxart({"list", bin});
    EXPECT_EQ(list.status, 1) << list.out << list.err;
    EXPECT_NE(list.out.find(line), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("(damaged)"), std::string::npos) << list.out;
    const RunResult extract =
        f.vmxart({"extract", "-q", "--no-gallery", "-o", f.root / "art", bin});
    EXPECT_EQ(extract.status, 1) << extract.out << extract.err;
    EXPECT_NE(extract.err.find(line), std::string::npos) << extract.err;
    // The clean image has none of it.
    write_file(bin, frames_of(f.iso_bytes, Form::kMode1));
    const RunResult clean = f.vmxart({"list", bin});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_EQ(clean.out.find("fails its EDC"), std::string::npos) << clean.out;
}

// Usage errors of verify exit 2 with its hint; a dat that cannot be read is bad input, 1.
TEST(VerifyCommandLine, UsageErrorsExitTwoAndABadDatOne) {
    const std::vector<std::vector<std::string>> cases = {{"verify"},
                                                         {"verify", "--repair", "d.cue"},
                                                         {"verify", "-o", "out", "d.cue"},
                                                         {"verify", "--dat"},
                                                         {"verify", "-j", "2", "d.cue"}};
    for (const std::vector<std::string>& args : cases) {
        const RunResult r = run_vmxart(args);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_NE(r.err.find("vmxart verify --help"), std::string::npos) << r.err;
    }
    ScratchDir root;
    write_file(root / "bad.dat", "<datafile><game name=\"x\">");
    const RunResult bad = run_vmxart({"verify", "--dat", root / "bad.dat", root / "none.iso"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("bad.dat: not XML"), std::string::npos) << bad.err;
    // A file that is no image cannot be checked: said on standard error, status 1.
    write_file(root / "noise.bin", Bytes(5000, 0x42));
    const RunResult noise = run_vmxart({"verify", root / "noise.bin"});
    EXPECT_EQ(noise.status, 1);
    EXPECT_NE(noise.err.find("noise.bin: not a disc image"), std::string::npos) << noise.err;
}

TEST(VerifyDat, ParsedAndCompared) {
    using namespace vmx::art;
    EXPECT_NE(parse_dat("<datafile><game").problem, "");
    EXPECT_EQ(parse_dat("<other/>").problem, "no <datafile> element");
    const DatFile dat = parse_dat(
        "<datafile><game name=\"A\"><rom name=\"a.cue\" size=\"5\"/>"
        "<rom name=\"a (Track 1).bin\" size=\"10\" crc=\"0A0B0C0D\" sha1=\"11\"/>"
        "<rom name=\"a (Track 2).bin\" size=\"20\" crc=\"01020304\"/></game>"
        "<game name=\"B\"><rom name=\"b.bin\" size=\"10\" crc=\"0a0b0c0d\"/></game></datafile>");
    ASSERT_EQ(dat.problem, "");
    ASSERT_EQ(dat.games.size(), 2u);
    EXPECT_EQ(dat.games[0].tracks.size(), 2u);  // the .cue left out
    EXPECT_EQ(dat.games[0].tracks[0].crc, "0a0b0c0d");
    struct Case {
        std::vector<TrackHashes> tracks;
        std::vector<std::string> names;
        DatVerdict::Kind kind;
        std::string game;
        std::vector<int> differing;
    };
    const std::vector<Case> cases = {
        {{{10, "0a0b0c0d", "", "11"}, {20, "01020304", "", ""}},
         {"x", "y"},
         DatVerdict::Kind::kMatches,
         "A",
         {}},
        {{{10, "0a0b0c0d", "", "11"}, {20, "ffffffff", "", ""}},
         {"x", "y"},
         DatVerdict::Kind::kDiffers,
         "A",
         {2}},
        {{{10, "0a0b0c0d", "", "12"}, {20, "ffffffff", "", ""}},
         {"x", "y"},
         DatVerdict::Kind::kUnknown,
         "",
         {}},
        {{{10, "0a0b0c0d", "", ""}}, {"q.bin"}, DatVerdict::Kind::kMatches, "B", {}},
        {{{10, "ffffffff", "", ""}}, {"b.bin"}, DatVerdict::Kind::kDiffers, "B", {1}},
        {{{10, "ffffffff", "", ""}}, {"q.bin"}, DatVerdict::Kind::kUnknown, "", {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const DatVerdict v = compare_with_dat(dat.games, cases[i].tracks, cases[i].names);
        EXPECT_EQ(v.kind, cases[i].kind);
        EXPECT_EQ(v.game, cases[i].game);
        EXPECT_EQ(v.differing, cases[i].differing);
    }
}

TEST(VerifySheetTracks, EveryTrackOfACueWithItsFileAndStart) {
    const auto tracks = disc::sheets::cue_tracks(
        "\xEF\xBB\xBF"
        "FILE \"a b.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"
        "  TRACK 02 AUDIO\n    INDEX 00 01:02:03\n    INDEX 01 01:04:03\n"
        "  TRACK 03 AUDIO\n  TRACK 04 audio\n    INDEX 01 02:00:00\n"
        "FILE c.bin WAVE\n  TRACK 05 AUDIO\n    INDEX 1 00:00:10\n");
    ASSERT_EQ(tracks.size(), 4u);  // track 3 has no index
    EXPECT_EQ(tracks[0].file, "a b.bin");
    EXPECT_FALSE(tracks[0].audio);
    EXPECT_EQ(tracks[0].frame_size, 2352u);
    EXPECT_EQ(tracks[1].number, 2);
    EXPECT_TRUE(tracks[1].audio);
    EXPECT_EQ(tracks[1].start, (62u * 75) + 3);  // INDEX 00: the pregap is the track's
    EXPECT_EQ(tracks[2].number, 4);
    EXPECT_EQ(tracks[2].start, 120u * 75);
    EXPECT_EQ(tracks[3].file, "c.bin");
    EXPECT_EQ(tracks[3].start, 10u);
    EXPECT_TRUE(disc::sheets::cue_tracks("TRACK 01 MODE1/2352\nINDEX 01 00:00:00\n").empty());
}

TEST(VerifyPictures, ASectorNamesThePicturesWhoseRecordsItHolds) {
    using vmx::art::ListedPicture;
    std::vector<ListedPicture> pictures(3);
    pictures[0].number = 1;
    pictures[0].offset = 2048;
    pictures[1].number = 2;
    pictures[1].offset = 5000;
    pictures[2].number = 3;
    pictures[2].offset = 6000;
    EXPECT_EQ(vmx::art::pictures_at(pictures, 0, 2047), "before its first picture");
    EXPECT_EQ(vmx::art::pictures_at(pictures, 2048, 4095), "picture 1");
    EXPECT_EQ(vmx::art::pictures_at(pictures, 4096, 6143), "pictures 1-3");
    EXPECT_EQ(vmx::art::pictures_at(pictures, 1u << 20, (1u << 20) + 2047), "picture 3");
}

TEST(VerifyPictures, ASectorNamesTheRowsOrPartOfTheRecordItHolds) {
    using vmx::art::insert::RecordLayout;
    RecordLayout v;  // an event picture: 288 words a row, from the record's first byte
    v.offset = 4096;
    v.length = 83968;
    v.width = 288;
    v.height = 144;
    v.direct = true;
    RecordLayout n;  // a background: a 96-byte header, tiles, the palette after them
    n.length = 73728;
    n.width = 320;
    n.height = 224;
    n.pixels = 96;
    n.palette = 71776;
    RecordLayout m;  // a mini-game picture: maps, then the tile pool
    m.length = 26624;
    m.width = 640;
    m.height = 448;
    m.tile_mapped = true;
    m.pixels = 20488;
    m.palette = 24576;
    m.highest_tile = 60;
    struct Row {
        const RecordLayout* layout;
        std::uint64_t first;
        const char* said;
    };
    const Row rows[] = {
        {&v, 4096, "rows 0-3"},
        {&v, 6144, "rows 3-7"},
        {&v, 4096 + 81920, "rows 142-143"},
        {&v, 0, ""},
        {&n, 0, "header, rows 0-7"},
        {&n, 2048, "rows 0-15"},
        {&n, 71680, "rows 216-223, palette"},
        {&m, 20480, "tile map, tiles"},
        {&m, 24576, "palette"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(vmx::art::part_at(*row.layout, row.first, row.first + 2047), row.said)
            << row.first;
}

}  // namespace
