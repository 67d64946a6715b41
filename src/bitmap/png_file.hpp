// The PNG form: plain palette pictures as indexed 8-bit PNG whose PLTE holds the colours up to
// the highest index the picture uses (the indices as they are), everything else (direct colour,
// the 7-to-8 stretch) as 24-bit RGB, red first, or as indexed PNG of its own colours where 256
// are enough (the pixels the same). A compact image (PngImage::compact) holds the same indices and
// colours in as few bits as they need, filtered and compressed into the smallest file found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bitmap/color.hpp"
#include "bitmap/picture.hpp"
#include "host/stream.hpp"

namespace vmx {

// Filtered image data up to this size is compressed in one piece by libdeflate, which is several
// times faster than zlib; a larger image streams through zlib, so that memory stays bounded.
inline constexpr std::size_t kPngWholeLimit = 8 * 1024 * 1024;

struct PngImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Indexed: rows of width palette indices, and the palette goes into PLTE. RGB: rows of
    // 3 * width bytes, red first.
    bool indexed = false;
    const Palette* palette = nullptr;
    std::size_t whole_limit = kPngWholeLimit;
    int level = 0;  // the compression level; 0 for the one measured best for the kind
    // The smallest file found: the fewest bits per index that hold the indices (which keep their
    // values and the palette its order), each filter choice tried at libdeflate's strongest
    // level and the smallest kept. The whole image is held, whatever whole_limit says.
    bool compact = false;
};

// The bytes of one row of the image.
constexpr std::size_t png_row_bytes(const PngImage& image) {
    return static_cast<std::size_t>(image.width) * (image.indexed ? 1 : 3);
}

// What one thread keeps from one image to the next: the buffers an image is put together in and
// the compressor last used, so that an image neither allocates them nor faults their pages in
// again. Buffers grown past kPngKeptBytes by a large image are let go after it.
inline constexpr std::size_t kPngKeptBytes = 4 * 1024 * 1024;
class PngScratch {
  public:
    PngScratch();
    ~PngScratch();
    PngScratch(const PngScratch&) = delete;
    PngScratch& operator=(const PngScratch&) = delete;

    struct Parts;

  private:
    friend class PngEncoder;
    friend bool write_png(const PictureDescription&, host::Source&, host::ByteSink&, std::string&,
                          PngScratch*, bool);
    std::unique_ptr<Parts> parts_;
};

// Encodes one image into a sink: rows top row first, the end on finish(). An image within
// whole_limit goes out in one write at the end; a larger one as it comes, its PLTE then the
// whole palette.
class PngEncoder {
  public:
    // The buffers are scratch's where one is given, else the encoder's own.
    PngEncoder(host::ByteSink& out, const PngImage& image, PngScratch* scratch = nullptr);
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // count consecutive rows, each png_row_bytes() long.
    void write_rows(const std::uint8_t* rows, std::int32_t count);
    // Writes the end of the image. False when the encoder failed or the rows were not the
    // picture's; error() then says why. Write errors are the sink's to report.
    bool finish();
    const std::string& error() const;

    struct State;

  private:
    std::unique_ptr<PngScratch> own_;
    std::unique_ptr<State> state_;
};

// The whole file of a staged picture, compact as PngImage::compact has it where asked. False
// when the encoder failed (reason says why) or staged rows could not be read back.
bool write_png(const PictureDescription& picture, host::Source& staged, host::ByteSink& out,
               std::string& reason, PngScratch* scratch = nullptr, bool compact = false);

// The fewest bits of 1, 2, 4 and 8 that hold every index up to highest.
constexpr int png_index_depth(unsigned highest) {
    return highest < 2 ? 1 : highest < 4 ? 2 : highest < 16 ? 4 : 8;
}

}  // namespace vmx
