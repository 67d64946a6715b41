// The 54-byte BMP file and information header, kept as one record for the whole run.
#pragma once

#include <array>
#include <cstdint>

#include "host/stream.hpp"

namespace vmx {

struct BmpHeader {
    std::uint8_t bfType[2] = {'B', 'M'};
    std::uint32_t bfSize = 0;
    std::uint16_t bfReserved1 = 0;
    std::uint16_t bfReserved2 = 0;
    std::uint32_t bfOffBits = 0;
    std::uint32_t biSize = 0;
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0;
    std::uint16_t biPlanes = 0;
    std::uint16_t biBitCount = 0;
    std::uint32_t biCompression = 0;
    std::uint32_t biSizeImage = 0;
    std::int32_t biXPelsPerMeter = 0;
    std::int32_t biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0;
    std::uint32_t biClrImportant = 0;
};

inline constexpr std::uint32_t kBmpHeaderSize = 54;
inline constexpr std::uint32_t kColorTableSize = 256 * 4;

// The header of the run; the converters adjust its size fields picture by picture.
extern BmpHeader bmp_header;

// 320 x 224, 8 bits with a colour table.
void apply_default_preset(BmpHeader& header);
// 320 x 256, 24 bits: 224 rows stretched by 8/7.
void apply_aspect_preset(BmpHeader& header);

// Bytes of one stored row: BMP rows are padded to a multiple of 4 bytes.
constexpr std::uint32_t bmp_row_bytes(std::uint32_t width, std::uint32_t bits) {
    return (width * bits / 8 + 3) & ~3u;
}

// Sets the size and depth fields for a picture of width x height at 8 or 24 bits, by the rules
// that tie them together.
void set_picture_size(BmpHeader& header, std::int32_t width, std::int32_t height, int bits);

std::array<std::uint8_t, kBmpHeaderSize> serialize_bmp_header(const BmpHeader& header);
void write_bmp_header(const BmpHeader& header, host::ByteSink& out);

}  // namespace vmx
