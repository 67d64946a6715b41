// The ISO 9660 directory tree of a disc, read over plain sector reads. Every record is checked
// against the image before it is used, and the work of one lookup is bounded, so a damaged or
// hostile image can only make a file not found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::iso9660 {

inline constexpr std::uint32_t kSectorSize = 2048;
inline constexpr std::uint32_t kPvdSector = 16;
// A directory longer than this is damage; what lies beyond it is not looked at.
inline constexpr std::uint32_t kMaxDirectorySectors = 1024;

// 2048-byte logical sectors of a disc or an image, numbered from the start of the data track.
class SectorReader {
  public:
    virtual ~SectorReader() = default;
    // True only when all count sectors from lsn landed in dst.
    virtual bool read(std::uint32_t lsn, std::uint8_t* dst, std::uint32_t count) = 0;
    // How many sectors the reader can deliver at most.
    virtual std::uint32_t sector_count() const = 0;
};

// True when sector 16 holds a primary volume descriptor.
bool has_primary_volume(SectorReader& reader);

struct Extent {
    std::uint32_t lsn = 0;
    std::uint64_t size = 0;
};

// The file rel (components separated by the host separator, leading ones allowed), looked up in
// the primary tree (Rock Ridge names where present, else ISO names) and then in the Joliet tree.
// Each component is matched by its exact spelling first, otherwise without regard to ASCII case
// and with an optional ";N" version.
std::optional<Extent> find_file(SectorReader& reader, std::string_view rel);

}  // namespace host::iso9660
