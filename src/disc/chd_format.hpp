// The parts of a CHD file (version 5, as chdman writes it) before any hunk: the header, the hunk
// map, compressed or plain, and the CD track metadata. Pure functions over bytes already read:
// each fills its result or says why the bytes are refused; chd.hpp reads the bytes for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disc/chd_huffman.hpp"

namespace disc::chd {

enum class Fault : std::uint8_t {
    kNone,
    kNotChd,          // no "MComprHD" at the start
    kOldVersion,      // version 3 or 4 (`chdman copy` makes a version 5 file)
    kUnknownVersion,  // another version
    kNeedsParent,     // the file holds only the differences to a parent CHD
    kBadHeader,       // sizes that no CD image has, or a field out of the file
    kTruncated,       // the file ends before its map, metadata or hunks (`where`: the size needed)
    kUnknownCodec,    // a codec this reader does not know (`where`: its FourCC)
    kBadMap,          // the hunk map cannot be decoded, or points out of the file
    kMapCrc,          // the decoded map does not match its CRC
    kBadMetadata,     // the metadata list is damaged, or its tracks make no sense
    kNoTracks,        // no CD track metadata: not a CD image
    kNoDataTrack,     // only audio tracks
    kReadError,       // the file could not be read
};

struct Reason {
    Fault fault = Fault::kNone;
    std::uint64_t where = 0;  // the byte offset in the file where the fault was found; for
                              // kUnknownCodec the codec's FourCC
};

// A track as the CD metadata gives it.
struct Track {
    std::string type;  // MODE1, MODE1_RAW, MODE2_RAW, AUDIO, ...
    std::uint32_t sector_bytes = 0;
    std::uint32_t user_offset = 0;    // where a data sector's 2048 user bytes start in it
    std::uint32_t first_frame = 0;    // in the file's frames, of the track's sector 0
    std::uint32_t pregap_frames = 0;  // stored in front of first_frame (a PGTYPE of V...)
    std::uint32_t frames = 0;
    bool audio() const { return type == "AUDIO"; }
};

struct Header {
    std::uint32_t version = 0;
    std::uint32_t compressors[4] = {};
    std::uint64_t logical_bytes = 0;
    std::uint64_t map_offset = 0;
    std::uint64_t meta_offset = 0;
    std::uint32_t hunk_bytes = 0;
    std::uint32_t unit_bytes = 0;
    std::uint32_t hunk_count = 0;
};

inline constexpr std::size_t kHeaderBytes = 124;
inline constexpr std::size_t kMapHeaderBytes = 16;
inline constexpr std::size_t kMetaHeaderBytes = 16;
// The bounds of this reader: a CD of any length in frames, hunks of a sensible size.
inline constexpr std::uint64_t kMaxUnits = std::uint64_t{1} << 21;
inline constexpr std::uint32_t kMaxHunkBytes = 1 << 20;
// A CD has at most 99 tracks; other entries are few.
inline constexpr int kMaxMetadataEntries = 1024;

// Whether length bytes from offset lie inside a file of file_size bytes.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t file_size);
// Why a part from offset of length bytes is not inside the file: kTruncated when a whole file of
// this header could reach that far, else damage.
Reason outside(const Header& header, std::uint64_t offset, std::uint64_t length, Reason damage);

// The header's fields, or why the bytes are no CHD this reader takes.
Reason parse_header(const std::uint8_t (&bytes)[kHeaderBytes], std::uint64_t file_size,
                    Header& header);

// One entry of the hunk map, after the compressed map's shorthands are expanded.
// Sixteen bytes, the widest field first: a map may have millions of entries.
struct MapEntry {
    enum Kind : std::uint8_t { kCodec0, kCodec1, kCodec2, kCodec3, kStored, kCopy, kParent, kZero };
    std::uint64_t offset = 0;  // in the file; for a copy, the hunk copied
    std::uint32_t length = 0;  // compressed bytes
    std::uint16_t crc = 0;
    Kind kind = kZero;
    bool checked = false;  // the CRC applies (not in uncompressed files)
};
static_assert(sizeof(MapEntry) == 16);

// The 16 bytes in front of a compressed map's bit stream.
struct MapHead {
    std::uint64_t stream_bytes = 0;
    std::uint64_t first_offset = 0;  // of the first hunk's compressed bytes
    std::uint16_t crc = 0;           // of the expanded entries
    unsigned length_bits = 0;
    unsigned self_bits = 0;
    unsigned parent_bits = 0;
};

// The head at the header's map offset, its stream checked to lie inside the file.
Reason parse_map_head(const Header& header, const std::uint8_t (&bytes)[kMapHeaderBytes],
                      std::uint64_t file_size, MapHead& head);
// The compressed map's first step: its Huffman code and one type per hunk, repeats expanded
// (0-3 a codec slot, 4 stored, 5 and up the copy and parent forms). bits is left at the first
// entry's fields.
Reason decode_map_types(const Header& header, BitReader& bits, std::vector<std::uint8_t>& types);
// Its second step: each type's fields read from bits into an entry, the implicit offsets summed,
// every hunk checked to lie inside the file and every copy to name an earlier hunk, and the
// whole checked against the head's CRC.
Reason expand_map(const Header& header, const MapHead& head, const std::vector<std::uint8_t>& types,
                  BitReader& bits, std::uint64_t file_size, std::vector<MapEntry>& map);
// Both steps over the stream that follows the head.
Reason parse_compressed_map(const Header& header, const MapHead& head,
                            std::span<const std::uint8_t> stream, std::uint64_t file_size,
                            std::vector<MapEntry>& map);

// The map of an uncompressed file: one 32-bit hunk number per hunk at the map offset.
std::uint64_t plain_map_bytes(const Header& header);
Reason parse_plain_map(const Header& header, std::span<const std::uint8_t> bytes,
                       std::uint64_t file_size, std::vector<MapEntry>& map);

// The 16 bytes in front of a metadata entry: its tag, its length and the next entry's offset.
struct MetaEntry {
    std::uint32_t tag = 0;
    std::uint32_t length = 0;
    std::uint64_t next = 0;  // 0 after the last
};

// The entry header read at at, its bytes checked to lie inside the file.
Reason parse_meta_entry(const Header& header, std::uint64_t at,
                        const std::uint8_t (&bytes)[kMetaHeaderBytes], std::uint64_t file_size,
                        MetaEntry& entry);
// A CD track entry (CHT2, or the older CHTR) whose text is worth reading.
bool is_track_entry(const MetaEntry& entry);

// One track entry's text: "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:1601 PREGAP:0 ...".
struct TrackEntry {
    std::uint32_t number = 0;
    std::string type;
    std::uint32_t frames = 0;
    std::uint32_t pregap = 0;
    bool pregap_in_file = false;  // the pregap's frames come first among the track's frames
};

// The text of the entry at at (up to its first NUL byte).
Reason parse_track_entry(std::string_view text, std::uint64_t at, TrackEntry& track);
// The tracks laid out as chdman pads them (each to a multiple of four frames), numbered 1 on,
// each inside the header's logical size.
Reason lay_out_tracks(const Header& header, std::vector<TrackEntry> entries,
                      std::vector<Track>& tracks);

}  // namespace disc::chd
