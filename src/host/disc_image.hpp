// Files inside disc images (.iso, .cue with its .bin, raw .bin), read through libiso9660 and
// libcdio.
#pragma once

#include <memory>
#include <string>

#include "host/stream.hpp"

namespace host {

// Opens the file rel (components separated by kSeparator, a leading separator allowed) inside
// the ISO 9660 file system of the image at image_path. Names match without regard to ASCII case
// and with an optional ";1". Returns nullptr when the image cannot be read as a disc or the file
// is not in it. A sector that cannot be read later makes read_at return -1.
std::unique_ptr<Source> open_in_image(const std::string& image_path, const std::string& rel);

}  // namespace host
