// Patches to share a new disc by: PPF 3.0 and BPS, each from the original data file to the new
// one, written by the formats' published descriptions. Both files are read a piece at a time.
#pragma once

#include <string>

namespace vmx::art::insert {

enum class PatchFormat { kPpf, kBps };

// The patch from `from` to `to` (of one size) into path, complete or not at all. raw_frames:
// the files hold 2352-byte frames, whose PPF patch carries the original's validation block.
// The reason when it cannot be made; empty when made.
std::string write_patch(PatchFormat format, const std::string& from, const std::string& to,
                        bool raw_frames, const std::string& path);

}  // namespace vmx::art::insert
