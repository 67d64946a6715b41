// The discs of one call: each identified by its velmor5.inf, and the archives each holds.
#pragma once

#include <string>
#include <vector>

#include "convert/commands.hpp"

namespace vmx::art {

struct Disc {
    std::string given;  // as on the command line
    int number = 0;     // 1 to 9, from velmor5.inf
    std::string error;  // why the disc could not be identified; empty when it was
};

// Reads velmor5.inf of each disc.
std::vector<Disc> identify_discs(const std::vector<std::string>& given);

// "sample/disc1 and disc1.iso are both disc 1" for the first disc number given twice; empty when
// every number is its own.
std::string duplicate_disc_numbers(const std::vector<Disc>& discs);

// The rows of the command table for these letters (all when empty), in table order.
std::vector<const Command*> selected_commands(const std::string& letters);

// The archive's path on the disc as shown to people: "velmor1/wpall2.all".
std::string shown_archive_path(const Command& command, int disc_number);

}  // namespace vmx::art
