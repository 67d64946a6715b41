// One pass over the frames of a disc image: every data frame checked by the CD frame rules, and
// each track's frames, as a .bin of 2352-byte frames, hashed as dump databases list them. The
// image is read once in large pieces; the hashes and the checks run on threads of their own
// behind the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "digest/track_digests.hpp"
#include "disc/cd_frame.hpp"
#include "disc/raw_image.hpp"

namespace vmx::art {

// What is wrong with one sector.
struct SectorFault {
    enum class What : std::uint8_t {
        kZeroed,      // all its bytes are zero
        kNoSync,      // the sync pattern is wrong
        kAddress,     // the header names another sector (other_lba, or none it can name)
        kMode,        // a mode byte that is neither 1 nor 2
        kSubheader,   // the two copies of a Mode 2 subheader differ
        kZeros,       // the zero bytes of Mode 1 are not zero
        kEdc,         // the EDC does not match the data
        kParity,      // the EDC holds but the P/Q parity does not
        kUnreadable,  // a CHD hunk cannot be decompressed or fails its CRC (hunk)
        kMissing,     // the image ends before it: cut short
    };
    std::int32_t lba = 0;
    std::size_t track = 0;  // index in RawImage::tracks
    What what = What::kEdc;
    std::int64_t other = -1;        // kAddress: the LBA the header names; kUnreadable: the hunk
    std::uint64_t file_offset = 0;  // of the frame in its image file (not for a CHD)
};

struct TrackDigests {
    std::uint64_t size = 0;  // bytes of 2352-byte frames
    std::uint32_t crc = 0;
    std::string md5;
    std::string sha1;
};

struct ScanResult {
    std::uint64_t sound = 0;          // data frames whose every check holds
    std::uint64_t unchecked = 0;      // data frames without EDC or parity (all zero)
    std::uint64_t not_data = 0;       // frames past the file system or in the pregap with no sync
    std::vector<SectorFault> faults;  // by LBA
    std::vector<TrackDigests> tracks;
    // A CHD's raw-data SHA-1 of the data as read, and whether any hunk failed.
    std::string chd_raw_sha1;
    bool read_error = false;  // the image file could not be read through
};

// volume_sectors: the sectors the file system claims (0 when unknown); frames from there on are
// checked only where they carry a sync. threads: at most this many for the checks.
ScanResult scan_frames(disc::RawImage& image, std::uint32_t volume_sectors, unsigned threads);

// "fails its EDC": what a fault says after "sector N ".
std::string fault_text(const SectorFault& fault);

}  // namespace vmx::art
