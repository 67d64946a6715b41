// The map of what each sector of an ISO 9660 volume holds, in process: the input is an image of
// 2048-byte sectors. Whatever the tree, the map ends, its regions are in order, and each of them
// is found again by the sector it starts at.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "disc/iso9660_map.hpp"
#include "disc/sector_reader.hpp"

namespace {

[[noreturn]] void finding(const std::string& what) {
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    disc::MemorySectors sectors(std::vector<std::uint8_t>(data, data + size));
    const disc::iso9660::VolumeMap map = disc::iso9660::map_volume(sectors);
    if (map.regions.size() > disc::iso9660::kMaxMapFiles + 64) finding("more regions than records");
    for (std::size_t i = 0; i < map.regions.size(); ++i) {
        const disc::iso9660::Region& r = map.regions[i];
        if (i > 0 && map.regions[i - 1].lsn > r.lsn) finding("regions out of order");
        if (r.sectors > 0 && disc::iso9660::region_of(map, r.lsn) == nullptr)
            finding("a region not found by its first sector");
    }
    return 0;
}
