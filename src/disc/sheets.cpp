/*
 * Reads cue sheets and TOC files, the texts that name an image's files and say where tracks lie in
 * them. sheet_text turns away input that cannot be a sheet, and kind_of tells the two grammars
 * apart. parse_cue and parse_toc then gather what is needed to find the first track's sectors,
 * while cue_tracks and file_names list more. The parsers get their lines from for_each_line and
 * take them apart with next_word and named_file, which cut what they return off the front of the
 * line, so the order of those calls matters. Nothing here opens a file.
 */
#include "disc/sheets.hpp"

#include "host/names.hpp"

namespace disc::sheets {
namespace {

constexpr std::string_view kBlanks = " \t";

using host::iequal_ascii;

// The result is a view into s, so it is valid only as long as the text behind it. Blanks alone
// give an empty view.
std::string_view trim(std::string_view s) {
    std::size_t start = s.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return {};
    std::size_t end = s.find_last_not_of(kBlanks);
    return s.substr(start, end - start + 1);
}

// Splits off the first blank-separated word of line.
std::string_view next_word(std::string_view& line) {
    // A line of blanks gives an empty word and leaves line empty, which is how a loop over the
    // words knows where to stop.
    line = trim(line);
    std::size_t end = line.find_first_of(kBlanks);
    std::string_view word = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    return word;
}

// Calls visit(line, number) for each line, numbered from 1, until it returns false.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    // A byte order mark would otherwise stick to the first keyword and keep it from matching.
    text = without_bom(text);
    std::uint32_t number = 0;
    while (!text.empty()) {
        std::size_t end = text.find_first_of("\r\n");
        // CR LF is one line end.
        if (!visit(text.substr(0, end), ++number)) return;
        if (end == std::string_view::npos) return;
        if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        text.remove_prefix(end + 1);
    }
}

bool names_a_file(std::string_view keyword, Kind kind) {
    return iequal_ascii(keyword, "FILE") ||
           (kind == Kind::kToc &&
            (iequal_ascii(keyword, "DATAFILE") || iequal_ascii(keyword, "AUDIOFILE")));
}

// The file a line names after its keyword, with line left after the name; empty when it names
// none.
std::string_view named_file(std::string_view& line, Kind kind) {
    line = trim(line);
    if (!line.empty() && line.front() == '"') {
        const std::size_t close = line.find('"', 1);
        // An unclosed quote names no file; line then still begins with the quote.
        if (close == std::string_view::npos) return {};
        const std::string_view name = line.substr(1, close - 1);
        line.remove_prefix(close + 1);
        return name;
    }
    // A TOC name has to be in quotes, so a bare word is not taken for one.
    if (kind == Kind::kToc) return {};
    // The last word is the file type, unless it is the only one.
    const std::size_t last = line.find_last_of(kBlanks);
    if (last == std::string_view::npos) {
        const std::string_view name = line;
        line = {};
        return name;
    }
    // An unquoted name may hold blanks: "my game.bin BINARY" gives "my game.bin" and leaves "
    // BINARY" in line.
    const std::string_view name = trim(line.substr(0, last));
    line.remove_prefix(last);
    return name;
}

// The size is what follows the slash, so "MODE1/2352" gives 2352. 0 means the mode does not tell,
// and the search for the layout has to try the sizes.
std::uint32_t frame_size_of(std::string_view mode) {
    if (iequal_ascii(mode, "AUDIO")) return 2352;
    std::size_t slash = mode.find('/');
    if (slash == std::string_view::npos) return 0;
    std::string_view size = mode.substr(slash + 1);
    if (size == "2048") return 2048;
    if (size == "2336") return 2336;
    if (size == "2352") return 2352;
    return 0;
}

}  // namespace

std::string_view without_bom(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

// Turns minutes:seconds:frames into a count of frames, 75 to the second: "00:02:00" is 150.
// Nothing may stand before, between or after the three numbers.
std::optional<std::uint32_t> msf_frames(std::string_view text) {
    std::uint32_t fields[3] = {};
    for (int i = 0; i < 3; ++i) {
        std::size_t digits = 0;
        // Four digits at most keep the result far below the 32-bit limit. A fifth is left in text,
        // where it fails the test for the colon or for the end.
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
            fields[i] = fields[i] * 10 + static_cast<std::uint32_t>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        text.remove_prefix(digits);
        if (i < 2) {
            if (text.empty() || text.front() != ':') return std::nullopt;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return std::nullopt;
    return (fields[0] * 60 + fields[1]) * 75 + fields[2];
}

Result<std::string> sheet_text(std::string_view bytes) {
    if (bytes.size() > kMaxSheetBytes) return Problem{Fault::kSheetTooLarge, 0, ""};
    // A zero byte marks the input as binary and not a text sheet.
    if (bytes.empty() || bytes.find('\0') != std::string_view::npos) {
        return Problem{Fault::kNotAnImage, 0, ""};
    }
    return std::string(bytes);
}

std::optional<FirstTrack> parse_cue(std::string_view text) {
    std::optional<FirstTrack> track;
    bool in_first_track = false;
    bool past_first_track = false;
    for_each_line(text, [&](std::string_view line, std::uint32_t number) {
        std::string_view keyword = next_word(line);
        if (iequal_ascii(keyword, "FILE")) {
            // The first track lies in the file named before it.
            if (in_first_track || past_first_track) return false;
            // As long as no TRACK line has come, a further FILE line replaces this one. The frame
            // size of 0 stands for unknown.
            track = FirstTrack{std::string(named_file(line, Kind::kCue)), 0, 0, 0, number};
        } else if (iequal_ascii(keyword, "TRACK") && track) {
            if (in_first_track) return false;
            // Drops the track number, which comes before the mode.
            next_word(line);
            track->frame_size = frame_size_of(next_word(line));
            in_first_track = true;
        } else if (iequal_ascii(keyword, "INDEX") && in_first_track) {
            std::string_view number_text = next_word(line);
            if (number_text == "01" || number_text == "1") {
                if (auto frames = msf_frames(next_word(line))) track->start_frame = *frames;
                in_first_track = false;
                past_first_track = true;
            }
        }
        return true;
    });
    // A sheet with a FILE line but no TRACK line still gives its file; the result is empty only
    // when no FILE line was found.
    return track;
}

// A TOC is known by its disc type, which must be the first word that is neither blank nor in a
// comment line, or by a TRACK line with the mode right behind the keyword. A cue sheet has the
// track number in that place, as in "TRACK 01 MODE1/2352", and so does not match.
bool is_toc(std::string_view text) {
    bool first = true;
    bool toc = false;
    for_each_line(text, [&](std::string_view line, std::uint32_t) {
        line = trim(line);
        if (line.empty() || line.substr(0, 2) == "//") return true;
        std::string_view keyword = next_word(line);
        if (first) {
            first = false;
            for (std::string_view type : {"CD_DA", "CD_ROM", "CD_ROM_XA", "CD_I"}) {
                if (iequal_ascii(keyword, type)) toc = true;
            }
        }
        if (iequal_ascii(keyword, "TRACK")) {
            std::string_view mode = next_word(line);
            if (iequal_ascii(mode.substr(0, 4), "MODE") || iequal_ascii(mode, "AUDIO")) toc = true;
        }
        // One sign is enough, so the walk stops there.
        return !toc;
    });
    return toc;
}

std::optional<FirstTrack> parse_toc(std::string_view text) {
    std::optional<FirstTrack> track;
    bool in_track = false;
    std::uint32_t zero_frames = 0;
    std::uint32_t start = 0;
    for_each_line(text, [&](std::string_view line, std::uint32_t number) {
        std::string_view keyword = next_word(line);
        if (iequal_ascii(keyword, "TRACK")) {
            // The second TRACK line ends the walk: what follows belongs to other tracks.
            if (in_track) return false;
            in_track = true;
            std::string_view mode = next_word(line);
            const auto is = [&](std::string_view name) { return iequal_ascii(mode, name); };
            // A TOC names the stored form of the sectors instead of their size. An unknown mode
            // gives 0.
            std::uint32_t size = is("MODE1") || is("MODE2_FORM1")                    ? 2048
                                 : is("MODE2") || is("MODE2_FORM_MIX")               ? 2336
                                 : is("MODE1_RAW") || is("MODE2_RAW") || is("AUDIO") ? 2352
                                                                                     : 0;
            track = FirstTrack{{}, size, 0, 0, 0};
        } else if (in_track && track->file.empty() && names_a_file(keyword, Kind::kToc)) {
            const std::string_view name = named_file(line, Kind::kToc);
            // The line is passed over with track->file still empty, so a later line can name the
            // file.
            if (name.empty()) return true;
            track->file = std::string(name);
            track->file_line = number;
            std::string_view offset = next_word(line);
            const bool datafile = iequal_ascii(keyword, "DATAFILE");
            // "#bytes" skips the front of the file; FILE's start is a time into it.
            if (datafile && offset.size() > 1 && offset.front() == '#') {
                std::uint64_t bytes = 0;
                // Fifteen digits fit in 64 bits with room to spare. Another character among them
                // leaves the offset at 0 but keeps the file.
                for (char c : offset.substr(1, 15)) {
                    if (c < '0' || c > '9') return true;
                    bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
                }
                track->file_offset = bytes;
            } else if (!datafile && !offset.empty()) {
                if (auto frames = msf_frames(offset)) {
                    // With 2352-byte frames a start of "00:02:00" is 150 * 2352 = 352800 bytes.
                    track->file_offset = std::uint64_t{*frames} * track->frame_size;
                }
            }
        } else if (in_track && track->file.empty() && iequal_ascii(keyword, "ZERO")) {
            // Zero sectors of the track in front of its file, which the file does not hold.
            std::string_view length;
            // Other words, such as a mode, may stand in front of the length, so the last word
            // before a comment is taken.
            for (std::string_view word = next_word(line);
                 !word.empty() && word.substr(0, 2) != "//"; word = next_word(line)) {
                length = word;
            }
            if (auto frames = msf_frames(length)) zero_frames += *frames;
        } else if (in_track && iequal_ascii(keyword, "START")) {
            // Index 1, counted from the start of the track; without a time, where the track is.
            std::string_view at = next_word(line);
            start = at.empty() ? zero_frames : msf_frames(at).value_or(0);
        }
        return true;
    });
    if (!track || track->file.empty()) return std::nullopt;
    // start counts from the beginning of the track, while start_frame counts from the track's
    // first frame in the file, so the zero sectors come off. START 00:02:00 gives 150 on its own,
    // but 0 after ZERO 00:02:00. The test keeps a start inside the zero sectors from wrapping.
    track->start_frame = start > zero_frames ? start - zero_frames : 0;
    return track;
}

bool is_sheet_name(std::string_view name) {
    return host::iends_with_ascii(name, ".cue") || host::iends_with_ascii(name, ".toc") ||
           host::iends_with_ascii(name, ".ccd");
}

// Both separators and drive letters count on every host, because a sheet may have been written on
// another system. A drive without a separator, as in "C:game.bin", counts as well.
bool is_absolute_name(std::string_view name) {
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return true;
    const char drive = host::ascii_lower(name.empty() ? '\0' : name.front());
    return name.size() >= 2 && drive >= 'a' && drive <= 'z' && name[1] == ':';
}

// Cuts at either separator, whatever the host uses. A name that ends in one gives an empty result.
std::string_view file_name_of(std::string_view name) {
    const std::size_t cut = name.find_last_of("/\\");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The text outweighs the name: a TOC in a file called .cue is still read as a TOC. The .toc ending
// helps only when the text shows no sign, and whatever remains is taken for a cue sheet.
Kind kind_of(std::string_view name, std::string_view text) {
    return is_toc(text) || host::iends_with_ascii(name, ".toc") ? Kind::kToc : Kind::kCue;
}

// Names come in the order of their lines, and one named twice is listed twice. They are copies, so
// the list may outlive text.
std::vector<std::string> file_names(std::string_view text, Kind kind) {
    std::vector<std::string> names;
    for_each_line(text, [&](std::string_view line, std::uint32_t) {
        if (names_a_file(next_word(line), kind)) {
            const std::string_view name = named_file(line, kind);
            if (!name.empty()) names.emplace_back(name);
        }
        return true;
    });
    return names;
}

bool is_clone_cd(std::string_view text) {
    // Only the first 16 bytes are looked at, which leaves room for up to seven blanks in front of
    // the nine-character header.
    std::string_view head = trim(without_bom(text).substr(0, 16));
    return head.size() >= 9 && iequal_ascii(head.substr(0, 9), "[CloneCD]");
}

// Lists the tracks that have a usable start. A track is added at its TRACK line and stays
// provisional until an INDEX line gives its start; one that never gets it is taken out again, at
// the next TRACK line or after the loop.
std::vector<SheetTrack> cue_tracks(std::string_view text) {
    std::vector<SheetTrack> tracks;
    std::string file;
    bool have_file = false;
    bool indexed = true;  // the last track has its start
    for_each_line(text, [&](std::string_view line, std::uint32_t) {
        std::string_view keyword = next_word(line);
        if (iequal_ascii(keyword, "FILE")) {
            file = std::string(named_file(line, Kind::kCue));
            have_file = true;
        } else if (iequal_ascii(keyword, "TRACK") && have_file) {
            if (!indexed) tracks.pop_back();
            // Taking out a provisional track brings the count below the limit, so this return
            // happens only when the last track has its start, and the check after the loop then
            // removes nothing.
            if (tracks.size() >= kMaxSheetTracks) return false;
            SheetTrack track;
            // The track keeps the file current at its TRACK line; a FILE line between that and its
            // INDEX changes only the tracks that follow.
            track.file = file;
            const std::string_view number = next_word(line);
            for (char c : number) {
                // Stopping once the number has passed 99 keeps a long run of digits from
                // overflowing it.
                if (c < '0' || c > '9' || track.number > 99) break;
                track.number = track.number * 10 + (c - '0');
            }
            const std::string_view mode = next_word(line);
            track.audio = iequal_ascii(mode, "AUDIO");
            track.frame_size = frame_size_of(mode);
            tracks.push_back(std::move(track));
            indexed = false;
        } else if (iequal_ascii(keyword, "INDEX") && !tracks.empty()) {
            const std::string_view number = next_word(line);
            const std::optional<std::uint32_t> frames = msf_frames(next_word(line));
            // INDEX 00 comes first where there is one; INDEX 01 then leaves it.
            if (frames && !indexed &&
                (number == "00" || number == "0" || number == "01" || number == "1")) {
                // With INDEX 00 at 03:00:00 and INDEX 01 at 03:02:00 the start is 13500, so the
                // pregap in the file belongs to the track. Without an INDEX 00 it would be 13650.
                tracks.back().start = *frames;
                indexed = true;
            }
        }
        return true;
    });
    if (!indexed) tracks.pop_back();
    return tracks;
}

}  // namespace disc::sheets
