// The command table and the run from the banner to the clean-up.
#pragma once

#include <string>
#include <string_view>

#include "convert/convert.hpp"

namespace vmx {

struct Command {
    char letter;
    ConvertMode mode;
    const char* archive_format;  // formatted with the disc number where it has %d
    const char* disc_directory;  // with the program's own backslashes, made host paths on use
    const char* description;
    Converter converter;
};

// The row of a command letter (already folded to lower case), or nullptr.
const Command* find_command(char letter);
// The command descriptions in usage order.
const Command* command_table(std::size_t& count);

void dispatch_command(const std::string& command, std::string write_dir,
                      const std::string& read_drive, const char* const* environment);

// The whole program; returns the exit status.
int run_main(int argc, char** argv, char** environment);

}  // namespace vmx
