// What a disc argument of vmxart stands for: .m3u playlists, packed files by their leading bytes
// and names, and which entries of a set folder are its discs, in process over texts and bytes;
// then whole runs of vmxart over the discs and folders users give it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support.hpp"
#include "vmxart/set/disc_arguments.hpp"
#include "vmxart_support.hpp"

namespace {

using vmx::art::FolderEntry;
using vmx::art::FolderMember;
using vmx::art::PackedForm;

TEST(VmxartPlaylist, PathsCommentsBomAndLineEnds) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, int>> entries;  // path, line
        std::string error;
    };
    const std::vector<Case> cases = {
        {"extended playlist with BOM and CR LF",
         "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:0,Disc 1\r\ndisc1.cue\r\n\r\n  Disc 2/disc2.iso \r\n",
         {{"disc1.cue", 3}, {"Disc 2/disc2.iso", 5}},
         ""},
        {"no BOM, LF, no final line end",
         "../set/disc1.chd\n# a note\n\tdisc2.cue",
         {{"../set/disc1.chd", 1}, {"disc2.cue", 3}},
         ""},
        {"a Windows path and a Japanese name",
         "C:\\Games\\disc1.iso\n\xE3\x83\xB4\xE3\x82\xA7\xE3\x83\xAB 2.cue\n",
         {{"C:\\Games\\disc1.iso", 1}, {"\xE3\x83\xB4\xE3\x82\xA7\xE3\x83\xAB 2.cue", 2}},
         ""},
        {"a BOM alone is no entry", "\xEF\xBB\xBF", {}, "it names no disc"},
        {"only comments", "#EXTM3U\n\n# nothing\n", {}, "it names no disc"},
        {"Latin-1, not UTF-8", "disc1.cue\ndisc\xE9.cue\n", {}, "line 2 is not UTF-8"},
        {"an overlong slash",
         "disc\xC0\xAF"
         "1.cue\n",
         {},
         "line 1 is not UTF-8"},
        {"a surrogate", "a\n\nb\xED\xA0\x80\n", {}, "line 3 is not UTF-8"},
        {"a sequence cut by the line end", "disc\xE3\x83\nx\n", {}, "line 1 is not UTF-8"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {}, "line 1 is not UTF-8"},
        {"a NUL byte, as in a binary file",
         std::string("PK\x03\x04\0\0", 6),
         {},
         "line 1 holds a NUL byte"},
        {"too large", std::string(vmx::art::kMaxPlaylistBytes + 1, 'a'), {}, "larger than 64 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vmx::art::Playlist p = vmx::art::parse_playlist(c.text);
        EXPECT_EQ(p.error, c.error);
        // Flattened to pairs so that one comparison covers path, line number, count and order.
        std::vector<std::pair<std::string, int>> got;
        for (const auto& e : p.entries) got.emplace_back(e.path, e.line);
        EXPECT_EQ(got, c.entries);
    }
    // Only the end of the name counts, in any case, so a playlist name with .txt after it is no
    // playlist.
    EXPECT_TRUE(vmx::art::is_playlist_name("Set.M3U"));
    EXPECT_TRUE(vmx::art::is_playlist_name("set.m3u8"));
    EXPECT_FALSE(vmx::art::is_playlist_name("set.m3u.txt"));
}

TEST(VmxartPackedFile, FormsByLeadingBytes) {
    std::string tar(512, '\0');
    tar.replace(0, 9, "disc1.iso");
    // The magic sits at offset 257 of the 512-byte header block. The literal is split because "\0"
    // followed directly by "00" would be read as one octal escape, and the length 8 is given
    // because the text holds a NUL.
    tar.replace(257, 8,
                std::string("ustar\0"
                            "00",
                            8));
    struct Case {
        const char* name;
        std::string head;
        std::optional<PackedForm> form;
    };
    // A head whose NUL bytes count is built with an explicit length, since a plain literal ends at
    // its first NUL. The xz head is split after \xFD because a hex escape takes every hex digit
    // that follows, and the 7 would join it.
    const std::vector<Case> cases = {
        {"gzip", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8), PackedForm::kGzip},
        {"xz",
         std::string("\xFD"
                     "7zXZ\x00\x00\x04",
                     8),
         PackedForm::kXz},
        {"bzip2", "BZh91AY&SY\x01\x02", PackedForm::kBzip2},
        {"bzip2 of nothing", "BZh9\x17\x72\x45\x38\x50\x90\x00\x00\x00\x00", PackedForm::kBzip2},
        {"zstd", "\x28\xB5\x2F\xFD\x04\x58", PackedForm::kZstd},
        {"zip", std::string("PK\x03\x04\x14\x00", 6), PackedForm::kZip},
        {"empty zip", std::string("PK\x05\x06\x00\x00", 6), PackedForm::kZip},
        {"split zip", "PK\x07\x08PK\x03\x04", PackedForm::kZip},
        {"7-Zip", std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8), PackedForm::kSevenZip},
        {"RAR 4", std::string("Rar!\x1A\x07\x00\xCF", 8), PackedForm::kRar},
        {"RAR 5", std::string("Rar!\x1A\x07\x01\x00", 8), PackedForm::kRar},
        {"tar", tar, PackedForm::kTar},
        {"ECM", std::string("ECM\x00\x01\x02", 6), PackedForm::kEcm},
        {"an ISO image starts with zeros", std::string(512, '\0'), std::nullopt},
        {"a raw frame", std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 12),
         std::nullopt},
        {"a CHD", "MComprHD\x00\x00\x00\x7C", std::nullopt},
        {"a cue sheet", "FILE \"disc1.bin\" BINARY\r\n", std::nullopt},
        {"BZh without a block", "BZh9 is not bzip2", std::nullopt},
        {"gzip cut to one byte", "\x1F", std::nullopt},
        {"ustar too early", "ustar", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    // The size goes along with the pointer, so the one-byte and empty heads must give no form
    // without a read past their end. Near misses matter as much: "BZh9" needs a block or stream
    // end mark behind it, and "ustar" counts only at its own offset.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.head.data());
        EXPECT_EQ(vmx::art::packed_form_of_bytes(bytes, c.head.size()), c.form);
    }
}

// The last extension decides, in any case: set.tar.xz is xz and not tar, and .tgz counts as gzip.
// A name that is nothing but the extension, with or without its dot, has no form.
TEST(VmxartPackedFile, FormsByName) {
    const std::vector<std::pair<std::string, std::optional<PackedForm>>> cases = {
        {"disc1.iso.gz", PackedForm::kGzip},
        {"set.TGZ", PackedForm::kGzip},
        {"disc1.bin.ecm", PackedForm::kEcm},
        {"Disc 2.7z", PackedForm::kSevenZip},
        {"disc3.part1.rar", PackedForm::kRar},
        {"set.tar", PackedForm::kTar},
        {"set.tar.xz", PackedForm::kXz},
        {"disc1.cue.bz2", PackedForm::kBzip2},
        {"disc1.zst", PackedForm::kZstd},
        {"images.ZIP", PackedForm::kZip},
        {"disc1.iso", std::nullopt},
        {"zip", std::nullopt},
        {".zip", std::nullopt},
        {"notes.txt", std::nullopt},
    };
    for (const auto& [name, form] : cases)
        EXPECT_EQ(vmx::art::packed_form_of_name(name), form) << name;
}

TEST(VmxartSetFolder, DiscsInNameOrderDataFilesWithTheirSheets) {
    // The entries come unsorted, so the order of the result is the function's own work. Sheets are
    // matched to data files without regard to case: disc1.cue writes "(track 1)" where the folder
    // has "(Track 1)", and that .bin must still not count as a second disc.
    const std::vector<FolderEntry> entries = {
        {"notes.txt", false, ""},
        {"cover.jpg", false, ""},
        {"disc10.iso", false, ""},
        {"Disc2.CCD", false, ""},
        {"disc2.img", false, ""},
        {"disc2.sub", false, ""},
        {"disc1.cue", false,
         "FILE \"disc1 (track 1).bin\" BINARY\nFILE \"Disc1 (Track 2).bin\" BINARY\n"},
        {"disc1 (Track 1).bin", false, ""},
        {"disc1 (Track 2).bin", false, ""},
        {"disc3", true, ""},
        {"disc4.chd", false, ""},
        {"extras.zip", false, ""},
        {"disc6.toc", false, "CD_ROM\nTRACK MODE1\nDATAFILE \"disc6.bin\"\n"},
        {"disc6.cue", false, "FILE \"disc6.bin\" BINARY\n"},
        {"disc6.bin", false, ""},
        {"disc7.ccd", false, ""},
        {"disc7.img", false, ""},
        {"disc7.cue", false, "FILE \"disc7.img\" BINARY\n"},
        {"raw.BIN", false, ""},
        {"disc5.nrg", false, ""},
        {"disc8.mdf", false, ""},
        {"disc8.mds", false, ""},
        {"disc9.iso.gz", false, ""},
        {"game.m3u", false, ""},
        // Named bare with a blank, and named with a directory: both still with their sheet.
        {"my disc.cue", false, "FILE my disc.iso BINARY\n"},
        {"my disc.iso", false, ""},
        {"disc11.cue", false, "FILE \"images\\disc11.bin\" BINARY\n"},
        {"disc11.bin", false, ""},
    };
    using K = FolderMember::Kind;
    // Each disc appears once, under one name. A .cue wins over a .toc or .ccd for the same data,
    // as with disc6 and disc7; disc8.mdf stands for its .mds too. Data files that no sheet claims,
    // such as raw.BIN, are discs themselves, while notes, covers and the playlist drop out.
    const std::vector<std::pair<std::string, K>> expected = {
        {"disc1.cue", K::kDisc},   {"Disc2.CCD", K::kDisc},  {"disc3", K::kDisc},
        {"disc4.chd", K::kDisc},   {"disc5.nrg", K::kDisc},  {"disc6.cue", K::kDisc},
        {"disc7.cue", K::kDisc},   {"disc8.mdf", K::kDisc},  {"disc9.iso.gz", K::kPacked},
        {"disc10.iso", K::kDisc},  {"disc11.cue", K::kDisc}, {"extras.zip", K::kPacked},
        {"my disc.cue", K::kDisc}, {"raw.BIN", K::kDisc},
    };
    std::vector<std::pair<std::string, K>> got;
    for (const FolderMember& m : vmx::art::set_folder_members(entries))
        got.emplace_back(m.name, m.kind);
    EXPECT_EQ(got, expected);

    // A sheet whose data file is missing is still the disc; the reader names what is missing.
    const auto lone =
        vmx::art::set_folder_members({{"disc1.cue", false, "FILE \"gone.bin\" BINARY\n"}});
    // Must stop the test on a wrong count, because the next line reads the first element.
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone[0].name, "disc1.cue");
    EXPECT_TRUE(
        vmx::art::set_folder_members({{"readme.txt", false, ""}, {"scan.png", false, ""}}).empty());
}

TEST(VmxartSetFolder, NameOrder) {
    const std::vector<std::string> sorted = {"Disc 1.cue", "disc 2.cue",    "disc 10.cue",
                                             "disc01b",    "disc2",         "disc002x",
                                             "disc10",     "Game (Disc 3)", "game (disc 12)"};
    // Tries all 81 pairs in both directions and each name against itself, so the order must be
    // strict: no name is less than itself, and no two of these are equal.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Digit runs compare by value and letters without case: "disc01b" comes before "disc2"
        // because 1 < 2, and "disc2" before "disc002x" because both numbers are 2 and the first
        // name then ends. Plain text order would put "disc10" before "disc2".
        for (std::size_t j = 0; j < sorted.size(); ++j) {
            EXPECT_EQ(vmx::art::name_order_less(sorted[i], sorted[j]), i < j)
                << sorted[i] << " against " << sorted[j];
        }
    }
}

// ---- Whole runs ----

using testing_support::Bytes;
using testing_support::host_lines;
using testing_support::kSep;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::vmxart::make_sample;
using testing_support::vmxart::run_vmxart;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after each match's start, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A cue sheet may leave a name with blanks bare; the folder's grouping reads it as the disc does.
TEST(VmxartSetFolder, ASheetThatNamesItsImageBareIsOneDisc) {
    if (std::string why = testing_support::images::why_no_images(); !why.empty())
        GTEST_SKIP() << why;
    ScratchDir root;
    const std::string tree = root / "tree";
    // make_sample answers with an empty string on success; without the tree there is nothing to
    // build an image from, so the test stops here.
    ASSERT_EQ(make_sample({tree}), "");
    const std::string folder = root / "box";
    testing_support::make_dirs(folder);
    testing_support::images::make_iso_of(tree, folder + kSep + "my disc.iso", "-R");
    // The blank in the FILE name is left without quotes on purpose. A grouping that cut the name
    // at the blank would see "my" and list the .iso as a disc of its own.
    testing_support::write_file(folder + kSep + "my disc.cue",
                                std::string("FILE my disc.iso BINARY\r\n  TRACK 01 MODE1/2048\r\n"
                                            "    INDEX 01 00:00:00\r\n"));
    const RunResult r = run_vmxart({"list", folder});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // rfind from position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(r.out.rfind("disc 2: " + folder + kSep + "my disc.cue\n", 0), 0u) << r.out;
    // The prefix test alone would pass if the image were listed again after its sheet; the count
    // rules that out.
    EXPECT_EQ(count_of(r.out, "disc 2: "), 1u) << r.out;
}

// Disc numbers are one digit, 1 to 9: the last disc of a set of nine is a disc of the set.
TEST(VmxartDiscNumber, NineIsADiscOfTheSet) {
    ScratchDir root;
    const std::string set = root / "set";
    ASSERT_EQ(make_sample({"--set", "9", set}), "");
    const std::string disc9 = set + kSep + "disc9";
    // Lists the ninth disc's folder by itself, so its number has to be found without the help of
    // the other eight.
    const RunResult r = run_vmxart({"list", disc9});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("disc 9: " + disc9 + "\n", 0), 0u) << r.out;
}

// An image whose root directory starts where the image ends, or beyond, is damaged, in these
// words: not taken for another disc.
TEST(VmxartDiscFaults, ARootDirectoryAtOrPastTheEndOfTheImage) {
    if (std::string why = testing_support::images::why_no_images(); !why.empty())
        GTEST_SKIP() << why;
    ScratchDir root;
    const std::string tree = root / "tree";
    testing_support::make_disc(tree);
    const std::string made = root / "made.iso";
    testing_support::images::make_iso_of(tree, made, "-R");
    const Bytes image = testing_support::read_file(made);
    constexpr std::size_t kDescriptor = 16 * 2048;
    // Keeps the read at descriptor offset 80 and the patches up to offset 165 inside the image.
    ASSERT_GT(image.size(), kDescriptor + 2048);
    // The image's end: the larger of its size and the size its descriptor records.
    const std::uint32_t end = std::max(testing_support::get_le32(image, kDescriptor + 80),
                                       static_cast<std::uint32_t>(image.size() / 2048));
    // Sectors run from 0 to end - 1, so end is the first one outside and tests the exact boundary,
    // while end + 1000 lies well past it. Each round patches a fresh copy.
    for (const std::uint32_t lsn : {end, end + 1000}) {
        SCOPED_TRACE(lsn - end);
        Bytes patched = image;
        // The root's record: its first sector in both byte orders.
        for (int i = 0; i < 4; ++i) {
            // Little-endian in bytes 158 to 161, big-endian in 162 to 165, filled from both ends
            // at once. For sector 400 (0x190), i = 0 puts 0x90 at 158 and 165, and i = 1 puts 0x01
            // at 159 and 164.
            patched[kDescriptor + 158 + i] = static_cast<std::uint8_t>(lsn >> (8 * i));
            patched[kDescriptor + 165 - i] = static_cast<std::uint8_t>(lsn >> (8 * i));
        }
        const std::string iso = root / ("root" + std::to_string(lsn - end) + ".iso");
        testing_support::write_file(iso, patched);
        const RunResult r = run_vmxart({"list", iso});
        EXPECT_EQ(r.status, 1);
        // The whole of standard error is compared, so a further message would fail the test as
        // well.
        EXPECT_EQ(r.err, host_lines("vmxart: " + iso +
                                    ": cannot be read: the root directory of the volume "
                                    "descriptor at sector 16 lies outside the image\n"));
    }
}

}  // namespace
