#include "bitmap/color.hpp"

namespace vmx {

Palette palette;

void read_palette15(host::InStream& archive, Palette& out) {
    for (Rgb& entry : out) {
        auto high = static_cast<std::uint8_t>(archive.getc());
        auto low = static_cast<std::uint8_t>(archive.getc());
        entry = decode_color15(static_cast<Color15>(high << 8 | low));
    }
}

void write_bmp_palette(const Palette& pal, host::ByteSink& out) {
    std::array<std::uint8_t, 1024> table{};
    for (std::size_t i = 0; i < pal.size(); ++i) {
        table[4 * i] = pal[i].b;
        table[4 * i + 1] = pal[i].g;
        table[4 * i + 2] = pal[i].r;
    }
    out.write(table.data(), table.size());
}

}  // namespace vmx
