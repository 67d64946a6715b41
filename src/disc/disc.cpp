/*
 * Opens files from a host directory or a disc image, as the drive string decides, either through a
 * one-shot call that opens the image anew each time or through an object that keeps it open
 * between files.
 */
#include "disc/disc.hpp"

#include "disc/image.hpp"
#include "host/files.hpp"
#include "host/image_file.hpp"

namespace disc {

Result<std::unique_ptr<host::Source>> open_on_disc(const std::string& read_drive,
                                                   const std::string& rel) {
    if (!read_drive.empty() && host::is_disc_image(read_drive)) {
        return open_in_image(read_drive, host::path_components(rel));
    }
    std::unique_ptr<host::Source> source =
        host::open_file_source(host::resolve_disc_path(read_drive, rel));
    if (!source) return Problem{Fault::kNotFound, 0, ""};
    return source;
}

DiscFiles::DiscFiles(std::string read_drive)
    : drive_(std::move(read_drive)), image_(!drive_.empty() && host::is_disc_image(drive_)) {}

DiscFiles::~DiscFiles() = default;

Result<std::unique_ptr<host::Source>> DiscFiles::open(const std::string& rel) {
    if (!image_) return open_on_disc(drive_, rel);
    // The outcome is kept even when opening fails, so later calls report the same problem without
    // a retry.
    if (!sectors_) sectors_.emplace(open_image(drive_));
    Opening& sectors = *sectors_;
    if (!sectors) return sectors.problem();
    Result<iso9660::FileExtents> file = iso9660::find_file(**sectors, host::path_components(rel));
    if (!file) return file.problem();
    // file_in_image takes ownership of its reader and sets where its reads end, so the shared one
    // stays here for lookups.
    std::unique_ptr<SectorReader> reader = (*sectors)->another();
    if (reader == nullptr) return Problem{Fault::kCannotOpen, 0, ""};
    return file_in_image(std::move(reader), std::move(*file));
}

SectorReader* DiscFiles::image_sectors() {
    if (!image_) return nullptr;
    if (!sectors_) sectors_.emplace(open_image(drive_));
    // The pointer is still owned by sectors_ and dies with this object.
    return *sectors_ ? (**sectors_).get() : nullptr;
}

}  // namespace disc
