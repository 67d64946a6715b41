/*
 * Turns the raw bytes of a header, hunk map and track metadata into checked structures, keeping no
 * state between calls; a Reason with kNone means success. parse_header comes first, because its
 * counts and offsets bound the later checks and let outside() estimate a whole file's size. A
 * compressed map then goes through parse_map_head and parse_compressed_map, whose two steps share
 * one BitReader: the types of all hunks come first in the stream, their fields after.
 * parse_plain_map gives the same kind of entries for an uncompressed file. For the metadata,
 * parse_meta_entry, parse_track_entry and lay_out_tracks build on each other in that order.
 */
#include "disc/chd_format.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "disc/chd_codecs.hpp"
#include "host/bytes.hpp"

namespace disc::chd {
namespace {

constexpr std::uint8_t kMagic[8] = {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};
constexpr std::uint32_t kMaxMetadataText = 1024;
// More than the metadata of any CD image takes.
constexpr std::uint64_t kMetadataSlack = std::uint64_t{16} << 20;

// The compressed map's symbols beyond the four codec slots.
enum Symbol : std::uint8_t {
    // Must stay equal to MapEntry::kStored, with the codec slots 0-3 below it: expand_map casts
    // these types straight to a Kind.
    kStored = 4,
    kSelf = 5,
    kParent = 6,
    kRepeatShort = 7,  // the last type again, 3 + the next symbol hunks in all
    kRepeatLong = 8,   // the same, 19 + 16a + b
    kSameSelf = 9,
    kNextSelf = 10,
    kParentHere = 11,
    kSameParent = 12,
    kNextParent = 13,
};

// The sector size of a CD track type and where the user data of a data sector lies in it.
struct TrackForm {
    std::string_view type;
    std::uint32_t sector_bytes;
    std::uint32_t user_offset;
};

// A raw data sector opens with 12 sync and 4 header bytes, hence 16 for MODE1_RAW; mode 2 adds an
// 8-byte subheader, hence 24. The 2336-byte forms lack the first 16 bytes, which leaves 8.
constexpr TrackForm kTrackForms[] = {
    {"MODE1", 2048, 0},       {"MODE1_RAW", 2352, 16},  {"MODE2", 2336, 8},
    {"MODE2_FORM1", 2048, 0}, {"MODE2_FORM2", 2324, 0}, {"MODE2_FORM_MIX", 2336, 8},
    {"MODE2_RAW", 2352, 24},  {"AUDIO", 2352, 0},
};

// Nine digits at most keep the value at 999,999,999 or less, so the 32-bit sum cannot overflow. A
// sign, a space or an empty text gives nothing.
std::optional<std::uint32_t> number_of(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

}  // namespace

// Subtracts rather than adding offset and length, whose sum could wrap. An empty part right at the
// end of the file counts as inside.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t file_size) {
    return offset <= file_size && length <= file_size - offset;
}

// The file was cut short when a whole file of this header could reach that far (every hunk
// stored, its map and metadata); else the header or map that placed the part there is damaged.
Reason outside(const Header& header, std::uint64_t offset, std::uint64_t length, Reason damage) {
    // Needs hunk_count and hunk_bytes already set. With 100 hunks of 19584 bytes, whole is
    // 18,736,812: a part ending at or before that gives kTruncated with its end as the size
    // needed, and one beyond it gives damage.
    const std::uint64_t whole = kHeaderBytes + kMetadataSlack +
                                std::uint64_t{header.hunk_count} * (header.hunk_bytes + 8) +
                                kMapHeaderBytes + 256;
    if (offset <= whole && length <= whole - offset) return {Fault::kTruncated, offset + length};
    return damage;
}

Reason parse_header(const std::uint8_t (&bytes)[kHeaderBytes], std::uint64_t file_size,
                    Header& header) {
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return {Fault::kNotChd, 0};
    header.version = host::read_be32(bytes + 12);
    if (header.version == 3 || header.version == 4) return {Fault::kOldVersion, 12};
    if (header.version != 5) return {Fault::kUnknownVersion, 12};
    // Tested after the version, so that a version 3 or 4 file is reported as old and not as having
    // a bad header size.
    if (host::read_be32(bytes + 8) != kHeaderBytes) return {Fault::kBadHeader, 8};
    for (int i = 0; i < 4; ++i) header.compressors[i] = host::read_be32(bytes + 16 + 4 * i);
    header.logical_bytes = host::read_be64(bytes + 32);
    header.map_offset = host::read_be64(bytes + 40);
    header.meta_offset = host::read_be64(bytes + 48);
    header.hunk_bytes = host::read_be32(bytes + 56);
    header.unit_bytes = host::read_be32(bytes + 60);
    // The last 20 bytes of the header are the parent's SHA-1; a file that stands alone has zeros
    // there.
    if (std::any_of(bytes + 104, bytes + 124, [](std::uint8_t b) { return b != 0; }))
        return {Fault::kNeedsParent, 104};
    // The zero tests come before the remainder, which would otherwise divide by zero. Hunks of
    // whole units also make units_per_hunk exact in expand_map.
    if (header.hunk_bytes == 0 || header.hunk_bytes > kMaxHunkBytes || header.unit_bytes == 0 ||
        header.hunk_bytes % header.unit_bytes != 0) {
        return {Fault::kBadHeader, 56};
    }
    // Together with the hunk size limit this keeps the sum below from wrapping and the hunk count
    // within 32 bits.
    if (header.logical_bytes / header.unit_bytes > kMaxUnits) return {Fault::kBadHeader, 32};
    // Rounds up, so a partly used last hunk counts: 100,000 bytes in hunks of 19584 make 6 hunks.
    header.hunk_count = static_cast<std::uint32_t>((header.logical_bytes + header.hunk_bytes - 1) /
                                                   header.hunk_bytes);
    if (header.map_offset < kHeaderBytes) return {Fault::kBadHeader, 40};
    if (header.map_offset >= file_size)
        return outside(header, header.map_offset, 1, {Fault::kBadHeader, 40});
    return {};
}

Reason parse_map_head(const Header& header, const std::uint8_t (&bytes)[kMapHeaderBytes],
                      std::uint64_t file_size, MapHead& head) {
    const std::uint64_t at = header.map_offset;
    // Held in 64 bits so that the product in the hunk count test below cannot wrap.
    head.stream_bytes = host::read_be32(bytes);
    head.first_offset = host::read_be48(bytes + 4);
    head.crc = host::read_be16(bytes + 10);
    head.length_bits = bytes[12];
    head.self_bits = bytes[13];
    head.parent_bits = bytes[14];
    // No entry needs more than 6 bytes, and the code table a few more.
    if (head.length_bits > 32 || head.self_bits > 32 || head.parent_bits > 32 ||
        head.stream_bytes > std::uint64_t{header.hunk_count} * 8 + 256) {
        // Widths over 32 are refused because a field is read as one value of up to 32 bits.
        return {Fault::kBadMap, at};
    }
    if (!inside(at + kMapHeaderBytes, head.stream_bytes, file_size))
        return outside(header, at + kMapHeaderBytes, head.stream_bytes, {Fault::kBadMap, at});
    // At the tightest, a long repeat codes 274 hunks in a few bits.
    if (header.hunk_count > (head.stream_bytes + 1) * 1024) return {Fault::kBadHeader, 32};
    // The hunk count is now in proportion to the stream, so a small damaged file cannot make the
    // next steps allocate a huge map: 1000 stream bytes allow 1,025,024 hunks at most.
    return {};
}

// Walks the hunks in order, taking one symbol for each unless a repeat is running. The repeat
// symbols themselves are never stored: types receives 0-6 and 9-13 only.
Reason decode_map_types(const Header& header, BitReader& bits, std::vector<std::uint8_t>& types) {
    const Reason bad{Fault::kBadMap, header.map_offset};
    HuffmanCode code;
    if (!read_rle_code(bits, 16, 8, code)) return bad;
    const std::uint32_t count = header.hunk_count;
    types.assign(count, 0);
    std::uint8_t last = 0;
    std::uint64_t repeat = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (repeat > 0) {
            types[i] = last;
            --repeat;
            continue;
        }
        int symbol = code.decode(bits);
        if (symbol == kRepeatShort || symbol == kRepeatLong) {
            // Before any type, the last is slot 0.
            types[i] = last;
            // This hunk already took the last type, so repeat counts only those after it. A long
            // repeat with a = 2 and b = 5 gives 2 + 16 + 32 + 5 = 55 more hunks, 56 in all.
            const int a = code.decode(bits);
            const int b = symbol == kRepeatLong ? code.decode(bits) : 0;
            if (a < 0 || b < 0) return bad;
            repeat = symbol == kRepeatShort
                         ? 2 + static_cast<unsigned>(a)
                         : 2 + 16 + (static_cast<unsigned>(a) << 4) + static_cast<unsigned>(b);
            // The hunks the repeat covers after this one must all be in the map.
            if (repeat > count - i - 1) return bad;
        } else if (symbol >= 0 && symbol <= kNextParent) {
            // Only a plain type becomes the last one; a repeat leaves it as it was, so two repeats
            // in a row continue the same type.
            types[i] = last = static_cast<std::uint8_t>(symbol);
        } else {
            return bad;
        }
        if (bits.overflowed()) return bad;
    }
    return {};
}

// bits must stand where decode_map_types left it. Each entry is rebuilt in its full 12-byte form
// for the CRC, then turned into a MapEntry.
Reason expand_map(const Header& header, const MapHead& head, const std::vector<std::uint8_t>& types,
                  BitReader& bits, std::uint64_t file_size, std::vector<MapEntry>& map) {
    const Reason bad{Fault::kBadMap, header.map_offset};
    const auto count = static_cast<std::uint32_t>(types.size());
    map.assign(count, MapEntry{});
    std::uint16_t crc = 0xffff;
    // Only codec and stored hunks move this on, as their bytes lie one after another. From 1000,
    // hunks of 300 and 500 bytes start at 1000 and 1300, and the next at 1800.
    std::uint64_t offset = head.first_offset;
    std::uint64_t last_self = 0;
    std::uint64_t last_parent = 0;
    const std::uint64_t units_per_hunk = header.hunk_bytes / header.unit_bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        MapEntry& entry = map[i];
        std::uint8_t type = types[i];
        std::uint64_t where = offset;
        std::uint32_t size = 0;
        std::uint16_t hunk_crc = 0;
        switch (type) {
            case 0:
            case 1:
            case 2:
            case 3:
                // A type may not name a codec slot the header leaves empty.
                if (header.compressors[type] == 0) return bad;
                size = bits.read(head.length_bits);
                hunk_crc = static_cast<std::uint16_t>(bits.read(16));
                offset += size;
                break;
            case kStored:
                // The length is implied, so only the CRC is in the stream.
                size = header.hunk_bytes;
                hunk_crc = static_cast<std::uint16_t>(bits.read(16));
                offset += size;
                break;
            // From here on where is not a byte offset: a self reference holds a hunk number, a
            // parent reference a position in units. Size and CRC stay zero.
            case kSelf:
                where = last_self = bits.read(head.self_bits);
                break;
            case kParent:
                where = last_parent = bits.read(head.parent_bits);
                break;
            case kNextSelf:
                // Moves on before use: after a kSelf naming hunk 10, kNextSelf names 11 and a
                // kSameSelf after that names 11 again. last_self keeps the number the map gave,
                // not the hunk a copy is resolved to below.
                ++last_self;
                [[fallthrough]];
            case kSameSelf:
                type = kSelf;
                where = last_self;
                break;
            case kParentHere:
                // The same place in the parent as this hunk has here, in units: hunk 5 with 8
                // units per hunk gives 40.
                type = kParent;
                where = last_parent = std::uint64_t{i} * units_per_hunk;
                break;
            case kNextParent:
                last_parent += units_per_hunk;
                [[fallthrough]];
            case kSameParent:
                type = kParent;
                where = last_parent;
                break;
            default:
                return bad;
        }
        // The layout the CRC covers, big-endian: type, 3 bytes of length, 6 of offset, 2 of CRC.
        // The shorthand types have become kSelf or kParent by now, and the reference is still the
        // one given, before copies of copies are resolved.
        std::uint8_t raw[12];
        raw[0] = type;
        for (int b = 0; b < 3; ++b) raw[1 + b] = static_cast<std::uint8_t>(size >> (16 - 8 * b));
        for (int b = 0; b < 6; ++b) raw[4 + b] = static_cast<std::uint8_t>(where >> (40 - 8 * b));
        raw[10] = static_cast<std::uint8_t>(hunk_crc >> 8);
        raw[11] = static_cast<std::uint8_t>(hunk_crc);
        crc = crc16(raw, crc);

        entry.crc = hunk_crc;
        entry.length = size;
        entry.offset = where;
        if (type <= kStored) {
            entry.kind = static_cast<MapEntry::Kind>(type);
            entry.checked = true;
            if (!inside(where, size, file_size)) return bad;
        } else if (type == kSelf) {
            // Only an earlier hunk, and a copy of a copy goes straight to the first.
            if (where >= i) return bad;
            // Earlier entries are resolved already, so one look is enough. If hunk 3 copies 1 and
            // hunk 7 copies 3, map[3] is a copy with offset 1 and hunk 7 takes that over. A kCopy
            // entry thus never points to another copy.
            const MapEntry& source = map[static_cast<std::size_t>(where)];
            entry = source.kind == MapEntry::kCopy ? source : MapEntry{};
            if (source.kind != MapEntry::kCopy) {
                entry.kind = MapEntry::kCopy;
                entry.offset = where;
            }
        } else {
            entry.kind = MapEntry::kParent;
        }
    }
    // Tested before the CRC, so a stream that ran out is reported as kBadMap and not as a CRC
    // mismatch.
    if (bits.overflowed()) return bad;
    if (crc != head.crc) return {Fault::kMapCrc, header.map_offset};
    return {};
}

Reason parse_compressed_map(const Header& header, const MapHead& head,
                            std::span<const std::uint8_t> stream, std::uint64_t file_size,
                            std::vector<MapEntry>& map) {
    // One reader serves both steps, since the fields begin at the bit where the types end.
    BitReader bits(stream.data(), stream.size());
    std::vector<std::uint8_t> types;
    if (Reason reason = decode_map_types(header, bits, types); reason.fault != Fault::kNone)
        return reason;
    return expand_map(header, head, types, bits, file_size, map);
}

std::uint64_t plain_map_bytes(const Header& header) {
    return std::uint64_t{header.hunk_count} * 4;
}

Reason parse_plain_map(const Header& header, std::span<const std::uint8_t> bytes,
                       std::uint64_t file_size, std::vector<MapEntry>& map) {
    // The loop below reads 4 bytes per hunk without further checks.
    if (bytes.size() < plain_map_bytes(header)) return {Fault::kBadMap, header.map_offset};
    map.assign(header.hunk_count, MapEntry{});
    for (std::uint32_t i = 0; i < header.hunk_count; ++i) {
        // The map counts in hunks, not bytes: an entry of 3 with hunks of 19584 bytes means offset
        // 58,752. The product is taken in 64 bits, as it can exceed 32.
        std::uint64_t offset =
            std::uint64_t{host::read_be32(bytes.data() + std::size_t{i} * 4)} * header.hunk_bytes;
        MapEntry& entry = map[i];
        // Offset 0 is a hunk never written, which reads as zeros.
        if (offset == 0) continue;
        if (!inside(offset, header.hunk_bytes, file_size)) {
            return outside(header, offset, header.hunk_bytes,
                           {Fault::kBadMap, header.map_offset + std::uint64_t{i} * 4});
        }
        // No CRC exists in this form of the map, so checked stays false.
        entry.kind = MapEntry::kStored;
        entry.offset = offset;
        entry.length = header.hunk_bytes;
    }
    return {};
}

Reason parse_meta_entry(const Header& header, std::uint64_t at,
                        const std::uint8_t (&bytes)[kMetaHeaderBytes], std::uint64_t file_size,
                        MetaEntry& entry) {
    entry.tag = host::read_be32(bytes);
    // The length is the three bytes after the flags byte at 4, which is not needed here.
    entry.length = host::read_be24(bytes + 5);
    entry.next = host::read_be64(bytes + 8);
    if (!inside(at + kMetaHeaderBytes, entry.length, file_size))
        return outside(header, at + kMetaHeaderBytes, entry.length, {Fault::kBadMetadata, at});
    // The text limit applies to track entries alone; others may be as long as the file allows.
    if (is_track_entry(entry) && entry.length > kMaxMetadataText) return {Fault::kBadMetadata, at};
    return {};
}

bool is_track_entry(const MetaEntry& entry) {
    return entry.tag == fourcc("CHT2") || entry.tag == fourcc("CHTR");
}

// Splits the text at spaces and each field at its first colon. Fields without a colon and unknown
// keys are skipped, and a key given twice keeps its last value. at serves only to report a fault.
Reason parse_track_entry(std::string_view text, std::uint64_t at, TrackEntry& track) {
    const Reason bad{Fault::kBadMetadata, at};
    text = text.substr(0, text.find('\0'));
    track = TrackEntry{};
    bool have_number = false;
    bool have_frames = false;
    while (!text.empty()) {
        std::size_t space = text.find(' ');
        std::string_view field = text.substr(0, space);
        // The last field has no space after it; npos + 1 would wrap to 0 and read the same text
        // forever.
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = field.substr(0, colon);
        std::string_view value = field.substr(colon + 1);
        if (key == "TYPE") {
            track.type = value;
            continue;
        }
        if (key == "PGTYPE") {
            // A pregap whose type starts with V has its frames in the file.
            track.pregap_in_file = !value.empty() && value.front() == 'V';
            continue;
        }
        std::uint32_t* target = key == "TRACK"    ? &track.number
                                : key == "FRAMES" ? &track.frames
                                : key == "PREGAP" ? &track.pregap
                                                  : nullptr;
        if (target == nullptr) continue;
        std::optional<std::uint32_t> number = number_of(value);
        if (!number) return bad;
        *target = *number;
        // Remembered apart from the values, because a missing field and a given 0 would look the
        // same. PREGAP may be missing and then counts as 0.
        have_number |= key == "TRACK";
        have_frames |= key == "FRAMES";
    }
    if (!have_number || !have_frames || track.type.empty()) return bad;
    return {};
}

Reason lay_out_tracks(const Header& header, std::vector<TrackEntry> entries,
                      std::vector<Track>& tracks) {
    if (entries.empty()) return {Fault::kNoTracks, header.meta_offset};
    // Once sorted, the numbers must run 1, 2, 3 without a break, so the test against i + 1 catches
    // both gaps and duplicates.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TrackEntry& a, const TrackEntry& b) { return a.number < b.number; });
    const std::uint64_t units = header.logical_bytes / header.unit_bytes;
    // Where the current track's frames start in the file, the padding of earlier tracks included.
    std::uint64_t frame = 0;
    tracks.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TrackEntry& entry = entries[i];
        const auto* form = std::find_if(std::begin(kTrackForms), std::end(kTrackForms),
                                        [&](const TrackForm& f) { return f.type == entry.type; });
        // The pregap's frames, when the file holds them, come before the track's sector 0.
        const std::uint32_t skipped = entry.pregap_in_file ? entry.pregap : 0;
        if (entry.number != i + 1 || form == std::end(kTrackForms) || skipped > entry.frames ||
            frame + entry.frames > units) {
            // Passing these tests means form points to a real row, entry.frames - skipped cannot
            // wrap, and first_frame fits 32 bits because units is bounded by kMaxUnits. The last
            // track's padding is not counted against units.
            return {Fault::kBadMetadata, header.meta_offset};
        }
        Track track;
        track.type = entry.type;
        track.sector_bytes = form->sector_bytes;
        track.user_offset = form->user_offset;
        // If track 1 has 1601 frames, track 2 starts at 1604. With 500 frames, 150 of them a
        // pregap in the file, its sector 0 is frame 1754 and 350 frames remain.
        track.first_frame = static_cast<std::uint32_t>(frame + skipped);
        track.frames = entry.frames - skipped;
        track.pregap_frames = skipped;
        tracks.push_back(track);
        // chdman pads every track to a multiple of four frames.
        frame += (std::uint64_t{entry.frames} + 3) / 4 * 4;
    }
    return {};
}

}  // namespace disc::chd
