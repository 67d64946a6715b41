// The 54-byte BMP file and information header.
#pragma once

#include <array>
#include <cstdint>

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

// Bytes of one stored row: BMP rows are padded to a multiple of 4 bytes.
constexpr std::uint32_t bmp_row_bytes(std::uint32_t width, std::uint32_t bits) {
    return (width * bits / 8 + 3) & ~3u;
}

// The header of a picture of width x height at 8 bits (with a colour table) or 24 bits, by the
// rules that tie its size fields together.
constexpr BmpHeader bmp_header_for(std::int32_t width, std::int32_t height, int bits) {
    BmpHeader header;
    header.biSize = 40;
    header.biPlanes = 1;
    header.biWidth = width;
    header.biHeight = height;
    header.biBitCount = static_cast<std::uint16_t>(bits);
    header.biClrUsed = bits == 8 ? 256 : 0;
    header.bfOffBits = kBmpHeaderSize + (bits == 8 ? kColorTableSize : 0);
    header.biSizeImage =
        bmp_row_bytes(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(bits)) *
        static_cast<std::uint32_t>(height);
    header.bfSize = header.biSizeImage + header.bfOffBits;
    return header;
}

// The two fixed pictures: 320 x 224 at 8 bits with a colour table, and the same stretched to
// 320 x 256 at 24 bits.
inline constexpr BmpHeader kDefaultPreset = [] {
    BmpHeader header;
    header.bfSize = 72758;
    header.bfOffBits = 1078;
    header.biSize = 40;
    header.biWidth = 320;
    header.biHeight = 224;
    header.biPlanes = 1;
    header.biBitCount = 8;
    header.biSizeImage = 71680;
    header.biClrUsed = 256;
    return header;
}();
inline constexpr BmpHeader kAspectPreset = [] {
    BmpHeader header = kDefaultPreset;
    header.biHeight = 256;
    header.biBitCount = 24;
    header.bfOffBits = 54;
    header.biClrUsed = 0;
    header.bfSize = 320 * 256 * 3 + 54;
    header.biSizeImage = 320 * 256 * 3;
    return header;
}();

namespace detail {
struct LittleEndianWriter {
    std::uint8_t* at;
    constexpr void u16(std::uint16_t v) {
        *at++ = static_cast<std::uint8_t>(v);
        *at++ = static_cast<std::uint8_t>(v >> 8);
    }
    constexpr void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    constexpr void s32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
};
}  // namespace detail

constexpr std::array<std::uint8_t, kBmpHeaderSize> serialize_bmp_header(const BmpHeader& h) {
    std::array<std::uint8_t, kBmpHeaderSize> bytes{};
    bytes[0] = h.bfType[0];  // 0: bfType
    bytes[1] = h.bfType[1];
    detail::LittleEndianWriter w{bytes.data() + 2};
    w.u32(h.bfSize);           // 2: bfSize
    w.u16(h.bfReserved1);      // 6: bfReserved1
    w.u16(h.bfReserved2);      // 8: bfReserved2
    w.u32(h.bfOffBits);        // 10: bfOffBits
    w.u32(h.biSize);           // 14: biSize
    w.s32(h.biWidth);          // 18: biWidth
    w.s32(h.biHeight);         // 22: biHeight
    w.u16(h.biPlanes);         // 26: biPlanes
    w.u16(h.biBitCount);       // 28: biBitCount
    w.u32(h.biCompression);    // 30: biCompression
    w.u32(h.biSizeImage);      // 34: biSizeImage
    w.s32(h.biXPelsPerMeter);  // 38: biXPelsPerMeter
    w.s32(h.biYPelsPerMeter);  // 42: biYPelsPerMeter
    w.u32(h.biClrUsed);        // 46: biClrUsed
    w.u32(h.biClrImportant);   // 50: biClrImportant
    return bytes;
}

// The fixed pictures are the general rule applied to their sizes, so every picture's header
// comes from bmp_header_for.
static_assert(serialize_bmp_header(kDefaultPreset) ==
              serialize_bmp_header(bmp_header_for(320, 224, 8)));
static_assert(serialize_bmp_header(kAspectPreset) ==
              serialize_bmp_header(bmp_header_for(320, 256, 24)));

}  // namespace vmx
