// Background, ending and staff-roll archives. Input byte 0 chooses: bit 0 "-a", bits 1-2 the
// layout (background, ending, staff roll, background), bits 3-4 the low end of the picture range
// and bits 5-7 its high end; byte 1 names an unreadable sector; the archive follows.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "harness.hpp"

namespace {

constexpr std::array<vmx::ConvertMode, 4> kModes = {
    vmx::ConvertMode::kBackground, vmx::ConvertMode::kEnding, vmx::ConvertMode::kStaffRoll,
    vmx::ConvertMode::kBackground};
// The default range is the common case, so it takes three of the eight values.
constexpr std::array<std::int16_t, 8> kHigh = {1000, 1000, 0, 1, 2, 3, 5, 1000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t choice = data[0];
    fuzz::Setup setup;
    setup.unreadable_sector = fuzz::unreadable_sector_of(data[1]);
    setup.aspect = (choice & 1) != 0;
    setup.mode = kModes[(choice >> 1) & 3];
    setup.range_low = static_cast<std::int16_t>((choice >> 3) & 3);
    setup.range_high = kHigh[(choice >> 5) & 7];
    // As the option parser leaves them.
    if (setup.range_low > setup.range_high) std::swap(setup.range_low, setup.range_high);
    fuzz::convert(vmx::convert_background, setup, data + 2, size - 2);
    return 0;
}
