// vmxart's words for why a disc, an image or a file on it cannot be read.
#pragma once

#include <string>

#include "disc/fault.hpp"

namespace vmx::art {

// The reason in English, led by the directory where it was met for damage in the tree
// ("velmor1/: directory record at sector 23 crosses the end of its sector").
std::string disc_fault_text(const disc::Problem& problem);

}  // namespace vmx::art
