/*
 * Steps through an archive whose records start on 2048-byte sector boundaries, and copies their 8
 * x 8 tiles into picture rows. The walk is held in the stream's position and its end and error
 * state: stepping past a record sets them, and the damage functions turn them into a PassedOver
 * for the writer, then either clear the error so the walk can go on or leave it set so it ends.
 * The tile readers advance the same position, taking bytes from the stream's block where they can.
 */
#include "bitmap/archive.hpp"

#include <array>
#include <cstring>

namespace vmx {

// A position already on a boundary moves a whole sector: with delta -1, both 4096 and 5000 go to
// 6143.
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
    // Reading the sector's last byte, rather than seeking to the boundary, is what makes a missing
    // or unreadable sector show.
    stream.getc();
    return !archive_finished(stream);
}

bool went_past(host::InStream& stream, PictureWriter& writer, std::uint64_t record, int number,
               bool length_known) {
    if (!goes_past(stream, writer)) return false;
    if (!length_known) {
        lost_for_good(stream, writer, record, number);
        return false;
    }
    PassedOver passed;
    passed.kind = PassedOver::Kind::kDamagedRecord;
    passed.from = record;
    passed.to = stream.tell();
    passed.unreadable = true;
    passed.unreadable_at = stream.error_offset();
    passed.number = number;
    writer.passed_over(passed);
    // Left set, the error would make archive_finished end the walk at its next test.
    stream.clear_error();
    return true;
}

bool passed_as_lost(host::InStream& stream, PictureWriter& writer, std::uint64_t record,
                    std::uint64_t end, int number) {
    if (stream.readable_within(record, end)) return false;
    PassedOver passed;
    passed.kind = PassedOver::Kind::kLostRecord;
    passed.from = record;
    passed.to = end;
    passed.unreadable = true;
    passed.unreadable_at = record;
    passed.number = number;
    // One byte past it says whether the archive goes on, so that a stretch lost to the end
    // (an image cut short) is told as such.
    stream.seek(static_cast<std::int64_t>(end));
    stream.getc();
    passed.to_end = stream.eof();
    const std::uint64_t size = stream.known_size();
    // A record from 4096 to 8192 in an archive of 6000 bytes is told as 4096 to 6000.
    if (passed.to_end && size > record && size < end) passed.to = size;
    // The one-byte read may have moved the position off the next record's start.
    stream.seek(static_cast<std::int64_t>(end));
    stream.clear_error();
    writer.passed_over(passed);
    return true;
}

void lost_for_good(const host::InStream& stream, PictureWriter& writer, std::uint64_t record,
                   int number) {
    PassedOver passed;
    passed.kind = PassedOver::Kind::kNotFound;
    passed.from = record;
    // An empty stretch, as the record's length is unknown. The stream's error is left as it is.
    passed.to = record;
    passed.unreadable = stream.error();
    passed.unreadable_at = stream.error_offset();
    passed.number = number;
    writer.passed_over(passed);
}

namespace {

constexpr std::size_t kTileBytes = 64;

// A negative stride lays the rows out bottom-up.
void place_tile(const std::uint8_t* tile, std::uint8_t* dst, std::ptrdiff_t stride) {
    // r is signed so that a negative stride works: with -320, row 7 lands 2240 bytes below dst.
    for (std::ptrdiff_t r = 0; r < 8; ++r) std::memcpy(dst + r * stride, tile + 8 * r, 8);
}

// A tile, or a band, comes straight out of the stream's block where it lies whole in one; the
// bytes, indicators and position are those of reading it row by row.
void read_one_tile(host::InStream& stream, std::uint8_t* dst, std::ptrdiff_t stride) {
    if (const std::uint8_t* tile = stream.read_in_place(kTileBytes)) {
        place_tile(tile, dst, stride);
        return;
    }
    // Zeroed first, so bytes a short read does not fill become index 0.
    std::array<std::uint8_t, kTileBytes> tile{};
    stream.read(tile.data(), tile.size());
    place_tile(tile.data(), dst, stride);
}

}  // namespace

void read_tile(host::InStream& stream, std::uint8_t* dst, std::size_t stride) {
    read_one_tile(stream, dst, static_cast<std::ptrdiff_t>(stride));
}

void read_pool_tiles(host::InStream& stream, std::uint64_t pool, const std::uint32_t* tiles,
                     int count, std::uint8_t* dst, std::ptrdiff_t stride) {
    for (std::size_t t = 0; t < static_cast<std::size_t>(count); ++t) {
        // With the pool at 4096, tile 3 is read from 4288.
        stream.seek(static_cast<std::int64_t>(pool + kTileBytes * tiles[t]));
        if (const std::uint8_t* tile = stream.read_in_place(kTileBytes)) {
            place_tile(tile, dst + 8 * t, stride);
        } else {
            read_one_tile(stream, dst + 8 * t, stride);
        }
    }
}

void read_tile_band(host::InStream& stream, std::uint8_t* dst, std::size_t stride, int tiles) {
    const auto count = static_cast<std::size_t>(tiles);
    if (const std::uint8_t* band = stream.read_in_place(kTileBytes * count)) {
        for (std::size_t t = 0; t < count; ++t)
            place_tile(band + kTileBytes * t, dst + 8 * t, static_cast<std::ptrdiff_t>(stride));
        return;
    }
    // A band that crosses blocks may still have single tiles that lie whole in one.
    for (std::size_t t = 0; t < count; ++t) read_tile(stream, dst + 8 * t, stride);
}

}  // namespace vmx
