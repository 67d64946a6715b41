// CHD images as one kind of disc image: the file claimed by its header, its first data track
// read through the CHD reader as the data track's sectors.
#pragma once

#include <optional>

#include "disc/image.hpp"

namespace disc {

// Nothing unless the file starts with a CHD header; else the sectors, or why not (a CHD that
// needs a parent, an older version, damage, not a CD).
std::optional<Opening> open_chd(const ImageFile& file, Problem& reason);

// How many threads decompress the hunks of the CHD images opened from now on ahead of their
// readers, shared by all of them; 0 gives the default, one fewer than the processors and at most
// ten: one converter reads many times faster than one thread decompresses.
void set_chd_decoding_threads(unsigned threads);

// How many of those threads may decompress at once, at least one: the processors the caller's
// other threads leave idle, told again each time that changes. All of them until told.
void set_chd_idle_processors(unsigned idle);

}  // namespace disc
