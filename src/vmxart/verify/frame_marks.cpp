#include "vmxart/verify/frame_marks.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "disc/cd_frame.hpp"
#include "disc/iso9660_map.hpp"
#include "disc/raw_image.hpp"
#include "host/bytes.hpp"
#include "host/names.hpp"
#include "host/terminal.hpp"
#include "messages/messages.hpp"
#include "vmxart/run.hpp"
#include "vmxart/run/scheduler.hpp"
#include "vmxart/verify/sector_places.hpp"

namespace vmx::art {

namespace {

namespace cd = disc::cd;

constexpr std::uint32_t kPieceSectors = 512;

// True when the frame carries an EDC (not left zero with its parity) that its bytes do not
// match; the rest of its checks are verify's.
bool edc_fails(const std::uint8_t* f) {
    const cd::ConstFrame frame(f, cd::kFrameBytes);
    const cd::Kind kind = cd::kind_of(frame);
    const std::optional<cd::EdcField> field = cd::edc_field(kind);
    if (!field) return false;
    const std::uint32_t stored = host::read_le32(f + field->offset);
    if (stored == 0) {
        // Zero with the parity zero too (or a Form 2 sector): the writer computed none.
        if (kind == cd::Kind::kMode2Form2) return false;
        if (std::all_of(f + cd::kPOffset, f + cd::kFrameBytes,
                        [](std::uint8_t b) { return b == 0; }))
            return false;
    }
    return cd::edc(std::span(f + field->from, field->offset - field->from)) != stored;
}

// The frame at lba as 2352 bytes; false when it cannot be read.
bool read_frame(disc::RawImage& image, std::int32_t lba, std::uint8_t* out,
                std::vector<std::uint8_t>& scratch) {
    const disc::RawTrack& track = image.tracks[0];
    if (lba < track.first_lba) return false;
    const auto index = static_cast<std::uint64_t>(lba - track.first_lba);
    if (index >= track.frames) return false;
    const std::uint32_t size = track.frame_size;
    scratch.resize(size);
    if (image.data->read_at(track.start + index * size, scratch.data(), size) !=
        static_cast<std::int64_t>(size)) {
        return false;
    }
    if (size == cd::kMode2FrameBytes) {
        std::memset(out, 0, cd::kMode2Offset);
        out[cd::kModeOffset] = 2;
        std::memcpy(out + cd::kMode2Offset, scratch.data(), size);
    } else {
        std::memcpy(out, scratch.data(), cd::kFrameBytes);
    }
    return true;
}

}  // namespace

void add_frame_damage(const DiscPlan& plan, DiscListing& listing, unsigned threads) {
    if (!plan.disc.error.empty() || plan.archives.empty()) return;
    disc::Result<disc::RawImage> opened = disc::open_raw_image(plan.disc.given, 0);
    if (!opened) return;
    disc::RawImage& image = *opened;
    // A CHD's frames would be decompressed a second time, which doubles what a run of it waits
    // for; its hunks' CRCs already mark what cannot be read, and verify checks its frames.
    if (image.kind != disc::RawImage::Kind::kFrames) return;
    const disc::iso9660::VolumeMap map = disc::iso9660::map_volume(*image.sectors);
    for (std::size_t a = 0; a < plan.archives.size(); ++a) {
        const ArchiveJob& job = plan.archives[a];
        const std::string path = shown_archive_path(*job.command, plan.disc.number);
        // The archive's sectors, with the byte of the file each starts.
        std::vector<std::pair<std::uint32_t, std::uint64_t>> sectors;
        for (const disc::iso9660::Region& r : map.regions) {
            if (r.kind != disc::iso9660::Region::Kind::kFile || !host::iequal_ascii(r.path, path))
                continue;
            for (std::uint32_t s = 0; s < r.sectors; ++s)
                sectors.emplace_back(r.lsn + s, r.start + std::uint64_t{s} * disc::kSectorSize);
        }
        std::vector<std::pair<std::uint32_t, std::uint64_t>> failing;
        std::mutex lock;
        const std::size_t pieces = (sectors.size() + kPieceSectors - 1) / kPieceSectors;
        each_at_once(std::max(1u, threads), pieces, [&](std::size_t p) {
            std::vector<std::uint8_t> scratch;
            std::uint8_t frame[cd::kFrameBytes];
            const std::size_t end = std::min(sectors.size(), (p + 1) * kPieceSectors);
            for (std::size_t i = p * kPieceSectors; i < end; ++i) {
                if (!read_frame(image, static_cast<std::int32_t>(sectors[i].first), frame, scratch))
                    continue;
                if (edc_fails(frame)) {
                    std::lock_guard<std::mutex> hold(lock);
                    failing.push_back(sectors[i]);
                }
            }
        });
        if (failing.empty()) continue;
        std::sort(failing.begin(), failing.end());
        // The pictures by a walk of the archive, as list makes it.
        ListedArchive* listed = nullptr;
        for (ListedArchive& l : listing.archives) {
            if (l.archive == path && !l.pictures.empty()) listed = &l;
        }
        const ListedArchive walked =
            listed ? ListedArchive{} : list_archive(plan.disc, job, OutputFormat::kPng);
        const std::vector<ListedPicture>& pictures = listed ? listed->pictures : walked.pictures;
        for (const auto& [lba, byte] : failing) {
            std::string where = pictures_at(pictures, byte, byte + disc::kSectorSize - 1);
            for (std::size_t i = 0; i < pictures.size(); ++i) {
                const std::uint64_t end =
                    i + 1 < pictures.size() ? pictures[i + 1].offset : UINT64_MAX;
                if (pictures[i].offset < byte + disc::kSectorSize && byte < end) {
                    if (listed) listed->pictures[i].damaged = true;
                    if (where.rfind("picture ", 0) == 0)
                        where += " at offset " + std::to_string(pictures[i].offset);
                    break;
                }
            }
            listing.errors.push_back(host_form(path) + ": " + where + ": sector " +
                                     std::to_string(lba) + " fails its EDC");
        }
    }
}

}  // namespace vmx::art
