// vmxart insert: the pictures of an earlier extraction that were edited, back into their records
// on new discs written beside (never over) the originals, each proved by a second reading.
#pragma once

#include <string>
#include <vector>

#include "vmxart/command_line.hpp"

namespace vmx::art {

// The marker insert leaves in its output folder, so that a later scan of a set folder passes
// over it as it passes over an extraction's.

int run_insert(const ArtOptions& options);

// The picture files of the extraction in dir whose bytes differ from its manifest's record of
// them, in the manifest's order; empty without a manifest of this schema or with nothing edited.
std::vector<std::string> edited_picture_files(const std::string& dir);

// What a drop shows before it puts pictures back.
inline constexpr char kInsertDropList[] = "These pictures were edited:\n";
inline constexpr char kInsertDropPrompt[] =
    "Press Y to put them back into new discs, any other key to stop.";

}  // namespace vmx::art
