// The two SHA-1s a CHD header keeps: of the raw data (offset 64), and of the raw data's SHA-1
// together with the metadata that is marked as checksummed (offset 84), for a checker that has
// hashed the data it read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "disc/chd.hpp"

namespace disc::chd {

using Sha1 = std::array<std::uint8_t, 20>;

struct HeaderDigests {
    Sha1 raw{};
    Sha1 overall{};
};

// The two as the header gives them; nothing when it cannot be read.
std::optional<HeaderDigests> header_digests(const ReadAt& read);

// The overall SHA-1 of a file whose data hash raw: raw, then each checksummed metadata entry's
// tag and SHA-1 in byte order. Nothing when the metadata list cannot be read whole (an entry
// outside the file, a loop past kMaxMetadataEntries).
std::optional<Sha1> overall_digest(const ReadAt& read, std::uint64_t file_size,
                                   std::uint64_t meta_offset, const Sha1& raw);

}  // namespace disc::chd
