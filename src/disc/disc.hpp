// Opening files on the game disc. Read_Drive is either a path prefix on the host (a mounted or
// copied disc) or a disc image file or drive; both give the same Source interface.
#pragma once

#include <memory>
#include <string>

#include "disc/fault.hpp"
#include "host/stream.hpp"

namespace disc {

// Opens read_drive + rel for reading, where rel starts with the host separator
// ("/velmor1/eyecatch.all"). The problem, when it cannot be opened, says why: kNotFound for a
// file that is not there, kSheetMissingFile (with its path) when a file that an image's sheet
// names does not exist, and the damage met in an image.
Result<std::unique_ptr<host::Source>> open_on_disc(const std::string& read_drive,
                                                   const std::string& rel);

}  // namespace disc
