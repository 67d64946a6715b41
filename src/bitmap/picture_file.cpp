#include "bitmap/picture_file.hpp"

#include <memory>

#include "bitmap/bmp_file.hpp"
#include "bitmap/png_file.hpp"
#include "host/files.hpp"
#include "messages/messages.hpp"

namespace vmx {

namespace {

// Where the bytes of every file of both forms go out, in file order.
class FileBytes final : public host::ByteSink {
  public:
    // tap may be null; otherwise it gets the same bytes as the file, in the same order, and size_
    // counts them once.
    FileBytes(host::PendingFile& file, host::ByteSink* tap) : file_(file), tap_(tap) {}
    void write(const std::uint8_t* data, std::size_t n) override {
        file_.write(data, n);
        if (tap_ != nullptr) tap_->write(data, n);
        size_ += n;
    }
    void write_gathered(std::span<const host::BytePiece> pieces) override {
        file_.write_gathered(pieces);
        if (tap_ != nullptr) tap_->write_gathered(pieces);
        for (const host::BytePiece& piece : pieces) size_ += piece.size;
    }
    std::uint64_t size() const { return size_; }

  private:
    host::PendingFile& file_;
    host::ByteSink* tap_;
    std::uint64_t size_ = 0;
};

}  // namespace

std::string PictureFileWriter::write(const PictureDescription& picture, host::Source& staged) {
    const std::string output_path = write_dir_ + picture.stem + file_extension(form_);
    const auto cannot_write = [&](std::string reason = {}) {
        return ConversionFailure{Fault::kCannotWrite, picture.number, output_path,
                                 std::move(reason)};
    };
    // Without a name until complete wherever the file system has such files, whatever the size
    // or form: a kill can leave nothing half written, and an old file of the name stays whole.
    std::unique_ptr<host::PendingFile> file =
        host::PendingFile::create_unnamed(write_dir_, temp_prefix_, ".part", 0666);
    if (file == nullptr) throw cannot_write();
    FileBytes out(*file, tap_);
    std::string reason;
    bool ok = true;
    if (form_ == FileForm::kBmp) {
        ok = write_bmp(picture, staged, out, rows_in_ != nullptr ? *rows_in_ : bands_);
    } else {
        ok = write_png(picture, staged, out, reason, png_, compact_);
    }
    if (!ok) file->discard();
    if (!ok || !file->commit(output_path)) throw cannot_write(std::move(reason));
    last_size_ = out.size();
    return output_path;
}

}  // namespace vmx
