// vmxart's command line: two subcommands, list and extract, parsed with CLI11.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "convert/context.hpp"
#include "vmxart/report/palette_files.hpp"

namespace vmx::art {

enum class OutputFormat { kPng, kBmp };

struct ArtOptions {
    enum class Action { kExit, kList, kExtract, kVerify, kInsert };
    Action action = Action::kExit;
    int exit_status = 0;  // for kExit: after --help, --version or a usage error

    std::vector<std::string> discs;
    bool json = false;  // list, verify

    std::string dat;      // verify: the dump database's XML dat to compare the tracks with
    bool repair = false;  // verify: a repaired copy of each image into output_dir

    std::string output_dir = ".";
    bool output_given = false;  // -o, or a drop's folder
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
    bool verbose = false;                 // each file written, on standard error
    std::vector<PaletteFormat> palettes;  // --palette, in the order act, gpl, pal
    bool gallery = true;                  // index.html and manifest.json; off by --no-gallery
    bool compact = false;                 // --compact: the smallest PNG files, slowly
    bool dropped = false;                 // the items of a drop (drop_plan), not a command line

    std::string edited;  // insert: the folder of an earlier extraction, pictures edited
    std::vector<std::string> patches;  // insert --patch: "ppf", "bps", in the order given
};

// Where insert writes the new discs without -o.
inline constexpr char kInsertDefaultOutput[] = "edited";

// More would not make anything faster, and each worker holds files open.
inline constexpr unsigned kMaxJobs = 32;

// Exit status of a usage error, as command-line tools have it.
inline constexpr int kUsageError = 2;

// Parses argv; prints the help, the version or a usage error with a hint itself, and then
// returns Action::kExit with the status to end with.
ArtOptions parse_command_line(int argc, const char* const* argv);

// Suffix of the folder dropped discs are extracted into.
inline constexpr char kDropFolderSuffix[] = " pictures";

// What a drop in Explorer asks for. Explorer starts the program with the dropped paths as its
// arguments, in a console of its own; so when the program owns its console and the first
// argument is an existing path (no command, no option), every argument is a disc to extract, in
// one run, as PNG, into one folder named after the first item: its name without a file's
// extension, plus kDropFolderSuffix ("D:\discs\disc1.iso" gives "disc1 pictures"). The folder
// goes beside the first item; a drive or root has nothing beside it and is named by its volume.
// Nothing otherwise: the command line means what it always does.
struct DropPlan {
    ArtOptions options;      // extract, PNG, the arguments as discs; output_dir beside the first
    bool has_place = false;  // false for a drive or root
    std::string place;       // the directory beside the first item ("" : the current one)
    std::string folder;      // "disc1 pictures"
};
std::optional<DropPlan> drop_plan(const std::vector<std::string>& args, bool owns_console);

// A drop that holds the folder of an extraction whose pictures were edited (edited says which
// paths are) asks for an insert of those pictures into the other dropped discs, in one run, into
// "<folder> edited" in the place drop_plan gives. Nothing otherwise.
inline constexpr char kInsertDropSuffix[] = " edited";
std::optional<DropPlan> insert_drop_plan(const std::vector<std::string>& args, bool owns_console,
                                         const std::function<bool(const std::string&)>& edited);

// Whether the program can create files in dir (empty: the current directory): it makes and
// removes one there, since permissions, read-only media and shares all have their say. reason,
// when given, says why not in the system's words.
bool can_create_files_in(const std::string& dir, std::string* reason = nullptr);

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
