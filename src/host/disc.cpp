/*
 * Looks rel up inside the image when read_drive is one, and otherwise opens it as a host file,
 * leaving missing_file untouched.
 */
#include "host/disc.hpp"

#include "host/disc_image.hpp"
#include "host/files.hpp"

namespace host {

std::unique_ptr<Source> open_on_disc(const std::string& read_drive, const std::string& rel,
                                     std::string* missing_file) {
    if (!read_drive.empty() && is_disc_image(read_drive)) {
        return open_in_image(read_drive, rel, missing_file);
    }
    return open_file_source(resolve_disc_path(read_drive, rel));
}

}  // namespace host
