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

}  // namespace disc
