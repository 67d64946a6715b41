/*
 * Copies a disc into an output folder with the bytes of chosen archive records replaced, by one of
 * three routes: a folder tree, a .chd, or an image file with or without a sheet. On each route
 * changed_sectors turns the record changes into a map from sector number to whole new user data,
 * and that map is applied while the bytes stream into a temporary file that gets its name at
 * commit. One WrittenDisc passes through the steps, gathering the committed files, the renewed
 * frame count and the reason of a failure, and write_new_disc uses it to clean up. names_of_disc
 * foretells the names without writing and shares data_track with the image route, so the two must
 * stay in step.
 */
#include "vmxart/insert/new_disc.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>

#include "disc/cd_frame.hpp"
#include "disc/iso9660.hpp"
#include "disc/layout.hpp"
#include "disc/nero.hpp"
#include "disc/raw_image.hpp"
#include "disc/sheets.hpp"
#include "host/files.hpp"
#include "host/image_file.hpp"
#include "host/names.hpp"
#include "host/terminal.hpp"

namespace vmx::art::insert {

namespace {

// Changes are held in this unit whatever frame surrounds it on disc. A frame size equal to it
// marks a file of bare user data, which has no codes to renew.
constexpr std::size_t kUser = disc::cd::kUserBytes;
using Sector = std::array<std::uint8_t, kUser>;

// Lets the disc readers work on a host file. The path is kept beside the open file because reopen
// needs it to open the file a second time.
class HostBytes final : public disc::ImageData {
  public:
    HostBytes(std::shared_ptr<host::ImageBytes> bytes, std::string path)
        : bytes_(std::move(bytes)), path_(std::move(path)) {}
    std::uint64_t size() const override { return bytes_->size(); }
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const override {
        return bytes_->read_at(offset, dst, n);
    }
    // Gives a new object over a newly opened file, not a second reference to this one; null when
    // the file can no longer be opened.
    disc::DataFile reopen() const override {
        auto again = host::ImageBytes::open(path_, false);
        if (!again) return nullptr;
        return std::make_shared<HostBytes>(std::move(again), path_);
    }

  private:
    std::shared_ptr<host::ImageBytes> bytes_;
    std::string path_;
};

std::shared_ptr<HostBytes> open_bytes(const std::string& path) {
    auto bytes = host::ImageBytes::open(path, false);
    if (!bytes) return nullptr;
    return std::make_shared<HostBytes>(std::move(bytes), path);
}

std::string name_of(const std::string& path) {
    // Trailing separators go first, so that "discs/game/" is split as "discs/game" and its last
    // part is not empty. At least one character is kept.
    std::string base = path;
    while (base.size() > 1 && host::is_separator(base.back())) base.pop_back();
    return base.substr(host::directory_of(base).size());
}

// Where a data file's sectors lie, and the new user data of the sectors that change.
struct Geometry {
    // Sector k's frame begins at start + k * frame_size, and its user data data_offset bytes
    // further on. With 0, 2352 and 16, sector 100 has its data at 235216. The defaults describe
    // bare user data from byte 0 on, which suits sheets and the files of a folder.
    std::uint64_t start = 0;
    std::uint32_t frame_size = kUser;
    std::uint32_t data_offset = 0;
};
using NewSectors = std::map<std::uint32_t, Sector>;

// The frame's EDC and parity made anew for its new user data, where the original's were right:
// a frame a drive would have rejected is not made to look sound.
bool renew_frame(std::uint8_t* frame, std::uint32_t frame_size, const Geometry& g,
                 std::uint32_t lba, const Sector& data) {
    // The checks and the codes work on a full frame, so a frame stored short is set into a zeroed
    // full one and cut out again at the end.
    std::array<std::uint8_t, disc::cd::kFrameBytes> whole{};
    const bool short_frame = frame_size == disc::cd::kMode2FrameBytes;
    if (short_frame) {
        // Without sync and header: the Mode 2 codes never see them.
        std::memcpy(whole.data() + disc::cd::kMode2Offset, frame, frame_size);
        // A short frame carries no mode byte, and the zero left here would read as mode 0.
        whole[disc::cd::kModeOffset] = 2;
    } else {
        std::memcpy(whole.data(), frame, disc::cd::kFrameBytes);
    }
    // The verdict must be taken before the new data goes in: afterwards the old codes would no
    // longer match, and a good frame would look bad.
    const disc::cd::FrameCheck check = disc::cd::check_frame(
        disc::cd::ConstFrame(whole.data(), disc::cd::kFrameBytes), static_cast<std::int32_t>(lba));
    // data_offset counts from the start of the frame as stored, so a short frame's needs the
    // length of the absent sync and header added: 8 in a 2336-byte frame becomes 24 in the full
    // one.
    const std::size_t data_at = g.data_offset + (short_frame ? disc::cd::kMode2Offset : 0);
    std::memcpy(whole.data() + data_at, data.data(), kUser);
    // One right verdict is enough. With neither, the new user data still goes in but the old codes
    // stay, and the false result keeps the frame out of sectors_renewed. The kind found before the
    // change decides the form of the new codes.
    const bool renew =
        check.edc == disc::cd::Verdict::kRight || check.parity == disc::cd::Verdict::kRight;
    if (renew)
        disc::cd::finish_frame(disc::cd::Frame(whole.data(), disc::cd::kFrameBytes), check.kind);
    if (short_frame)
        std::memcpy(frame, whole.data() + disc::cd::kMode2Offset, frame_size);
    else
        std::memcpy(frame, whole.data(), disc::cd::kFrameBytes);
    return renew;
}

// The file at from copied into out_dir under name, the new sectors put in on the way.
bool copy_file(const std::string& from, const std::string& out_dir, const std::string& name,
               const Geometry& g, const NewSectors& sectors, WrittenDisc& written) {
    auto source = open_bytes(from);
    if (!source) {
        written.reason = "cannot read " + from;
        return false;
    }
    // The temporary file is made in the output folder itself, so that naming it at commit needs no
    // move from elsewhere.
    auto file =
        host::PendingFile::create_unnamed(host::join_path(out_dir, ""), ".vmxart-", ".tmp", 0644);
    if (!file) {
        written.reason = "cannot create a file in " + out_dir + " (" +
                         host::error_text(host::take_file_error()) + ")";
        return false;
    }
    const std::uint64_t size = source->size();
    // A multiple of the frame size, so that a chunk which begins on a frame boundary also ends on
    // one: 602112 bytes for 2352-byte frames, 524288 for bare sectors.
    const std::uint64_t chunk = std::uint64_t{g.frame_size} * 256;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk));
    std::uint64_t pos = 0;
    while (pos < size) {
        // Chunks of whole frames from the first sector on, so that each frame is seen whole.
        const std::uint64_t limit = pos < g.start ? g.start - pos : chunk;
        const auto n = static_cast<std::size_t>(std::min(limit, size - pos));
        // A short read counts as a failure too, since the size was taken beforehand and a gap
        // would shift everything after it.
        if (source->read_at(pos, buffer.data(), n) != static_cast<std::int64_t>(n)) {
            file->discard();
            written.reason = "cannot read " + from;
            return false;
        }
        // Bytes before the first sector belong to no frame, and the unsigned subtraction below
        // would wrap for them.
        if (pos >= g.start && !sectors.empty()) {
            // The first and last sector with bytes in this chunk. For bare sectors from 0, the
            // second chunk has pos 524288 and n 524288, giving 256 and 511; without the - 1 the
            // last would be 512, which lies in the next chunk.
            const auto first = static_cast<std::uint32_t>((pos - g.start) / g.frame_size);
            const auto last = static_cast<std::uint32_t>((pos - g.start + n - 1) / g.frame_size);
            for (auto it = sectors.lower_bound(first); it != sectors.end() && it->first <= last;
                 ++it) {
                // The frame's place within the buffer rather than the file: sector 300 in that
                // same chunk is at 614400 - 524288 = 90112.
                const std::uint64_t frame_at =
                    g.start + std::uint64_t{it->first} * g.frame_size - pos;
                std::uint8_t* frame = buffer.data() + frame_at;
                const std::size_t room = n - static_cast<std::size_t>(frame_at);
                if (g.frame_size == kUser) {
                    // A file in a folder need not end on a sector boundary, and the copy must keep
                    // its length. In a file of 5000 bytes, sector 2 begins at 4096 and only 904
                    // bytes of the new sector are used.
                    std::memcpy(frame, it->second.data(), std::min(room, kUser));
                } else if (room >= g.frame_size) {
                    if (renew_frame(frame, g.frame_size, g, it->first, it->second))
                        ++written.sectors_renewed;
                }
            }
        }
        file->write(buffer.data(), n);
        pos += n;
    }
    const std::string final_path = host::join_path(out_dir, name);
    // The name appears only here, once the content is complete. A path enters written.files only
    // after a successful commit, which the removal after a failure relies on.
    if (!file->commit(final_path)) {
        written.reason =
            "cannot write " + final_path + " (" + host::error_text(host::take_file_error()) + ")";
        return false;
    }
    written.files.push_back(final_path);
    // Only files that received new sectors are listed. The flag is true for full 2352-byte frames
    // alone, so short Mode 2 frames give false.
    if (!sectors.empty())
        written.changed.push_back({from, final_path, g.frame_size == disc::cd::kFrameBytes});
    return true;
}

// The new user data of the sectors a change touches, for a file whose sector k is lsn(k) and
// whose original sectors read(lsn) gives; only sectors that differ are kept.
template <typename Lsn, typename Read>
bool changed_sectors(const ArchiveChanges& changes, Lsn lsn, Read read, NewSectors& out) {
    // Each sector as first read, kept so that the patched one can be compared with it at the end.
    std::map<std::uint32_t, Sector> original;
    for (const RecordChange& change : changes.records) {
        // Each pass handles the part of the change that falls in one sector. A change of 3000
        // bytes at offset 5000 begins in sector 2, skips 904 bytes and puts in 1144; the next pass
        // starts at 6144, sector 3, and puts in the other 1856.
        for (std::uint64_t done = 0; done < change.bytes.size();) {
            const std::uint64_t at = change.offset + done;
            std::uint32_t sector = 0;
            if (!lsn(at / kUser, sector)) return false;
            // A sector is read only when first touched. A later change to the same sector is laid
            // over the earlier one; reading again would lose the first. Where two changes overlap,
            // the later in the list wins.
            auto [it, fresh] = out.try_emplace(sector);
            if (fresh) {
                if (!read(sector, it->second)) return false;
                original[sector] = it->second;
            }
            const std::size_t skip = static_cast<std::size_t>(at % kUser);
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(kUser - skip, change.bytes.size() - done));
            std::memcpy(it->second.data() + skip, change.bytes.data() + done, n);
            done += n;
        }
    }
    // A sector patched to what it already held is dropped, so its frame is copied with its old
    // codes and is not counted as renewed.
    for (auto it = out.begin(); it != out.end();)
        it = it->second == original[it->first] ? out.erase(it) : std::next(it);
    return true;
}

// A folder: the tree copied, the archives' files with their new records.
bool write_folder(const std::string& from, const std::string& to, const std::string& rel,
                  const std::vector<ArchiveChanges>& changes, WrittenDisc& written) {
    std::string reason;
    if (!host::make_directories(to, reason)) {
        written.reason = "cannot make " + to + " (" + reason + ")";
        return false;
    }
    std::vector<host::DirectoryEntry> entries;
    if (!host::list_directory(from, entries, reason)) {
        written.reason = "cannot read " + from + " (" + reason + ")";
        return false;
    }
    for (const host::DirectoryEntry& entry : entries) {
        // The path within the disc, built with "/" on every host because it is compared with the
        // archive names: "velmor1" and "eyecatch.all" give "velmor1/eyecatch.all".
        const std::string inner = rel.empty() ? entry.name : rel + "/" + entry.name;
        const std::string path = host::join_path(from, entry.name);
        if (entry.directory) {
            if (!write_folder(path, host::join_path(to, entry.name), inner, changes, written))
                return false;
            continue;
        }
        NewSectors sectors;
        for (const ArchiveChanges& c : changes) {
            // Letter case is ignored on both sides, as the folder's spelling may differ in case
            // from the archive name.
            if (host::ascii_lowered(c.archive) != host::ascii_lowered(inner)) continue;
            auto bytes = open_bytes(path);
            if (!bytes) {
                written.reason = "cannot read " + path;
                return false;
            }
            const bool ok = changed_sectors(
                c,
                [](std::uint64_t k, std::uint32_t& s) {
                    // In a folder the archive is a file of its own, so its sector k is simply
                    // sector k of that file.
                    s = static_cast<std::uint32_t>(k);
                    return true;
                },
                [&](std::uint32_t s, Sector& out) {
                    // The last sector may be read only in part, so the rest must be zero and not
                    // leftover bytes; only a negative result is a failure. copy_file later cuts
                    // the sector back to the file's real end.
                    out.fill(0);
                    return bytes->read_at(std::uint64_t{s} * kUser, out.data(), kUser) >= 0;
                },
                sectors);
            if (!ok) {
                written.reason = "cannot read " + path;
                return false;
            }
        }
        // Untouched files come this way too, with an empty map, and are then copied byte for byte.
        if (!copy_file(path, to, entry.name, Geometry{}, sectors, written)) return false;
    }
    return true;
}

// What must be read and copied for one image. A reason that is not empty means the other fields
// are not to be used, so callers test it first.
struct DataTrack {
    std::string sheet;  // empty for an image without one
    std::string data;   // the file of the first track
    std::optional<disc::Hint> hint;
    std::vector<std::string> others;  // further files the sheet names, copied as they are
    std::string reason;
};

// Chooses by the extension of the name. The order counts: the general sheet test near the end is
// meant for what the earlier branches did not take.
DataTrack data_track(const std::string& image) {
    DataTrack t;
    if (host::iends_with_ascii(image, ".ccd")) {
        // CloneCD: the raw frames in the .img of the sheet's name, the subchannel in its .sub.
        const std::string dir = host::directory_of(image);
        const std::string stem(host::stem_of(name_of(image)));
        t.sheet = image;
        t.data = host::resolve_disc_path(dir, stem + ".img");
        const std::string sub = host::resolve_disc_path(dir, stem + ".sub");
        // The subchannel file is optional and is copied only when present. The .img is not tested
        // here; a missing one shows when write_image opens it.
        if (host::is_regular_file(sub)) t.others.push_back(sub);
        return t;
    }
    const bool toc = host::iends_with_ascii(image, ".toc");
    if (toc || host::iends_with_ascii(image, ".cue")) {
        auto bytes = open_bytes(image);
        // The read is capped at the sheet limit, so a large file with a sheet's extension is not
        // loaded whole.
        std::string text(bytes ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                     bytes->size(), disc::sheets::kMaxSheetBytes))
                               : 0,
                         '\0');
        if (!bytes || bytes->read_at(0, reinterpret_cast<std::uint8_t*>(text.data()),
                                     text.size()) != static_cast<std::int64_t>(text.size())) {
            t.reason = "cannot read " + image;
            return t;
        }
        const auto track = toc ? disc::sheets::parse_toc(text) : disc::sheets::parse_cue(text);
        if (!track || track->file.empty()) {
            t.reason = image + " names no data file";
            return t;
        }
        t.sheet = image;
        const std::string dir = host::directory_of(image);
        const auto kind = toc ? disc::sheets::Kind::kToc : disc::sheets::Kind::kCue;
        for (const std::string& named : disc::sheets::file_names(text, kind)) {
            // The new sheet is the old one: it must name its files beside it.
            if (named.find_first_of("/\\") != std::string::npos) {
                t.reason = image + " names " + named +
                           " in another folder; put the sheet beside its files";
                return t;
            }
            const std::string found = host::resolve_disc_path(dir, named);
            // The first track's file is known by its name as the sheet spells it. The others are
            // kept once each, since a sheet may name one file for several tracks and a single copy
            // serves them.
            if (named == track->file)
                t.data = found;
            else if (std::find(t.others.begin(), t.others.end(), found) == t.others.end())
                t.others.push_back(found);
        }
        // What the sheet says of the track's layout. A CloneCD or plain image sets no hint, and
        // candidate_layouts then works without one.
        t.hint = disc::Hint{track->frame_size, track->file_offset, track->start_frame};
        return t;
    }
    if (host::iends_with_ascii(image, ".nrg")) {
        // Nero: the frames and the table that says where they lie are one file, copied whole.
        t.data = image;
        const auto bytes = open_bytes(image);
        std::uint8_t tail[disc::nero::kFooterBytes] = {};
        const std::uint64_t size = bytes ? bytes->size() : 0;
        std::optional<disc::Result<disc::nero::ChunkList>> list;
        // The size test must come first: for a file shorter than the footer, size - sizeof tail
        // would wrap. Such a file leaves list empty.
        if (size >= sizeof tail &&
            bytes->read_at(size - sizeof tail, tail, sizeof tail) == sizeof tail)
            list = disc::nero::footer(tail, size);
        // An empty list means that the footer could not be read, a failed result inside it that
        // the footer was not accepted; both end in the same reason.
        if (!list || !*list) {
            t.reason = image + " has no Nero table to find its data track by";
            return t;
        }
        std::vector<std::uint8_t> chunks(static_cast<std::size_t>((*list)->size));
        if (bytes->read_at((*list)->offset, chunks.data(), chunks.size()) !=
            static_cast<std::int64_t>(chunks.size())) {
            t.reason = "cannot read " + image;
            return t;
        }
        const auto track = disc::nero::first_track(chunks.data(), chunks.size(), (*list)->offset);
        if (!track) {
            t.reason = image + " has no data track in its Nero table";
            return t;
        }
        t.hint = *track;
        return t;
    }
    // Reached only by sheet kinds without a branch above. They are refused here because otherwise
    // the sheet itself would be taken for the image data.
    if (disc::sheets::is_sheet_name(image)) {
        t.reason = "writing " + name_of(image) + "'s kind of image is not done yet";
        return t;
    }
    t.data = image;
    return t;
}

// The new sectors of the changes to the archives the reader's file system holds.
bool find_sectors(disc::SectorReader& reader, const std::string& image,
                  const std::vector<ArchiveChanges>& changes, NewSectors& sectors,
                  WrittenDisc& written) {
    // The changes of all archives gather in one map keyed by disc sector, so the data file is
    // copied once however many archives changed.
    for (const ArchiveChanges& c : changes) {
        std::vector<std::string> parts;
        std::vector<std::string_view> components;
        for (std::string_view part : host::path_components(c.archive)) components.push_back(part);
        const auto file = disc::iso9660::find_file(reader, components);
        if (!file) {
            written.reason = c.archive + " is not found on " + image;
            return false;
        }
        // Turns a sector of the archive into one of the disc by walking the file's extents, each
        // rounded up to whole sectors. With 4096 bytes at 100 and 3000 bytes at 500, sectors 0 and
        // 1 are 100 and 101, sectors 2 and 3 are 500 and 501, and 4 fails: a change cannot run
        // past the sectors the file owns.
        const auto lsn = [&](std::uint64_t k, std::uint32_t& s) {
            std::uint64_t before = 0;
            for (const disc::iso9660::Extent& part : file->parts) {
                const std::uint64_t sectors_in = (part.size + kUser - 1) / kUser;
                if (k < before + sectors_in) {
                    s = static_cast<std::uint32_t>(part.lsn + (k - before));
                    return true;
                }
                before += sectors_in;
            }
            return false;
        };
        const auto read = [&](std::uint32_t s, Sector& out) {
            disc::Unreadable unreadable;
            return reader.read(s, out.data(), 1, unreadable);
        };
        if (!changed_sectors(c, lsn, read, sectors)) {
            written.reason = "cannot read " + c.archive + " on " + image;
            return false;
        }
    }
    return true;
}

bool write_image(const std::string& image, const std::string& out_dir,
                 const std::vector<ArchiveChanges>& changes, WrittenDisc& written) {
    const DataTrack track = data_track(image);
    if (!track.reason.empty()) {
        written.reason = track.reason;
        return false;
    }
    const auto data = open_bytes(track.data);
    if (!data) {
        written.reason = "cannot read " + track.data;
        return false;
    }
    // The layout the readers find: the first candidate with a volume descriptor at sector 16.
    std::optional<disc::Layout> found;
    // A candidate is accepted only by reading through it, so a wrong hint is passed over when
    // another layout fits.
    for (const disc::Layout& layout : disc::candidate_layouts(track.hint)) {
        disc::FrameReader reader(data, layout);
        if (disc::iso9660::volume_at_sector_16(reader) == disc::Fault::kNone) {
            found = layout;
            break;
        }
    }
    if (!found) {
        written.reason = track.data + " holds no ISO 9660 file system";
        return false;
    }
    disc::FrameReader reader(data, *found);
    NewSectors sectors;
    if (!find_sectors(reader, image, changes, sectors, written)) return false;
    // The same layout serves reading and writing, so the sector numbers find_sectors gives point
    // at the very frames copy_file patches.
    const Geometry g{found->start, found->frame_size, found->data_offset};
    // The data file keeps its name because the sheet, copied unchanged, still refers to it.
    if (!copy_file(track.data, out_dir, name_of(track.data), g, sectors, written)) return false;
    for (const std::string& other : track.others) {
        if (!copy_file(other, out_dir, name_of(other), Geometry{}, {}, written)) return false;
    }
    // The sheet last: a disc is whole once its sheet is there.
    if (!track.sheet.empty() &&
        !copy_file(track.sheet, out_dir, name_of(track.sheet), Geometry{}, {}, written))
        return false;
    return true;
}

// A CHD, until one can be written, as a cue sheet and the data track's 2352-byte frames without
// their subcode, a cooked Mode 1 track's sectors made frames.
bool write_chd(const std::string& image, const std::string& out_dir,
               const std::vector<ArchiveChanges>& changes, WrittenDisc& written) {
    auto raw = disc::open_raw_image(image, 0);
    if (!raw || !raw->chd) {
        written.reason = "cannot read " + image;
        return false;
    }
    const std::vector<disc::chd::Track>& tracks = raw->chd->tracks();
    // The sheet written below describes a single track, so a disc with more is refused before
    // anything is created.
    if (tracks.size() != 1) {
        written.reason =
            "writing " + name_of(image) + " is not done yet: it has tracks after its data track";
        return false;
    }
    const disc::chd::Track& t = tracks[0];
    const bool cooked = t.type == "MODE1" && t.sector_bytes == kUser;
    const bool mode2 = t.type == "MODE2_RAW";
    // Three forms pass: MODE1 with bare user data, and MODE1_RAW and MODE2_RAW with full 2352-byte
    // frames.
    if (!cooked && !(t.sector_bytes == disc::cd::kFrameBytes && (mode2 || t.type == "MODE1_RAW"))) {
        written.reason = "writing " + name_of(image) + "'s " + t.type + " track is not done yet";
        return false;
    }
    NewSectors sectors;
    if (!find_sectors(*raw->sectors, image, changes, sectors, written)) return false;
    const std::string stem(host::stem_of(name_of(image)));
    auto file =
        host::PendingFile::create_unnamed(host::join_path(out_dir, ""), ".vmxart-", ".tmp", 0644);
    if (!file) {
        written.reason = "cannot create a file in " + out_dir + " (" +
                         host::error_text(host::take_file_error()) + ")";
        return false;
    }
    // The buffer takes a whole stored unit, which can be longer than the frame; only the leading
    // 2048 or 2352 bytes of it are used below.
    const std::uint32_t unit = raw->chd->header().unit_bytes;
    std::vector<std::uint8_t> stored(unit);
    std::array<std::uint8_t, disc::cd::kFrameBytes> frame{};
    // User data follows 12 bytes of sync and 4 of header in Mode 1, hence 16; Mode 2 has 8 bytes
    // of subheader more, hence 24.
    const Geometry g{0, disc::cd::kFrameBytes, mode2 ? 24u : 16u};
    for (std::uint32_t lsn = 0; lsn < t.frames; ++lsn) {
        if (!raw->chd->read_frames(std::uint64_t{t.first_frame} + lsn, stored.data(), 1)) {
            file->discard();
            written.reason = "cannot read frame " + std::to_string(lsn) + " of " + image;
            return false;
        }
        // A cooked sector gets its frame built from the original data first, so the renewal below
        // treats it like a raw one. Building does not count towards sectors_renewed; only changed
        // sectors do.
        if (cooked)
            disc::cd::build_mode1(disc::cd::Frame(frame.data(), frame.size()),
                                  static_cast<std::int32_t>(lsn),
                                  std::span<const std::uint8_t, kUser>(stored.data(), kUser));
        else
            std::memcpy(frame.data(), stored.data(), frame.size());
        const auto it = sectors.find(lsn);
        if (it != sectors.end() &&
            renew_frame(frame.data(), disc::cd::kFrameBytes, g, lsn, it->second))
            ++written.sectors_renewed;
        file->write(frame.data(), frame.size());
    }
    const std::string bin = host::join_path(out_dir, stem + ".bin");
    if (!file->commit(bin)) {
        written.reason =
            "cannot write " + bin + " (" + host::error_text(host::take_file_error()) + ")";
        return false;
    }
    // Listed before the sheet is begun, so that the .bin is removed if the sheet fails. No entry
    // is added to written.changed on this route.
    written.files.push_back(bin);
    // The sheet names the .bin without a folder, so the two must stay side by side. For a stem
    // "game" it says FILE "game.bin" BINARY, with the track starting at the file's first frame.
    const std::string cue_text = "FILE \"" + stem + ".bin\" BINARY\n  TRACK 01 " +
                                 (mode2 ? "MODE2" : "MODE1") + "/2352\n    INDEX 01 00:00:00\n";
    auto cue =
        host::PendingFile::create_unnamed(host::join_path(out_dir, ""), ".vmxart-", ".tmp", 0644);
    const std::string cue_path = host::join_path(out_dir, stem + ".cue");
    if (!cue) {
        written.reason = "cannot create a file in " + out_dir + " (" +
                         host::error_text(host::take_file_error()) + ")";
        return false;
    }
    cue->write(reinterpret_cast<const std::uint8_t*>(cue_text.data()), cue_text.size());
    if (!cue->commit(cue_path)) {
        written.reason =
            "cannot write " + cue_path + " (" + host::error_text(host::take_file_error()) + ")";
        return false;
    }
    written.files.push_back(cue_path);
    return true;
}

}  // namespace

// Foretells what write_new_disc will create, so a change to the names on one side must be made on
// the other. A folder gives its own name alone, not those of the files in it.
DiscNames names_of_disc(const std::string& disc) {
    DiscNames names;
    if (host::is_directory(disc)) {
        names.names.push_back(name_of(disc));
        names.shown = names.names.back();
        return names;
    }
    // These must match the names write_chd builds from the same stem. The CHD is not opened here,
    // so one whose tracks write_chd refuses still gets names and no reason.
    if (host::iends_with_ascii(disc, ".chd")) {
        const std::string stem(host::stem_of(name_of(disc)));
        names.names = {stem + ".bin", stem + ".cue"};
        names.shown = stem + ".cue";
        names.from_chd = true;
        return names;
    }
    const DataTrack track = data_track(disc);
    if (!track.reason.empty()) {
        names.reason = track.reason;
        return names;
    }
    // Data, further files, then the sheet: the order in which write_image writes them. A data file
    // that is absent is not noticed here.
    names.names.push_back(name_of(track.data));
    for (const std::string& other : track.others) names.names.push_back(name_of(other));
    if (!track.sheet.empty()) names.names.push_back(name_of(track.sheet));
    names.shown = track.sheet.empty() ? name_of(track.data) : name_of(track.sheet);
    return names;
}

WrittenDisc write_new_disc(const std::string& disc, const std::string& out_dir,
                           const std::vector<ArchiveChanges>& changes) {
    WrittenDisc written;
    // The folder test comes first, so a folder whose name ends in .chd is still copied as a
    // folder. A folder gets a subfolder of its own name, while image files go straight into
    // out_dir.
    const bool ok =
        host::is_directory(disc)
            ? write_folder(disc, host::join_path(out_dir, name_of(disc)), "", changes, written)
        : host::iends_with_ascii(disc, ".chd") ? write_chd(disc, out_dir, changes, written)
                                               : write_image(disc, out_dir, changes, written);
    if (!ok) {
        // An early file may be committed before a later one fails, so those are taken away again.
        // The list is emptied so that a caller does not go looking for them; the reason stays.
        remove_written(written);
        written.files.clear();
    }
    return written;
}

void remove_written(const WrittenDisc& written) {
    // Goes by the list of files alone, so each commit above must be followed by an entry in it.
    for (const std::string& file : written.files) host::remove_file(file);
}

}  // namespace vmx::art::insert
