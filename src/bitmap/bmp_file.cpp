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

bool write_bmp(const PictureDescription& picture, host::Source& staged, host::ByteSink& out,
               std::vector<std::uint8_t>& buffer) {
    const auto header = serialize_bmp_header(bmp_header_for(picture));
    std::vector<std::uint8_t> lead(header.begin(), header.end());
    if (picture.kind == RowKind::kIndexed) {
        const Palette& pal = palette_of(picture);
        lead.resize(kBmpHeaderSize + kColorTableSize);
        write_color_table(pal, ChannelOrder::kBgr, 4, pal.size(), lead.data() + kBmpHeaderSize);
    }
    // Each band's rows in file order, padding included, in one write; the header and colour
    // table go with the first.
    BandBuffer bands(
        picture.row_bytes(), padded_row_bytes(picture), RowOrder::kBottomUp,
        [&](const std::uint8_t* bytes, std::size_t n, std::int32_t) { out.write(bytes, n); }, lead,
        buffer);
    const bool ok = emit_rows(staged, picture, RowOrder::kBottomUp, ChannelOrder::kBgr, bands);
    bands.finish();
    return ok;
}

bool write_bmp(const PictureDescription& picture, host::Source& staged, host::ByteSink& out) {
    std::vector<std::uint8_t> buffer;
    return write_bmp(picture, staged, out, buffer);
}

}  // namespace vmx
