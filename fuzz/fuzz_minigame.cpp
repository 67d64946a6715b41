// The mini-game archive. Input byte 0 chooses: bit 0 "-a"; byte 1 names an unreadable sector;
// the archive follows.
#include <cstddef>
#include <cstdint>

#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    fuzz::Setup setup;
    setup.unreadable_sector = fuzz::unreadable_sector_of(data[1]);
    setup.mode = vmx::ConvertMode::kMinigame;
    setup.aspect = (data[0] & 1) != 0;
    fuzz::convert(vmx::convert_minigame, setup, data + 2, size - 2);
    return 0;
}
