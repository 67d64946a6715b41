// PNG encoding through libpng: plain palette pictures as indexed 8-bit PNG with their whole
// 256-entry palette, everything else (direct colour, the 7-to-8 stretch) as 24-bit RGB.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bitmap/color.hpp"
#include "bitmap/picture.hpp"
#include "host/stream.hpp"

namespace vmx {

struct PngImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Indexed: rows of width palette indices, and the palette goes into PLTE. RGB: rows of
    // 3 * width bytes, red first.
    bool indexed = false;
    const Palette* palette = nullptr;
};

// The bytes of one row of the image.
constexpr std::size_t png_row_bytes(const PngImage& image) {
    return static_cast<std::size_t>(image.width) * (image.indexed ? 1 : 3);
}

// Streams one image into a sink: the header on construction, rows top row first, the end on
// finish(). Memory stays at the compressor's buffers, whatever the size of the image.
class PngEncoder {
  public:
    PngEncoder(host::ByteSink& out, const PngImage& image);
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // count consecutive rows, each png_row_bytes() long.
    void write_rows(const std::uint8_t* rows, std::int32_t count);
    // Writes the end of the image. False when libpng failed or the rows were not the picture's;
    // error() then says why. Write errors are the sink's to report.
    bool finish();
    const std::string& error() const;

    // What libpng's callbacks reach through its user pointers.
    struct State;

  private:
    std::unique_ptr<State> state_;
};

// The whole file of a staged picture, rows top-down and red first. False when the encoder failed
// (reason says why) or staged rows could not be read back.
bool write_png(const PictureDescription& picture, host::Source& staged, host::ByteSink& out,
               std::string& reason);

}  // namespace vmx
