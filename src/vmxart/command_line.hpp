// vmxart's command line: two subcommands, list and extract, parsed with CLI11.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "convert/context.hpp"

namespace vmx::art {

enum class OutputFormat { kPng, kBmp };

struct ArtOptions {
    enum class Action { kExit, kList, kExtract };
    Action action = Action::kExit;
    int exit_status = 0;  // for kExit: after --help, --version or a usage error

    std::vector<std::string> discs;
    bool json = false;  // list

    std::string output_dir = ".";
    OutputFormat format = OutputFormat::kPng;
    bool aspect = false;
    std::string families;  // command letters to extract, in table order; empty: all
    // Without --range, n, d and s stop after picture 1000 as vmxbmp's do, and the other families
    // are written whole.
    bool range_given = false;
    std::int16_t range_low = 0;
    std::int16_t range_high = kNoUpperEnd;
    unsigned jobs = 0;  // 0: one per processor
    bool quiet = false;
    bool verbose = false;  // each file written, on standard error
};

// More would not make anything faster, and each worker holds files open.
inline constexpr unsigned kMaxJobs = 32;

// Exit status of a usage error, as command-line tools have it.
inline constexpr int kUsageError = 2;

// Parses argv; prints the help, the version or a usage error with a hint itself, and then
// returns Action::kExit with the status to end with.
ArtOptions parse_command_line(int argc, const char* const* argv);

// Suffix of the folder a dropped disc is extracted into.
inline constexpr char kDropFolderSuffix[] = " pictures";

// A disc image or folder dropped on the program in Explorer: it is started with that one path as
// its only argument, in a console of its own. Then, when args (after the program name) are one
// existing file or directory that is no command, the plan is to extract it as PNG into the
// folder beside it named after it, without a file's extension, plus kDropFolderSuffix
// ("D:\discs\disc1.iso" gives "D:\discs\disc1 pictures"). Nothing otherwise: the command line
// means what it always does. A drive or root directory has no folder beside it.
std::optional<ArtOptions> drop_plan(const std::vector<std::string>& args, bool owns_console);

// "LOW-HIGH", "N", "LOW-" or "-HIGH" with numbers from 1 to 1000; false when malformed.
bool parse_range(const std::string& text, std::int16_t& low, std::int16_t& high);

// The command letters a --only list names (letters, the manual page's names or the English
// names, any case, blanks and dashes aside), in table order; false with the offending item when
// one names no family.
bool parse_families(const std::vector<std::string>& items, std::string& letters,
                    std::string& bad_item);
// "e (eyecatch), n (background), ...": every family with its names, for the error.
std::string family_names();

}  // namespace vmx::art
