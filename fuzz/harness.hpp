// What every fuzz target shares: a private workspace, the module state that a run sets up
// before a converter starts, and the checks of what the conversion leaves behind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/convert.hpp"

namespace fuzz {

struct Setup {
    vmx::ConvertMode mode = vmx::ConvertMode::kEyecatch;
    bool aspect = false;
    std::int16_t range_low = 0;
    std::int16_t range_high = 1000;
    int disc = 2;
    // A sector of the archive that cannot be read, or -1.
    int unreadable_sector = -1;
};

// The first two input bytes choose the run; the archive follows. The second byte names the
// unreadable sector: 0 for none, n for sector n - 1.
inline int unreadable_sector_of(std::uint8_t byte) {
    return byte == 0 ? -1 : byte - 1;
}

// Converts the archive bytes as one run of the program would, from the converter's call to the
// clean-up, catching the error exit. Then it aborts (a finding) when the run left a staging or
// partial file, or an output file whose header does not describe it exactly, and removes every
// file the run made. With an unreadable sector the archive is converted twice, without and with
// it: the damaged run must write the first pictures of the clean run, all but its last one byte
// for byte the same.
void convert(vmx::Converter converter, const Setup& setup, const std::uint8_t* archive,
             std::size_t size);

}  // namespace fuzz
