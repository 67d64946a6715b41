// The BMP form: header, the colour table for plain indexed pictures, rows bottom-up in blue,
// green, red order, each padded to 4 bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "bitmap/bmp_header.hpp"
#include "bitmap/picture.hpp"
#include "host/stream.hpp"

namespace vmx {

// The header of a picture: 8 bits with a colour table for plain indexed rows, else 24 bits.
BmpHeader bmp_header_for(const PictureDescription& picture);

// The colour table of an 8-bit BMP: blue, green, red, 0 for each entry.
void write_bmp_palette(const Palette& pal, host::ByteSink& out);

// The whole file, band by band. False when staged rows could not be read back.
bool write_bmp(const PictureDescription& picture, host::Source& staged, host::ByteSink& out);
// The same, the bands put together in buffer, which the caller may keep for the next picture.
bool write_bmp(const PictureDescription& picture, host::Source& staged, host::ByteSink& out,
               std::vector<std::uint8_t>& buffer);

}  // namespace vmx
