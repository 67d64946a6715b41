/*
 * Turns a disc::Problem into a phrase for the user: the fault picks the wording, while the number
 * and path in the problem fill it in. What the number means depends on the fault: a sector, a byte
 * offset, a byte count, a CHD version or a codec code. The path is a directory for damage in the
 * file system and a data file for sheet faults. A new fault therefore needs wording that matches
 * what its reporter stores in those fields.
 */
#include "vmxart/set/disc_faults.hpp"

#include "disc/iso9660.hpp"
#include "disc/nero.hpp"
#include "disc/sheets.hpp"

namespace vmx::art {
namespace {

// A codec's FourCC as its four letters ("avhu"), each other byte as \xNN.
std::string fourcc_text(std::uint64_t code) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // The highest of the low four bytes comes first: 0x61766875 gives 0x61, 0x76, 0x68, 0x75,
    // which is "avhu". Higher bits of the code are dropped by the cast.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>(code >> shift);
        // Printable ASCII only, so a control byte cannot reach the message raw; a zero byte
        // becomes \x00. The byte is unsigned, which keeps both kHex indices within 0 to 15.
        if (byte >= 0x20 && byte < 0x7f) {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 15];
        }
    }
    return text;
}

}  // namespace

std::string disc_fault_text(const disc::Problem& problem) {
    using disc::Fault;
    // Decimal text suits sectors, offsets, sizes and versions; the codec case goes back to
    // problem.at itself, because it needs the bytes.
    const std::string at = std::to_string(problem.at);
    const std::string pvd = std::to_string(disc::iso9660::kPvdSector);
    // Damage met in a directory names it; "/" is the root.
    const std::string in = (problem.path.empty() ? std::string("/") : problem.path) + ": ";
    // There is no default case, so a compiler that checks switches over enums can point out a
    // Fault that has no text yet.
    switch (problem.fault) {
        case Fault::kNone:
            return "no fault";
        case Fault::kNotFound:
            return "not on the disc";
        case Fault::kCannotOpen:
            return "cannot be opened";
        case Fault::kNotAnImage:
            return "not a disc image (no volume descriptor at sector " + pvd + ")";
        case Fault::kNoPrimaryVolume:
            return "no primary volume descriptor at sector " + pvd;
        case Fault::kNoTerminator:
            return "the volume descriptor set ends at sector " + at + " without its terminator";
        case Fault::kRootOutside:
            return "the root directory of the volume descriptor at sector " + at +
                   " lies outside the image";
        case Fault::kExtentOutside:
            // With path "/GAME" and at 200 this reads "/GAME: directory record at sector 200
            // points outside the image"; with an empty path it begins "/: ".
            return in + "directory record at sector " + at + " points outside the image";
        case Fault::kDirectoryEmpty:
            return in + "directory at sector " + at + " is empty";
        case Fault::kNoDotRecords:
            return in + "directory at sector " + at + " does not begin with its . and .. records";
        case Fault::kRecordTooShort:
            return in + "directory record at sector " + at + " is shorter than its fixed part";
        case Fault::kRecordCrossesSector:
            return in + "directory record at sector " + at + " crosses the end of its sector";
        case Fault::kDirectoryPastImage:
            return in + "directory at sector " + at + " runs past the end of the image";
        case Fault::kNameOutsideRecord:
            return in + "directory record at sector " + at + " has a name longer than itself";
        case Fault::kContinuationOutside:
            return in + "Rock Ridge continuation of a record at sector " + at +
                   " lies outside the image";
        case Fault::kContinuationLoop:
            return in + "Rock Ridge continuations of a record at sector " + at +
                   " go on past their limit";
        case Fault::kDirectoryTooLong:
            return in + "directory at sector " + at + " is longer than " +
                   std::to_string(disc::iso9660::kMaxDirectorySectors) + " sectors";
        case Fault::kInterleaved:
            return in + "the file recorded at sector " + at + " is interleaved";
        case Fault::kMultiExtentBroken:
            return in + "the parts of the file recorded at sector " + at + " do not fit together";
        case Fault::kUnreadable:
            return in + "sector " + at + " cannot be read";
        case Fault::kSheetTooLarge:
            // The limit comes from the sheet reader's own constant, so the message follows when
            // that changes; the division rounds down to whole KiB.
            return "larger than " + std::to_string(disc::sheets::kMaxSheetBytes / 1024) +
                   " KiB, too large for a sheet";
        case Fault::kSheetNamesNoFile:
            return "the sheet names no data file";
        case Fault::kSheetMissingFile:
            // Here the path is the data file and the subject of the sentence, so the directory
            // prefix is not used: "disc1.bin, which its sheet names, is missing".
            return problem.path + ", which its sheet names, is missing";
        case Fault::kSheetUnusableFile:
            return problem.path + ", which its sheet names, holds no disc";
        case Fault::kFooterDoesNotFit:
            return "the Nero footer points to no chunk list inside the file";
        case Fault::kChunkCut:
            // For this fault the number is a byte offset, not a sector.
            return "the Nero chunk at byte " + at + " runs past the end of its list";
        case Fault::kNoTrack:
            return "the Nero chunk list describes no track";
        case Fault::kChdOldVersion:
            // The number is the CHD's version here, so at 4 begins "a CHD of version 4".
            return "a CHD of version " + at +
                   ", which is not read: `chdman copy -i OLD.chd -o NEW.chd` makes a version 5 "
                   "file of it";
        case Fault::kChdUnknownVersion:
            return "a CHD of version " + at + ", which is not known (version 5 is read)";
        case Fault::kChdNeedsParent:
            return "a CHD that needs its parent CHD: `chdman copy -i THIS.chd -ip PARENT.chd -o "
                   "WHOLE.chd` makes a file that stands alone";
        case Fault::kChdUnknownCodec:
            return "a CHD compressed with the codec `" + fourcc_text(problem.at) +
                   "`, which is not read";
        case Fault::kChdDamaged:
            return "a damaged CHD (byte " + at + ")";
        case Fault::kChdTruncated:
            // The number is the length the file ought to have, not the place where it ends.
            return "a truncated CHD: the file is cut short of the " + at + " bytes it needs";
        case Fault::kChdNoDataTrack:
            return "a CHD without a CD data track";
    }
    // Reached only by a value that matches no case; the empty text keeps the function from ending
    // without a return value.
    return "";
}

}  // namespace vmx::art
