// vmxart goes past damage: a damaged record whose length is known costs its own picture (and
// gives none where not one byte of it can be read: such records make one lost stretch), a lost
// record header the records up to the next one its family's rules find; where no rule tells a
// record's start, the walk stops and says how much it did not read. The table, the JSON, the
// manifest and the page name what was passed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/staging.hpp"
#include "convert/commands.hpp"
#include "host/stream.hpp"
#include "run_record.hpp"
#include "support.hpp"
#include "vmxart/report/listing.hpp"
#include "vmxart/run.hpp"
#include "vmxart_support.hpp"

namespace {

using testing_support::Bytes;
using testing_support::make_test_picture;
using testing_support::noise;
using testing_support::Random;
using testing_support::RunResult;
namespace images = testing_support::images;
using namespace testing_support::archives;

// Sector numbers [first, last) that cannot be read.
using Hole = std::pair<std::uint64_t, std::uint64_t>;

// The archive's bytes with stretches of sectors that cannot be read, as a bad CHD hunk (eight
// sectors) or a scratched sector gives them: every read that touches one fails.
class Holes final : public host::Source {
  public:
    Holes(const Bytes& bytes, std::vector<Hole> holes)
        : bytes_(bytes.data(), bytes.size()), size_(bytes.size()), holes_(std::move(holes)) {}
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        // As a file in an image: past its size it ends, whatever the image holds there.
        if (offset >= size_) return 0;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
        for (const auto& [first, last] : holes_) {
            if (offset < last * kSector && offset + n > first * kSector) return -1;
        }
        return bytes_.read_at(offset, dst, n);
    }
    std::uint64_t known_size() const override { return size_; }

  private:
    host::MemorySource bytes_;
    std::uint64_t size_;
    std::vector<Hole> holes_;
};

// A picture as the walk staged it: its rows and palette are what the file is made of.
struct Staged {
    int number = 0;
    bool damaged = false;
    std::uint64_t offset = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    Bytes rows;
    std::vector<vmx::Rgb> palette;
};

class CapturingWriter final : public vmx::art::ArtWriter {
  public:
    std::vector<Staged> pictures;

  private:
    std::string take(const vmx::PictureDescription& p, host::Source& staged) override {
        Staged s{p.number, p.damaged, p.record_offset, p.width, p.height, {}, {}};
        std::uint8_t buffer[65536];
        for (std::uint64_t at = 0;;) {
            const std::int64_t got = staged.read_at(at, buffer, sizeof buffer);
            if (got <= 0) break;
            s.rows.insert(s.rows.end(), buffer, buffer + got);
            at += static_cast<std::uint64_t>(got);
        }
        if (p.palette != nullptr) s.palette.assign(p.palette->begin(), p.palette->end());
        pictures.push_back(std::move(s));
        return {};
    }
};

struct Walked {
    std::vector<Staged> pictures;
    vmx::art::ListedArchive listed;
    std::uint64_t counted = 0;  // the progress line's count of the same archive
};

// vmxart's walk of the archive, as list makes it, and its count from the headers alone.
Walked walk(char letter, const Bytes& bytes, const std::vector<Hole>& holes) {
    const vmx::Command& command = *vmx::find_command(letter);
    host::InStream archive(std::make_unique<Holes>(bytes, holes));
    vmx::MemoryStaging staging;
    CapturingWriter writer;
    Walked w;
    w.listed.letter = letter;
    w.listed.family = command.english_name;
    w.listed.archive = vmx::art::shown_archive_path(command, 1);
    vmx::art::PlaceholderCounter observer(w.listed.placeholders);
    const vmx::RunOptions options;
    vmx::ConversionContext context{options, 1, archive, staging, writer, observer};
    w.listed.damage = vmx::art::walk_archive(command, context, writer, w.listed.placeholders);
    w.listed.passed = writer.passed();
    for (const Staged& s : writer.pictures) {
        w.listed.pictures.push_back(
            {s.number,
             s.width,
             s.height,
             command.direct_colour,
             s.offset,
             vmx::art::output_name(1, vmx::output_stem(command, 1, s.number),
                                   vmx::art::OutputFormat::kPng),
             s.damaged,
             true,
             {}});
    }
    w.pictures = std::move(writer.pictures);
    vmx::art::ArchiveJob job;
    job.command = &command;
    job.source = std::make_unique<Holes>(bytes, holes);
    w.counted = vmx::art::count_pictures(vmx::art::Disc{"DISC", 1, ""}, job, 1, INT_MAX);
    return w;
}

// ---- The archives: every record's pictures differ ----

constexpr std::uint64_t kEventSectors = 41;  // a 288-wide record; a 576-wide one takes 82

Bytes event_archive() {
    Bytes out;
    for (int n = 1; n <= 18; ++n) {
        const std::size_t width = n == 14 || n == 17 ? 576 : 288;
        Random random(static_cast<std::uint32_t>(n), 7);
        std::vector<std::uint16_t> words(width * 144);
        for (auto& w : words) w = static_cast<std::uint16_t>(random.next() >> 8);
        const Bytes record = event32k_record(words, 0xE5);
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

constexpr std::uint64_t kTiledSectors = 21;  // a 288 x 144 background or ending record

Bytes tiled_archive(Layout layout, int records) {
    SectorArchive archive;
    for (int n = 1; n <= records; ++n) {
        RecordSpec spec;
        spec.picture = make_test_picture(static_cast<std::uint32_t>(30 + n), 288, 144);
        archive.add(layout, spec);
    }
    return archive.bytes;
}

constexpr std::uint64_t kEyecatchSectors = 37;

Bytes eyecatch_archive() {
    Bytes out;
    for (int n = 1; n <= 3; ++n) {
        const Bytes record =
            eyecatch_record(make_test_picture(static_cast<std::uint32_t>(50 + n), 320, 224));
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

constexpr std::uint64_t kMinigameSectors = 12;  // one tile: the palette in sector 11

Bytes minigame_archive() {
    Bytes out;
    for (int n = 1; n <= 3; ++n) {
        MinigameRecord record;
        record.tiles = {noise(64, static_cast<std::uint32_t>(70 + n))};
        Random random(static_cast<std::uint32_t>(n), 9);
        for (auto& c : record.palette) c = static_cast<std::uint16_t>(random.next() >> 16);
        record.palette_at = 11 * kSector;
        const Bytes bytes = record.bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// The header of the record at sector made noise: no picture has it.
std::function<void(Bytes&)> garble_header_at(std::uint64_t sector) {
    return [sector](Bytes& bytes) {
        const Bytes garbage = noise(32, 99);
        std::copy(garbage.begin(), garbage.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(sector * kSector));
    };
}

struct Region {
    std::uint64_t offset;
    std::uint64_t end;
    int picture;
    bool header_lost;
    std::optional<std::uint64_t> unreadable;
    // Records of which nothing could be read: the last of their pictures (none was written).
    int last_lost = 0;
};

struct Row {
    const char* name;
    char letter;
    std::function<Bytes()> archive;
    std::vector<Hole> holes;
    std::function<void(Bytes&)> garble;  // damage in the bytes themselves
    std::vector<int> listed;
    std::vector<int> damaged;
    std::vector<Region> passed;
    // Where the walk stopped for good, and the bytes from there it did not read.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> stop;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

constexpr std::uint64_t at(std::uint64_t sector) {
    return sector * kSector;
}

// The v archive's size: sixteen records of 41 sectors, two of 82.
constexpr std::uint64_t kEventEnd = at(16 * kEventSectors + 2 * 82);
// Far past the end of any archive here: the rest of an image cut short.
constexpr std::uint64_t kRest = 100000;

const std::vector<Row>& rows() {
    static const std::vector<Row> kRows = {
        // ebg32k.all as users met it: picture 11 (sectors 410 to 450) holds a bad hunk.
        {"v_bad_hunk_inside_picture_11",
         'v',
         event_archive,
         {{416, 424}},
         nullptr,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
         {11},
         {{at(410), at(451), 11, false, at(416)}},
         std::nullopt},
        // The first sector of picture 4 cannot be read: its length is still known.
        {"v_bad_sector_at_a_record_start",
         'v',
         event_archive,
         {{3 * kEventSectors, 124}},
         nullptr,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
         {4},
         {{at(123), at(164), 4, false, at(123)}},
         std::nullopt},
        // An image cut short (a download that stopped) inside picture 12: the pictures before
        // it are written, 12 is damaged, and 13 to 18 are one stretch lost to the end.
        {"v_image_cut_short_inside_picture_12",
         'v',
         event_archive,
         {{471, kRest}},
         nullptr,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {12},
         {{at(451), at(492), 12, false, at(471)}, {at(492), kEventEnd, 13, false, at(492), 18}},
         std::nullopt},
        // Cut short before the archive: nothing of it can be read, and nothing is written.
        {"v_image_cut_short_before_the_archive",
         'v',
         event_archive,
         {{0, kRest}},
         nullptr,
         {},
         {},
         {{0, kEventEnd, 1, false, 0, 18}},
         std::nullopt},
        // A long unreadable stretch: pictures 4 to 6 whole, and the one double-width picture 14.
        {"v_unreadable_stretches_of_whole_records",
         'v',
         event_archive,
         {{3 * kEventSectors, 6 * kEventSectors}, {533, 615}},
         nullptr,
         {1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18},
         {},
         {{at(123), at(246), 4, false, at(123), 6}, {at(533), at(615), 14, false, at(533), 14}},
         std::nullopt},
        // One sector of picture 4 can be read among unreadable ones: it is still written.
        {"v_one_readable_sector_in_an_unreadable_record",
         'v',
         event_archive,
         {{123, 140}, {141, 164}},
         nullptr,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
         {4},
         {{at(123), at(164), 4, false, at(123)}},
         std::nullopt},
        // Picture 2 cannot be read at all, its header with it: no picture, and the search finds
        // picture 3 at the next record, numbered as it is.
        {"n_whole_record_unreadable",
         'n',
         [] { return tiled_archive(Layout::kBackground, 5); },
         {{kTiledSectors, 2 * kTiledSectors}},
         nullptr,
         {1, 3, 4, 5},
         {},
         {{at(21), at(42), 2, true, at(21)}},
         std::nullopt},
        {"n_bad_hunk_inside_picture_2",
         'n',
         [] { return tiled_archive(Layout::kBackground, 5); },
         {{24, 32}},
         nullptr,
         {1, 2, 3, 4, 5},
         {2},
         {{at(kTiledSectors), at(42), 2, false, at(24)}},
         std::nullopt},
        // The hunk takes the end of picture 2 and the header of picture 3 with it.
        {"n_bad_hunk_across_a_header",
         'n',
         [] { return tiled_archive(Layout::kBackground, 5); },
         {{40, 48}},
         nullptr,
         {1, 2, 4, 5},
         {2},
         {{at(21), at(42), 2, false, at(40)}, {at(42), at(63), 3, true, at(42)}},
         std::nullopt},
        {"n_garbage_header",
         'n',
         [] { return tiled_archive(Layout::kBackground, 5); },
         {},
         garble_header_at(42),
         {1, 2, 4, 5},
         {},
         {{at(42), at(63), 3, true, std::nullopt}},
         std::nullopt},
        {"d_garbage_header",
         'd',
         [] { return tiled_archive(Layout::kEnding, 4); },
         {},
         garble_header_at(21),
         {1, 3, 4},
         {},
         {{at(21), at(42), 2, true, std::nullopt}},
         std::nullopt},
        // The last header is garbage and nothing follows it: the rules find no record.
        {"n_garbage_last_header",
         'n',
         [] { return tiled_archive(Layout::kBackground, 3); },
         {},
         garble_header_at(42),
         {1, 2},
         {},
         {},
         std::make_pair(at(42), std::uint64_t{42080})},
        {"e_bad_sector_inside_picture_2",
         'e',
         eyecatch_archive,
         {{50, 51}},
         nullptr,
         {1, 2, 3},
         {2},
         {{at(kEyecatchSectors), at(74), 2, false, at(50)}},
         std::nullopt},
        // A placeholder takes one sector, a picture 37: nothing tells which was lost.
        {"e_no_rule_after_an_unreadable_header",
         'e',
         eyecatch_archive,
         {{37, 38}},
         nullptr,
         {1},
         {},
         {},
         std::make_pair(at(37), at(74))},
        {"m_bad_palette_sector",
         'm',
         minigame_archive,
         {{23, 24}},
         nullptr,
         {1, 2, 3},
         {2},
         {{at(kMinigameSectors), at(24), 2, false, at(23)}},
         std::nullopt},
        // The tile maps alone say where a record ends.
        {"m_no_rule_after_unreadable_tile_maps",
         'm',
         minigame_archive,
         {{13, 14}},
         nullptr,
         {1, 2},
         {2},
         {},
         std::make_pair(at(12), at(24))},
    };
    return kRows;
}

class WalkPastDamage : public ::testing::TestWithParam<Row> {};

TEST_P(WalkPastDamage, WritesThePicturesAfterItAndNamesWhatWasPassedOver) {
    const Row& row = GetParam();
    const Bytes clean = row.archive();
    Bytes damaged = clean;
    if (row.garble) row.garble(damaged);
    const Walked whole = walk(row.letter, clean, {});
    const Walked w = walk(row.letter, damaged, row.holes);
    ASSERT_FALSE(whole.listed.damage) << whole.listed.damage->message;

    std::vector<int> listed;
    std::vector<int> damaged_numbers;
    for (const Staged& p : w.pictures) {
        listed.push_back(p.number);
        if (p.damaged) damaged_numbers.push_back(p.number);
    }
    EXPECT_EQ(listed, row.listed);
    EXPECT_EQ(damaged_numbers, row.damaged);
    EXPECT_EQ(w.counted, row.listed.size());
    // Every whole picture, before the damage and after it, as the undamaged archive gives it.
    for (const Staged& p : w.pictures) {
        if (p.damaged) continue;
        const Staged* same = nullptr;
        for (const Staged& q : whole.pictures) same = q.number == p.number ? &q : same;
        ASSERT_NE(same, nullptr) << p.number;
        EXPECT_EQ(p.offset, same->offset) << p.number;
        EXPECT_TRUE(p.rows == same->rows) << "the pixels of picture " << p.number;
        EXPECT_TRUE(p.palette == same->palette) << "the palette of picture " << p.number;
    }

    ASSERT_EQ(w.listed.passed.size(), row.passed.size());
    for (std::size_t i = 0; i < row.passed.size(); ++i) {
        const vmx::art::PassedRegion& got = w.listed.passed[i];
        const Region& want = row.passed[i];
        SCOPED_TRACE(got.message);
        EXPECT_EQ(got.offset, want.offset);
        EXPECT_EQ(got.end, want.end);
        EXPECT_EQ(got.picture, want.picture);
        EXPECT_EQ(got.header_lost, want.header_lost);
        EXPECT_EQ(got.unreadable, want.unreadable);
        EXPECT_EQ(got.last_picture, want.last_lost);
        EXPECT_NE(got.message.find("offset " + std::to_string(want.offset)), std::string::npos);
        if (want.last_lost > 0 && want.end == kEventEnd) {
            EXPECT_NE(got.message.find("the " + std::to_string(want.end - want.offset) +
                                       " bytes from offset " + std::to_string(want.offset) +
                                       " to the end were not read"),
                      std::string::npos);
        } else {
            EXPECT_NE(got.message.find("offset " + std::to_string(want.end)), std::string::npos);
        }
        if (want.last_lost > 0) {
            const std::string lost = want.last_lost == want.picture
                                         ? "picture " + std::to_string(want.picture) + " at offset "
                                         : "pictures " + std::to_string(want.picture) + " to " +
                                               std::to_string(want.last_lost) + " from offset ";
            EXPECT_EQ(
                got.message.find(lost + std::to_string(want.offset) + " cannot be read at all"),
                0u);
        }
        if (want.header_lost) {
            EXPECT_NE(got.message.find("numbered from the records found"), std::string::npos);
        }
    }
    ASSERT_EQ(w.listed.damage.has_value(), row.stop.has_value())
        << (w.listed.damage ? w.listed.damage->message : "");
    if (row.stop) {
        const auto [offset, unread] = *row.stop;
        EXPECT_EQ(w.listed.damage->offset, offset);
        EXPECT_EQ(w.listed.damage->unread, unread);
        EXPECT_NE(
            w.listed.damage->message.find("the " + std::to_string(unread) + " bytes from offset " +
                                          std::to_string(offset) + " to the end were not read"),
            std::string::npos)
            << w.listed.damage->message;
    }

    // The table, the JSON, the manifest and the page say the same.
    vmx::art::DiscListing disc;
    disc.disc = "DISC";
    disc.number = 1;
    disc.archives = {w.listed};
    const std::string table = vmx::art::listing_text({disc});
    const nlohmann::json listing = nlohmann::json::parse(vmx::art::listing_json({disc}));
    vmx::art::RunRecord run;
    run.discs = {disc};
    const std::string page = vmx::art::gallery_html(run);
    const nlohmann::json manifest = nlohmann::json::parse(vmx::art::manifest_json(run));
    const nlohmann::json& archive = listing["discs"][0]["archives"][0];
    EXPECT_EQ(listing["discs"][0]["totals"]["damaged"],
              row.damaged.size() + (row.stop ? 1u : 0u) +
                  static_cast<std::size_t>(std::count_if(
                      row.passed.begin(), row.passed.end(),
                      [](const Region& r) { return r.header_lost || r.last_lost > 0; })));
    ASSERT_EQ(archive.contains("passed_over"), !w.listed.passed.empty());
    for (std::size_t i = 0; i < w.listed.passed.size(); ++i) {
        const vmx::art::PassedRegion& r = w.listed.passed[i];
        const std::string offsets =
            "ast damage at offsets " + std::to_string(r.offset) + " to " + std::to_string(r.end);
        EXPECT_NE(table.find("went p" + offsets + ": " + r.message), std::string::npos) << table;
        EXPECT_NE(page.find("Went p" + offsets + ": " + r.message), std::string::npos) << page;
        const nlohmann::json& j = archive["passed_over"][i];
        EXPECT_EQ(j["offset"], r.offset);
        EXPECT_EQ(j["end"], r.end);
        EXPECT_EQ(j["picture"], r.picture);
        EXPECT_EQ(j["header_lost"], r.header_lost);
        EXPECT_EQ(j.value("last_picture", 0), r.last_picture);
        EXPECT_EQ(j["message"], r.message);
        EXPECT_EQ(j.contains("unreadable"), r.unreadable.has_value());
    }
    if (row.stop) {
        ASSERT_TRUE(archive.contains("damage"));
        EXPECT_EQ(archive["damage"].value("unread", nlohmann::json()), row.stop->second);
        EXPECT_NE(table.find(w.listed.damage->message), std::string::npos) << table;
        EXPECT_NE(page.find("Damaged at offset " + std::to_string(row.stop->first) + ": " +
                            w.listed.damage->message),
                  std::string::npos)
            << page;
    } else {
        EXPECT_FALSE(archive.contains("damage"));
    }
    EXPECT_EQ(manifest["discs"][0]["archives"][0].value("passed_over", nlohmann::json()),
              archive.value("passed_over", nlohmann::json()));
    EXPECT_EQ(manifest["discs"][0]["archives"][0].value("damage", nlohmann::json()),
              archive.value("damage", nlohmann::json()));
}

INSTANTIATE_TEST_SUITE_P(Damage, WalkPastDamage, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The sectors of the archive in the image that cannot be read, among sectors [first, last).
std::vector<std::uint64_t> unreadable_sectors(const std::string& image, std::uint64_t first,
                                              std::uint64_t last) {
    std::vector<std::uint64_t> bad;
    const auto source = images::open_in_image(image, testing_support::host_seps(kEvent32k));
    if (source == nullptr) return {first};
    Bytes sector(kSector);
    for (std::uint64_t s = first; s < last; ++s) {
        if (source->read_at(s * kSector, sector.data(), kSector) < 0) bad.push_back(s);
    }
    return bad;
}

// The users' report, end to end: a CHD with one bad hunk inside picture 11 of ebg32k.all. The
// other seventeen pictures are written as from the undamaged disc, and the report, the
// manifest and the page name the damage.
TEST(VmxartDamageImage, ABadChdHunkInPicture11CostsThatPictureAlone) {
    if (std::string why = images::why_no_images() + images::why_no_chd(); !why.empty())
        GTEST_SKIP() << why;
    testing_support::ScratchDisc d('1');
    d.put(kEvent32k, event_archive());
    const std::string iso = d.root / "disc.iso";
    images::make_iso_of(d.disc, iso, "-R");
    const std::string bin = d.root / "disc.bin";
    const std::string cue = d.root / "disc.cue";
    testing_support::write_file(
        bin, images::to_frames(testing_support::read_file(iso), images::Frame::kMode1));
    testing_support::write_file(cue, images::cue_text("disc.bin", images::Frame::kMode1));
    const std::string chd = d.root / "disc.chd";
    images::make_chd_of(cue, {bin}, chd, "");
    const Bytes good = testing_support::read_file(chd);
    ASSERT_TRUE(unreadable_sectors(chd, 0, 451).empty());

    // A byte of a hunk that lies inside picture 11 (sectors 410 to 450): changed, its hunk
    // fails its check and reads as unreadable, eight sectors.
    const std::string damaged = d.root / "damaged.chd";
    std::vector<std::uint64_t> bad;
    for (std::size_t at = good.size() / 2; at < good.size() && bad.empty(); at += 4096) {
        Bytes file = good;
        file[at] ^= 0x5A;
        testing_support::write_file(damaged, file);
        bad = unreadable_sectors(damaged, 405, 456);
        if (!bad.empty() && (bad.front() < 411 || bad.back() > 449)) bad.clear();
    }
    ASSERT_FALSE(bad.empty()) << "no hunk of picture 11 found in the CHD";

    const std::string out = d.root / "art";
    const std::string clean_out = d.root / "clean";
    std::vector<std::string> env = testing_support::vmxart::temp_env(d.temp);
    const RunResult r = testing_support::vmxart::run_vmxart({"extract", "-o", out, damaged}, env);
    const RunResult clean =
        testing_support::vmxart::run_vmxart({"extract", "-o", clean_out, d.disc}, env);
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(r.status, 1);
    const std::string region = "picture 11 at offset " + std::to_string(at(410)) +
                               " is damaged (cut short or unreadable); written with the missing "
                               "bytes as 0; unreadable from offset " +
                               std::to_string(at(bad.front())) +
                               ", the walk went on with the next record at offset " +
                               std::to_string(at(451));
    EXPECT_EQ(r.err, testing_support::host_lines("vmxart: " + damaged + ": " +
                                                 testing_support::host_seps(kEvent32k) + ": " +
                                                 region + "\n"));
    EXPECT_NE(r.out.find(" 18 pictures written to "), std::string::npos) << r.out;
    for (int n = 1; n <= 18; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "%sVmxev%02d.png", testing_support::kSep.c_str(), n);
        const Bytes got = testing_support::read_file(out + testing_support::kSep + "disc1" + name);
        const Bytes want =
            testing_support::read_file(clean_out + testing_support::kSep + "disc1" + name);
        EXPECT_EQ(got == want, n != 11) << name;
    }
    const nlohmann::json manifest = nlohmann::json::parse(
        testing_support::read_file(out + testing_support::kSep + "manifest.json"));
    const nlohmann::json& archive = manifest["discs"][0]["archives"][0];
    ASSERT_EQ(archive["family"], "v");
    ASSERT_TRUE(archive.contains("passed_over"));
    EXPECT_EQ(archive["passed_over"][0]["offset"], at(410));
    EXPECT_EQ(archive["passed_over"][0]["end"], at(451));
    EXPECT_EQ(archive["passed_over"][0]["unreadable"], at(bad.front()));
    EXPECT_EQ(archive["pictures"].size(), 18u);
    const Bytes page = testing_support::read_file(out + testing_support::kSep + "index.html");
    EXPECT_NE(std::string(page.begin(), page.end())
                  .find("Went past damage at offsets " + std::to_string(at(410)) + " to " +
                        std::to_string(at(451)) + ": " + region),
              std::string::npos);
    // list says the same: 18 pictures, the damage named.
    const RunResult listed = testing_support::vmxart::run_vmxart({"list", damaged}, env);
    EXPECT_EQ(listed.status, 1);
    EXPECT_NE(listed.out.find("18 pictures, 0 placeholders"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("went past damage at offsets " + std::to_string(at(410)) + " to " +
                              std::to_string(at(451)) + ": " + region),
              std::string::npos)
        << listed.out;
}

// A download that stopped inside picture 12 of ebg32k.all, end to end: pictures 1 to 12 are
// written (12 damaged), none after the cut, and the records lost to the end are one stretch, told
// on one error line and named alike by list, the manifest and the page.
TEST(VmxartDamageImage, AnImageCutShortInTheEventArchiveLosesOneStretch) {
    if (std::string why = images::why_no_images(); !why.empty()) GTEST_SKIP() << why;
    testing_support::ScratchDisc d('1');
    const Bytes archive = event_archive();
    d.put(kEvent32k, archive);
    const std::string iso = d.root / "disc.iso";
    // velmor5.inf first, so that the disc is still known with the archive cut short.
    images::make_iso_of(d.disc, iso, "-R --sort-weight 10 /velmor5.inf");
    Bytes image = testing_support::read_file(iso);
    const auto found = std::search(image.begin(), image.end(), archive.begin(),
                                   archive.begin() + static_cast<std::ptrdiff_t>(kSector));
    ASSERT_NE(found, image.end());
    const auto start = static_cast<std::uint64_t>(found - image.begin());
    image.resize(start + at(471));
    const std::string cut = d.root / "cut.iso";
    testing_support::write_file(cut, image);

    const std::string out = d.root / "art";
    std::vector<std::string> env = testing_support::vmxart::temp_env(d.temp);
    const RunResult r = testing_support::vmxart::run_vmxart({"extract", "-o", out, cut}, env);
    EXPECT_EQ(r.status, 1);
    const std::string region = "pictures 13 to 18 from offset " + std::to_string(at(492)) +
                               " cannot be read at all (a sector cannot be read); no file was "
                               "written for them; the " +
                               std::to_string(kEventEnd - at(492)) + " bytes from offset " +
                               std::to_string(at(492)) + " to the end were not read";
    const std::string line = testing_support::host_lines(
        "vmxart: " + cut + ": " + testing_support::host_seps(kEvent32k) + ": " + region + "\n");
    const std::size_t once = r.err.find(line);
    EXPECT_NE(once, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, once + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("picture 12 at offset " + std::to_string(at(451)) + " is damaged"),
              std::string::npos)
        << r.err;
    for (int n = 13; n <= 18; ++n) {
        EXPECT_EQ(r.err.find("picture " + std::to_string(n) + " at offset"), std::string::npos)
            << r.err;
    }
    EXPECT_NE(r.out.find(" 12 pictures written to "), std::string::npos) << r.out;
    for (int n = 1; n <= 18; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "%sVmxev%02d.png", testing_support::kSep.c_str(), n);
        EXPECT_EQ(std::filesystem::exists(out + testing_support::kSep + "disc1" + name), n <= 12)
            << name;
    }
    const nlohmann::json manifest = nlohmann::json::parse(
        testing_support::read_file(out + testing_support::kSep + "manifest.json"));
    const nlohmann::json& a = manifest["discs"][0]["archives"][0];
    ASSERT_EQ(a["family"], "v");
    EXPECT_EQ(a["pictures"].size(), 12u);
    ASSERT_TRUE(a.contains("passed_over"));
    ASSERT_EQ(a["passed_over"].size(), 2u);
    EXPECT_EQ(a["passed_over"][1]["offset"], at(492));
    EXPECT_EQ(a["passed_over"][1]["end"], kEventEnd);
    EXPECT_EQ(a["passed_over"][1]["picture"], 13);
    EXPECT_EQ(a["passed_over"][1]["last_picture"], 18);
    EXPECT_EQ(a["passed_over"][1]["message"], region);
    const Bytes page = testing_support::read_file(out + testing_support::kSep + "index.html");
    EXPECT_NE(std::string(page.begin(), page.end())
                  .find("Went past damage at offsets " + std::to_string(at(492)) + " to " +
                        std::to_string(kEventEnd) + ": " + region),
              std::string::npos);
    const RunResult listed = testing_support::vmxart::run_vmxart({"list", "--json", cut}, env);
    EXPECT_EQ(listed.status, 1);
    const nlohmann::json list = nlohmann::json::parse(listed.out);
    EXPECT_EQ(list["discs"][0]["archives"][0]["passed_over"], a["passed_over"]) << listed.out;
    EXPECT_EQ(list["discs"][0]["archives"][0]["pictures"].size(), 12u);
}

}  // namespace
