// The disc arguments of one call as the discs they stand for: a set folder for its images and
// disc folders, a playlist for the images it lists; a packed file is reported instead.
#pragma once

#include <string>
#include <vector>

namespace vmx::art {

// The distinct discs one run takes, far above a set's nine: past it the arguments are not looked
// at, and the run ends with the one line that says so.
inline constexpr std::size_t kMaxDiscs = 64;

struct ExpandedDiscs {
    std::vector<std::string> discs;     // in the order given, a folder's in name order
    std::vector<std::string> problems;  // one line each, to follow "vmxart: "
    // Of each problem: the argument it is about, and the discs found before it, so that a
    // listing can show it in its place among them.
    struct Origin {
        std::string about;
        std::size_t discs_before = 0;
    };
    std::vector<Origin> origins;
    // A disc given more than once (the same file or folder by any path), taken once: one line
    // each, to follow "vmxart: "; no error.
    std::vector<std::string> notes;
    // More than kMaxDiscs discs: the one line to say, and nothing else is done.
    std::string too_many;
};

// What the command of the run says about its arguments.
struct ExpandSettings {
    // The directory extract writes into, whose disc folders are no discs; empty for list.
    std::string output_dir;
    // extract without -o: a first argument that does not exist, followed by discs that do, is
    // the directory the user meant, and the run stops with the hint.
    bool output_left_out = false;
};

// A directory with a velmor5.inf, and every other argument, stands for itself; a file or folder
// met again is known by its identity before it is opened, and counted. A set folder's
// sub-folders without one are looked into as well, one level; a folder of vmxart's own output
// (its manifest or the insert marker) is passed over without a word, and so are its disc folders.
ExpandedDiscs expand_disc_arguments(const std::vector<std::string>& given,
                                    const ExpandSettings& settings = {});

}  // namespace vmx::art
