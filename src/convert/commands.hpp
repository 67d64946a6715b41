// The command table: everything the programs know of each archive family, one row a command.
#pragma once

#include <span>
#include <string>

#include "convert/context.hpp"

namespace vmx {

// An archive's file name: prefix, the disc number where the family has one archive per disc,
// suffix.
struct ArchiveName {
    const char* prefix;
    bool with_disc;
    const char* suffix;
};

// A picture's output name without the extension: prefix, the disc number where the family has
// one, and the picture number in at least `digits` digits.
struct OutputName {
    const char* prefix;
    bool with_disc;
    int digits;
};

struct Command {
    char letter;
    ConvertMode mode;
    ArchiveName archive;
    const char* disc_directory;  // with the program's own backslashes, made host paths on use
    const char* description;     // the program text shown for the command
    const char* english_name;
    Converter converter;
    OutputName output;
    bool direct_colour;
};

// Every command, in the order of the usage text: e, n, w, v, d, s, m.
std::span<const Command> commands();
// The row of a command letter (already folded to lower case), or nullptr.
const Command* find_command(char letter);
// The first row of a mode.
const Command& command_for(ConvertMode mode);

// The archive's path below the disc root, in host form: "/velmor1/nbgfile2.all".
std::string archive_rel_path(const Command& command, int disc_number);
// The output name of picture number without the extension: "Vmxn2007".
std::string output_stem(const Command& command, int disc_number, int number);

}  // namespace vmx
