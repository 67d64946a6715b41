/*
 * Tells how to read the number in a Problem: as a sector, a line, a byte or no place at all.
 */
#include "disc/fault.hpp"

namespace disc {

Place place_of(Fault fault) {
    switch (fault) {
        case Fault::kNone:
        case Fault::kNotFound:
        case Fault::kCannotOpen:
        case Fault::kNotAnImage:
        case Fault::kSheetNamesNoFile:
        case Fault::kFooterDoesNotFit:
        case Fault::kNoTrack:
        case Fault::kSheetTooLarge:
        // The version and codec faults do carry a number, but it is not a place.
        case Fault::kChdOldVersion:
        case Fault::kChdUnknownVersion:
        case Fault::kChdNeedsParent:
        case Fault::kChdNoDataTrack:
        case Fault::kChdUnknownCodec:
            return Place::kNothing;
        case Fault::kChunkCut:
        case Fault::kChdDamaged:
        case Fault::kChdTruncated:
            return Place::kByte;
        case Fault::kSheetMissingFile:
        case Fault::kSheetUnusableFile:
            return Place::kLine;
        // A fault added without a case here counts as a sector.
        default:
            return Place::kSector;
    }
}

}  // namespace disc
