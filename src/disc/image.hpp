// Disc image files: which kind a file is, the sectors of its data track, and the files inside
// its ISO 9660 file system. Kinds today: images of 2048-byte sectors (.iso), raw images of
// 2352- or 2336-byte frames, Nero images (.nrg), and cue sheets, CloneCD .ccd files and cdrdao
// .toc files beside their data; a block device (a CD drive, a loop device) reads as an image.
//
// Where a new kind plugs in: a function of the ImageKind form, in a file of its own, and one row
// of kImageKinds in image.cpp (a CHD reader, say: it recognises its header and gives a
// SectorReader over its hunks). A new raw frame layout is one row of kFrameKinds in layout.hpp.
// Neither touches the ISO 9660 reader, which sees only the SectorReader.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disc/fault.hpp"
#include "disc/iso9660.hpp"
#include "disc/layout.hpp"
#include "disc/sector_reader.hpp"
#include "host/stream.hpp"

namespace disc {

using Opening = Result<std::unique_ptr<SectorReader>>;

// A file that Read_Drive names, opened.
struct ImageFile {
    std::string path;  // as the user gave it
    DataFile data;
};

// One kind of image: nothing when file is not of this kind (then the kinds after it are tried;
// reason may receive a better reason than kNotAnImage for the file as a whole), else its
// sectors or the problem that keeps them from being read.
using ImageKind = std::optional<Opening> (*)(const ImageFile& file, Problem& reason);

// The sectors of the data track of the image at path: each kind in turn, the first that
// claims the file decides.
Opening open_image(const std::string& path);

// A reader of the bytes of one file inside an image. A sector that cannot be read makes
// read_at return -1, so that the stream reads that block again sector by sector.
std::unique_ptr<host::Source> file_in_image(std::unique_ptr<SectorReader> reader,
                                            iso9660::FileExtents file);

// The file of the given components inside the image at image_path (see iso9660::find_file for
// how names match).
Result<std::unique_ptr<host::Source>> open_in_image(
    const std::string& image_path, const std::vector<std::string_view>& components);

}  // namespace disc
