/*
 * Works out which bytes make up one picture's record, then reads or hashes exactly those.
 * record_layout picks a rule by family letter, taking sizes from constants, the header or the tile
 * maps, and gives finish the archive position where the record ends. record_bytes and
 * record_digest trust the layout as it stands, so it must come from the same archive.
 */
#include "vmxart/insert/records.hpp"

#include <algorithm>
#include <array>

#include "convert/convert.hpp"
#include "host/bytes.hpp"

namespace vmx::art::insert {

namespace {

bool read_exact(host::Source& archive, std::uint64_t at, std::uint8_t* dst, std::size_t n) {
    return archive.read_at(at, dst, n) == static_cast<std::int64_t>(n);
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// The first sector boundary strictly after p, as every walk of these archives steps on.
std::uint64_t boundary_after(std::uint64_t p) {
    // A position already on a boundary moves on a whole sector: 2047 gives 2048, but 2048 gives
    // 4096.
    return (p / kSector + 1) * kSector;
}

// Both sides round up to whole tiles of 64 bytes: 20 by 10 pixels take 3 by 2 tiles, 384 bytes.
std::int64_t tile_bytes(std::int64_t width, std::int64_t height) {
    return (width + 7) / 8 * ((height + 7) / 8) * 64;
}

// end is a position in the archive, not a length. A record that runs over the archive's end is
// kept with a shorter length, so layout.palette can lie beyond layout.length.
std::optional<RecordLayout> finish(RecordLayout layout, std::uint64_t end,
                                   std::uint64_t archive_size) {
    if (layout.offset >= archive_size || end <= layout.offset) return std::nullopt;
    layout.length = std::min(end, archive_size) - layout.offset;
    return layout;
}

}  // namespace

std::optional<RecordLayout> record_layout(char letter, int number, host::Source& archive,
                                          std::uint64_t archive_size, std::uint64_t offset) {
    RecordLayout layout;
    layout.offset = offset;
    switch (letter) {
        case 'e':
        case 'w':
            layout.width = 320;
            layout.height = 224;
            layout.pixels = 64;
            // The pixels end at 64 + 320 * 224 = 71744; the palette starts on the next sector
            // boundary, and one sector more ends the record at 75776.
            layout.palette = 73728;
            return finish(layout, offset + 75776, archive_size);
        case 'n':
        case 'd':
        case 's': {
            std::array<std::uint8_t, 32> header{};
            if (!read_exact(archive, offset, header.data(), header.size())) return std::nullopt;
            std::array<std::int64_t, 8> w{};
            // Read as signed and widened to 64 bits: a field with its top bit set fails the range
            // test below, and the gap subtraction cannot overflow.
            for (std::size_t i = 0; i < w.size(); ++i)
                w[i] = static_cast<std::int32_t>(be32(&header[4 * i]));
            const bool ending = letter != 'n';
            const std::int64_t width = ending ? w[4] : w[2];
            const std::int64_t height = ending ? w[5] : w[3];
            const std::int64_t gap = ending ? w[6] - w[3] - 32 : w[4] - w[1] - 32;
            const std::int64_t trailer = ending ? 0 : w[7];
            // Has to come before tile_bytes and the casts to unsigned, which rely on positive,
            // bounded sides.
            if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
                trailer < 0)
                return std::nullopt;
            layout.width = static_cast<std::int32_t>(width);
            layout.height = static_cast<std::int32_t>(height);
            layout.pixels = ending ? 40 : 96;
            // A negative gap counts as none. For an n record of 20 by 10 without gap or trailer
            // the palette lies at 96 + 384 = 480 and p is 992, so the record takes one sector.
            layout.palette =
                layout.pixels + static_cast<std::uint64_t>(tile_bytes(width, height) +
                                                           std::max<std::int64_t>(gap, 0));
            const std::uint64_t p = layout.palette + 512 + static_cast<std::uint64_t>(trailer);
            return finish(layout, offset + boundary_after(p), archive_size);
        }
        case 'v': {
            layout.direct = true;
            layout.width = (number == 14 || number == 17) ? 576 : 288;
            layout.height = 144;
            const std::uint64_t end =
                offset + std::uint64_t{2} * static_cast<std::uint64_t>(layout.width) * 144;
            // At width 576 the words fill exactly 81 sectors, and the strict step still adds one:
            // from offset 0 the record ends at 82 * 2048 = 167936.
            return finish(layout, boundary_after(end), archive_size);
        }
        case 'm': {
            layout.tile_mapped = true;
            layout.width = 640;
            layout.height = 448;
            layout.pixels = kMiniGamePool;
            std::vector<std::uint8_t> maps(kMiniGamePool);
            // The last entry looked up below, column 79 of row 55, ends at byte 19968. With fewer
            // bytes the zeros left in maps would pass for entries selecting tile 0.
            if (archive.read_at(offset, maps.data(), maps.size()) < 19968) return std::nullopt;
            std::uint32_t highest = 0;
            for (std::uint32_t tr = 0; tr < 56; ++tr) {
                for (std::uint32_t tc = 0; tc < 80; ++tc) {
                    // The low 16 bits are twice the tile number: 6 selects tile 3.
                    const std::uint32_t tile = (be32(&maps[map_entry(tc, tr)]) & 0xFFFF) / 2;
                    highest = std::max(highest, tile);
                }
            }
            layout.highest_tile = highest;
            const std::uint64_t past = offset + kMiniGamePool + 64 * (std::uint64_t{highest} + 1);
            // Stepping from past - 1 rounds up and leaves a position already on a boundary in
            // place. At offset 0 with highest tile 0, past is 20552 and the palette lies at 22528.
            const std::uint64_t palette_at = boundary_after(past - 1);
            layout.palette = palette_at - offset;
            return finish(layout, palette_at + kSector, archive_size);
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> record_bytes(host::Source& archive,
                                                      const RecordLayout& layout) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(layout.length));
    if (!read_exact(archive, layout.offset, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

// Hashes in pieces of 64 KiB, so the record is never whole in memory; a read that fails midway
// gives no digest rather than one of the part read.
std::optional<digest::Sha256Digest> record_digest(host::Source& archive,
                                                  const RecordLayout& layout) {
    digest::Sha256 sha;
    std::array<std::uint8_t, 64 << 10> chunk;
    for (std::uint64_t done = 0; done < layout.length;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), layout.length - done));
        if (!read_exact(archive, layout.offset + done, chunk.data(), n)) return std::nullopt;
        sha.update(chunk.data(), n);
        done += n;
    }
    return sha.finish();
}

}  // namespace vmx::art::insert
