#include "vmxart/report/palette_files.hpp"

#include <cstdio>

namespace vmx::art {

const char* palette_extension(PaletteFormat format) {
    switch (format) {
        case PaletteFormat::kAct:
            return "act";
        case PaletteFormat::kGpl:
            return "gpl";
        case PaletteFormat::kPal:
            break;
    }
    return "pal";
}

std::optional<PaletteFormat> palette_format_named(std::string_view name) {
    for (PaletteFormat f : {PaletteFormat::kAct, PaletteFormat::kGpl, PaletteFormat::kPal}) {
        if (name == palette_extension(f)) return f;
    }
    return std::nullopt;
}

std::string palette_file(PaletteFormat format, const Palette& palette, const std::string& name) {
    std::string out;
    char line[64];
    switch (format) {
        case PaletteFormat::kAct:
            // 768 bytes, red, green, blue per entry; the 772-byte form's count and transparent
            // index are left out, as they are for a full table of 256.
            for (const Rgb& c : palette) {
                out += static_cast<char>(c.r);
                out += static_cast<char>(c.g);
                out += static_cast<char>(c.b);
            }
            break;
        case PaletteFormat::kGpl:
            // GIMP's own layout: three right-aligned columns, a tab, the colour's name.
            out = "GIMP Palette\nName: " + name + "\nColumns: 16\n#\n";
            for (std::size_t i = 0; i < palette.size(); ++i) {
                std::snprintf(line, sizeof line, "%3u %3u %3u\tIndex %zu\n", unsigned{palette[i].r},
                              unsigned{palette[i].g}, unsigned{palette[i].b}, i);
                out += line;
            }
            break;
        case PaletteFormat::kPal:
            // Paint Shop Pro's text form, whose lines end in CR LF.
            out = "JASC-PAL\r\n0100\r\n256\r\n";
            for (const Rgb& c : palette) {
                std::snprintf(line, sizeof line, "%u %u %u\r\n", unsigned{c.r}, unsigned{c.g},
                              unsigned{c.b});
                out += line;
            }
            break;
    }
    return out;
}

}  // namespace vmx::art
