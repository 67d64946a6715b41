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

// Plain indexed rows held bottom-up in memory, unpadded, are already the file's rows: header
// and colour table, then the rows, go out in one gathered write, with no copy. False when the
// rows are not so.
bool write_held_rows(const PictureDescription& picture, host::Source& staged,
                     const std::vector<std::uint8_t>& lead, host::ByteSink& out) {
    const auto* held = dynamic_cast<const HeldRows*>(&staged);
    const std::size_t row = picture.row_bytes();
    if (held == nullptr || picture.kind != RowKind::kIndexed || picture.height <= 0 || row == 0 ||
        held->bottom_up_row() != row || padded_row_bytes(picture) != row ||
        held->size() != row * static_cast<std::size_t>(picture.height))
        return false;
    const std::array<host::BytePiece, 2> pieces{
        {{lead.data(), lead.size()}, {held->data(), held->size()}}};
    out.write_gathered(pieces);
    return true;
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
    if (write_held_rows(picture, staged, lead, out)) return true;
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
