// The command line: options and positionals, and the run options they set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convert/context.hpp"

namespace vmx {

// The options of the run, set once from the command line.
extern RunOptions run_options;

inline constexpr int kMaxOptions = 2;

struct CommandLine {
    std::vector<std::string> options;
    std::string command;
    std::string write_dir;
    std::string read_drive;
};

// Whether an argument is an option: it starts with "-" or "/". Where "/" is also the directory
// separator, only "/a" and "/n" with a range, naming nothing that exists, are options; every
// other argument starting with "/" is an absolute path (Write_Dir or Read_Drive).
bool is_option_argument(const std::string& arg);

// Sorts the arguments after the program name into at most two options and three positionals.
// Ends the run on a third option.
CommandLine sort_arguments(const std::vector<std::string>& args);

// The decimal value of an -n field as the 16-bit counter takes it: blanks and tabs skipped, an
// optional sign, digits up to the first non-digit.
std::int16_t parse_range_number(const std::string& field);

// Sets run_options from the kept options. Ends the run on an invalid option or a malformed range.
void parse_options(const std::vector<std::string>& options);

}  // namespace vmx
