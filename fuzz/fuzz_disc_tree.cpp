// The ISO 9660 directory tree in process: the input is an image of 2048-byte sectors (sector 3
// unreadable when the first byte is odd), in which a few files of the sample disc are looked
// up. A file found lies inside the image and reads whole without error past its own sectors;
// a lookup that fails says why, and a fault in the tree names a directory on the way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "disc/image.hpp"
#include "disc/iso9660.hpp"
#include "disc/sector_reader.hpp"

namespace {

[[noreturn]] void finding(const std::string& what) {
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

const std::vector<std::vector<std::string_view>> kPaths = {
    {"velmor5.inf"},        {"velmor1", "eyecatch.all"}, {"VELMOR1", "EXTRA17.DAT;1"},
    {"velmor3", "moal.ab"}, {"velmor3", "missing.dat"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool bad_sector = (data[0] & 1) != 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    const std::uint64_t sectors = bytes.size() / disc::kSectorSize;
    // The limit the reader holds extents to: the volume's size, or the image's when larger.
    std::uint64_t limit = sectors;
    if (sectors > 16) limit = std::max<std::uint64_t>(limit, le32(&bytes[16 * 2048 + 80]));
    for (const std::vector<std::string_view>& path : kPaths) {
        disc::MemorySectors reader(bytes);
        if (bad_sector) reader.mark_bad(3);
        disc::Result<disc::iso9660::FileExtents> found = disc::iso9660::find_file(reader, path);
        if (!found) {
            const disc::Problem& p = found.problem();
            if (p.fault == disc::Fault::kNone) finding("a lookup failed without a reason");
            if (disc::place_of(p.fault) == disc::Place::kSector && p.at >= (1ull << 32)) {
                finding("a fault at no sector");
            }
            std::string on_the_way;
            for (std::string_view component : path) on_the_way.append(component).push_back('/');
            if (!on_the_way.starts_with(p.path)) {
                finding("a fault in a directory off the path: " + p.path);
            }
            continue;
        }
        if (found->parts.empty()) finding("a file of no extent");
        for (std::size_t i = 0; i < found->parts.size(); ++i) {
            const disc::iso9660::Extent& e = found->parts[i];
            const bool inside = e.lsn < limit || (e.size == 0 && e.lsn == limit);
            if (!inside) finding("an extent outside the image");
            if (i + 1 < found->parts.size() && e.size % disc::kSectorSize != 0) {
                finding("a part of no whole sectors before the last");
            }
        }
        // The front of the file and its last bytes read as the stream reads them.
        const std::uint64_t file_size = found->size();
        std::unique_ptr<host::Source> file =
            disc::file_in_image(std::make_unique<disc::MemorySectors>(bytes), *found);
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (const std::uint64_t at : {std::uint64_t{0}, file_size > 3000 ? file_size - 3000 : 0}) {
            const std::int64_t got = file->read_at(at, buffer.data(), buffer.size());
            const std::uint64_t most = std::min<std::uint64_t>(buffer.size(), file_size - at);
            if (got > static_cast<std::int64_t>(most)) finding("bytes past the end of a file");
        }
        if (file->read_at(file_size, buffer.data(), 1) != 0) finding("a byte past the end");
    }
    return 0;
}
