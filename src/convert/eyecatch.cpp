// Eyecatch and wallpaper archives: 37-sector records of 320 x 224 tiled pictures, and
// one-sector placeholder records that yield no picture.
#include <array>
#include <cstring>

#include "bitmap/archive.hpp"
#include "bitmap/color.hpp"
#include "convert/commands.hpp"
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
// Adds up as header 64, tiles 71680, kAfterTiles 1984, palette 512, kAfterPalette 1535 and one
// byte read by getc: 75776.
constexpr std::int64_t kRecordSize = 37 * 2048;

}  // namespace

int convert_eyecatch_wallpaper(ConvertMode mode, ConversionContext& context) {
    host::InStream& archive = context.archive;
    const Command& command = command_for(mode);
    int picture = 1;
    int written = 0;
    bool open_run = false;
    std::array<std::uint8_t, kHeaderSize> header{};
    std::array<std::uint8_t, 8 * kWidth> band{};
    Palette palette{};

    for (;;) {
        const std::uint64_t record = archive.tell();
        archive.read(header.data(), header.size());
        bool ended = archive_finished(archive);
        if (!ended && std::memcmp(header.data(), kPlaceholderMarker.data(), 10) == 0) {
            archive.seek_cur(kPlaceholderRest);
            context.observer.placeholder(record);
            open_run = true;
            continue;
        }
        if (open_run) {
            context.observer.placeholders_ended();
            open_run = false;
        }
        if (ended) {
            // Nothing tells a picture record's start: after a header that cannot be read (a
            // placeholder of one sector or a picture of 37), the walk cannot know where to go on.
            if (goes_past(archive, context.writer))
                lost_for_good(archive, context.writer, record, picture);
            return written;
        }

        const PictureWriter::Answer answer = context.writer.offer(picture);
        if (answer == PictureWriter::Answer::kStop) return written;
        if (answer == PictureWriter::Answer::kPass) {
            // The same last byte the whole walk ends the record with.
            ++picture;
            archive.seek(static_cast<std::int64_t>(record) + kRecordSize - 1);
            archive.getc();
            if (archive_finished(archive) &&
                !went_past(archive, context.writer, record, picture - 1))
                return written;
            continue;
        }

        context.staging.begin();
        for (int b = 0; b < kBands; ++b) {
            stage_in_place(context.staging, band.data(), band.size(), [&](std::uint8_t* place) {
                read_tile_band(archive, place, kWidth, kTilesPerBand);
            });
        }
        context.staging.finish();

        archive.seek_cur(kAfterTiles);
        read_palette15(archive, palette);
        const PictureDescription description =
            staged_picture(context, command, picture, record, kWidth, kHeight, &palette);
        ++picture;
        deliver_picture(context, description);
        ++written;

        archive.seek_cur(kAfterPalette);
        archive.getc();
        if (archive_finished(archive) && !went_past(archive, context.writer, record, picture - 1))
            return written;
    }
}

}  // namespace vmx
