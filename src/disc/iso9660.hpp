// The ISO 9660 directory tree of a disc, read over a SectorReader. Every record is checked
// against the image before it is used and the work of one lookup is bounded, so a damaged or
// hostile image can only make a file not found; the lookup then says which damage it met.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "disc/fault.hpp"
#include "disc/sector_reader.hpp"

namespace disc::iso9660 {

inline constexpr std::uint32_t kPvdSector = 16;
// A directory longer than this is damage; what lies beyond it is not looked at.
inline constexpr std::uint32_t kMaxDirectorySectors = 1024;

struct Extent {
    std::uint32_t lsn = 0;
    std::uint64_t size = 0;
};

// Where a file's bytes lie: one extent, or the parts of a multi-extent file in order (every
// part but the last a whole number of sectors).
struct FileExtents {
    std::vector<Extent> parts;
    std::uint64_t size() const {
        std::uint64_t total = 0;
        for (const Extent& part : parts) total += part.size;
        return total;
    }
};

// kNone when sector 16 holds a primary volume descriptor; kNoPrimaryVolume when it holds
// another volume descriptor, kNotAnImage otherwise.
Fault volume_at_sector_16(SectorReader& reader);

// The file of the given path components (empty ones are skipped), looked up in the primary tree
// (Rock Ridge names where present, else ISO names) and then in the Joliet tree. Each component
// is matched by host::match_disc_name for images. The problem, when the file is not found, is
// the first damage met in the directory where the search ended (the primary tree's before the
// Joliet tree's), else kNotFound.
Result<FileExtents> find_file(SectorReader& reader,
                              const std::vector<std::string_view>& components);

}  // namespace disc::iso9660
