// vmxart list: every converter run with a writer that only records what it would write.
#include <cstdio>
#include <new>

#include "disc/disc.hpp"
#include "host/files.hpp"
#include "host/terminal.hpp"
#include "host/text.hpp"
#include "messages/messages.hpp"
#include "vmxart/disc_faults.hpp"
#include "vmxart/run.hpp"
#include "vmxart/scheduler.hpp"
#include "vmxart/spill_staging.hpp"

namespace vmx::art {

namespace {

class RecordingWriter final : public PictureWriter {
  public:
    RecordingWriter(ListedArchive& out, int disc_number, OutputFormat format)
        : out_(out), disc_number_(disc_number), format_(format) {}
    std::string write(const PictureDescription& p, host::Source& /*staged*/) override {
        out_.pictures.push_back({p.number, p.width, p.height, is_direct(p.kind), p.record_offset,
                                 output_name(disc_number_, p.stem, format_), p.damaged});
        return {};
    }

  private:
    ListedArchive& out_;
    int disc_number_;
    OutputFormat format_;
};

class PlaceholderCounter final : public ConversionObserver {
  public:
    explicit PlaceholderCounter(ListedArchive& out) : out_(out) {}
    void placeholder(std::uint64_t /*record_offset*/) override { ++out_.placeholders; }

  private:
    ListedArchive& out_;
};

}  // namespace

std::string output_name(int disc_number, const std::string& stem, OutputFormat format) {
    return "disc" + std::to_string(disc_number) + "/" + stem +
           (format == OutputFormat::kBmp ? ".bmp" : ".png");
}

std::string failure_text(const ConversionFailure& failure, std::uint64_t offset) {
    switch (failure.fault) {
        case Fault::kBadHeader:
            return "picture " + std::to_string(failure.number) + " at offset " +
                   std::to_string(offset) + ": impossible picture header";
        case Fault::kCannotWrite:
            return "cannot write " + failure.path;
        case Fault::kNoPicture:
            break;
    }
    return "";
}

ListedArchive list_archive(const Disc& disc, const Command& command, const RunOptions& options,
                           OutputFormat format, bool& absent) {
    ListedArchive listed;
    listed.letter = command.letter;
    listed.family = command.english_name;
    listed.archive = shown_archive_path(command, disc.number);
    disc::Result<std::unique_ptr<host::Source>> source =
        disc::open_on_disc(disc.given, archive_rel_path(command, disc.number));
    if (!source) {
        // An archive this disc does not hold is left out; one that damage hides is listed so.
        absent = source.problem().fault == disc::Fault::kNotFound;
        if (!absent) listed.damage = ArchiveDamage{0, 0, disc_fault_text(source.problem())};
        return listed;
    }
    absent = false;
    host::InStream archive(std::move(*source));
    SpillStaging staging(host::temporary_directory(), kSpillLimit);
    RecordingWriter writer(listed, disc.number, format);
    PlaceholderCounter observer(listed);
    ConversionContext context{options, disc.number, archive, staging, writer, observer};
    try {
        command.converter(command.mode, context);
    } catch (const ConversionFailure& failure) {
        // A bad header is met just after its 32 bytes were read.
        const std::uint64_t at = archive.tell() >= 32 ? archive.tell() - 32 : 0;
        const std::string text = failure_text(failure, at);
        if (!text.empty()) listed.damage = ArchiveDamage{failure.number, at, text};
    } catch (const std::bad_alloc&) {
        listed.damage = ArchiveDamage{0, archive.tell(), "out of memory"};
    }
    return listed;
}

int run_list(const ArtOptions& options) {
    host::install_interrupt_handlers();
    const std::vector<Disc> discs = identify_discs(options.discs);
    std::vector<DiscListing> listings(discs.size());
    std::vector<std::vector<ListedArchive>> archives(discs.size());
    std::vector<std::vector<char>> absent(discs.size());
    const RunOptions run_options;
    const std::vector<const Command*> rows = selected_commands("");
    const unsigned jobs = options.jobs > 0 ? options.jobs : host::processor_count();
    Scheduler scheduler(std::min(jobs, kMaxJobs), 1, 0);
    for (std::size_t d = 0; d < discs.size(); ++d) {
        listings[d].disc = discs[d].given;
        listings[d].number = discs[d].number;
        if (!discs[d].error.empty()) {
            listings[d].error = "not a disc of the set (" + discs[d].error + ")";
            continue;
        }
        archives[d].resize(rows.size());
        absent[d].resize(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            scheduler.add_job([&, d, r] {
                bool missing = false;
                archives[d][r] =
                    list_archive(discs[d], *rows[r], run_options, options.format, missing);
                absent[d][r] = missing ? 1 : 0;
            });
        }
    }
    scheduler.run();

    bool trouble = false;
    for (std::size_t d = 0; d < discs.size(); ++d) {
        if (!listings[d].error.empty()) {
            host::write_stderr("vmxart: " + discs[d].given + ": " + listings[d].error + "\n");
            trouble = true;
            continue;
        }
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (absent[d][r] == 0) listings[d].archives.push_back(std::move(archives[d][r]));
        }
        if (listings[d].damaged_count() > 0) trouble = true;
    }
    const std::string out = options.json ? listing_json(listings) : listing_text(listings);
    host::write_stdout(out);
    if (!host::flush_stdout()) return 1;
    return trouble ? 1 : 0;
}

}  // namespace vmx::art
