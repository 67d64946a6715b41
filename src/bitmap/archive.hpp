// Walking sector-aligned archives: big-endian header words, sector ends, the end-of-archive probe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmap/picture_writer.hpp"
#include "host/bytes.hpp"
#include "host/stream.hpp"

namespace vmx {

inline constexpr std::uint32_t kSectorSize = 2048;

using host::read_be32;

inline void read_be32(std::uint32_t* dst, const std::uint8_t* src) {
    *dst = read_be32(src);
}

inline void read_be32_array(std::uint32_t* dst, const std::uint8_t* src, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = read_be32(src + 4 * i);
}

// Where skip_to_sector_end moves from position p: past the sector holding p, plus delta.
constexpr std::uint64_t sector_end_target(std::uint64_t p, std::int16_t delta) {
    return p + kSectorSize - p % kSectorSize +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
}

void skip_to_sector_end(host::InStream& stream, std::int16_t delta);
// Reads one byte: true when that met the end or an error, else steps back over it.
bool probe_end(host::InStream& stream);

// The end test every walk makes: the stream met the end or a read error.
inline bool archive_finished(const host::InStream& stream) {
    return stream.eof() || stream.error();
}
// The step to the next record that every record ends with: the one-byte read just before the
// next sector boundary. False when that ends the archive.
bool next_record(host::InStream& stream);

// Whether the stream failed on an unreadable sector and the writer goes past such damage.
inline bool goes_past(const host::InStream& stream, const PictureWriter& writer) {
    return stream.error() && !stream.eof() && writer.walks_past_damage();
}
// After the step at the end of the record at record (picture number) failed: where that was an
// unreadable sector rather than the end and the writer goes past damage, the writer is told and
// the walk stands where the step left it (the next record's start) with the error cleared, and
// the answer is true; unless the record's length is not known, when the writer hears that the
// walk ends there. vmxbmp's walk always ends.
bool went_past(host::InStream& stream, PictureWriter& writer, std::uint64_t record, int number,
               bool length_known = true);
// next_record, then went_past where it failed.
inline bool next_record(host::InStream& stream, PictureWriter& writer, std::uint64_t record,
                        int number, bool length_known = true) {
    return next_record(stream) || went_past(stream, writer, record, number, length_known);
}
// For a walk past damage that met an unreadable sector at the start of the record at record
// (picture number), which ends at end: where no byte of it can be read, the writer is told of a
// lost record, the walk stands at end with the error cleared, and the answer is true; there is
// no picture to stage. Otherwise false, and nothing moves.
bool passed_as_lost(host::InStream& stream, PictureWriter& writer, std::uint64_t record,
                    std::uint64_t end, int number);
// Tells the writer that the walk ends at the record at record, whose header (or tile maps) cannot
// be read, with no rule of its family to tell where the next record starts.
void lost_for_good(const host::InStream& stream, PictureWriter& writer, std::uint64_t record,
                   int number);

// One 8 x 8 tile of 8-bit indices, stored row after row, into dst with the given row stride.
void read_tile(host::InStream& stream, std::uint8_t* dst, std::size_t stride);
// Tile tiles[t] of a pool of 64-byte tiles at pool, for each t below count, side by side into
// 8 rows of dst with the given stride (negative: each row above the one before in memory);
// the stream ends after the last one.
void read_pool_tiles(host::InStream& stream, std::uint64_t pool, const std::uint32_t* tiles,
                     int count, std::uint8_t* dst, std::ptrdiff_t stride);
// A band of tiles stored one after the other, into 8 rows of dst with the given stride.
void read_tile_band(host::InStream& stream, std::uint8_t* dst, std::size_t stride, int tiles);

}  // namespace vmx
