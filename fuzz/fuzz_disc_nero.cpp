// The Nero table in process: the input is a whole .nrg file. The chunk list the footer points
// to lies inside the file in front of the footer and within its cap, a cut chunk lies inside
// the list, and a track found gives a layout whose sector 16 is the primary descriptor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "disc/iso9660.hpp"
#include "disc/layout.hpp"
#include "disc/nero.hpp"

namespace {

[[noreturn]] void finding(const std::string& what) {
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < disc::nero::kFooterBytes) return 0;
    auto list = disc::nero::footer(data + size - disc::nero::kFooterBytes, size);
    if (!list || !*list) return 0;
    const disc::nero::ChunkList& at = **list;
    if (at.size == 0 || at.size > disc::nero::kMaxChunkListBytes ||
        at.offset + at.size > size - 8) {
        finding("a chunk list outside the file or over its cap");
    }
    const auto offset = static_cast<std::size_t>(at.offset);
    disc::Result<disc::Hint> track =
        disc::nero::first_track(data + offset, static_cast<std::size_t>(at.size), at.offset);
    if (!track) {
        const disc::Problem& p = track.problem();
        if (p.fault == disc::Fault::kChunkCut && (p.at < at.offset || p.at >= at.offset + at.size))
            finding("a cut chunk outside its list");
        return 0;
    }
    if (track->frame_size != 0 && track->frame_size != 2048 && track->frame_size != 2336 &&
        track->frame_size != 2352) {
        finding("a frame size of no CD");
    }
    auto file = std::make_shared<disc::MemoryData>(std::vector<std::uint8_t>(data, data + size));
    disc::Result<std::unique_ptr<disc::SectorReader>> reader = disc::open_data_file(file, *track);
    if (reader && disc::iso9660::volume_at_sector_16(**reader) != disc::Fault::kNone)
        finding("a layout taken without its primary descriptor");
    return 0;
}
