/*
 * Reads the two SHA-1s stored in a header and recomputes the second from a data hash and the
 * metadata list. Both functions fetch bytes through the caller's ReadAt and return nothing on a
 * short read. The recomputation builds a 24-byte item for each checksummed entry, sorts the items
 * and hashes them after raw, so the list's order in the file does not affect the result.
 */
#include "disc/chd_digest.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "digest/track_digests.hpp"
#include "host/bytes.hpp"

namespace disc::chd {

namespace {

constexpr std::uint8_t kChecksummed = 0x01;

}  // namespace

std::optional<HeaderDigests> header_digests(const ReadAt& read) {
    std::uint8_t header[kHeaderBytes] = {};
    if (read(0, header, sizeof header) != static_cast<std::int64_t>(sizeof header))
        return std::nullopt;
    HeaderDigests d;
    std::memcpy(d.raw.data(), header + 64, d.raw.size());
    std::memcpy(d.overall.data(), header + 84, d.overall.size());
    return d;
}

std::optional<Sha1> overall_digest(const ReadAt& read, std::uint64_t file_size,
                                   std::uint64_t meta_offset, const Sha1& raw) {
    std::vector<std::array<std::uint8_t, 24>> items;
    std::uint64_t at = meta_offset;
    std::vector<std::uint8_t> data;
    for (int n = 0; at != 0; ++n) {
        if (n >= kMaxMetadataEntries || at > file_size || file_size - at < kMetaHeaderBytes)
            return std::nullopt;
        std::uint8_t entry[kMetaHeaderBytes] = {};
        if (read(at, entry, sizeof entry) != static_cast<std::int64_t>(sizeof entry))
            return std::nullopt;
        const std::uint32_t length = host::read_be24(entry + 5);
        // Cannot wrap: the test at the top of the loop left at least kMetaHeaderBytes after at.
        if (file_size - at - kMetaHeaderBytes < length) return std::nullopt;
        if ((entry[4] & kChecksummed) != 0) {
            data.resize(length);
            if (read(at + kMetaHeaderBytes, data.data(), length) !=
                static_cast<std::int64_t>(length))
                return std::nullopt;
            vmx::digest::Sha1 hash;
            // Only the payload is hashed; of the entry's header, just the tag goes into the item.
            hash.update(data.data(), data.size());
            const vmx::digest::Sha1Digest digest = hash.finish();
            std::array<std::uint8_t, 24> item{};
            std::memcpy(item.data(), entry, 4);
            std::memcpy(item.data() + 4, digest.data(), digest.size());
            items.push_back(item);
        }
        at = host::read_be64(entry + 8);
    }
    // With no checksummed entry the result is the SHA-1 of raw alone.
    std::sort(items.begin(), items.end());
    vmx::digest::Sha1 overall;
    overall.update(raw.data(), raw.size());
    for (const auto& item : items) overall.update(item.data(), item.size());
    return overall.finish();
}

}  // namespace disc::chd
