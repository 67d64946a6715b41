// What a damaged sector lies in, in words: the file on the disc and the byte in it, and for the
// set's archives the pictures whose records it holds; or the directory, the volume descriptors,
// or "outside every file".
#pragma once

#include <string>
#include <vector>

#include "disc/iso9660_map.hpp"
#include "disc/raw_image.hpp"
#include "vmxart/report/listing.hpp"
#include "vmxart/verify/frame_scan.hpp"

namespace vmx::art {

// "pictures 5-6": the pictures of an archive (by record offset, in order) whose records the bytes
// from first to last hold; "before its first picture" when none; the last picture's record runs
// to the end of the archive.
std::string pictures_at(const std::vector<ListedPicture>& pictures, std::uint64_t first,
                        std::uint64_t last);

// By fault, what it lies in. given: the disc as on the command line, whose archives are walked
// (as list does) for the pictures of a sector inside one.
std::vector<std::string> sector_places(const std::string& given, const disc::RawImage& image,
                                       const disc::iso9660::VolumeMap& map,
                                       const std::vector<SectorFault>& faults);

}  // namespace vmx::art
