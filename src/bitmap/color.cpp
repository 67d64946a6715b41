#include "bitmap/color.hpp"

namespace vmx {

void read_palette15(host::InStream& archive, Palette& out) {
    for (Rgb& entry : out) {
        auto high = static_cast<std::uint8_t>(archive.getc());
        auto low = static_cast<std::uint8_t>(archive.getc());
        entry = decode_color15(static_cast<Color15>(high << 8 | low));
    }
}

}  // namespace vmx
