// The mini-game archive: 640 x 448 pictures drawn from a tile pool through two tile maps, the
// palette in the sector after the highest tile used.
#include <algorithm>
#include <array>
#include <vector>

#include "bitmap/archive.hpp"
#include "bitmap/color.hpp"
#include "bitmap/staging.hpp"
#include "convert/commands.hpp"
#include "convert/convert.hpp"

namespace vmx {

namespace {

constexpr std::int32_t kWidth = 640;
constexpr std::int32_t kHeight = 448;
constexpr int kTileColumns = kWidth / 8;
constexpr int kTileRows = kHeight / 8;
constexpr int kLeftColumns = 64;
constexpr std::size_t kRowBytes = kWidth;
constexpr std::size_t kPictureBytes = kRowBytes * kHeight;
// The left map needs 64 x 56 entries of 4 bytes, 0x3800 in all, and so ends before this offset.
// The right map needs 16 x 56, 0xE00 bytes, and ends at 0x4E00, before the tile pool.
constexpr std::uint64_t kRightMap = 0x4000;
constexpr std::uint64_t kTilePool = 0x5008;

// The low half of an entry counts in half tiles: 0x00030006 names tile 3. The upper 16 bits are
// dropped, so no tile number exceeds 32767.
constexpr std::uint32_t tile_number(std::uint32_t entry) {
    return (entry & 0xFFFF) / 2;
}

}  // namespace

int convert_minigame(ConvertMode mode, ConversionContext& context) {
    host::InStream& archive = context.archive;
    const Command& command = command_for(mode);
    std::vector<std::uint8_t> strip(8 * static_cast<std::size_t>(kWidth));
    std::array<std::uint8_t, 4 * kLeftColumns> left_entries{};
    std::array<std::uint8_t, 4 * (kTileColumns - kLeftColumns)> right_entries{};
    std::array<std::uint32_t, kTileColumns> tiles{};
    Palette palette{};
    int written = 0;
    for (int number = 1;;) {
        std::uint32_t left = 0;
        std::uint32_t right = 0;
        std::uint32_t highest = 0;
        const std::uint64_t record = archive.tell();
        if (probe_end(archive)) {
            // Only the tile maps at a record's start say where it ends.
            if (goes_past(archive, context.writer))
                lost_for_good(archive, context.writer, record, number);
            return written;
        }
        bool maps_whole = true;  // every map entry could be read: the record's end is known

        const PictureWriter::Answer answer = context.writer.offer(number);
        if (answer == PictureWriter::Answer::kStop) return written;
        // A record passed over is walked through its maps only: they say where it ends.
        const bool take = answer == PictureWriter::Answer::kTake;
        // A plain picture is gathered straight into the bottom-up rows a BMP stores, where
        // the staging holds it so.
        std::uint8_t* bottom_up = nullptr;
        if (take) {
            context.staging.begin();
            if (context.options.aspect == 0)
                bottom_up = context.staging.bottom_up_room(kWidth, kPictureBytes);
        }
        for (int tr = 0; tr < kTileRows; ++tr) {
            // A tile row's entries lie together in each map: read once per map, not per tile.
            archive.seek(static_cast<std::int64_t>(record + 4 * left));
            std::size_t got = archive.read(left_entries.data(), left_entries.size());
            archive.seek(static_cast<std::int64_t>(record + kRightMap + 4 * right));
            got += archive.read(right_entries.data(), right_entries.size());
            maps_whole = maps_whole && got == left_entries.size() + right_entries.size();
            left += kLeftColumns;
            right += kTileColumns - kLeftColumns;
            for (int tc = 0; tc < kTileColumns; ++tc) {
                const std::uint8_t* entry =
                    tc < kLeftColumns
                        ? &left_entries[4 * static_cast<std::size_t>(tc)]
                        : &right_entries[4 * static_cast<std::size_t>(tc - kLeftColumns)];
                tiles[static_cast<std::size_t>(tc)] = tile_number(read_be32(entry));
                highest = std::max(highest, tiles[static_cast<std::size_t>(tc)]);
            }
            if (!take) continue;
            if (bottom_up != nullptr) {
                read_pool_tiles(archive, record + kTilePool, tiles.data(), kTileColumns,
                                bottom_up_row_at(bottom_up, kRowBytes, kHeight,
                                                 8 * static_cast<std::size_t>(tr)),
                                -static_cast<std::ptrdiff_t>(kRowBytes));
                continue;
            }
            stage_in_place(context.staging, strip.data(), strip.size(), [&](std::uint8_t* place) {
                read_pool_tiles(archive, record + kTilePool, tiles.data(), kTileColumns, place,
                                kWidth);
            });
        }

        archive.seek(static_cast<std::int64_t>(record + kTilePool + 64ull * highest + 64));
        skip_to_sector_end(archive, 0);
        if (!take) {
            ++number;
            archive.seek_cur(2 * static_cast<std::int64_t>(palette.size()));
            if (!next_record(archive, context.writer, record, number - 1, maps_whole))
                return written;
            continue;
        }
        context.staging.finish();
        read_palette15(archive, palette);

        const PictureDescription description =
            staged_picture(context, command, number, record, kWidth, kHeight, &palette);
        ++number;
        deliver_picture(context, description);
        ++written;

        if (!next_record(archive, context.writer, record, number - 1, maps_whole)) return written;
    }
}

}  // namespace vmx
