// Files inside disc images and drives: .iso and other images of 2048-byte sectors, raw images of
// 2352- or 2336-byte frames, cue sheets, CloneCD .ccd files, cdrdao .toc files and .nrg images,
// and block devices (a CD drive, a loop device). The directories are read by iso9660_dir.
#pragma once

#include <memory>
#include <string>

#include "host/stream.hpp"

namespace host {

// True when path (after symbolic links) is a regular file or a block device, which Read_Drive
// then names as a disc image.
bool is_disc_image(const std::string& path);

// Opens the file rel (components separated by kSeparator, a leading separator allowed) inside
// the ISO 9660 file system of the image at image_path. Names match without regard to ASCII case
// and with an optional ";1". Returns nullptr when the image cannot be read as a disc or the file
// is not in it; when the reason is that a file the image's sheet names does not exist,
// missing_file (if given) receives that file's path. A sector that cannot be read later makes
// read_at return -1.
std::unique_ptr<Source> open_in_image(const std::string& image_path, const std::string& rel,
                                      std::string* missing_file = nullptr);

}  // namespace host
