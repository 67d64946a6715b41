// Every English text vmxart prints, in one table: printf formats for vmx::format, and the lines
// made whole from a path and a reason. The manual page's DIAGNOSTICS give each of them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "vmxart/set/disc_arguments.hpp"

namespace vmx::art::text {

// "disc1.iso: what is said of it". A subject that ends in a colon (the drive "Q:") takes no
// second one: "Q: no such file or directory".
inline std::string about(const std::string& subject, const std::string& said) {
    return subject + (!subject.empty() && subject.back() == ':' ? " " : ": ") + said;
}

// A line of about() back as its subject and what is said, for a subject that starts with prefix
// (the argument a line is about: a folder's member starts with the folder, a playlist's line
// with the playlist): the subject ends at the first separator after prefix.
inline std::pair<std::string, std::string> split_about(const std::string& line,
                                                       const std::string& prefix) {
    const std::size_t from = line.compare(0, prefix.size(), prefix) == 0 ? prefix.size() : 0;
    if (from > 0 && line[from - 1] == ':' && line.compare(from, 1, " ") == 0)
        return {line.substr(0, from), line.substr(from + 1)};
    const std::size_t at = line.find(": ", from);
    if (at == std::string::npos) return {prefix, line};
    return {line.substr(0, at), line.substr(at + 2)};
}

// Every error line starts with the program's name; most go on with the disc as given.
inline constexpr char kErrorLine[] = "vmxart: %s\n";
inline constexpr char kAboutDisc[] = "%s: %s";
inline constexpr char kAboutArchive[] = "%s: %s: %s";

// A disc that cannot be taken, and why.
inline constexpr char kNoSuchPath[] = "no such file or directory";
inline constexpr char kNotADisc[] = "not a disc of the set (%s)";
inline constexpr char kSheetFileMissing[] = "%s, which its sheet names, is missing";
inline constexpr char kNoDiscInfo[] = "no velmor5.inf";
inline constexpr char kDiscInfoUnreadable[] = "velmor5.inf cannot be read (%s)";
inline constexpr char kCutShort[] = "cut short";
inline constexpr char kReadError[] = "a sector cannot be read";
inline constexpr char kNotOfTheSet[] = "velmor5.inf does not name a disc of the set";
inline constexpr char kNoDiscNumber[] = "velmor5.inf has no disc number";
// A disc that is there but cannot be read whole (damaged, cut short, its data file missing),
// told apart from one that is read and is no disc of the set.
inline constexpr char kCannotReadDisc[] = "cannot be read: %s";
inline constexpr char kCannotReadWhole[] = "cannot be read whole: %s";
inline constexpr char kImageCutShort[] =
    "the image is cut short at sector %u of %u (a download that stopped?)";
inline constexpr char kSheetFileMissingBeside[] =
    "%s, which its sheet names, is missing, and so is %s beside the sheet";
// Every clash of disc numbers, each with the discs that share the number.
inline constexpr char kSameNumber[] =
    "%s and %s are both disc %d: give vmxart only one of them; nothing was written";
inline constexpr char kSameNumberMany[] =
    "%s are all disc %d: give vmxart only one of them; nothing was written";
// Many disc arguments: one file given again and again is one disc, said once; a run takes at
// most kMaxDiscs discs (expand_discs.hpp), and a descriptor the system refuses is said as such.
inline constexpr char kGivenTimes[] = "%s: given %llu times; taken once";
inline constexpr char kTooManyDiscs[] =
    "more than %llu discs given (a set has 9): give vmxart at most %llu at a time; nothing was "
    "done";
// The first argument of extract taken for a disc when -o was left out.
inline constexpr char kForgotOutput[] =
    "%s: no such file or directory (to write into %s, use -o %s); nothing was written";
// A folder of vmxart's own output given alone: the only thing given that is passed over.
inline constexpr char kOutputFolder[] = "%s: holds pictures vmxart wrote, not a disc of the set";

// An archive's damage and losses.
inline constexpr char kBadHeader[] = "picture %d at offset %llu: impossible picture header";
inline constexpr char kBeforeItWritten[] = "; the pictures before it were written";
inline constexpr char kDamagedPicture[] =
    "picture %d at offset %llu is damaged (cut short or unreadable); written with the missing "
    "bytes as 0";
inline constexpr char kEmptyArchive[] = "holds no picture: the file is empty";
inline constexpr char kShortArchive[] =
    "holds no picture: %llu bytes, fewer than one record header";
inline constexpr char kNoPictureAtAll[] = "holds no picture";
inline constexpr char kOnlyPlaceholders[] = "holds no picture, only placeholder records (%llu)";
inline constexpr char kUnreadableAt[] =
    "cannot be read at offset %llu (%s); the pictures from there on are missing";
// What a walk past damage went past, and what a walk that lost a record's start for good did
// not read.
inline constexpr char kWentOn[] =
    "; unreadable from offset %llu, the walk went on with the next record at offset %llu";
inline constexpr char kRecordLost[] =
    "picture %d at offset %llu cannot be read at all (%s); no file was written for it";
inline constexpr char kRecordsLost[] =
    "pictures %d to %d from offset %llu cannot be read at all (%s); no file was written for them";
inline constexpr char kWentOnAt[] = "; the walk went on with the next record at offset %llu";
inline constexpr char kHeaderUnreadable[] =
    "picture %d at offset %llu: the record header cannot be read";
inline constexpr char kMapsUnreadable[] =
    "picture %d at offset %llu: its tile maps cannot be read, so where its record ends is not "
    "known";
inline constexpr char kFoundNext[] =
    "; passed over to offset %llu, where the next record was found; the pictures from there on "
    "are numbered from the records found";
inline constexpr char kNoneFound[] = "; no record was found after it";
inline constexpr char kNoRule[] = "; nothing tells where the next record starts";
inline constexpr char kRestNotRead[] = "; the %llu bytes from offset %llu to the end were not read";
inline constexpr char kRestNotReadUnknown[] =
    "; the archive was not read from offset %llu to its end";
inline constexpr char kCannotOpen[] = "cannot be opened";
inline constexpr char kNoArchives[] =
    "no archive of the set on this disc (velmor1/ is empty or missing)";
inline constexpr char kOutOfMemory[] = "out of memory";
// A failure of the program itself, with what it says of itself.
inline constexpr char kInternalError[] = "internal error: %s";
// A failure the system gave no code for.
inline constexpr char kUnknownReason[] = "the system gave no reason";

// Files that cannot be written.
inline constexpr char kCannotWrite[] = "cannot write %s: %s";
inline constexpr char kDiscStopped[] =
    "cannot write into %s: %s; %llu pictures of this disc were not written";
inline constexpr char kNoPictureInRange[] = "no picture numbered %d to %d on any disc";

// The command line.
inline constexpr char kUnknownFamily[] = "no family is called '%s'; the families are %s";
// --only naming families that none of the discs read holds.
inline constexpr char kNoFamilyOnAnyDisc[] = "no %s on any disc";

// The summary of a disc on standard output, and the families it does not have.
inline constexpr char kSummary[] = "disc %d (%s): %llu %s written to %s, %d %s";
inline constexpr char kMissingFamilies[] = "; no %s on this disc";
// The last line of the summary: the page of the run.
inline constexpr char kGalleryLine[] = "gallery: %s\n";
// A picture an earlier run recorded that is no longer as it wrote it, and so left out.
inline constexpr char kEarlierChanged[] =
    "%s: changed since the earlier run; left out of the page and the manifest";
inline constexpr char kEarlierRemoved[] =
    "%s: removed since the earlier run; left out of the page and the manifest";
// A disc folder gone with all of them is said once.
inline constexpr char kEarlierFolderRemoved[] =
    "%s: removed since the earlier run, with %llu pictures; left out of the page and the "
    "manifest";

// The progress line and what an interrupt leaves.
inline constexpr char kInterrupted[] =
    "\nvmxart: interrupted: %llu of %llu pictures written; run the same command again to finish\n";
// The same for a run of items dropped on the program, whose user typed no command.
inline constexpr char kInterruptedDrop[] =
    "\nvmxart: interrupted: %llu of %llu pictures written; drop the same items again to finish\n";

// What a disc argument stands for (set folders, playlists, packed files), and discs dropped on
// the program in Explorer.

// "a 7-Zip archive": what a packed form is called.
inline std::string packed_form_name(PackedForm form) {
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
    return "a packed file";
}

inline std::string packed_file(const std::string& path, PackedForm form) {
    return about(path, packed_form_name(form) + ", which vmxart does not read; unpack it first" +
                           (form == PackedForm::kEcm ? " (unecm restores the image)" : ""));
}

inline std::string not_a_playlist(const std::string& path, const std::string& reason) {
    return about(path, "not a playlist of discs (" + reason + ")");
}

inline std::string playlist_entry_missing(const std::string& playlist, int line,
                                          const std::string& entry) {
    return playlist + ", line " + std::to_string(line) + ": " + about(entry, kNoSuchPath);
}

inline std::string cannot_read(const std::string& path, const std::string& reason) {
    return about(path, "cannot be read: " + reason);
}

// Shown after a double click, when the program has no discs to work on. Each paragraph is one
// line: the console's width decides where it breaks (host::wrap_to_width).
inline constexpr char kDropExplanation[] =
    "vmxart takes every picture off the discs of the disc set.\n"
    "\n"
    "To use it, drop the discs on vmxart.exe in Explorer: disc images (.iso, .cue, .chd, ...), "
    "disc folders, a folder that holds the whole set, an .m3u playlist or the drive with the "
    "disc, as many at once as you like. The pictures are written as PNG files into one folder, "
    "\"<name> pictures\", beside the first item dropped (in your Pictures folder when that place "
    "cannot be written), with a folder disc1, disc2, ... for each disc.\n"
    "\n"
    "In a console (Command Prompt or PowerShell):\n"
    "  vmxart.exe extract -o DIR DISC...   write the pictures of each disc into DIR\\disc<N>\\\n"
    "  vmxart.exe list DISC...             list the pictures of each disc\n"
    "  vmxart.exe --help                   every command and option\n";

inline std::string drop_fallback(const std::string& place, const std::string& folder) {
    return place + " cannot be written; the pictures go to " + folder + "\n";
}

inline std::string drop_no_place(const std::string& folder) {
    return "The pictures go to " + folder + "\n";
}

inline std::string drop_folder(const std::string& folder) {
    return "The pictures are in " + folder + "\n";
}

// The last words of a drop, and whether the folder is offered to open: only when this run wrote
// pictures into it.
struct DropEnding {
    std::string text;
    bool offer_open = false;
};
inline DropEnding drop_ending(std::uint64_t written, const std::string& folder) {
    if (written == 0) return {"No picture was written.\n", false};
    return {drop_folder(folder), true};
}

inline constexpr char kDropOpenPrompt[] =
    "Press O to open the pictures, any other key to close this window.";
inline constexpr char kClosePrompt[] = "Press any key to close this window.";

inline std::string drop_nowhere() {
    return "vmxart: there is no place to write the pictures: neither beside the discs nor in the "
           "Pictures folder\n";
}

}  // namespace vmx::art::text
