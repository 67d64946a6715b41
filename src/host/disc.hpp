// Opening files on the game disc. Read_Drive is either a path prefix on the host (a mounted or
// copied disc) or a disc image file; both give the same Source interface.
#pragma once

#include <memory>
#include <string>

#include "host/stream.hpp"

namespace host {

// Opens read_drive + rel for reading, where rel starts with the host separator
// ("/velmor1/eyecatch.all"). Returns nullptr when the file does not exist or cannot be read.
std::unique_ptr<Source> open_on_disc(const std::string& read_drive, const std::string& rel);

}  // namespace host
