// The text files that describe a disc image beside its data: cue sheets, cdrdao tables of
// contents and CloneCD control files. Only what is needed to find the first data track is read;
// every text is taken as users' tools write it (byte order mark, any case, either slash).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disc/fault.hpp"

namespace disc::sheets {

// Sheets are small; a larger file is no sheet and is not read whole.
inline constexpr std::uint64_t kMaxSheetBytes = 64 * 1024;

// Whether a file's name says it is a sheet: ".cue", ".toc" or ".ccd", in any case.
bool is_sheet_name(std::string_view name);

// The two kinds of sheet that name their data files. Both take their keywords in any case; a
// name stands in double quotes, and only a cue sheet may leave it bare: the words before the
// file type. A quote that is not closed names no file.
enum class Kind { kCue, kToc };

// A table of contents by its text, or by a name ending in ".toc"; otherwise a cue sheet.
Kind kind_of(std::string_view name, std::string_view text);

// Whether a sheet names its file by an absolute path of any host ("/home/me/disc.bin",
// "\\server\share\disc.bin", "C:\Users\me\disc.bin"): sheets travel from the machine that
// made them.
bool is_absolute_name(std::string_view name);

// The last component of a name as a sheet writes it, after its last '\' or '/'.
std::string_view file_name_of(std::string_view name);

// Every file the sheet names (a cue sheet's FILE lines; a table's FILE, DATAFILE and AUDIOFILE
// lines), as written, in order.
std::vector<std::string> file_names(std::string_view text, Kind kind);

// What a sheet says about its first track.
struct FirstTrack {
    std::string file;               // as the sheet writes it; '\' and '/' both separate
    std::uint32_t frame_size = 0;   // 2048, 2336 or 2352; 0 where the sheet does not say
    std::uint64_t file_offset = 0;  // bytes of the file in front of the track
    std::uint32_t start_frame = 0;  // frames of the track in front of its sector 0 (the pregap)
    std::uint32_t file_line = 0;    // the line that names the file, from 1
};

// The text without a UTF-8 byte order mark.
std::string_view without_bom(std::string_view text);

// mm:ss:ff in frames of 1/75 s; nothing when the text is no such time.
std::optional<std::uint32_t> msf_frames(std::string_view text);

// The bytes of a file that may be a sheet, as text: kSheetTooLarge beyond kMaxSheetBytes,
// kNotAnImage when it is empty or holds a NUL byte (no sheet does).
Result<std::string> sheet_text(std::string_view bytes);

// A cue sheet; nothing when the text has no FILE line.
std::optional<FirstTrack> parse_cue(std::string_view text);

// A cdrdao table of contents: its first statement names the disc type, or a TRACK line names a
// mode without a number.
bool is_toc(std::string_view text);
// Nothing when its first track reads from no file.
std::optional<FirstTrack> parse_toc(std::string_view text);

bool is_clone_cd(std::string_view text);

// Every track of a cue sheet, for hashing each as dump databases split a disc: the file it lies
// in, its number, whether it is audio, its frame size (0 where the sheet does not say), and the
// frame of its file where its part begins (its INDEX 00 where it has one: a track's pregap
// belongs to it). At most kMaxSheetTracks, in the sheet's order; a track before any FILE, or
// without an index, is left out.
inline constexpr std::size_t kMaxSheetTracks = 99;
struct SheetTrack {
    std::string file;
    int number = 0;
    bool audio = false;
    std::uint32_t frame_size = 0;
    std::uint32_t start = 0;
};
std::vector<SheetTrack> cue_tracks(std::string_view text);

}  // namespace disc::sheets
