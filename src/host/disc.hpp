// Opening files on the game disc. Read_Drive is either a path prefix on the host (a mounted or
// copied disc) or a disc image file or drive; both give the same Source interface.
#pragma once

#include <memory>
#include <string>

#include "host/stream.hpp"

namespace host {

// Opens read_drive + rel for reading, where rel starts with the host separator
// ("/velmor1/eyecatch.all"). Returns nullptr when the file does not exist or cannot be read.
// When that is because a file that an image's sheet names is missing (the .bin of a cue sheet),
// missing_file (if given) receives the path of that file; otherwise it is left alone.
std::unique_ptr<Source> open_on_disc(const std::string& read_drive, const std::string& rel,
                                     std::string* missing_file = nullptr);

}  // namespace host
