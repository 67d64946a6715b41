/*
 * Finds the first track of a Nero image in two steps: footer() turns the file's last bytes into
 * the place of the chunk list, and first_track() walks that list once the caller has it in memory.
 * Neither reads the file itself.
 */
#include "disc/nero.hpp"

#include <cstring>

#include "host/bytes.hpp"

namespace disc::nero {
namespace {

std::uint32_t frame_size(std::uint64_t size) {
    // 0 tells the search that the size is unknown; a size of 2448 ends up there too.
    return size == 2048 || size == 2336 || size == 2352 ? static_cast<std::uint32_t>(size) : 0;
}

}  // namespace

std::optional<Result<ChunkList>> footer(const std::uint8_t* tail, std::uint64_t file_size) {
    if (file_size < kFooterBytes) return std::nullopt;
    std::uint64_t chunks = 0;
    std::uint64_t end = 0;
    if (std::memcmp(tail, "NER5", 4) == 0) {
        chunks = host::read_be(tail + 4, 8);
        // This footer fills all 12 bytes, an id and a 64-bit offset, and the list has to end where
        // it starts.
        end = file_size - 12;
    } else if (std::memcmp(tail + 4, "NERO", 4) == 0) {
        chunks = host::read_be(tail + 8, 4);
        // The shorter footer is just the last 8 bytes, which is why its id is looked for at tail +
        // 4.
        end = file_size - 8;
    } else {
        return std::nullopt;
    }
    // The first test keeps end - chunks from wrapping below zero.
    if (chunks >= end || end - chunks > kMaxChunkListBytes) {
        return Result<ChunkList>(Problem{Fault::kFooterDoesNotFit, 0, ""});
    }
    return Result<ChunkList>(ChunkList{chunks, end - chunks});
}

Result<Hint> first_track(const std::uint8_t* list, std::size_t size, std::uint64_t list_offset) {
    for (std::size_t p = 0; p + 8 <= size;) {
        const std::uint8_t* id = list + p;
        const std::uint64_t len = host::read_be(id + 4, 4);
        const std::uint8_t* c = id + 8;
        // The loop condition guarantees p + 8 <= size, so the subtraction cannot wrap, whatever
        // length the chunk claims.
        if (len > size - p - 8) return Problem{Fault::kChunkCut, list_offset + p, ""};
        // Moving on before the id is looked at skips unknown chunks and those too short for a
        // track.
        p += 8 + static_cast<std::size_t>(len);
        // Disc-at-once: a 22-byte header, then per track the sector size at 12 and the offset
        // of index 1 at 26 (64-bit) or 22 (32-bit).
        if (std::memcmp(id, "DAOX", 4) == 0 && len >= 22 + 42) {
            return Hint{frame_size(host::read_be(c + 22 + 12, 2)), host::read_be(c + 22 + 26, 8),
                        0};
        }
        if (std::memcmp(id, "DAOI", 4) == 0 && len >= 22 + 30) {
            return Hint{frame_size(host::read_be(c + 22 + 12, 2)), host::read_be(c + 22 + 22, 4),
                        0};
        }
        // Track-at-once: per track its offset in the file first.
        if (std::memcmp(id, "ETN2", 4) == 0 && len >= 32) return Hint{0, host::read_be(c, 8), 0};
        if (std::memcmp(id, "ETNF", 4) == 0 && len >= 20) return Hint{0, host::read_be(c, 4), 0};
        if (std::memcmp(id, "END!", 4) == 0) break;
    }
    return Problem{Fault::kNoTrack, 0, ""};
}

}  // namespace disc::nero
