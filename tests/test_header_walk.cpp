// Every byte of each format's record header, and of a mini-game map entry, set in turn to its
// complement, to 0 and to 0xFF, and converted in process from memory. Whatever the header then
// says, the conversion must end without a crash and leave what the fuzz targets demand: no
// staging or partial file, and only output files that are exactly what their headers say.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "convert/convert.hpp"
#include "postconditions.hpp"
#include "support.hpp"

namespace {

using namespace testing_support;
using namespace testing_support::archives;

struct WalkCase {
    const char* name;
    vmx::Converter converter;
    vmx::ConvertMode mode;
    std::function<Bytes()> archive;
    std::size_t from, to;  // the bytes walked
    std::size_t pictures;  // what the archive gives unchanged
    std::int16_t range_low = 0, range_high = 1000;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

// The header's first nine bytes are those of the placeholder marker and its tenth the marker's
// complement, so one of the walked values turns the record into a placeholder.
Bytes eyecatch_archive() {
    Bytes header(kPlaceholderMarker.begin(), kPlaceholderMarker.begin() + 9);
    header.push_back(static_cast<std::uint8_t>(~kPlaceholderMarker[9]));
    header.resize(64, 0x40);
    Bytes a = eyecatch_record(make_test_picture(1, 320, 224), header);
    const Bytes second = eyecatch_record(make_test_picture(2, 320, 224));
    a.insert(a.end(), second.begin(), second.end());
    return a;
}

Bytes background_archive(Layout layout) {
    SectorArchive a;
    a.add(layout, RecordSpec{make_test_picture(3, 20, 13), 24, 16});
    a.add(layout, RecordSpec{make_test_picture(4, 8, 8)});
    return a.bytes;
}

Bytes event32k_archive() {
    return event32k_record(std::vector<std::uint16_t>(288 * 144, 0x1234), 0x6B);
}

// One record over tiles 0 to 7; the last entry of the right map names the highest tile, so it
// decides where the palette is.
Bytes minigame_archive() {
    MinigameRecord r;
    for (std::size_t t = 0; t < 8; ++t) r.tiles.push_back(noise(64, static_cast<std::uint32_t>(t)));
    for (int tr = 0; tr < 56; ++tr) {
        for (int tc = 0; tc < 80; ++tc)
            r.entry(tr, tc) = static_cast<std::uint32_t>(2 * ((tr + tc) % 8));
    }
    r.entry(55, 79) = 0x00010000u | 2 * 7;
    r.palette_at = next_sector_after(kTilePool + 64 * 8);
    return r.bytes();
}

constexpr std::size_t kLastEntry = kRightMap + 4 * (16 * 55 + 15);

const WalkCase kWalks[] = {
    {"Eyecatch", vmx::convert_eyecatch_wallpaper, vmx::ConvertMode::kEyecatch, eyecatch_archive, 0,
     64, 2},
    {"Wallpaper", vmx::convert_eyecatch_wallpaper, vmx::ConvertMode::kWallpaper, eyecatch_archive,
     0, 64, 2},
    {"Background", vmx::convert_background, vmx::ConvertMode::kBackground,
     [] { return background_archive(Layout::kBackground); }, 0, 32, 2},
    // With the first record passed over, its skip words decide where the second one is.
    {"BackgroundPassedOver", vmx::convert_background, vmx::ConvertMode::kBackground,
     [] { return background_archive(Layout::kBackground); }, 0, 32, 1, 2, 2},
    {"Ending", vmx::convert_background, vmx::ConvertMode::kEnding,
     [] { return background_archive(Layout::kEnding); }, 0, 32, 2},
    {"EndingPassedOver", vmx::convert_background, vmx::ConvertMode::kEnding,
     [] { return background_archive(Layout::kEnding); }, 0, 32, 1, 2, 2},
    {"Event32kFirstBytes", vmx::convert_event32k, vmx::ConvertMode::kEvent32k, event32k_archive, 0,
     32, 1},
    {"MinigameFirstMapEntry", vmx::convert_minigame, vmx::ConvertMode::kMinigame, minigame_archive,
     0, 4, 1},
    {"MinigameEntryOfTheHighestTile", vmx::convert_minigame, vmx::ConvertMode::kMinigame,
     minigame_archive, kLastEntry, kLastEntry + 4, 1},
};

class HeaderWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(HeaderWalk, EveryValueEndsCleanly) {
    const WalkCase& c = GetParam();
    const Bytes archive = c.archive();
    ScratchDir base;
    std::string context;
    const postconditions::Report record = [&context](const std::string& finding) {
        ADD_FAILURE() << context << ": " << finding;
    };
    postconditions::Workspace workspace(base.path(), record);
    auto convert = [&](const Bytes& bytes, bool aspect) {
        postconditions::Setup setup;
        setup.mode = c.mode;
        setup.aspect = aspect;
        setup.range_low = c.range_low;
        setup.range_high = c.range_high;
        return postconditions::run_once(workspace, c.converter, setup,
                                        std::make_unique<host::MemorySource>(bytes), false, record);
    };

    // The walk means something only if the unchanged archive converts.
    context = "unchanged";
    ASSERT_EQ(convert(archive, false).size(), c.pictures);

    for (std::size_t at = c.from; at < c.to; ++at) {
        const std::uint8_t original = archive[at];
        for (std::uint8_t value :
             {static_cast<std::uint8_t>(~original), std::uint8_t{0}, std::uint8_t{0xFF}}) {
            Bytes mutated = archive;
            mutated[at] = value;
            for (bool aspect : {false, true}) {
                context = "byte " + std::to_string(at) + " = " + std::to_string(value) +
                          (aspect ? " with -a" : "");
                convert(mutated, aspect);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, HeaderWalk, ::testing::ValuesIn(kWalks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
