// The frames of a disc image as they are stored, for a checker of the frames themselves rather
// than a reader of user data: which file holds them, their size, where the first lies and what
// LBA it has; for a CHD the tracks of its metadata over the image's own reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disc/chd.hpp"
#include "disc/fault.hpp"
#include "disc/layout.hpp"
#include "disc/sector_reader.hpp"

namespace disc {

struct RawTrack {
    int number = 1;
    std::string type;  // a CHD's track type (MODE1_RAW, AUDIO, ...); empty for a file's track
    std::uint32_t frame_size = 2352;  // bytes of a frame as stored: 2048, 2336, 2352 or 2448
    std::uint64_t start = 0;          // byte of the first frame in the file; a CHD's first unit
    std::uint32_t frames = 0;         // whole frames
    std::int32_t first_lba = 0;       // of the first frame (-150 when the pregap is kept)
    std::uint32_t tail_bytes = 0;     // bytes after the last whole frame: the file is cut short
    bool audio = false;
};

struct RawImage {
    enum class Kind : std::uint8_t { kUserData, kFrames, kChd };
    Kind kind = Kind::kFrames;
    std::string data_path;  // the host file that holds the frames (the CHD itself for a CHD)
    DataFile data;
    std::vector<RawTrack> tracks;
    std::unique_ptr<chd::Image> chd;  // kChd
    // The data track's 2048-byte sectors, for the ISO 9660 map.
    std::unique_ptr<SectorReader> sectors;
};

// The image at path, as open_image finds its kind; a CHD's problem as open_image gives it.
Result<RawImage> open_raw_image(const std::string& path, unsigned chd_workers);

// A further track's file of 2352-byte frames that a sheet names beside the data track's (an
// audio track of a dump that keeps each track in a file of its own): one track, not data, to be
// hashed only. kCannotOpen when it cannot be opened.
Result<RawImage> open_track_file(const std::string& path);

}  // namespace disc
