// What a damaged sector lies in, in words: the file on the disc and the byte in it, and for the
// set's archives the pictures whose records it holds; or the directory, the volume descriptors,
// or "outside every file".
#pragma once

#include <string>
#include <vector>

#include "disc/iso9660_map.hpp"
#include "disc/raw_image.hpp"
#include "vmxart/insert/records.hpp"
#include "vmxart/report/listing.hpp"
#include "vmxart/verify/frame_scan.hpp"

namespace vmx::art {

// "pictures 5-6": the pictures of an archive (by record offset, in order) whose records the bytes
// from first to last hold; "before its first picture" when none; the last picture's record runs
// to the end of the archive.
std::string pictures_at(const std::vector<ListedPicture>& pictures, std::uint64_t first,
                        std::uint64_t last);

// "rows 24-31": what of the record laid out as layout the archive bytes from first to last hold,
// rows counted from the picture's top row at 0; else "header", "palette", "tile map", or "tiles"
// where a mini-game's pool is reached only through its maps; empty when outside the record.
std::string part_at(const insert::RecordLayout& layout, std::uint64_t first, std::uint64_t last);

// What a fault lies in, in words, and of a picture's record the part it holds (as part_at says;
// empty when it is in no single picture's record).
struct SectorPlace {
    std::string text;
    std::string part;
};

// By fault, what it lies in. given: the disc as on the command line, whose archives are walked
// (as list does) for the pictures of a sector inside one.
std::vector<SectorPlace> sector_places(const std::string& given, const disc::RawImage& image,
                                       const disc::iso9660::VolumeMap& map,
                                       const std::vector<SectorFault>& faults);

}  // namespace vmx::art
