#include "vmxart/verify/sector_places.hpp"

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
    const std::vector<ListedPicture>* pictures_of(const std::string& path) {
        if (!plan_) {
            std::vector<DiscPlan> plans = plan_discs({given_}, "", 1);
            plan_ = std::move(plans.front());
        }
        for (std::size_t a = 0; a < plan_->archives.size(); ++a) {
            const ArchiveJob& job = plan_->archives[a];
            if (!host::iequal_ascii(shown_archive_path(*job.command, plan_->disc.number), path))
                continue;
            auto found = listed_.find(a);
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

std::string place_of(const SectorFault& fault, const disc::RawImage& image,
                     const disc::iso9660::VolumeMap& map, Archives& archives) {
    // A CHD's later tracks hold no file system of the data track.
    if (fault.track != 0) return "track " + std::to_string(fault.track + 1);
    if (fault.lba < 0) return "the pregap, before sector 0";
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
                const std::uint64_t byte =
                    region->start +
                    std::uint64_t{static_cast<std::uint32_t>(fault.lba) - region->lsn} *
                        disc::kSectorSize;
                where = region->path + ", byte " + std::to_string(byte);
                if (const std::vector<ListedPicture>* pictures = archives.pictures_of(region->path))
                    where += ", " + pictures_at(*pictures, byte, byte + disc::kSectorSize - 1);
                break;
            }
        }
    }
    if (image.kind != disc::RawImage::Kind::kChd)
        where += " (image byte " + std::to_string(fault.file_offset) + ")";
    return where;
}

}  // namespace

std::string pictures_at(const std::vector<ListedPicture>& pictures, std::uint64_t first,
                        std::uint64_t last) {
    int low = 0;
    int high = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const std::uint64_t begin = pictures[i].offset;
        const std::uint64_t end = i + 1 < pictures.size() ? pictures[i + 1].offset : UINT64_MAX;
        if (begin <= last && first < end) {
            if (low == 0) low = pictures[i].number;
            high = pictures[i].number;
        }
    }
    if (low == 0) return "before its first picture";
    return low == high ? "picture " + std::to_string(low)
                       : "pictures " + std::to_string(low) + "-" + std::to_string(high);
}

std::vector<std::string> sector_places(const std::string& given, const disc::RawImage& image,
                                       const disc::iso9660::VolumeMap& map,
                                       const std::vector<SectorFault>& faults) {
    Archives archives(given);
    std::vector<std::string> places;
    for (const SectorFault& fault : faults) places.push_back(place_of(fault, image, map, archives));
    return places;
}

}  // namespace vmx::art
