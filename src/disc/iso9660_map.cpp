/*
 * Builds a map of what occupies a disc's sectors, from the system area and descriptors to
 * directories and files, and answers which entry holds a given sector. map_volume scans the
 * descriptors from sector 16, notes the root directory, then lets Walk descend from it, appending
 * regions to the one shared list. That list is sorted by start sector only at the end, and
 * region_of relies on this order. Damaged or oversized structures shorten the map instead of
 * failing it.
 */
#include "disc/iso9660_map.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "host/bytes.hpp"
#include "host/names.hpp"

namespace disc::iso9660 {
namespace {

constexpr std::uint32_t kMaxDescriptors = 64;
constexpr std::size_t kMinRecord = 34;
constexpr std::uint8_t kFlagDirectory = 0x02;
constexpr std::uint8_t kFlagMultiExtent = 0x80;

// Rounds up, so 2049 bytes take 2 sectors and 0 bytes take none. The clamp keeps the narrowing
// cast from wrapping on a huge size.
std::uint32_t sectors_of(std::uint64_t bytes) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>((bytes + kSectorSize - 1) / kSectorSize, UINT32_MAX));
}

// An ISO name without its version and a lone trailing dot, in lower case as the program shows
// the set's paths.
std::string shown_name(const std::uint8_t* name, std::size_t length) {
    // "README.;1" loses ";1", then the dot left at the end, and becomes "readme"; "DATA.BIN;1"
    // becomes "data.bin".
    std::string text(reinterpret_cast<const char*>(name), length);
    if (const std::size_t semi = text.find(';'); semi != std::string::npos) text.resize(semi);
    if (!text.empty() && text.back() == '.') text.pop_back();
    for (char& c : text) c = host::ascii_lower(c);
    return text;
}

struct Walk {
    SectorReader& reader;
    VolumeMap& map;
    std::set<std::uint32_t> seen;  // directories read, so that a loop ends
    // Counted over the whole walk, not per directory, and includes the dot records and
    // subdirectories.
    std::size_t records = 0;

    void directory(std::uint32_t lsn, std::uint64_t size, const std::string& path, int depth) {
        // Directories are known by their start sector, so one reached by two paths is listed only
        // under the first.
        if (depth > kMaxMapDepth || !seen.insert(lsn).second) return;
        const std::uint32_t count = std::min(sectors_of(size), kMaxDirectorySectors);
        map.regions.push_back({Region::Kind::kDirectory, lsn, count, path, 0});
        // Starts zeroed: a sector that the read leaves untouched has a zero first length and
        // yields no records.
        std::vector<std::uint8_t> bytes(std::size_t{count} * kSectorSize);
        Unreadable unreadable;
        reader.read(lsn, bytes.data(), count, unreadable);
        std::vector<std::pair<std::uint32_t, std::uint64_t>> children;
        std::vector<std::string> child_names;
        std::string last_name;
        std::uint64_t multi_offset = 0;  // bytes of the multi-extent file before this part
        bool continued = false;
        for (std::uint32_t s = 0; s < count; ++s) {
            const std::uint8_t* sector = bytes.data() + std::size_t{s} * kSectorSize;
            std::size_t at = 0;
            while (at + kMinRecord <= kSectorSize && sector[at] != 0) {
                const std::size_t length = sector[at];
                const std::uint8_t* record = sector + at;
                const std::size_t name_length = record[32];
                // A malformed record gives up only the rest of its sector, since the next record
                // can't be located; the following sector starts afresh.
                if (length < kMinRecord || at + length > kSectorSize || 33 + name_length > length) {
                    break;
                }
                at += length;
                // Past the limit this directory's gathered children are dropped too, because they
                // are visited only after the loop.
                if (++records > kMaxMapFiles) return;
                const std::uint32_t extent = host::read_le32(record + 2);
                const std::uint32_t data_length = host::read_le32(record + 10);
                const std::uint8_t flags = record[25];
                // "." and ".." are the names 0 and 1.
                if (name_length == 1 && (record[33] == 0 || record[33] == 1)) continue;
                const std::string name = shown_name(record + 33, name_length);
                const std::string full = path.empty() ? name : path + "/" + name;
                if ((flags & kFlagDirectory) != 0) {
                    children.emplace_back(extent, data_length);
                    child_names.push_back(full);
                    continued = false;
                    continue;
                }
                // Parts of one file are consecutive records of the same name, each but the last
                // flagged. With parts of 4096 and 1000 bytes, the second region gets offset 4096.
                // The state outlives the sector loop, so a file may continue in the directory's
                // next sector.
                if (!continued || name != last_name) multi_offset = 0;
                if (data_length > 0) {
                    map.regions.push_back(
                        {Region::Kind::kFile, extent, sectors_of(data_length), full, multi_offset});
                }
                multi_offset += data_length;
                last_name = name;
                continued = (flags & kFlagMultiExtent) != 0;
            }
        }
        // The sector buffer of each level, up to 2 MiB, stays allocated during the recursion,
        // which the depth limit bounds.
        for (std::size_t i = 0; i < children.size(); ++i)
            directory(children[i].first, children[i].second, child_names[i], depth + 1);
    }
};

}  // namespace

VolumeMap map_volume(SectorReader& reader) {
    VolumeMap map;
    map.regions.push_back({Region::Kind::kSystemArea, 0, kPvdSector, "", 0});
    std::array<std::uint8_t, kSectorSize> s{};
    std::uint32_t lsn = kPvdSector;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> roots;
    for (; lsn < kPvdSector + kMaxDescriptors; ++lsn) {
        if (!reader.read_all(lsn, s.data(), 1) || std::memcmp(s.data() + 1, "CD001", 5) != 0) break;
        // A nonzero volume_sectors also marks that a primary descriptor was taken, so later ones
        // are ignored.
        if (s[0] == 1 && map.volume_sectors == 0) {
            map.volume_sectors = host::read_le32(s.data() + 80);
            const std::uint32_t table_bytes = host::read_le32(s.data() + 132);
            // The little-endian path table and its optional copy; a location of zero means there
            // is none.
            for (const std::size_t field : {140u, 144u}) {
                const std::uint32_t table = host::read_le32(s.data() + field);
                if (table != 0)
                    map.regions.push_back(
                        {Region::Kind::kPathTable, table, sectors_of(table_bytes), "", 0});
            }
            if (s[156] >= kMinRecord)
                roots.emplace_back(host::read_le32(s.data() + 158),
                                   host::read_le32(s.data() + 166));
        }
        if (s[0] == 255) {
            // Counts the terminator in: with it at sector 17, lsn becomes 18 and the descriptor
            // region spans 2 sectors.
            ++lsn;
            break;
        }
    }
    map.regions.push_back({Region::Kind::kDescriptors, kPvdSector, lsn - kPvdSector, "", 0});
    Walk walk{reader, map, {}, 0};
    for (const auto& [root, size] : roots) walk.directory(root, size, "", 0);
    std::stable_sort(map.regions.begin(), map.regions.end(),
                     [](const Region& a, const Region& b) { return a.lsn < b.lsn; });
    return map;
}

// Needs regions sorted by start, as map_volume leaves them. The pointer leads into map, and is
// null when no region holds the sector.
const Region* region_of(const VolumeMap& map, std::uint32_t lsn) {
    // Regions may overlap (a file hard-linked twice); the first that holds the sector names it.
    auto it = std::upper_bound(map.regions.begin(), map.regions.end(), lsn,
                               [](std::uint32_t value, const Region& r) { return value < r.lsn; });
    // Regions are few next to the sectors named, and a file may start before a shorter one.
    const Region* found = nullptr;
    // Walks back from the last region starting at or before lsn. For sector 120, a file at 110 of
    // 5 sectors is passed over and one at 100 of 50 sectors is found. Other kinds don't stop the
    // walk, so a file that also holds the sector is preferred.
    while (it != map.regions.begin()) {
        --it;
        if (std::uint64_t{it->lsn} + it->sectors > lsn) found = &*it;
        if (found != nullptr && found->kind == Region::Kind::kFile) break;
    }
    return found;
}

}  // namespace disc::iso9660
