/*
 * Says in words where each faulty sector lies: in a system structure, a directory, or a file with
 * its byte and, inside an archive, the picture and its part. place_of() finds the region by sector
 * number, turns the sector into a byte range of the file and asks Archives for the pictures there.
 * pictures_at() names them, and part_at() goes on to rows, tiles or palette when a single record
 * is hit. In these byte ranges last is inclusive.
 */
#include "vmxart/verify/sector_places.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "host/names.hpp"
#include "vmxart/run.hpp"

namespace vmx::art {

namespace {

using disc::iso9660::Region;

// The archives of the disc, walked once when a fault first lies in one.
class Archives {
  public:
    explicit Archives(std::string given) : given_(std::move(given)) {}

    // The pictures of the archive at path on the disc; nullptr when it is none of the set's.
    // job: set to the archive's, for its family and bytes.
    const std::vector<ListedPicture>* pictures_of(const std::string& path,
                                                  const ArchiveJob** job_of) {
        if (!plan_) {
            std::vector<DiscPlan> plans = plan_discs({given_}, "", 1);
            plan_ = std::move(plans.front());
        }
        for (std::size_t a = 0; a < plan_->archives.size(); ++a) {
            const ArchiveJob& job = plan_->archives[a];
            if (!host::iequal_ascii(shown_archive_path(*job.command, plan_->disc.number), path))
                continue;
            // Listings are kept by archive index, so several faults in one archive list it once.
            // Map entries stay put when others are added and plan_ is set once, so the pointers
            // given out hold as long as this object.
            auto found = listed_.find(a);
            *job_of = &job;
            if (found == listed_.end())
                found =
                    listed_.emplace(a, list_archive(plan_->disc, job, OutputFormat::kPng)).first;
            return &found->second.pictures;
        }
        return nullptr;
    }

  private:
    std::string given_;
    std::optional<DiscPlan> plan_;
    std::map<std::size_t, ListedArchive> listed_;
};

// Of the one picture whose record holds the bytes from first to last, the part they hold; empty
// when they reach into several records or the record cannot be laid out.
std::string part_of(const std::vector<ListedPicture>& pictures, const ArchiveJob& job,
                    std::uint64_t first, std::uint64_t last) {
    if (job.source == nullptr) return "";
    const ListedPicture* only = nullptr;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const std::uint64_t begin = pictures[i].offset;
        // A record is taken to run up to the next picture's offset, and the last one without end,
        // so the offsets must ascend.
        const std::uint64_t end = i + 1 < pictures.size() ? pictures[i + 1].offset : UINT64_MAX;
        if (begin <= last && first < end) {
            if (only != nullptr) return "";
            only = &pictures[i];
        }
    }
    if (only == nullptr) return "";
    const std::optional<insert::RecordLayout> layout = insert::record_layout(
        job.command->letter, only->number, *job.source, job.source->known_size(), only->offset);
    return layout ? part_at(*layout, first, last) : "";
}

SectorPlace place_of(const SectorFault& fault, const disc::RawImage& image,
                     const disc::iso9660::VolumeMap& map, Archives& archives) {
    SectorPlace place;
    // A CHD's later tracks hold no file system of the data track.
    if (fault.track != 0) return {"track " + std::to_string(fault.track + 1), ""};
    // Must come before the cast below, which would turn a negative sector into a huge one.
    if (fault.lba < 0) return {"the pregap, before sector 0", ""};
    const Region* region = region_of(map, static_cast<std::uint32_t>(fault.lba));
    std::string where;
    if (region == nullptr) {
        where = "outside every file";
    } else {
        switch (region->kind) {
            case Region::Kind::kSystemArea:
                where = "the system area";
                break;
            case Region::Kind::kDescriptors:
                where = "the volume descriptors";
                break;
            case Region::Kind::kPathTable:
                where = "the path table";
                break;
            case Region::Kind::kDirectory:
                where = "directory " + (region->path.empty() ? "/" : region->path + "/");
                break;
            case Region::Kind::kFile: {
                // region->start is the file byte at which the region begins. With start 0 and lsn
                // 1140, sector 1161 is 21 sectors on, which is byte 43008 at 2048 bytes a sector.
                const std::uint64_t byte =
                    region->start +
                    std::uint64_t{static_cast<std::uint32_t>(fault.lba) - region->lsn} *
                        disc::kSectorSize;
                where = region->path + ", byte " + std::to_string(byte);
                const ArchiveJob* job = nullptr;
                if (const std::vector<ListedPicture>* pictures =
                        archives.pictures_of(region->path, &job)) {
                    const std::uint64_t last = byte + disc::kSectorSize - 1;
                    where += ", " + pictures_at(*pictures, byte, last);
                    place.part = part_of(*pictures, *job, byte, last);
                    if (!place.part.empty()) where += ", " + place.part;
                }
                break;
            }
        }
    }
    // Faults of a CHD carry no offset in the image file, so none is shown.
    if (image.kind != disc::RawImage::Kind::kChd)
        where += " (image byte " + std::to_string(fault.file_offset) + ")";
    place.text = where;
    return place;
}

}  // namespace

std::string pictures_at(const std::vector<ListedPicture>& pictures, std::uint64_t first,
                        std::uint64_t last) {
    // 0 stands for no picture found yet, which needs picture numbers to start at 1.
    int low = 0;
    int high = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const std::uint64_t begin = pictures[i].offset;
        const std::uint64_t end = i + 1 < pictures.size() ? pictures[i + 1].offset : UINT64_MAX;
        // last is inclusive, end is not. With pictures 1 to 3 at 0, 40000 and 45000, bytes
        // 43008-45055 overlap the second and third and give "pictures 2-3".
        if (begin <= last && first < end) {
            if (low == 0) low = pictures[i].number;
            high = pictures[i].number;
        }
    }
    if (low == 0) return "before its first picture";
    return low == high ? "picture " + std::to_string(low)
                       : "pictures " + std::to_string(low) + "-" + std::to_string(high);
}

std::string part_at(const insert::RecordLayout& layout, std::uint64_t first, std::uint64_t last) {
    const std::uint64_t end = layout.offset + layout.length;
    if (last < layout.offset || first >= end) return "";
    // From here on positions count from the start of the record, and to is the last byte hit, cut
    // off at the record's end.
    const std::uint64_t from = std::max(first, layout.offset) - layout.offset;
    const std::uint64_t to = std::min(last, end - 1) - layout.offset;
    const auto height = static_cast<std::uint64_t>(layout.height);
    const auto width = static_cast<std::uint64_t>(layout.width);
    std::vector<std::string> parts;
    const auto add = [&parts](const std::string& part) {
        if (parts.empty() || parts.back() != part) parts.push_back(part);
    };
    // The pixels as byte ranges by row band: words of one row, or tiles of one band of 8 rows.
    const std::uint64_t band_rows = layout.direct ? 1 : 8;
    // A direct row 320 pixels wide takes 640 bytes. Tiles of 8 by 8 take 64 bytes each, so a band
    // of that width is 40 tiles or 2560 bytes; other widths round up to a whole tile.
    const std::uint64_t band_bytes = layout.direct ? 2 * width : (width + 7) / 8 * 64;
    const std::uint64_t bands = (height + band_rows - 1) / band_rows;
    const std::uint64_t pixels_end =
        layout.tile_mapped ? layout.pixels + 64 * (std::uint64_t{layout.highest_tile} + 1)
                           : layout.pixels + bands * band_bytes;
    if (from < layout.pixels) add(layout.tile_mapped ? "tile map" : "header");
    if (from < pixels_end && to >= layout.pixels) {
        if (layout.tile_mapped) {
            add("tiles");
        } else {
            // With tiles, width 320, pixels at 32 and bytes 4000-6047, a is 3968 / 2560 = 1 and b
            // is 6015 / 2560 = 2: bands 1 and 2, or rows 8-23.
            const std::uint64_t a = (std::max(from, layout.pixels) - layout.pixels) / band_bytes;
            const std::uint64_t b = (std::min(to, pixels_end - 1) - layout.pixels) / band_bytes;
            const std::uint64_t top = a * band_rows;
            // The last band may reach past the picture: at height 20 it stops at row 19, not 23.
            const std::uint64_t bottom = std::min(height, (b + 1) * band_rows) - 1;
            add(top == bottom ? "row " + std::to_string(top)
                              : "rows " + std::to_string(top) + "-" + std::to_string(bottom));
        }
    }
    // A palette takes 512 bytes and is looked for only when the pixels are not direct.
    if (!layout.direct && to >= layout.palette && from < layout.palette + 512) add("palette");
    std::string said;
    for (const std::string& part : parts) said += (said.empty() ? "" : ", ") + part;
    return said;
}

std::vector<SectorPlace> sector_places(const std::string& given, const disc::RawImage& image,
                                       const disc::iso9660::VolumeMap& map,
                                       const std::vector<SectorFault>& faults) {
    // One Archives serves all the faults, so they share its plan and listings. The places come out
    // in the order of faults, one for each.
    Archives archives(given);
    std::vector<SectorPlace> places;
    for (const SectorFault& fault : faults) places.push_back(place_of(fault, image, map, archives));
    return places;
}

}  // namespace vmx::art
