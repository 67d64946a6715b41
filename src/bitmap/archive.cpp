#include "bitmap/archive.hpp"

namespace vmx {

void skip_to_sector_end(host::InStream& stream, std::int16_t delta) {
    stream.seek(static_cast<std::int64_t>(sector_end_target(stream.tell(), delta)));
}

bool probe_end(host::InStream& stream) {
    stream.getc();
    if (archive_finished(stream)) return true;
    stream.seek_cur(-1);
    return false;
}

bool next_record(host::InStream& stream) {
    skip_to_sector_end(stream, -1);
    stream.getc();
    return !archive_finished(stream);
}

void read_tile(host::InStream& stream, std::uint8_t* dst, std::size_t stride) {
    for (std::size_t r = 0; r < 8; ++r) stream.read(dst + r * stride, 8);
}

void read_tile_band(host::InStream& stream, std::uint8_t* dst, std::size_t stride, int tiles) {
    for (int t = 0; t < tiles; ++t)
        read_tile(stream, dst + 8 * static_cast<std::size_t>(t), stride);
}

}  // namespace vmx
