// The BMP form: header, the colour table for plain indexed pictures, rows bottom-up in blue,
// green, red order, each padded to 4 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/bmp_header.hpp"
#include "bitmap/picture_writer.hpp"

namespace vmx {

// The header of a picture: 8 bits with a colour table for plain indexed rows, else 24 bits.
BmpHeader bmp_header_for(const PictureDescription& picture);

// The colour table of an 8-bit BMP: blue, green, red, 0 for each entry.
void write_bmp_palette(const Palette& pal, host::ByteSink& out);

// The whole file. False when staged rows could not be read back.
bool write_bmp(const PictureDescription& picture, host::Source& staged, host::ByteSink& out);
// The same bytes, put together in file (resized to the file's size), each row copied once to
// its place.
bool assemble_bmp(const PictureDescription& picture, host::Source& staged,
                  std::vector<std::uint8_t>& file);

// BMP files in a directory, each written under a temporary name there (or none, where the file
// system allows) and given the name write_dir + stem + ".bmp" once complete. A file of up to
// kWholeFileLimit bytes is put together in memory first and written with one write.
class BmpFileWriter final : public PictureWriter {
  public:
    static constexpr std::size_t kWholeFileLimit = 2 * 1024 * 1024;

    // write_dir is a prefix ending in a separator, or empty for the current directory.
    explicit BmpFileWriter(std::string write_dir) : write_dir_(std::move(write_dir)) {}
    std::string write(const PictureDescription& picture, host::Source& staged) override;

  private:
    std::string write_dir_;
    std::vector<std::uint8_t> file_;  // the picture being put together, kept for the next
};

}  // namespace vmx
