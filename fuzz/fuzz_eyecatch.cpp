// Eyecatch and wallpaper archives. Input byte 0 chooses: bit 0 "-a", bit 1 wallpaper; byte 1
// names an unreadable sector; the archive follows.
#include <cstddef>
#include <cstdint>

#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    fuzz::Setup setup;
    setup.unreadable_sector = fuzz::unreadable_sector_of(data[1]);
    setup.aspect = (data[0] & 1) != 0;
    setup.mode = (data[0] & 2) != 0 ? vmx::ConvertMode::kWallpaper : vmx::ConvertMode::kEyecatch;
    fuzz::convert(vmx::convert_eyecatch_wallpaper, setup, data + 2, size - 2);
    return 0;
}
