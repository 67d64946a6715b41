// vmxart's texts about what a disc argument stands for (set folders, playlists, packed files) and
// about discs dropped on the program in Explorer, all in one place.
#pragma once

#include <string>

#include "vmxart/disc_arguments.hpp"

namespace vmx::art::texts {

// "a 7-Zip archive": what a packed form is called.
inline std::string packed_form_name(PackedForm form) {
    // Each name brings its own article, because packed_file sets it straight into a sentence.
    switch (form) {
        case PackedForm::kGzip:
            return "a gzip-compressed file";
        case PackedForm::kXz:
            return "an xz-compressed file";
        case PackedForm::kBzip2:
            return "a bzip2-compressed file";
        case PackedForm::kZstd:
            return "a zstd-compressed file";
        case PackedForm::kZip:
            return "a ZIP archive";
        case PackedForm::kSevenZip:
            return "a 7-Zip archive";
        case PackedForm::kRar:
            return "a RAR archive";
        case PackedForm::kTar:
            return "a tar archive";
        case PackedForm::kEcm:
            return "an ECM-packed image";
    }
    // Only a value outside the enumerators gets here; the line gives every path a string to
    // return.
    return "a packed file";
}

// For "set.zip" and kZip: "set.zip: a ZIP archive, which vmxart does not read; unpack it first".
// Like the next three texts it has no program name and no line end, as ExpandedDiscs::problems
// asks.
inline std::string packed_file(const std::string& path, PackedForm form) {
    // The brackets around the choice are needed: + binds tighter than ?:, so without them the
    // whole joined string would become the condition.
    return path + ": " + packed_form_name(form) + ", which vmxart does not read; unpack it first" +
           (form == PackedForm::kEcm ? " (unecm restores the image)" : "");
}

// The reason is Playlist::error, set in brackets, so it should read as a phrase and not as a
// sentence.
inline std::string not_a_playlist(const std::string& path, const std::string& reason) {
    return path + ": not a playlist of discs (" + reason + ")";
}

inline std::string playlist_entry_missing(const std::string& playlist, int line,
                                          const std::string& entry) {
    return playlist + ", line " + std::to_string(line) + ": " + entry +
           ": no such file or directory";
}

inline std::string cannot_read(const std::string& path, const std::string& reason) {
    return path + ": cannot be read: " + reason;
}

// Shown after a double click, when the program has no discs to work on.
inline constexpr char kDropExplanation[] =
    "vmxart takes every picture off the discs of the disc set.\n"
    "\n"
    "To use it, drop the discs on vmxart.exe in Explorer: disc images (.iso, .cue, .chd, ...),\n"
    "disc folders, a folder that holds the whole set, an .m3u playlist or the drive with the\n"
    "disc, as many at once as you like. The pictures are written as PNG files into one folder,\n"
    "\"<name> pictures\", beside the first item dropped (in your Pictures folder when that place\n"
    "cannot be written), with a folder disc1, disc2, ... for each disc.\n"
    "\n"
    "In a console (Command Prompt or PowerShell):\n"
    "  vmxart.exe extract -o DIR DISC...   write the pictures of each disc into DIR\\disc<N>\\\n"
    "  vmxart.exe list DISC...             list the pictures of each disc\n"
    "  vmxart.exe --help                   every command and option\n";

// This text and the other drop_ texts end their own line, unlike the problem texts above.
inline std::string drop_fallback(const std::string& place, const std::string& folder) {
    return place + " cannot be written; the pictures go to " + folder + "\n";
}

inline std::string drop_no_place(const std::string& folder) {
    return "The pictures go to " + folder + "\n";
}

inline std::string drop_folder(const std::string& folder) {
    return "The pictures are in " + folder + "\n";
}

// The prompts have no line end, so the cursor stays behind them while the program waits. The
// letter O must match the key that the waiting code accepts.
inline constexpr char kDropOpenPrompt[] =
    "Press O to open the pictures, any other key to close this window.";
inline constexpr char kClosePrompt[] = "Press any key to close this window.";

// This one brings its own "vmxart: ", so it must not be printed through anything that adds the
// prefix again.
inline std::string drop_nowhere() {
    return "vmxart: there is no place to write the pictures: neither beside the discs nor in the "
           "Pictures folder\n";
}

}  // namespace vmx::art::texts
