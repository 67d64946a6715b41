// The table of a Nero image (.nrg), which it keeps at its end: a chunk list that the footer
// points to ("NER5" and a 64-bit offset, or "NERO" and a 32-bit one, big-endian). The first
// track's entry says where its sectors start in the file and how large they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "disc/fault.hpp"
#include "disc/layout.hpp"

namespace disc::nero {

inline constexpr std::size_t kFooterBytes = 12;
// Larger lists are no table of a CD.
inline constexpr std::uint64_t kMaxChunkListBytes = 64 * 1024;

struct ChunkList {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The chunk list a file of file_size bytes points to with its last kFooterBytes bytes (tail):
// nothing when they are no Nero footer, kFooterDoesNotFit when the list would not lie inside
// the file in front of the footer or is larger than kMaxChunkListBytes.
std::optional<Result<ChunkList>> footer(const std::uint8_t* tail, std::uint64_t file_size);

// The first track of a chunk list (list_offset: where it lies in the file, for the faults):
// kChunkCut when a chunk runs past the list, kNoTrack when the list describes no track.
Result<Hint> first_track(const std::uint8_t* list, std::size_t size, std::uint64_t list_offset);

}  // namespace disc::nero
