/*
 * Fills in BMP headers and turns them into the 54 bytes that start a file, low byte first whatever
 * the host's byte order. The aspect preset changes only the fields that differ from the default
 * one, so apply_default_preset must have run on the same header before it. set_picture_size
 * likewise leaves biSize and biPlanes as they were.
 */
#include "bitmap/bmp_header.hpp"

namespace vmx {

BmpHeader bmp_header;

void apply_default_preset(BmpHeader& header) {
    header = BmpHeader{};
    // 54 header bytes, 1024 of colour table and 320 * 224 = 71680 of pixels.
    header.bfSize = 72758;
    header.bfOffBits = 1078;
    header.biSize = 40;
    header.biWidth = 320;
    header.biHeight = 224;
    header.biPlanes = 1;
    header.biBitCount = 8;
    header.biSizeImage = 71680;
    header.biClrUsed = 256;
}

void apply_aspect_preset(BmpHeader& header) {
    header.biHeight = 256;
    header.biBitCount = 24;
    header.bfOffBits = 54;
    header.biClrUsed = 0;
    // Rows of 320 * 3 = 960 bytes are already a multiple of 4, so no padding enters the size.
    header.bfSize = 320 * 256 * 3 + 54;
    header.biSizeImage = 320 * 256 * 3;
}

void set_picture_size(BmpHeader& header, std::int32_t width, std::int32_t height, int bits) {
    header.biWidth = width;
    header.biHeight = height;
    header.biBitCount = static_cast<std::uint16_t>(bits);
    header.biClrUsed = bits == 8 ? 256 : 0;
    header.bfOffBits = kBmpHeaderSize + (bits == 8 ? kColorTableSize : 0);
    // 10 pixels at 24 bits take 30 bytes, padded to 32; 4 such rows give 128, and bfSize 182. A
    // negative height would wrap here.
    header.biSizeImage =
        bmp_row_bytes(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(bits)) *
        static_cast<std::uint32_t>(height);
    header.bfSize = header.biSizeImage + header.bfOffBits;
}

namespace {

struct LittleEndianWriter {
    std::uint8_t* at;
    void u16(std::uint16_t v) {
        *at++ = static_cast<std::uint8_t>(v);
        *at++ = static_cast<std::uint8_t>(v >> 8);
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void s32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
};

}  // namespace

std::array<std::uint8_t, kBmpHeaderSize> serialize_bmp_header(const BmpHeader& h) {
    std::array<std::uint8_t, kBmpHeaderSize> bytes{};
    bytes[0] = h.bfType[0];  // 0: bfType
    bytes[1] = h.bfType[1];
    // Written field by field, because the struct may have padding after bfType that the file
    // lacks. The writer only moves forward, so the calls must keep the file's order.
    LittleEndianWriter w{bytes.data() + 2};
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

void write_bmp_header(const BmpHeader& header, host::ByteSink& out) {
    auto bytes = serialize_bmp_header(header);
    out.write(bytes.data(), bytes.size());
}

}  // namespace vmx
