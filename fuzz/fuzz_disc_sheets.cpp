// The sheet parsers in process: the input is the text of a cue sheet, cdrdao table or CloneCD
// file. What they find is the text's own: a frame size they know, a file name out of the text,
// the line that names it, a pregap no longer than the times the text can write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "disc/sheets.hpp"

namespace {

[[noreturn]] void finding(const std::string& what) {
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

// At most 9999:9999:9999, four digits a field.
constexpr std::uint64_t kLongestTime = (9999ull * 60 + 9999) * 75 + 9999;

void check(const disc::sheets::FirstTrack& t, std::string_view text) {
    if (t.frame_size != 0 && t.frame_size != 2048 && t.frame_size != 2336 && t.frame_size != 2352)
        finding("a frame size of no CD: " + std::to_string(t.frame_size));
    if (text.find(t.file) == std::string_view::npos) finding("a file name not in the text");
    std::uint64_t lines = 1;
    for (char c : text) lines += c == '\n' || c == '\r' ? 1 : 0;
    if (t.file_line == 0 || t.file_line > lines) finding("a file named on no line");
    if (t.start_frame > kLongestTime) finding("a pregap longer than any time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    disc::Result<std::string> text = disc::sheets::sheet_text(bytes);
    if (!text) {
        const disc::Fault f = text.problem().fault;
        if (f != disc::Fault::kSheetTooLarge && f != disc::Fault::kNotAnImage)
            finding("a text refused for no reason of a sheet");
        return 0;
    }
    (void)disc::sheets::is_clone_cd(*text);
    (void)disc::sheets::is_toc(*text);
    if (auto cue = disc::sheets::parse_cue(*text)) check(*cue, *text);
    // Every track of a cue, for verify's hashes: bounded, each in a file the text names.
    const std::vector<disc::sheets::SheetTrack> tracks = disc::sheets::cue_tracks(*text);
    if (tracks.size() > disc::sheets::kMaxSheetTracks) finding("more tracks than a disc has");
    for (const disc::sheets::SheetTrack& t : tracks) {
        if (text->find(t.file) == std::string::npos) finding("a track's file not in the text");
        if (t.start > kLongestTime) finding("a track starting later than any time");
    }
    if (auto toc = disc::sheets::parse_toc(*text)) {
        if (toc->file.empty()) finding("a table whose first track names no file");
        check(*toc, *text);
    }
    return 0;
}
