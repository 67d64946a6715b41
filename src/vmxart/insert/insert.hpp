// vmxart insert: the pictures of an earlier extraction that were edited, back into their records
// on new discs written beside (never over) the originals, each proved by a second reading.
#pragma once

#include "vmxart/command_line.hpp"

namespace vmx::art {

// The marker insert leaves in its output folder, so that a later scan of a set folder passes
// over it as it passes over an extraction's.
inline constexpr char kInsertMarkerName[] = "vmxart-insert.json";

int run_insert(const ArtOptions& options);

}  // namespace vmx::art
