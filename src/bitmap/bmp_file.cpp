#include "bitmap/bmp_file.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "bitmap/rows.hpp"
#include "host/files.hpp"
#include "messages/messages.hpp"

namespace vmx {

BmpHeader bmp_header_for(const PictureDescription& picture) {
    return bmp_header_for(picture.width, picture.output_height(),
                          picture.kind == RowKind::kIndexed ? 8 : 24);
}

void write_bmp_palette(const Palette& pal, host::ByteSink& out) {
    std::array<std::uint8_t, kColorTableSize> table{};
    for (std::size_t i = 0; i < pal.size(); ++i) {
        table[4 * i] = pal[i].b;
        table[4 * i + 1] = pal[i].g;
        table[4 * i + 2] = pal[i].r;
    }
    out.write(table.data(), table.size());
}

bool write_bmp(const PictureDescription& picture, host::Source& staged, host::ByteSink& out) {
    const auto header = serialize_bmp_header(bmp_header_for(picture));
    out.write(header.data(), header.size());
    if (picture.kind == RowKind::kIndexed) {
        static const Palette kNone{};
        write_bmp_palette(picture.palette != nullptr ? *picture.palette : kNone, out);
    }
    const std::size_t row = picture.row_bytes();
    const std::size_t stride = (row + 3) & ~std::size_t{3};
    std::vector<std::uint8_t> padded;
    return emit_rows(
        staged, picture, RowOrder::kBottomUp, ChannelOrder::kBgr,
        [&](std::int32_t, std::int32_t count, const std::uint8_t* rows) {
            // The band's rows in file order, padding included, in one write.
            padded.assign(stride * static_cast<std::size_t>(count), 0);
            for (std::int32_t i = 0; i < count; ++i) {
                const std::uint8_t* src = rows + row * static_cast<std::size_t>(count - 1 - i);
                std::copy(src, src + row,
                          padded.begin() +
                              static_cast<std::ptrdiff_t>(stride * static_cast<std::size_t>(i)));
            }
            out.write(padded.data(), padded.size());
        });
}

bool assemble_bmp(const PictureDescription& picture, host::Source& staged,
                  std::vector<std::uint8_t>& file) {
    const BmpHeader header = bmp_header_for(picture);
    file.resize(header.bfSize);
    const auto serialized = serialize_bmp_header(header);
    std::copy(serialized.begin(), serialized.end(), file.begin());
    if (picture.kind == RowKind::kIndexed) {
        static const Palette kNone{};
        const Palette& pal = picture.palette != nullptr ? *picture.palette : kNone;
        for (std::size_t i = 0; i < pal.size(); ++i) {
            std::uint8_t* entry = file.data() + kBmpHeaderSize + 4 * i;
            entry[0] = pal[i].b;
            entry[1] = pal[i].g;
            entry[2] = pal[i].r;
            entry[3] = 0;
        }
    }
    const std::size_t row = picture.row_bytes();
    const std::size_t stride = (row + 3) & ~std::size_t{3};
    const auto height = static_cast<std::size_t>(picture.output_height());
    if (picture.height <= 0 || picture.width <= 0) return true;
    std::uint8_t* pixels = file.data() + header.bfOffBits;
    // Bottom-up: the top row lies last.
    const bool ok =
        emit_rows_to(staged, picture, ChannelOrder::kBgr,
                     {pixels + stride * (height - 1), -static_cast<std::ptrdiff_t>(stride)});
    if (stride != row) {
        for (std::size_t y = 0; y < height; ++y)
            std::memset(pixels + stride * y + row, 0, stride - row);
    }
    return ok;
}

std::string BmpFileWriter::write(const PictureDescription& picture, host::Source& staged) {
    const std::string output_path = write_dir_ + picture.stem + ".bmp";
    const auto cannot_write = [&] {
        return ConversionFailure{Fault::kCannotWrite, picture.number, output_path};
    };
    if (bmp_header_for(picture).bfSize <= kWholeFileLimit) {
        if (!assemble_bmp(picture, staged, file_)) throw cannot_write();
        std::unique_ptr<host::PendingFile> file =
            host::PendingFile::create_unnamed(write_dir_, ".vmxbmp-", ".part", 0666);
        if (file == nullptr) throw cannot_write();
        file->write(file_.data(), file_.size());
        if (!file->commit(output_path)) throw cannot_write();
        return output_path;
    }
    // Larger pictures go out band by band through a named partial file.
    std::unique_ptr<host::PendingFile> file =
        host::PendingFile::create(write_dir_, ".vmxbmp-", ".part", 0666);
    if (file == nullptr) throw cannot_write();
    const bool rows_ok = write_bmp(picture, staged, *file);
    if (!rows_ok) file->discard();
    if (!rows_ok || !file->commit(output_path)) throw cannot_write();
    return output_path;
}

}  // namespace vmx
