// Finished picture files in a directory, in either file form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/picture_writer.hpp"
#include "bitmap/png_file.hpp"

namespace vmx {

enum class FileForm { kBmp, kPng };

constexpr const char* file_extension(FileForm form) {
    return form == FileForm::kBmp ? ".bmp" : ".png";
}

// Files of one form in a directory, each written without a name where the file system allows
// (else under a temporary name there, prefix + random + ".part") and given the name
// write_dir + stem + extension once complete, in one step that keeps an old file of that name
// whole until then. Every byte of every file goes out through one sink (FileBytes in
// picture_file.cpp), a BMP's a band of rows at a time.
class PictureFileWriter final : public PictureWriter {
  public:
    // write_dir is a prefix ending in a separator, or empty for the current directory.
    explicit PictureFileWriter(std::string write_dir, FileForm form = FileForm::kBmp,
                               const char* temp_prefix = ".vmxbmp-")
        : write_dir_(std::move(write_dir)), form_(form), temp_prefix_(temp_prefix) {}
    std::string write(const PictureDescription& picture, host::Source& staged) override;
    // Every byte of the files written from now on goes to tap as well, as it goes out (vmxart
    // takes each file's digest there); nullptr for none.
    void also_to(host::ByteSink* tap) { tap_ = tap; }
    // Rows are put together in buffer, which outlives the writer and is kept from picture to
    // picture by its owner (one per thread), instead of in a buffer of the writer's own.
    void put_rows_in(std::vector<std::uint8_t>* buffer) { rows_in_ = buffer; }
    // Likewise a PNG's buffers and compressor.
    void keep_png_in(PngScratch* scratch) { png_ = scratch; }
    // PNG files as small as the encoder can make them (PngImage::compact), at many times the time.
    void compact_png(bool compact) { compact_ = compact; }
    // The size of the file last written.
    std::uint64_t last_size() const { return last_size_; }

  private:
    std::string write_dir_;
    FileForm form_;
    const char* temp_prefix_;
    std::vector<std::uint8_t> bands_;  // where the rows are put together, kept for the next
    std::vector<std::uint8_t>* rows_in_ = nullptr;  // or there
    PngScratch* png_ = nullptr;
    bool compact_ = false;
    std::uint64_t last_size_ = 0;
    host::ByteSink* tap_ = nullptr;
};

}  // namespace vmx
