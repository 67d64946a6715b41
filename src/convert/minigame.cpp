// The mini-game archive: 640 x 448 pictures drawn from a tile pool through two tile maps, the
// palette in the sector after the highest tile used.
#include <array>
#include <vector>

#include "bitmap/archive.hpp"
#include "bitmap/bmp_header.hpp"
#include "bitmap/color.hpp"
#include "bitmap/rows.hpp"
#include "cli/messages.hpp"
#include "cli/options.hpp"
#include "convert/convert.hpp"

namespace vmx {

namespace {

constexpr std::int32_t kWidth = 640;
constexpr std::int32_t kHeight = 448;
constexpr int kTileColumns = kWidth / 8;
constexpr int kTileRows = kHeight / 8;
constexpr int kLeftColumns = 64;
constexpr std::uint64_t kRightMap = 0x4000;
constexpr std::uint64_t kTilePool = 0x5008;

constexpr std::uint32_t tile_number(std::uint32_t entry) {
    return (entry & 0xFFFF) / 2;
}

}  // namespace

void convert_minigame(ConvertMode /*mode*/, const std::string& write_dir,
                      const std::string& /*read_drive*/) {
    const bool aspect = run_options.aspect != 0;
    std::vector<std::uint8_t> strip(8 * static_cast<std::size_t>(kWidth));
    for (int number = 1;;) {
        std::uint32_t left = 0;
        std::uint32_t right = 0;
        std::uint32_t highest = 0;
        if (probe_end(archive)) return;
        const std::uint64_t record = archive.tell();

        staging.begin();
        for (int tr = 0; tr < kTileRows; ++tr) {
            for (int tc = 0; tc < kTileColumns; ++tc) {
                std::uint64_t entry_at =
                    tc < kLeftColumns ? record + 4 * left++ : record + kRightMap + 4 * right++;
                std::array<std::uint8_t, 4> entry{};
                archive.seek(static_cast<std::int64_t>(entry_at));
                archive.read(entry.data(), entry.size());
                std::uint32_t tile = tile_number(read_be32(entry.data()));
                archive.seek(static_cast<std::int64_t>(record + kTilePool + 64ull * tile));
                if (tile > highest) highest = tile;
                for (int r = 0; r < 8; ++r) {
                    archive.read(&strip[static_cast<std::size_t>(r * kWidth + 8 * tc)], 8);
                }
            }
            staging.write(strip.data(), strip.size());
        }
        staging.finish();

        archive.seek(static_cast<std::int64_t>(record + kTilePool + 64ull * highest + 64));
        skip_to_sector_end(archive, 0);
        read_palette15(archive, palette);

        const std::string name = format("Vmxmn%02d.bmp", number);
        ++number;
        set_picture_size(bmp_header, kWidth, aspect ? aspect_height(kHeight) : kHeight,
                         aspect ? 24 : 8);
        write_picture(write_dir, name, kHeight, kWidth,
                      aspect ? RowKind::kIndexedAspect : RowKind::kIndexed);
        bmp_header.biHeight = kHeight;

        skip_to_sector_end(archive, -1);
        archive.getc();
        if (archive.eof() || archive.error()) return;
    }
}

}  // namespace vmx
