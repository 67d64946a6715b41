// Opening files on the game disc. Read_Drive is either a path prefix on the host (a mounted or
// copied disc) or a disc image file or drive; both give the same Source interface.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "disc/fault.hpp"
#include "disc/sector_reader.hpp"
#include "host/stream.hpp"

namespace disc {

// Opens read_drive + rel for reading, where rel starts with the host separator
// ("/velmor1/eyecatch.all"). The problem, when it cannot be opened, says why: kNotFound for a
// file that is not there, kSheetMissingFile (with its path) when a file that an image's sheet
// names does not exist, and the damage met in an image.
Result<std::unique_ptr<host::Source>> open_on_disc(const std::string& read_drive,
                                                   const std::string& rel);

// One disc, opened for many of its files: an image is opened, its kind found and its directories
// read once, and each file gets a reader of its own, so that the files can be read on different
// threads at once. open gives what open_on_disc would for the same rel. One thread at a time.
class DiscFiles {
  public:
    explicit DiscFiles(std::string read_drive);
    ~DiscFiles();
    DiscFiles(const DiscFiles&) = delete;
    DiscFiles& operator=(const DiscFiles&) = delete;

    Result<std::unique_ptr<host::Source>> open(const std::string& rel);
    // The image's sectors, opened as open opens them; nullptr for a directory or an image that
    // cannot be opened.
    SectorReader* image_sectors();

  private:
    std::string drive_;
    bool image_ = false;
    // The image's sectors, opened at the first file; the directories read stay in its cache.
    std::optional<Result<std::unique_ptr<SectorReader>>> sectors_;
};

}  // namespace disc
