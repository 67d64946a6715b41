#include "cli/dispatch.hpp"

#include <array>
#include <vector>

#include "bitmap/archive.hpp"
#include "bitmap/bmp_header.hpp"
#include "bitmap/rows.hpp"
#include "cli/disc_check.hpp"
#include "cli/messages.hpp"
#include "cli/options.hpp"
#include "host/disc.hpp"
#include "host/files.hpp"
#include "host/text.hpp"

namespace vmx {

namespace {

// clang-format off
constexpr std::array<Command, 7> kCommands = {{
    {'e', ConvertMode::kEyecatch,   "eyecatch.all",  "\\velmor1\\", text::kDescEyecatch,   convert_eyecatch_wallpaper},
    {'n', ConvertMode::kBackground, "nbgfile%d.all", "\\velmor1\\", text::kDescBackground, convert_background},
    {'w', ConvertMode::kWallpaper,  "wpall%d.all",   "\\velmor1\\", text::kDescWallpaper,  convert_eyecatch_wallpaper},
    {'v', ConvertMode::kEvent32k,   "ebg32k.all",    "\\velmor1\\", text::kDescEvent32k,   convert_event32k},
    {'d', ConvertMode::kEnding,     "eddata.all",    "\\velmor1\\", text::kDescEnding,     convert_background},
    {'s', ConvertMode::kStaffRoll,  "edstf.all",     "\\velmor1\\", text::kDescStaffRoll,  convert_background},
    {'m', ConvertMode::kMinigame,   "moal.ab",       "\\velmor3\\", text::kDescMinigame,   convert_minigame},
}};
// clang-format on

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void print_usage() {
    std::array<std::string, kCommands.size()> d;
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = own_text(kCommands[i].description);
    say(text::kUsage, d[0].c_str(), d[1].c_str(), d[2].c_str(), d[3].c_str(), d[4].c_str(),
        d[5].c_str(), d[6].c_str());
}

}  // namespace

const Command* find_command(char letter) {
    for (const Command& c : kCommands) {
        if (c.letter == letter) return &c;
    }
    return nullptr;
}

const Command* command_table(std::size_t& count) {
    count = kCommands.size();
    return kCommands.data();
}

void dispatch_command(const std::string& command, std::string write_dir,
                      const std::string& read_drive, const char* const* environment) {
    say(text::kBanner);
    ensure_trailing_separator(write_dir);
    const std::string temp_dir = setup_temp_dir(environment, write_dir);

    const Command* row = find_command(fold(command.empty() ? '\0' : command[0]));
    if (row == nullptr) fatal(text::kInvalidCommand, command.c_str());

    // The format holds at most one %d, for the disc number.
    const std::string rel =
        host::host_path(row->disc_directory) + format(row->archive_format, disc_number);
    const std::string archive_path = read_drive + rel;
    std::string missing_file;
    std::unique_ptr<host::Source> source = host::open_on_disc(read_drive, rel, &missing_file);
    if (source == nullptr) {
        fatal(text::kNotFound, (missing_file.empty() ? archive_path : missing_file).c_str());
    }
    archive.open(std::move(source));
    staging.set_directory(temp_dir);

    say(text::kDetected, disc_number, own_text(row->description).c_str());
    if (run_options.aspect) {
        say(text::kAspectOn);
    } else {
        say(text::kAspectOff);
        say(row->mode == ConvertMode::kEvent32k ? text::kOutput24 : text::kOutput8);
    }

    row->converter(row->mode, write_dir, read_drive);

    archive.close();
    staging.remove();
}

int run_main(int argc, char** argv, char** environment) {
    host::set_output_encoding(host::encoding_from_environment());
    host::install_interrupt_handlers();
    try {
        apply_default_preset(bmp_header);
        if (argc - 1 < 3) {
            print_usage();
            host::flush_stdout();
            return 0;
        }
        CommandLine line = sort_arguments(std::vector<std::string>(argv + 1, argv + argc));
        parse_options(line.options);
        identify_disc(line.read_drive);
        dispatch_command(line.command, line.write_dir, line.read_drive, environment);
    } catch (const ExitRequest& request) {
        host::flush_stdout();
        return request.status;
    }
    host::flush_stdout();
    return 0;
}

}  // namespace vmx
