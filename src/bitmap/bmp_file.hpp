// The BMP form: header, the colour table for plain indexed pictures, rows bottom-up in blue,
// green, red order, each padded to 4 bytes.
#pragma once

#include <string>

#include "bitmap/bmp_header.hpp"
#include "bitmap/picture_writer.hpp"

namespace vmx {

// The header of a picture: 8 bits with a colour table for plain indexed rows, else 24 bits.
BmpHeader bmp_header_for(const PictureDescription& picture);

// The colour table of an 8-bit BMP: blue, green, red, 0 for each entry.
void write_bmp_palette(const Palette& pal, host::ByteSink& out);

// The whole file. False when staged rows could not be read back.
bool write_bmp(const PictureDescription& picture, host::Source& staged, host::ByteSink& out);

// BMP files in a directory, each written under a temporary name there and renamed to
// write_dir + stem + ".bmp" once complete.
class BmpFileWriter final : public PictureWriter {
  public:
    // write_dir is a prefix ending in a separator, or empty for the current directory.
    explicit BmpFileWriter(std::string write_dir) : write_dir_(std::move(write_dir)) {}
    std::string write(const PictureDescription& picture, host::Source& staged) override;

  private:
    std::string write_dir_;
};

}  // namespace vmx
