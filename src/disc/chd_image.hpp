// CHD images as one kind of disc image: the file claimed by its header, its first data track
// read through the CHD reader as the data track's sectors.
#pragma once

#include <optional>

#include "disc/image.hpp"

namespace disc {

// Nothing unless the file starts with a CHD header; else the sectors, or why not (a CHD that
// needs a parent, an older version, damage, not a CD).
std::optional<Opening> open_chd(const ImageFile& file, Problem& reason);

}  // namespace disc
