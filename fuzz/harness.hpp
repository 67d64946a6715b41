// What every fuzz target shares: a private workspace and the post-conditions of a conversion,
// whose breach is a finding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/convert.hpp"
#include "postconditions.hpp"

namespace fuzz {

using Setup = postconditions::Setup;

// The first two input bytes choose the run; the archive follows. The second byte names the
// unreadable sector: 0 for none, n for sector n - 1.
inline int unreadable_sector_of(std::uint8_t byte) {
    return byte == 0 ? -1 : byte - 1;
}

// Converts the archive bytes as one run of the program would (postconditions::convert) and
// aborts on any broken post-condition.
void convert(vmx::Converter converter, const Setup& setup, const std::uint8_t* archive,
             std::size_t size);

}  // namespace fuzz
