// Which bytes of an archive belong to one picture's record, and where its pixels and palette lie
// in them: what extract hashes for the manifest and what insert writes back. One layout per
// family, read from the record's own header (and, for the mini-game, its tile maps).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "digest/sha256.hpp"
#include "host/stream.hpp"

namespace vmx::art::insert {

inline constexpr std::uint64_t kSector = 2048;

struct RecordLayout {
    std::uint64_t offset = 0;  // of the record in the archive
    std::uint64_t length = 0;  // up to where the next record starts, cut at the archive's end
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool direct = false;             // v: 15-bit words from pixels; otherwise tiles of indices
    bool tile_mapped = false;        // m: maps at the record's start, then the pool
    std::uint64_t pixels = 0;        // record-relative: the tiles, the words, or the tile pool
    std::uint64_t palette = 0;       // record-relative; none for v
    std::uint32_t highest_tile = 0;  // m: the highest tile any map entry selects
};

// The layout of the record of picture `number` of family `letter` at `offset`; nothing when the
// archive holds no such record there (its header cut off or its sizes absurd).
std::optional<RecordLayout> record_layout(char letter, int number, host::Source& archive,
                                          std::uint64_t archive_size, std::uint64_t offset);

// The SHA-256 of the record's bytes as they lie in the archive.
std::optional<digest::Sha256Digest> record_digest(host::Source& archive,
                                                  const RecordLayout& layout);

// The record's bytes; nothing when the archive cannot give them.
std::optional<std::vector<std::uint8_t>> record_bytes(host::Source& archive,
                                                      const RecordLayout& layout);

// The archive byte of the pixel at (x, y) of a tiled palette record (e, w, n, d, s), relative to
// the record: tiles of 64 bytes, each tile row of the picture ceil(width / 8) tiles.
constexpr std::uint64_t tiled_pixel(const RecordLayout& layout, std::uint32_t x, std::uint32_t y) {
    const std::uint64_t tiles_across = (static_cast<std::uint64_t>(layout.width) + 7) / 8;
    return layout.pixels + ((y / 8) * tiles_across + x / 8) * 64 + (y % 8) * 8 + x % 8;
}

// Map entry of tile position (column tc, row tr) of a mini-game record, relative to the record.
constexpr std::uint64_t map_entry(std::uint32_t tc, std::uint32_t tr) {
    return tc < 64 ? 4 * (64 * tr + tc) : 16384 + 4 * (16 * tr + (tc - 64));
}
inline constexpr std::uint64_t kMiniGamePool = 20488;

}  // namespace vmx::art::insert
