// Background, ending and staff-roll archives: tiled pictures of any size behind a big-endian
// record header, in two layouts, selectable by picture number.
#include <array>
#include <cstdint>
#include <vector>

#include "bitmap/archive.hpp"
#include "bitmap/bmp_header.hpp"
#include "bitmap/color.hpp"
#include "bitmap/rows.hpp"
#include "cli/disc_check.hpp"
#include "cli/messages.hpp"
#include "cli/options.hpp"
#include "convert/convert.hpp"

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
    auto w = [&](int i) { return static_cast<std::int64_t>(h.word[i]); };
    if (ending) return {w(4), w(5), w(6) - w(3) - 32, w(6) + w(7) - 24, 0, 8};
    return {w(2), w(3), w(4) - w(1) - 32, w(6) + w(7), w(7), 64};
}

void announce_range() {
    const int low = run_options.range_low;
    const int high = run_options.range_high;
    if (low <= 0 && high >= 1000) {
        say(text::kRangeAll);
        return;
    }
    if (low == high) {
        say(text::kRangeNumber, low);
    } else {
        if (low > 0) say(text::kRangeLow, low);
        say(text::kRangeDash);
        if (high < 1000) say(text::kRangeNumber, high);
    }
    say(text::kRangeEnd);
}

// Tile rows of 8 pixel rows; each staged row is width bytes. Columns past the width, present
// when it is not a multiple of 8, are read to keep the archive position and then dropped.
void stage_tiles(std::int32_t width, std::int32_t height) {
    const std::int32_t tiles = (width + 7) / 8;
    const std::size_t stride = static_cast<std::size_t>(tiles) * 8;
    std::vector<std::uint8_t> strip(stride * 8);
    staging.begin();
    for (std::int32_t ty = 0; ty < height; ty += 8) {
        for (std::int32_t t = 0; t < tiles; ++t) {
            for (std::size_t r = 0; r < 8; ++r) archive.read(&strip[r * stride + 8 * t], 8);
        }
        for (std::size_t r = 0; r < 8; ++r) {
            staging.write(&strip[r * stride], static_cast<std::size_t>(width));
        }
    }
    staging.finish();
}

std::string output_name(ConvertMode mode, int number) {
    switch (mode) {
        case ConvertMode::kEnding:
            return format("Vmxed%03d.bmp", number);
        case ConvertMode::kStaffRoll:
            return format("Vmxes%03d.bmp", number);
        default:
            return format("Vmxn%d%03d.bmp", disc_number, number);
    }
}

bool archive_finished() {
    return archive.eof() || archive.error();
}

// The one-byte read before the next sector boundary that every record ends with.
bool next_record() {
    skip_to_sector_end(archive, -1);
    archive.getc();
    return !archive_finished();
}

}  // namespace

void convert_background(ConvertMode mode, const std::string& write_dir,
                        const std::string& /*read_drive*/) {
    const bool ending = mode != ConvertMode::kBackground;
    const bool aspect = run_options.aspect != 0;
    announce_range();

    int number = 1;
    std::array<std::uint8_t, 32> header_bytes{};
    for (;;) {
        archive.read(header_bytes.data(), header_bytes.size());
        if (archive_finished()) break;
        const Layout layout = read_layout(decode_header(header_bytes.data()), ending);

        if (number < run_options.range_low) {
            // A length that would move the archive backwards could loop for ever.
            if (layout.skip_length < 0) fatal(text::kBadHeader, number);
            ++number;
            archive.seek_cur(layout.skip_length);
            if (!next_record()) break;
            continue;
        }

        if (layout.width <= 0 || layout.height <= 0 || layout.width > kMaxPictureSide ||
            layout.height > kMaxPictureSide || layout.trailer < 0) {
            fatal(text::kBadHeader, number);
        }
        const auto width = static_cast<std::int32_t>(layout.width);
        const auto height = static_cast<std::int32_t>(layout.height);
        archive.seek_cur(layout.to_tiles);
        stage_tiles(width, height);
        if (layout.palette_gap > 0) archive.seek_cur(layout.palette_gap);
        read_palette15(archive, palette);

        const std::string name = output_name(mode, number);
        ++number;
        set_picture_size(bmp_header, width, aspect ? aspect_height(height) : height,
                         aspect ? 24 : 8);
        write_picture(write_dir, name, height, width,
                      aspect ? RowKind::kIndexedAspect : RowKind::kIndexed);
        bmp_header.biHeight = height;

        archive.seek_cur(layout.trailer);
        if (!next_record()) break;
        if (number > run_options.range_high) break;
    }

    if (!staging.created()) fatal(text::kNoPicture);
}

}  // namespace vmx
