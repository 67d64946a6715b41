// Eyecatch and wallpaper archives: 37-sector records of 320 x 224 tiled pictures, and
// one-sector placeholder records that yield no picture.
#include <array>
#include <cstring>

#include "bitmap/archive.hpp"
#include "bitmap/color.hpp"
#include "bitmap/rows.hpp"
#include "cli/disc_check.hpp"
#include "cli/messages.hpp"
#include "cli/options.hpp"
#include "convert/convert.hpp"

namespace vmx {

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 224;
constexpr int kTilesPerBand = kWidth / 8;
constexpr int kBands = kHeight / 8;
// "うその壁紙" in Shift_JIS: the marker of a placeholder record.
constexpr std::array<std::uint8_t, 10> kPlaceholderMarker = {0x82, 0xA4, 0x82, 0xBB, 0x82,
                                                             0xCC, 0x95, 0xC7, 0x8E, 0x86};
constexpr int kHeaderSize = 64;
constexpr int kPlaceholderRest = 2048 - kHeaderSize;
constexpr int kAfterTiles = 1984;    // rest of sector 35, up to the palette
constexpr int kAfterPalette = 1535;  // up to the record's last byte

}  // namespace

void convert_eyecatch_wallpaper(ConvertMode mode, const std::string& write_dir,
                                const std::string& /*read_drive*/) {
    int picture = 1;
    bool open_run = false;
    std::array<std::uint8_t, kHeaderSize> header{};
    std::array<std::uint8_t, 8 * kWidth> band{};

    for (;;) {
        archive.read(header.data(), header.size());
        bool ended = archive.eof() || archive.error();
        if (!ended && std::memcmp(header.data(), kPlaceholderMarker.data(), 10) == 0) {
            archive.seek_cur(kPlaceholderRest);
            say(text::kPlaceholderDot);
            open_run = true;
            continue;
        }
        if (open_run) {
            say(text::kLineFeed);
            open_run = false;
        }
        if (ended) return;

        staging.begin();
        for (int b = 0; b < kBands; ++b) {
            for (int u = 0; u < kTilesPerBand; ++u) {
                for (int r = 0; r < 8; ++r) archive.read(&band[r * kWidth + 8 * u], 8);
            }
            staging.write(band.data(), band.size());
        }
        staging.finish();

        archive.seek_cur(kAfterTiles);
        read_palette15(archive, palette);
        std::string name = mode == ConvertMode::kWallpaper
                               ? format("Vmxwp%d%02d.bmp", disc_number, picture)
                               : format("Vmxec%02d.bmp", picture);
        ++picture;
        write_picture(write_dir, name, kHeight, kWidth,
                      run_options.aspect ? RowKind::kIndexedAspect : RowKind::kIndexed);

        archive.seek_cur(kAfterPalette);
        archive.getc();
        if (archive.eof() || archive.error()) return;
    }
}

}  // namespace vmx
