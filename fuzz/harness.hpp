// What every fuzz target shares: a private workspace and the post-conditions of a conversion,
// whose breach is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "convert/convert.hpp"
#include "postconditions.hpp"

namespace fuzz {

using Setup = postconditions::Setup;

// Reports a breach through the sanitizer's channel and aborts: a finding.
[[noreturn]] void finding(const std::string& what);
// The post-conditions' report that makes every breach a finding.
extern const postconditions::Report kAbort;
// Where a target's files go (VMXBMP_FUZZ_DIR, TMPDIR or /tmp); the process's file-size limit is
// set on the way, so that a header that claims too much makes the writes fail quickly.
std::string workspace_base();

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
