// Background, ending and staff-roll archives: tiled pictures of any size behind a big-endian
// record header, in two layouts, selectable by picture number.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "bitmap/archive.hpp"
#include "bitmap/color.hpp"
#include "convert/commands.hpp"
#include "convert/convert.hpp"
#include "messages/messages.hpp"

namespace vmx {

namespace {

struct PictureRecordHeader {
    std::array<std::int32_t, 8> word{};
};

PictureRecordHeader decode_header(const std::uint8_t* bytes) {
    std::array<std::uint32_t, 8> raw{};
    read_be32_array(raw.data(), bytes, raw.size());
    PictureRecordHeader h;
    for (std::size_t i = 0; i < raw.size(); ++i) h.word[i] = static_cast<std::int32_t>(raw[i]);
    return h;
}

// The words the two layouts take, widened so that no sum of them can overflow.
struct Layout {
    std::int64_t width;
    std::int64_t height;
    std::int64_t palette_gap;
    std::int64_t skip_length;  // from the end of the header, for a record passed over
    std::int64_t trailer;      // after the palette; background layout only
    std::int64_t to_tiles;     // from the end of the header to the tile data
};

Layout read_layout(const PictureRecordHeader& h, bool ending) {
    auto w = [&](std::size_t i) { return static_cast<std::int64_t>(h.word[i]); };
    if (ending) return {w(4), w(5), w(6) - w(3) - 32, w(6) + w(7) - 24, 0, 8};
    return {w(2), w(3), w(4) - w(1) - 32, w(6) + w(7), w(7), 64};
}

// Tile rows of 8 pixel rows; each staged row is width bytes. Columns past the width, present
// when it is not a multiple of 8, are read to keep the archive position and then dropped.
void stage_tiles(host::InStream& archive, Staging& staging, std::int32_t width,
                 std::int32_t height) {
    const std::int32_t tiles = (width + 7) / 8;
    const std::size_t stride = static_cast<std::size_t>(tiles) * 8;
    std::vector<std::uint8_t> strip(stride * 8);
    staging.begin();
    for (std::int32_t ty = 0; ty < height; ty += 8) {
        if (stride == static_cast<std::size_t>(width)) {
            // Rows of whole tiles lie one after the other as staged.
            stage_in_place(staging, strip.data(), strip.size(), [&](std::uint8_t* place) {
                read_tile_band(archive, place, stride, tiles);
            });
            continue;
        }
        read_tile_band(archive, strip.data(), stride, tiles);
        for (std::size_t r = 0; r < 8; ++r) {
            staging.write(&strip[r * stride], static_cast<std::size_t>(width));
        }
    }
    staging.finish();
}

// The bytes stage_tiles reads for a picture of this size.
std::int64_t tile_bytes(std::int32_t width, std::int32_t height) {
    return std::int64_t{(width + 7) / 8} * ((height + 7) / 8) * 64;
}

[[noreturn]] void bad_header(int number) {
    throw ConversionFailure{Fault::kBadHeader, number, {}};
}

// A header a record of the range may have: a picture's size, no trailer of negative length.
bool describes_picture(const Layout& layout) {
    return layout.width > 0 && layout.height > 0 && layout.width <= kMaxPictureSide &&
           layout.height <= kMaxPictureSide && layout.trailer >= 0;
}

constexpr std::int64_t kPaletteBytes = 2 * static_cast<std::int64_t>(std::tuple_size_v<Palette>);

// Where the walk of a converted record leaves it, from the end of its header.
std::int64_t converted_length(const Layout& layout) {
    return layout.to_tiles +
           tile_bytes(static_cast<std::int32_t>(layout.width),
                      static_cast<std::int32_t>(layout.height)) +
           std::max<std::int64_t>(layout.palette_gap, 0) + kPaletteBytes + layout.trailer;
}

// A record start as a search past damage trusts it, at a sector boundary: a header that
// describes a picture, whose skip length leads into the same sector as the picture's own size,
// as in every record the archives hold. Tile or palette bytes seldom pass both.
bool starts_record(const Layout& layout) {
    if (!describes_picture(layout) || layout.skip_length < 0) return false;
    constexpr std::int64_t kHeader = 32;
    return (kHeader + layout.skip_length) / kSectorSize ==
           (kHeader + converted_length(layout)) / kSectorSize;
}

// For a walk past damage: the record at record (picture number) has a header that cannot be read
// or that no picture has. Looks for the next record at the following sector boundaries, forward
// only, to the end of the archive; true, with the stream at its start, where one is found. The
// writer is told what was passed over either way.
bool find_next_record(host::InStream& archive, PictureWriter& writer, std::uint64_t record,
                      int number, bool ending) {
    PassedOver passed;
    passed.from = record;
    passed.number = number;
    passed.unreadable = archive.error();
    passed.unreadable_at = archive.error_offset();
    std::array<std::uint8_t, 32> bytes{};
    for (std::uint64_t at = sector_end_target(record, 0);; at += kSectorSize) {
        archive.clear_error();
        archive.seek(static_cast<std::int64_t>(at));
        archive.read(bytes.data(), bytes.size());
        if (archive.eof()) {
            passed.kind = PassedOver::Kind::kNotFound;
            passed.to = at;
            passed.searched = true;
            writer.passed_over(passed);
            return false;
        }
        if (archive.error()) continue;
        if (starts_record(read_layout(decode_header(bytes.data()), ending))) {
            archive.seek(static_cast<std::int64_t>(at));
            passed.kind = PassedOver::Kind::kLostHeader;
            passed.to = at;
            writer.passed_over(passed);
            return true;
        }
    }
}

}  // namespace

int convert_background(ConvertMode mode, ConversionContext& context) {
    host::InStream& archive = context.archive;
    const RunOptions& options = context.options;
    const Command& command = command_for(mode);
    const bool ending = mode != ConvertMode::kBackground;
    context.observer.range_announced(options.range_low, options.range_high);

    int number = 1;
    int written = 0;
    int passed = 0;  // records the writer did not want staged
    bool stopped = false;
    std::array<std::uint8_t, 32> header_bytes{};
    Palette palette{};
    for (;;) {
        const std::uint64_t record = archive.tell();
        archive.read(header_bytes.data(), header_bytes.size());
        if (archive_finished(archive)) {
            if (!goes_past(archive, context.writer) ||
                !find_next_record(archive, context.writer, record, number, ending))
                break;
            if (++number > options.range_high) break;
            continue;
        }
        const Layout layout = read_layout(decode_header(header_bytes.data()), ending);

        if (number < options.range_low) {
            // A length that would move the archive backwards could loop for ever.
            if (layout.skip_length < 0) bad_header(number);
            ++number;
            archive.seek_cur(layout.skip_length);
            if (!next_record(archive)) break;
            continue;
        }

        if (!describes_picture(layout)) {
            if (!context.writer.walks_past_damage() ||
                !find_next_record(archive, context.writer, record, number, ending))
                bad_header(number);
            if (++number > options.range_high) break;
            continue;
        }
        const auto width = static_cast<std::int32_t>(layout.width);
        const auto height = static_cast<std::int32_t>(layout.height);
        const PictureWriter::Answer answer = context.writer.offer(number);
        if (answer == PictureWriter::Answer::kStop) {
            stopped = true;
            break;
        }
        if (answer == PictureWriter::Answer::kPass) {
            // Where the whole walk of the record would end, without reading its tiles.
            ++number;
            ++passed;
            archive.seek_cur(layout.to_tiles + tile_bytes(width, height) +
                             std::max<std::int64_t>(layout.palette_gap, 0) +
                             2 * static_cast<std::int64_t>(palette.size()) + layout.trailer);
            if (!next_record(archive, context.writer, record, number - 1)) break;
            if (number > options.range_high) break;
            continue;
        }
        archive.seek_cur(layout.to_tiles);
        stage_tiles(archive, context.staging, width, height);
        if (layout.palette_gap > 0) archive.seek_cur(layout.palette_gap);
        read_palette15(archive, palette);

        const PictureDescription description =
            staged_picture(context, command, number, record, width, height, &palette);
        ++number;
        deliver_picture(context, description);
        ++written;

        archive.seek_cur(layout.trailer);
        if (!next_record(archive, context.writer, record, number - 1)) break;
        if (number > options.range_high) break;
    }

    if (written == 0 && passed == 0 && !stopped) throw ConversionFailure{Fault::kNoPicture, 0, {}};
    return written;
}

}  // namespace vmx
