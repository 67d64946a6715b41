// What each sector of an ISO 9660 volume holds, for naming what damage touches: the volume
// descriptors, the path tables, the directories and every file of the primary tree with its
// extents. Best effort over a damaged volume: a directory that cannot be read leaves its files
// out, and what is not found is "outside every file".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disc/iso9660.hpp"
#include "disc/sector_reader.hpp"

namespace disc::iso9660 {

struct Region {
    enum class Kind : std::uint8_t { kSystemArea, kDescriptors, kPathTable, kDirectory, kFile };
    Kind kind = Kind::kFile;
    std::uint32_t lsn = 0;
    std::uint32_t sectors = 0;
    std::string path;         // a file's or directory's, "velmor1/nbgfile1.all", lower case
    std::uint64_t start = 0;  // for a file part: its byte offset in the file
};

struct VolumeMap {
    std::vector<Region> regions;       // sorted by lsn
    std::uint32_t volume_sectors = 0;  // the primary descriptor's volume space size; 0: none
};

// The map of the volume. Bounded: at most kMaxMapFiles records and kMaxMapDepth levels; each
// directory at most kMaxDirectorySectors and read once.
inline constexpr std::size_t kMaxMapFiles = 100000;
inline constexpr int kMaxMapDepth = 16;
VolumeMap map_volume(SectorReader& reader);

// The region holding sector lsn; nullptr for a sector outside every one.
const Region* region_of(const VolumeMap& map, std::uint32_t lsn);

}  // namespace disc::iso9660
