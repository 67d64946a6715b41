// The direct-colour event archive: 144-row pictures of 15-bit colour words, no palette.
#include <vector>

#include "bitmap/archive.hpp"
#include "bitmap/bmp_header.hpp"
#include "bitmap/rows.hpp"
#include "cli/messages.hpp"
#include "cli/options.hpp"
#include "convert/convert.hpp"

namespace vmx {

namespace {

constexpr std::int32_t kHeight = 144;

// Pictures 14 and 17 are the two double-width ones.
constexpr std::int32_t picture_width(int number) {
    return (number == 14 || number == 17) ? 576 : 288;
}

}  // namespace

void convert_event32k(ConvertMode /*mode*/, const std::string& write_dir,
                      const std::string& /*read_drive*/) {
    const bool aspect = run_options.aspect != 0;
    std::vector<std::uint8_t> row;
    for (int number = 1;;) {
        const std::int32_t width = picture_width(number);
        if (probe_end(archive)) return;

        row.resize(2 * static_cast<std::size_t>(width));
        staging.begin();
        for (std::int32_t r = 0; r < kHeight; ++r) {
            archive.read(row.data(), row.size());
            staging.write(row.data(), row.size());
        }
        staging.finish();

        const std::string name = format("Vmxev%02d.bmp", number);
        ++number;
        set_picture_size(bmp_header, width, aspect ? aspect_height(kHeight) : kHeight, 24);
        write_picture(write_dir, name, kHeight, width,
                      aspect ? RowKind::kDirectAspect : RowKind::kDirect);

        skip_to_sector_end(archive, -1);
        archive.getc();
        if (archive.eof() || archive.error()) return;
    }
}

}  // namespace vmx
