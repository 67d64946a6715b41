// The disc arguments of one call as the discs they stand for: a set folder for its images and
// disc folders, a playlist for the images it lists; a packed file is reported instead.
#pragma once

#include <string>
#include <vector>

namespace vmx::art {

struct ExpandedDiscs {
    std::vector<std::string> discs;     // in the order given, a folder's in name order
    std::vector<std::string> problems;  // one line each, to follow "vmxart: "
};

// A directory with a velmor5.inf, and every other argument, stands for itself.
ExpandedDiscs expand_disc_arguments(const std::vector<std::string>& given);

}  // namespace vmx::art
