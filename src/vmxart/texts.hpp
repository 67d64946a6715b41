// Every English text vmxart prints, in one table: printf formats for vmx::format. The manual
// page's DIAGNOSTICS give each of them.
#pragma once

namespace vmx::art::text {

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
inline constexpr char kSameNumber[] = "%s and %s are both disc %d; nothing was written";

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
inline constexpr char kCannotOpen[] = "cannot be opened";
inline constexpr char kNoArchives[] =
    "no archive of the set on this disc (velmor1/ is empty or missing)";
inline constexpr char kOutOfMemory[] = "out of memory";
// A failure the system gave no code for.
inline constexpr char kUnknownReason[] = "the system gave no reason";

// Files that cannot be written.
inline constexpr char kCannotWrite[] = "cannot write %s: %s";
inline constexpr char kDiscStopped[] =
    "cannot write into %s: %s; %llu pictures of this disc were not written";
inline constexpr char kNoPictureInRange[] = "no picture numbered %d to %d on any disc";

// The command line.
inline constexpr char kUnknownFamily[] = "no family is called '%s'; the families are %s";

// The summary of a disc on standard output, and the families it does not have.
inline constexpr char kSummary[] = "disc %d (%s): %llu %s written to %s, %d %s";
inline constexpr char kMissingFamilies[] = "; no %s on this disc";

// The progress line and what an interrupt leaves.
inline constexpr char kInterrupted[] =
    "\nvmxart: interrupted: %llu of %llu pictures written; run the same command again to finish\n";

}  // namespace vmx::art::text
