#include "bitmap/bmp_file.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "bitmap/rows.hpp"

namespace vmx {

namespace {

const Palette& palette_of(const PictureDescription& picture) {
    static const Palette kNone{};
    return picture.palette != nullptr ? *picture.palette : kNone;
}

std::size_t padded_row_bytes(const PictureDescription& picture) {
    return (picture.row_bytes() + 3) & ~std::size_t{3};
}

}  // namespace

BmpHeader bmp_header_for(const PictureDescription& picture) {
    return bmp_header_for(picture.width, picture.output_height(),
                          picture.kind == RowKind::kIndexed ? 8 : 24);
}

void write_bmp_palette(const Palette& pal, host::ByteSink& out) {
    std::array<std::uint8_t, kColorTableSize> table{};
    write_color_table(pal, ChannelOrder::kBgr, 4, pal.size(), table.data());
    out.write(table.data(), table.size());
}

bool write_bmp(const PictureDescription& picture, host::Source& staged, host::ByteSink& out) {
    const auto header = serialize_bmp_header(bmp_header_for(picture));
    out.write(header.data(), header.size());
    if (picture.kind == RowKind::kIndexed) write_bmp_palette(palette_of(picture), out);
    // Each band's rows in file order, padding included, in one write.
    BandBuffer bands(
        padded_row_bytes(picture), RowOrder::kBottomUp,
        [&](const std::uint8_t* bytes, std::size_t n, std::int32_t) { out.write(bytes, n); });
    return emit_rows(staged, picture, RowOrder::kBottomUp, ChannelOrder::kBgr, bands);
}

bool assemble_bmp(const PictureDescription& picture, host::Source& staged,
                  std::vector<std::uint8_t>& file) {
    const BmpHeader header = bmp_header_for(picture);
    file.resize(header.bfSize);
    const auto serialized = serialize_bmp_header(header);
    std::copy(serialized.begin(), serialized.end(), file.begin());
    if (picture.kind == RowKind::kIndexed) {
        const Palette& pal = palette_of(picture);
        write_color_table(pal, ChannelOrder::kBgr, 4, pal.size(), file.data() + kBmpHeaderSize);
    }
    if (picture.height <= 0 || picture.width <= 0) return true;
    const std::size_t row = picture.row_bytes();
    const std::size_t stride = padded_row_bytes(picture);
    const auto height = static_cast<std::size_t>(picture.output_height());
    std::uint8_t* pixels = file.data() + header.bfOffBits;
    // Bottom-up: the top row lies last.
    InPlace rows({pixels + stride * (height - 1), -static_cast<std::ptrdiff_t>(stride)});
    const bool ok = emit_rows(staged, picture, RowOrder::kTopDown, ChannelOrder::kBgr, rows);
    if (stride != row) {
        for (std::size_t y = 0; y < height; ++y)
            std::memset(pixels + stride * y + row, 0, stride - row);
    }
    return ok;
}

}  // namespace vmx
