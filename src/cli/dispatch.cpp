/*
 * Runs the program from its arguments to its exit status. The arguments are sorted, the options
 * parsed and the disc identified before the command is looked up, its archive opened and its
 * converter run with a staging area, a picture writer and a console observer. A ConversionFailure
 * becomes a fatal message, and an ExitRequest thrown on the way gives the return value. Output is
 * flushed before each return.
 */
#include "cli/dispatch.hpp"

#include <array>
#include <vector>

#include "bitmap/picture_file.hpp"
#include "bitmap/staging.hpp"
#include "cli/disc_check.hpp"
#include "cli/options.hpp"
#include "convert/commands.hpp"
#include "disc/disc.hpp"
#include "host/files.hpp"
#include "host/text.hpp"
#include "messages/messages.hpp"

namespace vmx {

namespace {

void print_usage() {
    const auto rows = commands();
    std::array<std::string, 7> d;
    // With fewer than seven commands the remaining descriptions stay empty strings; rows past the
    // seventh are not shown.
    for (std::size_t i = 0; i < d.size() && i < rows.size(); ++i) {
        d[i] = own_text(rows[i].description);
    }
    say(text::kUsage, d[0].c_str(), d[1].c_str(), d[2].c_str(), d[3].c_str(), d[4].c_str(),
        d[5].c_str(), d[6].c_str());
}

// What vmxbmp shows while a converter runs.
class ConsoleObserver final : public ConversionObserver {
  public:
    void range_announced(int low, int high) override {
        // A range open at both ends has its own text and skips kRangeEnd. Otherwise an open end is
        // left out: 5 to kNoUpperEnd shows 5 and the dash, 0 to 9 the dash and 9, 5 to 5 one
        // number.
        if (low <= 0 && high >= kNoUpperEnd) {
            say(text::kRangeAll);
            return;
        }
        if (low == high) {
            say(text::kRangeNumber, low);
        } else {
            if (low > 0) say(text::kRangeLow, low);
            say(text::kRangeDash);
            if (high < kNoUpperEnd) say(text::kRangeNumber, high);
        }
        say(text::kRangeEnd);
    }
    void placeholder(std::uint64_t /*record_offset*/) override { say(text::kPlaceholderDot); }
    void placeholders_ended() override { say(text::kLineFeed); }
    void written(const PictureDescription& /*picture*/, const std::string& path) override {
        echo(text::kEcho, path.c_str());
        check_console();
    }
};

[[noreturn]] void report(const ConversionFailure& failure) {
    switch (failure.fault) {
        case Fault::kBadHeader:
            fatal(text::kBadHeader, failure.number);
        case Fault::kCannotWrite:
            fatal(text::kCannotWrite, failure.path.c_str());
        case Fault::kNoPicture:
            break;
    }
    // Takes kNoPicture and a value outside the cases, so control cannot run off the end of a
    // noreturn function.
    fatal(text::kNoPicture);
}

}  // namespace

void dispatch_command(const std::string& command, std::string write_dir,
                      const std::string& read_drive, int disc_number,
                      const char* const* environment) {
    say(text::kBanner);
    // Must come first: setup_temp_dir may return write_dir, which StagingFile then uses as a
    // prefix.
    ensure_trailing_separator(write_dir);
    const std::string temp_dir = setup_temp_dir(environment, write_dir);

    // Only the first character picks the command, in either case; an empty command is looked up as
    // a null character.
    const Command* row = find_command(host::ascii_lower(command.empty() ? '\0' : command[0]));
    if (row == nullptr) fatal(text::kInvalidCommand, command.c_str());

    const std::string rel = archive_rel_path(*row, disc_number);
    const std::string archive_path = read_drive + rel;
    disc::Result<std::unique_ptr<host::Source>> source = disc::open_on_disc(read_drive, rel);
    if (!source) {
        const disc::Problem& problem = source.problem();
        // The sheet's missing data file is named instead of the archive; vmxbmp's one message
        // for a file it cannot open stands for every other reason.
        fatal(text::kNotFound,
              (problem.fault == disc::Fault::kSheetMissingFile ? problem.path : archive_path)
                  .c_str());
    }
    host::InStream archive(std::move(*source));

    say(text::kDetected, disc_number, own_text(row->description).c_str());
    if (run_options.aspect) {
        say(text::kAspectOn);
    } else {
        say(text::kAspectOff);
        say(row->direct_colour ? text::kOutput24 : text::kOutput8);
    }

    StagingFile staging(temp_dir);
    PictureFileWriter writer(write_dir);
    ConsoleObserver observer;
    // StagingFile cannot be copied, so the converter works on this very object and remove() below
    // acts on the file it made.
    ConversionContext context{run_options, disc_number, archive, staging, writer, observer};
    try {
        row->converter(row->mode, context);
    } catch (const ConversionFailure& failure) {
        report(failure);
    }
    // begin() creates the file even when the pictures all stay in memory, so it needs removing
    // then too.
    staging.remove();
}

int run_main(int argc, char** argv, char** environment) {
    host::prepare_console();
    host::set_output_encoding(host::encoding_from_environment());
    host::install_interrupt_handlers();
    try {
        if (argc - 1 < 3) {
            print_usage();
            host::flush_stdout();
            check_console();
            return 0;
        }
        CommandLine line = sort_arguments(std::vector<std::string>(argv + 1, argv + argc));
        parse_options(line.options);
        // A wrong disc ends the run here, before the banner; the number later helps form the
        // archive path.
        const int disc_number = identify_disc(line.read_drive);
        dispatch_command(line.command, line.write_dir, line.read_drive, disc_number, environment);
        host::flush_stdout();
        check_console();
    } catch (const ExitRequest& request) {
        host::flush_stdout();
        return request.status;
    }
    return 0;
}

}  // namespace vmx
