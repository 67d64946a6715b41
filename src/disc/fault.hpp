// Why a disc, an image or a file in it cannot be read: one fault and where it was met. The disc
// layer hands these up as values; each program words them for its users (vmxart names them,
// vmxbmp keeps its own fixed messages).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace disc {

enum class Fault : std::uint8_t {
    kNone,
    kNotFound,             // the file is not on the disc
    kCannotOpen,           // the image file cannot be opened
    kNotAnImage,           // no layout puts a volume descriptor at sector 16
    kNoPrimaryVolume,      // sector 16 holds a volume descriptor, but not the primary one
    kNoTerminator,         // the descriptor set ends at sector `at` without its terminator
    kRootOutside,          // the root of the descriptor at sector `at` lies outside the image
    kExtentOutside,        // a record in sector `at` points outside the image
    kDirectoryEmpty,       // the directory at sector `at` has an empty extent
    kNoDotRecords,         // the directory at sector `at` does not begin with "." and ".."
    kRecordTooShort,       // a record in sector `at` is shorter than its fixed part
    kRecordCrossesSector,  // a record in sector `at` crosses the end of its sector
    kDirectoryPastImage,   // the directory at sector `at` runs past the end of the image
    kNameOutsideRecord,    // a name in sector `at` does not fit its record
    kContinuationOutside,  // a Rock Ridge continuation (CE) of sector `at` lies outside
    kContinuationLoop,     // the Rock Ridge continuations of sector `at` go on past their cap
    kDirectoryTooLong,     // the directory at sector `at` is longer than its cap
    kInterleaved,          // the file recorded in sector `at` is interleaved
    kMultiExtentBroken,    // the parts of the multi-extent file in sector `at` do not add up
    kUnreadable,           // sector `at` cannot be read
    kSheetTooLarge,        // the sheet is larger than any sheet
    kSheetNamesNoFile,     // the sheet names no data file for its first track
    kSheetMissingFile,     // the file the sheet names at line `at` (`path`) does not exist
    kSheetUnusableFile,    // the file the sheet names at line `at` (`path`) holds no disc
    kFooterDoesNotFit,     // the Nero footer points to no chunk list inside the file
    kChunkCut,             // the Nero chunk at byte `at` runs past the end of its list
    kNoTrack,              // the Nero chunk list describes no track
    kChdOldVersion,        // a CHD of version `at` (3 or 4), which `chdman copy` makes a 5 of
    kChdUnknownVersion,    // a CHD of version `at`, which is not known
    kChdNeedsParent,       // a CHD that holds only its differences to a parent CHD
    kChdUnknownCodec,      // a CHD whose header names a codec not read here (`at`: its FourCC)
    kChdDamaged,           // a CHD whose header, map or metadata at byte `at` make no sense
    kChdTruncated,         // a CHD cut short: its map, metadata or hunks need `at` bytes
    kChdNoDataTrack,       // a CHD without a CD data track (another kind of CHD, or audio only)
};

// What the number `at` of a problem counts.
enum class Place : std::uint8_t { kNothing, kSector, kLine, kByte };
Place place_of(Fault fault);

struct Problem {
    Fault fault = Fault::kNone;
    std::uint64_t at = 0;
    // Faults in the tree: the directory where it was met, its components each followed by '/'
    // ("velmor1/", "" for the root). The sheet's faults: the data file as it names it.
    std::string path;
};

// A value, or the problem that kept it from being found.
template <typename T>
class Result {
  public:
    // Implicit both ways, so that a function returns either as it is.
    Result(T value) : value_(std::move(value)) {}
    Result(Problem problem) : problem_(std::move(problem)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const Problem& problem() const { return problem_; }

  private:
    std::optional<T> value_;
    Problem problem_;
};

}  // namespace disc
