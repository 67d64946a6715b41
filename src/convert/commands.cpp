/*
 * Ties each command letter to its archive, converter and output names, and builds paths and
 * picture descriptions from that row. A converter is handed a mode, not a row, and gets its row
 * back through command_for; this lets one converter serve several commands and still name its
 * pictures by the right one. The rows are constants that last for the whole run, so pointers and
 * references to them stay valid.
 */
#include "convert/commands.hpp"

#include <array>
#include <string>

#include "bitmap/archive.hpp"
#include "convert/convert.hpp"
#include "host/files.hpp"
#include "messages/messages.hpp"

namespace vmx {

namespace {

// clang-format off
constexpr std::array<Command, 7> kCommands = {{
    {'e', ConvertMode::kEyecatch,   {"eyecatch", false, ".all"}, "\\velmor1\\", text::kDescEyecatch,   "eyecatch",         convert_eyecatch_wallpaper, {"Vmxec", false, 2}, false},
    {'n', ConvertMode::kBackground, {"nbgfile",  true,  ".all"}, "\\velmor1\\", text::kDescBackground, "background",       convert_background,         {"Vmxn",  true,  3}, false},
    {'w', ConvertMode::kWallpaper,  {"wpall",    true,  ".all"}, "\\velmor1\\", text::kDescWallpaper,  "wallpaper",        convert_eyecatch_wallpaper, {"Vmxwp", true,  2}, false},
    {'v', ConvertMode::kEvent32k,   {"ebg32k",   false, ".all"}, "\\velmor1\\", text::kDescEvent32k,   "32k-colour event", convert_event32k,           {"Vmxev", false, 2}, true},
    {'d', ConvertMode::kEnding,     {"eddata",   false, ".all"}, "\\velmor1\\", text::kDescEnding,     "ending",           convert_background,         {"Vmxed", false, 3}, false},
    {'s', ConvertMode::kStaffRoll,  {"edstf",    false, ".all"}, "\\velmor1\\", text::kDescStaffRoll,  "staff roll",       convert_background,         {"Vmxes", false, 3}, false},
    {'m', ConvertMode::kMinigame,   {"moal",     false, ".ab"},  "\\velmor3\\", text::kDescMinigame,   "mini-game",        convert_minigame,           {"Vmxmn", false, 2}, false},
}};
// clang-format on

std::string disc_text(bool with_disc, int disc_number) {
    return with_disc ? std::to_string(disc_number) : std::string();
}

// "%0*d": a name is made for every picture of a run, and the report, the page and the manifest
// make each again.
std::string zero_padded(int number, std::size_t width) {
    // 7 in width 3 becomes "007". Negative numbers go through format, where the sign takes up one
    // place of the width: -7 becomes "-07".
    std::string digits = std::to_string(number);
    if (number >= 0 && digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return number >= 0 ? digits : format("%0*d", static_cast<int>(width), number);
}

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

// The comparison is exact, so a capital letter finds no row.
const Command* find_command(char letter) {
    for (const Command& c : kCommands) {
        if (c.letter == letter) return &c;
    }
    return nullptr;
}

const Command& command_for(ConvertMode mode) {
    for (const Command& c : kCommands) {
        if (c.mode == mode) return c;
    }
    // Each ConvertMode value has a row, so this is reached just for a number outside the
    // enumeration; it keeps the returned reference valid.
    return kCommands[0];
}

// The disc number counts only for families that carry it: command m gives "/velmor3/moal.ab" on
// any disc.
std::string archive_rel_path(const Command& command, int disc_number) {
    return host::host_path(command.disc_directory) + command.archive.prefix +
           disc_text(command.archive.with_disc, disc_number) + command.archive.suffix;
}

std::string output_stem(const Command& command, int disc_number, int number) {
    // Numbers wider than the field make longer names, as they always did.
    std::string stem = command.output.prefix;
    stem += disc_text(command.output.with_disc, disc_number);
    // Digit counts other than 3 are taken as 2: wallpaper 4 of disc 1 is "Vmxwp104", and eyecatch
    // 100 grows to "Vmxec100".
    stem += zero_padded(number, command.output.digits == 3 ? 3 : 2);
    return stem;
}

// Called once the rows and the palette are read, and before the caller raises its picture number.
PictureDescription staged_picture(const ConversionContext& context, const Command& command,
                                  int number, std::uint64_t record_offset, std::int32_t width,
                                  std::int32_t height, const Palette* palette) {
    const bool aspect = context.options.aspect != 0;
    PictureDescription description;
    description.number = number;
    description.stem = output_stem(command, context.disc_number, number);
    description.width = width;
    description.height = height;
    if (palette == nullptr) {
        description.kind = aspect ? RowKind::kDirectAspect : RowKind::kDirect;
    } else {
        description.kind = aspect ? RowKind::kIndexedAspect : RowKind::kIndexed;
    }
    // The converters reuse one palette for all their records, so they deliver the picture before
    // they read the next palette.
    description.palette = palette;
    description.record_offset = record_offset;
    // Asked at this point, the answer covers the picture's own data; an end met later, in the
    // padding behind the palette, does not mark it.
    description.damaged = archive_finished(context.archive);
    return description;
}

}  // namespace vmx
