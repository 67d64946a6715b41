/*
 * Reads palettes from the archive's 15-bit words and lays them out as colour tables for output
 * files.
 */
#include "bitmap/color.hpp"

namespace vmx {

void read_palette15(host::InStream& archive, Palette& out) {
    for (Rgb& entry : out) {
        // Two statements, because the order of two getc calls within one expression is not fixed.
        auto high = static_cast<std::uint8_t>(archive.getc());
        auto low = static_cast<std::uint8_t>(archive.getc());
        entry = decode_color15(static_cast<Color15>(high << 8 | low));
    }
}

void write_color_table(const Palette& pal, ChannelOrder channels, std::size_t entry_bytes,
                       std::size_t count, std::uint8_t* dst) {
    const bool bgr = channels == ChannelOrder::kBgr;
    // count must not exceed the palette's 256 entries.
    for (std::size_t i = 0; i < count; ++i, dst += entry_bytes) {
        const Rgb& c = pal[i];
        dst[0] = bgr ? c.b : c.r;
        dst[1] = c.g;
        dst[2] = bgr ? c.r : c.b;
        if (entry_bytes == 4) dst[3] = 0;
    }
}

}  // namespace vmx
