/*
 * Serves sectors from a byte vector; a sector that fails does not stop the read, which goes on
 * with the next one.
 */
#include "disc/sector_reader.hpp"

#include <algorithm>
#include <cstring>

namespace disc {

bool MemorySectors::read(std::uint32_t lba, std::uint8_t* dst, std::uint32_t count,
                         Unreadable& unreadable) {
    bool all = true;
    for (std::uint32_t i = 0; i < count; ++i) {
        ++sectors_read_;
        // In 64 bits, so that lba + i cannot wrap round to a low sector that passes the range
        // check.
        const std::uint64_t sector = std::uint64_t{lba} + i;
        std::uint8_t* out = dst + std::size_t{i} * kSectorSize;
        if (sector >= sector_count() || std::find(bad_.begin(), bad_.end(), sector) != bad_.end()) {
            std::memset(out, 0, kSectorSize);
            unreadable.push_back(static_cast<std::uint32_t>(sector));
            all = false;
            continue;
        }
        std::memcpy(out, bytes_.data() + sector * kSectorSize, kSectorSize);
    }
    return all;
}

// The copy has its own bytes and bad list, while its count of sectors read starts at 0.
std::unique_ptr<SectorReader> MemorySectors::another() const {
    auto copy = std::make_unique<MemorySectors>(bytes_);
    copy->bad_ = bad_;
    return copy;
}

std::uint32_t MemorySectors::sector_count() const {
    return static_cast<std::uint32_t>(bytes_.size() / kSectorSize);
}

}  // namespace disc
