// The ISO 9660 reader over sectors in memory: a small tree built here, damaged one way at a time,
// gives the fault and the sector where it lies; the damage it can read past still gives the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disc/disc.hpp"
#include "disc/image.hpp"
#include "disc/iso9660.hpp"
#include "disc/sector_reader.hpp"
#include "host/stream.hpp"
#include "support.hpp"

namespace {

using disc::Fault;
using disc::MemorySectors;
using disc::iso9660::FileExtents;
using Bytes = std::vector<std::uint8_t>;

// Sector numbers turn into byte offsets by this factor. Sector 19, for example, starts at byte
// 38912 of the image.
constexpr std::size_t kSector = 2048;

// ISO 9660 stores such a number twice, little-endian in the first four bytes and big-endian in the
// next four. For 2048 (0x800) the bytes are 00 08 00 00 00 00 08 00. The caller must have eight
// bytes free at p.
void put_both32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        p[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// What a case sets about one directory record; record_bytes() lays it out. The tables below fill
// it by position, so a change in the order of the fields changes the meaning of every such list.
struct Record {
    std::string name;  // "\0" and "\1" for "." and ".."
    std::uint32_t lsn = 0;
    std::uint32_t size = 0;
    // Here 2 marks a directory and 0x80 says that another record continues the same file.
    std::uint8_t flags = 0;
    Bytes system_use = {};
    std::uint8_t unit = 0;  // file unit size and interleave gap: interleaved when not 0
};

// A record of exactly size bytes (34 to 255), its name "F".
Record filler(std::size_t size) {
    // The fixed part is 33 bytes and the one-letter name needs no padding, so 34 bytes are spent
    // before the system use area. A size under 34 would wrap the unsigned subtraction into a huge
    // length.
    return Record{"F", 23, 1, 0, Bytes(size - 34)};
}

// Encodes one record without checking that it makes sense, so a case can describe an extent or a
// flag that a good disc would not have. Fields that are not set here, such as the date, stay zero.
Bytes record_bytes(const Record& r) {
    const std::size_t name_len = r.name.size();
    // A name of even length is followed by one padding byte, so that the system use area starts at
    // an even offset. "EYECATCH.ALL;1" has 14 bytes and gives 33 + 14 + 1 = 48; the one-byte name
    // of "." gives 34 with no padding.
    const std::size_t fixed = 33 + name_len + (name_len % 2 == 0 ? 1 : 0);
    Bytes b(fixed + r.system_use.size(), 0);
    // The length has a single byte, so name and system use together must keep the record within
    // 255 bytes; a longer one would be written in full but announce a smaller length.
    b[0] = static_cast<std::uint8_t>(b.size());
    put_both32(&b[2], r.lsn);
    put_both32(&b[10], r.size);
    b[25] = r.flags;
    b[26] = r.unit;
    b[27] = r.unit;
    b[28] = 1;  // volume sequence number
    b[32] = static_cast<std::uint8_t>(name_len);
    std::memcpy(&b[33], r.name.data(), name_len);
    std::copy(r.system_use.begin(), r.system_use.end(), b.begin() + static_cast<long>(fixed));
    return b;
}

// A Rock Ridge NM entry, and a CE entry pointing to block, offset and length.
Bytes nm_entry(const std::string& name) {
    // Five bytes come before the name: signature, length, version and flags. The flags byte stays
    // 0, which says that the name is complete in this entry.
    Bytes e(5 + name.size(), 0);
    e[0] = 'N';
    e[1] = 'M';
    e[2] = static_cast<std::uint8_t>(e.size());
    e[3] = 1;
    std::copy(name.begin(), name.end(), e.begin() + 5);
    return e;
}

Bytes ce_entry(std::uint32_t block, std::uint32_t offset, std::uint32_t length) {
    // The four header bytes and three both-endian numbers of eight bytes each make 28.
    Bytes e(28, 0);
    e[0] = 'C';
    e[1] = 'E';
    e[2] = 28;
    e[3] = 1;
    put_both32(&e[4], block);
    put_both32(&e[12], offset);
    put_both32(&e[20], length);
    return e;
}

// A disc of 32 sectors: the primary descriptor at 16, the terminator at 17, the root at 18
// (VELMOR1 and VELMOR5.INF), VELMOR1 at 19 (EYECATCH.ALL at 21, 3000 bytes of 0x11, 0x12 in
// its second sector), velmor5.inf at 20; 23 onwards is free for a case.
struct Disc {
    Bytes bytes = Bytes(32 * kSector, 0);
    // The first record does double duty: build() also copies it into the primary descriptor as the
    // root's own record. The order matters too, since cases reach VELMOR1 as root[2].
    std::vector<Record> root = {{std::string(1, '\0'), 18, 2048, 2},
                                {std::string(1, '\1'), 18, 2048, 2},
                                {"VELMOR1", 19, 2048, 2},
                                {"VELMOR5.INF;1", 20, 10}};
    // EYECATCH.ALL has to stay at index 2 for the cases that edit it there, and at byte 68 for
    // those that patch its bytes.
    std::vector<Record> velmor1 = {{std::string(1, '\0'), 19, 2048, 2},
                                   {std::string(1, '\1'), 18, 2048, 2},
                                   {"EYECATCH.ALL;1", 21, 3000}};
    // This is just the number written in the descriptor. It is independent of the length of the
    // buffer, so a case that resizes one has to set the other if they are to agree.
    std::uint32_t volume_sectors = 32;

    // The pointer goes into bytes and is invalid after a resize. Nothing checks the range: lsn
    // must be below 32 unless the case has enlarged the buffer.
    std::uint8_t* sector(std::uint32_t lsn) { return bytes.data() + lsn * kSector; }

    // Writes the type, the standard identifier and the version, and leaves the rest of the sector
    // as it was. A descriptor can therefore be turned into another type by a later call, as the
    // Joliet test does at sector 17.
    void descriptor(std::uint32_t lsn, std::uint8_t type) {
        std::uint8_t* s = sector(lsn);
        s[0] = type;
        std::memcpy(s + 1, "CD001", 5);
        s[6] = 1;
    }

    // Packs the records end to end and never skips to the next sector when one does not fit. "."
    // and ".." take 34 bytes each, which puts the third record at byte 68. The missing skip is
    // what lets a case place a record across a sector boundary.
    static void write_dir(std::uint8_t* s, const std::vector<Record>& records) {
        std::size_t pos = 0;
        for (const Record& r : records) {
            const Bytes b = record_bytes(r);
            std::memcpy(s + pos, b.data(), b.size());
            pos += b.size();
        }
    }

    // The bytes with the tree written: records() changes the records first, bytes() the sectors
    // after.
    Bytes build(const std::function<void(Disc&)>& records = {},
                const std::function<void(Disc&)>& patch = {}) {
        // This has to come before anything is written, because the descriptor and both directories
        // are encoded from the fields it may change.
        if (records) records(*this);
        descriptor(16, 1);
        put_both32(sector(16) + 80, volume_sectors);
        // The root's extent is read from the record at byte 156 of the descriptor, so a changed
        // root[0] moves or resizes the root as the descriptor states it. The directory itself is
        // still written at sector 18.
        const Bytes root_record = record_bytes(root[0]);
        std::memcpy(sector(16) + 156, root_record.data(), root_record.size());
        descriptor(17, 255);
        std::memset(sector(21), 0x11, kSector);
        // The file's 3000 bytes end 952 bytes into its second sector; the rest of that sector
        // stays zero.
        std::memset(sector(22), 0x12, 3000 - kSector);
        std::memcpy(sector(20), "VELMOR22\r\n", 10);
        write_dir(sector(18), root);
        write_dir(sector(19), velmor1);
        // Runs last so that the damage is not overwritten by the good tree.
        if (patch) patch(*this);
        return bytes;
    }
};

disc::Result<FileExtents> find(MemorySectors& sectors, std::vector<std::string_view> path) {
    return disc::iso9660::find_file(sectors, path);
}

// One kind of damage and what the reader must say about it. The damage is made through records,
// through patch, or by a sector that fails to read.
struct TreeCase {
    const char* label;
    std::function<void(Disc&)> records;
    std::function<void(Disc&)> patch;
    std::uint32_t bad_sector;            // one that cannot be read, if not 0
    std::vector<std::string_view> path;  // looked up
    Fault fault;
    // The sector that holds the faulty structure, not the one it points to: a file recorded at
    // 9999 is reported at 19, where its record lies.
    std::uint64_t at;
    std::string where;    // the directory named with the fault
    bool eyecatch_found;  // velmor1/eyecatch.all is still read past the damage
};

// A lookup that succeeds reports no fault. Where the reader can get past the damage, the case
// therefore asks for a missing file, which makes the fault surface; where it cannot, the case asks
// for eyecatch.all itself.
std::vector<TreeCase> tree_cases() {
    const std::vector<std::string_view> eyecatch = {"velmor1", "eyecatch.all"};
    const std::vector<std::string_view> missing = {"velmor1", "missing.all"};
    // The return type is spelled out because a lambda would otherwise return a copy, and edits to
    // it would be lost.
    auto eyecatch_record = [](Disc& d) -> Record& { return d.velmor1[2]; };
    // The record of EYECATCH.ALL lies at byte 68 of sector 19, after "." and "..".
    auto eyecatch_byte = [](std::size_t offset, std::uint8_t value) {
        // Offset and value are captured by copy, as the returned function runs long after this
        // call has ended. Offset 32, for instance, is byte 100 of the sector, the length of the
        // record's name.
        return [=](Disc& d) { d.sector(19)[68 + offset] = value; };
    };
    // An empty function, which build() tests for and skips.
    const auto none = std::function<void(Disc&)>();
    return {
        {"no_descriptor_at_16", none, [](Disc& d) { d.sector(16)[1] = 'X'; }, 0, eyecatch,
         Fault::kNoPrimaryVolume, 16, "", false},
        {"no_terminator", none, [](Disc& d) { d.sector(17)[1] = 'X'; }, 0, missing,
         Fault::kNoTerminator, 17, "", true},
        {"root_outside",
         [](Disc& d) {
             // Sector 40 lies beyond the 32 sectors of the image. The fault is expected at 16
             // because the root's extent is stated in the descriptor.
             d.root[0].lsn = 40;
             d.volume_sectors = 0;
         },
         none, 0, eyecatch, Fault::kRootOutside, 16, "", false},
        {"directory_outside", [](Disc& d) { d.root[2].lsn = 9999; }, none, 0, eyecatch,
         Fault::kExtentOutside, 18, "", false},
        {"file_outside", [&](Disc& d) { eyecatch_record(d).lsn = 9999; }, none, 0, eyecatch,
         Fault::kExtentOutside, 19, "velmor1/", false},
        {"empty_directory", [](Disc& d) { d.root[2].size = 0; }, none, 0, eyecatch,
         Fault::kDirectoryEmpty, 19, "velmor1/", false},
        {"no_dot_records", [](Disc& d) { d.velmor1.erase(d.velmor1.begin()); }, none, 0, missing,
         Fault::kNoDotRecords, 19, "velmor1/", true},
        {"record_too_short", none, eyecatch_byte(0, 20), 0, eyecatch, Fault::kRecordTooShort, 19,
         "velmor1/", false},
        {"record_crosses_its_sector",
         [](Disc& d) {
             // Records up to byte 2000 of the sector, then one of 60 bytes.
             std::vector<Record> fill(7, filler(255));
             // "." and ".." end at 68 and seven records of 255 bytes bring that to 1853, so this
             // one takes 147 bytes to reach 2000. The next, of 60 bytes, would end at 2060, past
             // the sector's 2048.
             fill.push_back(filler(2000 - 68 - 7 * 255));
             fill.push_back(filler(60));
             d.velmor1.insert(d.velmor1.begin() + 2, fill.begin(), fill.end());
         },
         none, 0, eyecatch, Fault::kRecordCrossesSector, 19, "velmor1/", false},
        {"directory_past_the_image",
         [](Disc& d) {
             // The size is stated twice, in the parent's record and in the directory's own "."
             // record, and both are changed so that they agree. Forty sectors from 19 would end at
             // 59, well past the image, but the record of EYECATCH.ALL is in the first of them and
             // is still found.
             d.root[2].size = 40 * 2048;
             d.velmor1[0].size = 40 * 2048;
         },
         none, 0, missing, Fault::kDirectoryPastImage, 19, "velmor1/", true},
        {"name_longer_than_its_record", none, eyecatch_byte(32, 200), 0, eyecatch,
         Fault::kNameOutsideRecord, 19, "velmor1/", false},
        {"continuation_outside",
         [&](Disc& d) { eyecatch_record(d).system_use = ce_entry(9999, 0, 100); }, none, 0, missing,
         Fault::kContinuationOutside, 19, "velmor1/", true},
        {"continuation_past_its_sector",
         [&](Disc& d) { eyecatch_record(d).system_use = ce_entry(23, 2000, 100); }, none, 0,
         missing, Fault::kContinuationOutside, 19, "velmor1/", true},
        {"continuation_loop",
         [&](Disc& d) {
             // The record leads to the start of sector 23, where an identical entry leads to the
             // same place again. A reader that followed each entry without keeping count would
             // never finish.
             eyecatch_record(d).system_use = ce_entry(23, 0, 28);
             const Bytes again = ce_entry(23, 0, 28);
             std::memcpy(d.sector(23), again.data(), again.size());
         },
         none, 0, missing, Fault::kContinuationLoop, 19, "velmor1/", true},
        {"interleaved_file", [&](Disc& d) { eyecatch_record(d).unit = 1; }, none, 0, eyecatch,
         Fault::kInterleaved, 19, "velmor1/", false},
        {"unreadable_directory", none, none, 19, eyecatch, Fault::kUnreadable, 19, "velmor1/",
         false},
        {"unreadable_directory_of_the_path", none, none, 18, eyecatch, Fault::kUnreadable, 18, "",
         false},
    };
}

// GoogleTest prints a parameter with this operator when it describes a test; without it the output
// would be a dump of the object's bytes.
std::ostream& operator<<(std::ostream& os, const TreeCase& c) {
    return os << c.label;
}

class DamagedTree : public ::testing::TestWithParam<TreeCase> {};

// Builds the damaged disc, looks the path up and compares fault, sector and directory, then looks
// for the good file on the same sectors.
TEST_P(DamagedTree, NamesTheFaultAndItsSector) {
    const TreeCase& c = GetParam();
    Disc d;
    MemorySectors sectors(d.build(c.records, c.patch));
    // Zero stands for no bad sector, so sector 0 cannot be chosen by a case.
    if (c.bad_sector != 0) sectors.mark_bad(c.bad_sector);
    disc::Result<FileExtents> found = find(sectors, c.path);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.problem().fault, c.fault);
    EXPECT_EQ(found.problem().at, c.at);
    EXPECT_EQ(found.problem().path, c.where);
    // The bad sector stays marked for this second lookup, so it shows whether the file can be
    // reached with the same damage in place.
    disc::Result<FileExtents> eyecatch = find(sectors, {"velmor1", "eyecatch.all"});
    EXPECT_EQ(eyecatch.ok(), c.eyecatch_found);
}

// The label becomes part of the test's name, so labels must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, DamagedTree, ::testing::ValuesIn(tree_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DiscTree, FindsFilesOfTheUndamagedTree) {
    Disc d;
    MemorySectors sectors(d.build());
    struct Lookup {
        std::vector<std::string_view> path;
        std::uint32_t lsn;
        std::uint64_t size;
    };
    // The rows show that case does not matter, that empty path components are passed over and that
    // the version ";1" may be given or left out.
    for (const Lookup& l : {Lookup{{"velmor1", "eyecatch.all"}, 21, 3000},
                            Lookup{{"", "VELMOR1", "", "EYECATCH.ALL;1"}, 21, 3000},
                            Lookup{{"velmor5.inf"}, 20, 10}}) {
        disc::Result<FileExtents> found = find(sectors, l.path);
        ASSERT_TRUE(found) << l.path.back();
        ASSERT_EQ(found->parts.size(), 1u);
        EXPECT_EQ(found->parts[0].lsn, l.lsn);
        EXPECT_EQ(found->size(), l.size);
    }
    // A directory asked for as a file, a file used as a directory, and an empty path all count as
    // not found, not as damage. No message prints the path's last part here, since the empty path
    // has none.
    for (const std::vector<std::string_view>& path :
         std::vector<std::vector<std::string_view>>{{"velmor1"}, {"velmor5.inf", "x"}, {}}) {
        disc::Result<FileExtents> found = find(sectors, path);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.problem().fault, Fault::kNotFound);
    }
}

// Rock Ridge names stand for the ISO names, also where they continue in another sector.
TEST(DiscTree, FindsRockRidgeNamesAlsoInContinuationAreas) {
    Disc d;
    const Bytes continued = nm_entry("continued_name.dat");
    MemorySectors sectors(d.build(
        [&](Disc& t) {
            // The entry's 18 bytes follow the 48 of the fixed part and name, so the record has 66.
            // It shares sector 21 with EYECATCH.ALL, which is harmless as only the extent is
            // compared.
            t.velmor1.push_back({"LONG_NAM.DAT;1", 21, 3000, 0, nm_entry("Long_Name.dat")});
            // This record holds no long name itself. Its CE entry points to byte 100 of sector 23,
            // where the NM entry of 5 + 18 = 23 bytes is put by the second function.
            t.velmor1.push_back({"CONT.DAT;1", 20, 10, 0,
                                 ce_entry(23, 100, static_cast<std::uint32_t>(continued.size()))});
        },
        [&](Disc& t) { std::memcpy(t.sector(23) + 100, continued.data(), continued.size()); }));
    // The long name matches in either case, and "long_nam.dat" shows that the ISO name still finds
    // a file that also has a Rock Ridge name.
    for (const auto& [name, lsn] : {std::pair<std::string_view, std::uint32_t>{"Long_Name.dat", 21},
                                    {"LONG_NAME.DAT", 21},
                                    {"long_nam.dat", 21},
                                    {"continued_name.dat", 20}}) {
        disc::Result<FileExtents> found = find(sectors, {"velmor1", name});
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(found->parts[0].lsn, lsn) << name;
    }
}

// A name in UCS-2, big-endian, as Joliet records keep it.
std::string ucs2(const std::string& ascii) {
    std::string name;
    // Appending a list of two characters keeps the zero byte, which a C string would end at. "ab"
    // becomes 00 61 00 62.
    for (char c : ascii) name += {'\0', c};
    return name;
}

// The Joliet tree is looked in when the primary one fails; when both fail, the first fault met
// is the reason.
TEST(DiscTree, JolietIsTriedAndTheFirstFaultKept) {
    // The rows cover damage in the primary tree with and without the file in the Joliet one, and
    // damage met in the Joliet tree after a clean miss in the primary.
    struct Case {
        const char* label;
        bool primary_damaged;  // its root's VELMOR1 record cut short
        bool joliet_has_file;
        bool found;
        std::uint64_t fault_at;
    };
    const Case cases[] = {
        {"found_in_joliet_past_primary_damage", true, true, true, 0},
        {"primary_fault_kept", true, false, false, 18},
        {"joliet_fault_after_primary_miss", false, false, false, 27},
    };
    for (const Case& c : cases) {
        Disc d;
        // The names of "." and ".." remain single bytes in a Joliet directory; the others are
        // UCS-2. The tree has its own directories at 26 and 27 but shares the file's data at 21.
        const std::vector<Record> joliet_root = {{std::string(1, '\0'), 26, 2048, 2},
                                                 {std::string(1, '\1'), 26, 2048, 2},
                                                 {ucs2("velmor1"), 27, 2048, 2}};
        const std::vector<Record> joliet_velmor1 = {
            {std::string(1, '\0'), 27, 2048, 2},
            {std::string(1, '\1'), 26, 2048, 2},
            {ucs2(c.joliet_has_file ? "eyecatch.all" : "other.all"), 21, 3000}};
        MemorySectors sectors(d.build({}, [&](Disc& t) {
            // A supplementary descriptor at 17 in place of the terminator, with the UCS-2 escape.
            t.descriptor(17, 2);
            std::memcpy(t.sector(17) + 88, "%/E", 3);
            const Bytes root = record_bytes(joliet_root[0]);
            std::memcpy(t.sector(17) + 156, root.data(), root.size());
            Disc::write_dir(t.sector(26), joliet_root);
            Disc::write_dir(t.sector(27), joliet_velmor1);
            // Byte 68 is the length of the VELMOR1 record, and 20 is less than the 33 bytes of its
            // fixed part. The primary lookup fails before it reaches sector 19.
            if (c.primary_damaged) t.sector(18)[68] = 20;
            // The primary tree is intact in this case and simply lacks the file, so the first
            // fault to be met is this one, at 27.
            if (!c.primary_damaged && !c.joliet_has_file) t.sector(27)[68] = 20;
        }));
        disc::Result<FileExtents> found =
            find(sectors, {"velmor1", c.joliet_has_file ? "eyecatch.all" : "missing.all"});
        ASSERT_EQ(found.ok(), c.found) << c.label;
        if (found) {
            EXPECT_EQ(found->parts[0].lsn, 21u) << c.label;
            // A found file carries no problem to compare, so fault_at has no meaning in that row.
            continue;
        }
        EXPECT_EQ(found.problem().fault, Fault::kRecordTooShort) << c.label;
        EXPECT_EQ(found.problem().at, c.fault_at) << c.label;
    }
}

// A directory that claims far more sectors than its cap costs no more than the cap.
TEST(DiscTree, ReadsNoMoreOfADirectoryThanItsCap) {
    // Twice the cap, so that reading everything the directory claims would clearly break the limit
    // checked below.
    constexpr std::uint32_t kClaimed = 2 * disc::iso9660::kMaxDirectorySectors;
    Disc d;
    // The image really contains all the claimed sectors: the directory runs from 19 up to 19 +
    // kClaimed, inside the 24 + kClaimed present. Otherwise the fault could be that of a directory
    // past the image. The resize comes before build(), which takes pointers into the buffer.
    d.bytes.resize((24 + kClaimed) * kSector);
    d.volume_sectors = 24 + kClaimed;
    Bytes bytes = d.build([](Disc& t) {
        t.root[2].size = kClaimed * 2048;
        t.velmor1[0].size = kClaimed * 2048;
    });
    MemorySectors sectors(std::move(bytes));
    disc::Result<FileExtents> found = find(sectors, {"velmor1", "missing.all"});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.problem().fault, Fault::kDirectoryTooLong);
    EXPECT_EQ(found.problem().at, 19u);
    // The eight extra sectors leave room for the descriptors and the root. The count has to be
    // checked before the next lookup, which reads more sectors.
    EXPECT_LE(sectors.sectors_read(), disc::iso9660::kMaxDirectorySectors + 8);
    // The file's record is in the directory's first sector, so the excessive size does not hide
    // it.
    EXPECT_TRUE(find(sectors, {"velmor1", "eyecatch.all"}));
}

// A file in several parts (the multi-extent flag on every record but the last) reads whole,
// even where its parts are not contiguous; parts that do not fit together refuse it.
TEST(DiscTree, MultiExtentFilesAreReadWholeOrRefused) {
    constexpr std::uint8_t kMore = 0x80;
    // Fault::kNone marks the rows that must read whole. A refused row fails for one of three
    // reasons: a part before the last that does not fill whole sectors (1000 bytes), a following
    // record with another name, or an extent outside the image.
    struct Case {
        const char* label;
        std::vector<Record> parts;
        Fault fault;
    };
    const Case cases[] = {
        {"two_parts_apart",
         {{"EYECATCH.ALL;1", 21, 2048, kMore}, {"EYECATCH.ALL;1", 24, 952}},
         Fault::kNone},
        {"three_parts",
         {{"EYECATCH.ALL;1", 24, 2048, kMore},
          {"EYECATCH.ALL;1", 21, 2048, kMore},
          {"EYECATCH.ALL;1", 25, 952}},
         Fault::kNone},
        {"part_of_no_whole_sectors",
         {{"EYECATCH.ALL;1", 21, 1000, kMore}, {"EYECATCH.ALL;1", 24, 2000}},
         Fault::kMultiExtentBroken},
        {"last_part_missing",
         {{"EYECATCH.ALL;1", 21, 2048, kMore}, {"OTHER.DAT;1", 24, 952}},
         Fault::kMultiExtentBroken},
        {"last_part_outside",
         {{"EYECATCH.ALL;1", 21, 2048, kMore}, {"EYECATCH.ALL;1", 9999, 952}},
         Fault::kExtentOutside},
    };
    for (const Case& c : cases) {
        Disc d;
        Bytes bytes = d.build(
            [&](Disc& t) {
                // The ordinary record of EYECATCH.ALL is removed first, so that the parts of the
                // case are the only records with that name.
                t.velmor1.pop_back();
                t.velmor1.insert(t.velmor1.end(), c.parts.begin(), c.parts.end());
            },
            [](Disc& t) {
                // The bytes of each sector tell where they were read from.
                for (std::uint32_t lsn = 21; lsn < 26; ++lsn) {
                    // Being part of the patch, this runs after build() has filled sectors 21 and
                    // 22 and replaces those bytes.
                    std::memset(t.sector(lsn), static_cast<int>(lsn), kSector);
                }
            });
        MemorySectors sectors(bytes);
        disc::Result<FileExtents> found = find(sectors, {"velmor1", "eyecatch.all"});
        if (c.fault != Fault::kNone) {
            ASSERT_FALSE(found) << c.label;
            EXPECT_EQ(found.problem().fault, c.fault) << c.label;
            // The reported sector is that of the directory, even when the extent of a part is what
            // lies outside.
            EXPECT_EQ(found.problem().at, 19u) << c.label;
            continue;
        }
        ASSERT_TRUE(found) << c.label;
        ASSERT_EQ(found->parts.size(), c.parts.size()) << c.label;
        // The expected content follows the order of the records, not of the sectors: the case of
        // three parts gives 2048 bytes of 24, 2048 of 21 and 952 of 25.
        Bytes want;
        for (const Record& part : c.parts) {
            want.insert(want.end(), part.size, static_cast<std::uint8_t>(part.lsn));
        }
        EXPECT_EQ(found->size(), want.size()) << c.label;
        std::unique_ptr<host::Source> file =
            disc::file_in_image(std::make_unique<MemorySectors>(bytes), *found);
        // The buffer is 100 bytes longer than the file, so the read must stop at the file's end
        // and return the shorter count.
        Bytes got(want.size() + 100, 0xEE);
        ASSERT_EQ(file->read_at(0, got.data(), got.size()), static_cast<std::int64_t>(want.size()));
        got.resize(want.size());
        EXPECT_EQ(got, want) << c.label;
        // A read across the seam of two parts.
        Bytes seam(4);
        // In the rows that get here the first part is 2048 bytes long, so these four bytes are the
        // last two of one part and the first two of the next: 21, 21, 24, 24 when the parts lie at
        // 21 and 24.
        ASSERT_EQ(file->read_at(2046, seam.data(), seam.size()), 4);
        EXPECT_EQ(seam, (Bytes{want[2046], want[2047], want[2048], want[2049]})) << c.label;
    }
}

// The volume descriptor at sector 16 decides whether a layout is the image's.
TEST(DiscTree, SectorSixteenTellsAnImageFromOtherFiles) {
    Disc d;
    Bytes good = d.build();
    MemorySectors image(good);
    EXPECT_EQ(disc::iso9660::volume_at_sector_16(image), Fault::kNone);
    // The type byte changes and the identifier "CD001" stays, so the sector is still a descriptor,
    // though not a primary one. That is a different answer from a sector without the identifier.
    good[16 * kSector] = 2;
    MemorySectors supplementary(good);
    EXPECT_EQ(disc::iso9660::volume_at_sector_16(supplementary), Fault::kNoPrimaryVolume);
    MemorySectors zeros(Bytes(32 * kSector, 0));
    EXPECT_EQ(disc::iso9660::volume_at_sector_16(zeros), Fault::kNotAnImage);
    // With ten sectors there is no sector 16 to read, and the answer is the same as for a file of
    // zeros.
    MemorySectors short_file(Bytes(10 * kSector, 0));
    EXPECT_EQ(disc::iso9660::volume_at_sector_16(short_file), Fault::kNotAnImage);
}

}  // namespace

namespace {

using testing_support::host_seps;
using testing_support::ScratchDir;

// One rule matches a disc's names on both routes: a copied disc takes the exact name, else the
// name in any ASCII case with an optional ";1"; an image takes any ";N" and a trailing dot too.
TEST(DiscNames, TheSameFileOnACopiedDiscAndInItsImage) {
    struct Row {
        const char* entry;   // as the disc writes it
        const char* wanted;  // as the program asks
        bool on_copy;
        bool in_image;
    };
    // The routes differ where the entry ends in ";2" or a dot, and where the request itself
    // carries ";1". ";1X" is no version number, so neither route accepts it.
    const Row rows[] = {
        {"EYECATCH.ALL;1", "eyecatch.all", true, true},
        {"EYECATCH.ALL", "eyecatch.all", true, true},
        {"eyecatch.all", "EYECATCH.ALL", true, true},
        {"EyeCatch.All;1", "eyecatch.all", true, true},
        {"EYECATCH.ALL;2", "eyecatch.all", false, true},
        {"README.", "readme", false, true},
        {"README.;1", "readme", false, true},
        {"eyecatch.all", "eyecatch.all;1", false, true},
        {"EYECATCH.AL", "eyecatch.all", false, false},
        {"EYECATCH.ALL;1X", "eyecatch.all", false, false},
    };
    const Bytes content = {'f', 'o', 'u', 'n', 'd'};
    for (const Row& row : rows) {
        const std::string entry = row.entry;
#ifdef _WIN32
        // Windows drops a trailing dot from every name it creates.
        const bool can_copy = entry.back() != '.';
#else
        const bool can_copy = true;
#endif
        if (can_copy) {
            // Each row gets a directory of its own, so a file left by another row cannot answer
            // the request.
            ScratchDir copy;
            testing_support::make_dirs(copy / "VELMOR1");
            testing_support::write_file(copy / host_seps("VELMOR1/" + entry), content);
            disc::Result<std::unique_ptr<host::Source>> opened =
                disc::open_on_disc(copy.path(), host_seps("/velmor1/" + std::string(row.wanted)));
            EXPECT_EQ(opened.ok(), row.on_copy) << entry << " as " << row.wanted;
            if (opened) {
                Bytes got(content.size());
                EXPECT_EQ((*opened)->read_at(0, got.data(), got.size()), 5);
                EXPECT_EQ(got, content);
            }
        }
        Disc d;
        // The image route needs no file on the host, so it is checked for every row, also where
        // the copy was skipped.
        MemorySectors sectors(d.build([&](Disc& t) { t.velmor1[2].name = entry; }));
        disc::Result<FileExtents> found = find(sectors, {"velmor1", row.wanted});
        EXPECT_EQ(found.ok(), row.in_image) << entry << " as " << row.wanted;
    }
}

// vmxart words the fault and names the directory where it lies.
TEST(DiscFaultsInVmxart, NameTheDamageAndWhereItLies) {
    // Runs the built program on a damaged image file and compares its whole error output, so an
    // additional message would fail the test too.
    struct Case {
        const char* label;
        std::function<void(Disc&)> patch;
        std::string line;  // after "vmxart: IMAGE: "
    };
    // In the first case the root's third record has its length cut to 20. In the second, byte 26
    // of the record of EYECATCH.ALL, its file unit size, is set to 1, which is enough to make the
    // file count as interleaved.
    const Case cases[] = {
        {"root", [](Disc& d) { d.sector(18)[68] = 20; },
         "cannot be read: /: directory record at sector 18 is shorter than its fixed part\n"},
        {"velmor1", [](Disc& d) { d.sector(19)[68 + 26] = 1; },
         host_seps("velmor1/eyecatch.all") +
             ": velmor1/: the file recorded at sector 19 is interleaved\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string image = dir / "disc2.iso";
        Disc d;
        // The image must be on disk here, because the program runs as a separate process and is
        // given a path.
        testing_support::write_file(image, d.build({}, c.patch));
        testing_support::RunSpec spec;
        spec.program = VMXART_EXE;
        spec.args = {"extract", "-q", "-o", dir / "out", image};
        const testing_support::RunResult r = testing_support::run(spec);
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_EQ(r.err, testing_support::host_lines("vmxart: " + image + ": " + c.line))
            << c.label;
    }
}

}  // namespace
