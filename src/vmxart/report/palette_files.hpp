// A picture's 256 colours as a file that paint programs read: Adobe's colour table (ACT), a GIMP
// palette (GPL) or a Paint Shop Pro palette (JASC-PAL). Pure writers; the colours in index order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bitmap/color.hpp"

namespace vmx::art {

enum class PaletteFormat { kAct, kGpl, kPal };

// "act", "gpl", "pal": the file extension and the name --palette takes.
const char* palette_extension(PaletteFormat format);
std::optional<PaletteFormat> palette_format_named(std::string_view name);

// The whole file. name is the palette's name where the format has one (GPL): the picture's stem.
std::string palette_file(PaletteFormat format, const Palette& palette, const std::string& name);

}  // namespace vmx::art
