// vmxart extract: every archive of every disc through its converter, the pictures encoded and
// written on every core, the report in the order of the discs and the command table.
#include <algorithm>
#include <memory>
#include <new>

#include "bitmap/picture_file.hpp"
#include "disc/disc.hpp"
#include "host/files.hpp"
#include "host/terminal.hpp"
#include "host/text.hpp"
#include "messages/messages.hpp"
#include "vmxart/disc_faults.hpp"
#include "vmxart/progress.hpp"
#include "vmxart/run.hpp"
#include "vmxart/scheduler.hpp"
#include "vmxart/spill_staging.hpp"

namespace vmx::art {

namespace {

// Pictures waiting for a worker, beyond those being encoded: enough to keep every core busy
// while a converter stages the next one, few enough to keep memory small.
constexpr std::size_t kQueuedPicturesPerJob = 2;
constexpr std::size_t kQueuedBytes = 16 << 20;

// BMP files cost the kernel more than the CPU: beyond about four writers at once their creation
// in the few output directories only waits longer (bench/vmxart_bench.py). PNG keeps every core.
constexpr unsigned kBmpJobs = 4;

unsigned default_jobs(OutputFormat format) {
    const unsigned cores = host::processor_count();
    return format == OutputFormat::kBmp ? std::min(cores, kBmpJobs) : cores;
}

// What became of one picture; filled by whichever thread encodes it.
struct PictureOutcome {
    int number = 0;
    std::uint64_t offset = 0;
    bool damaged = false;
    bool written = false;
    std::string error;
};

// One archive of one disc.
struct ArchiveJob {
    const Disc* disc = nullptr;
    const Command* command = nullptr;
    std::string disc_dir;  // output directory of the disc, ending in the separator
    std::vector<std::unique_ptr<PictureOutcome>> pictures;
    std::string failure;  // what stopped the converter, if anything did
};

// The converter ran past the end of the range of a family that does not stop there itself.
struct EndOfRange {};

void encode_picture(OutputFormat format, const std::string& dir, const PictureDescription& picture,
                    host::Source& staged, PictureOutcome& outcome, Progress& progress) {
    std::uint64_t bytes = 0;
    try {
        PictureFileWriter writer(
            dir, format == OutputFormat::kBmp ? FileForm::kBmp : FileForm::kPng, ".vmxart-");
        writer.write(picture, staged);
        bytes = writer.last_size();
        outcome.written = true;
    } catch (const ConversionFailure& failure) {
        outcome.error = "cannot write " + failure.path;
        if (!failure.reason.empty()) outcome.error += ": " + failure.reason;
    } catch (const std::bad_alloc&) {
        outcome.error = "out of memory writing " + dir + picture.stem;
    }
    progress.picture_done(bytes);
}

// Hands each staged picture to the scheduler and answers with the path it will have.
class QueueingWriter final : public PictureWriter {
  public:
    QueueingWriter(ArchiveJob& job, SpillStaging& staging, Scheduler& scheduler,
                   const ArtOptions& options, Progress& progress)
        : job_(job),
          staging_(staging),
          scheduler_(scheduler),
          options_(options),
          progress_(progress) {}

    std::string write(const PictureDescription& picture, host::Source& /*staged*/) override {
        if (options_.range_given) {
            if (picture.number < options_.range_low) return {};
            if (picture.number > options_.range_high) throw EndOfRange{};
        }
        job_.pictures.push_back(std::make_unique<PictureOutcome>());
        PictureOutcome* outcome = job_.pictures.back().get();
        outcome->number = picture.number;
        outcome->offset = picture.record_offset;
        outcome->damaged = picture.damaged;

        // The converter reuses its palette for the next record: the picture gets its own.
        auto own = std::make_shared<PictureDescription>(picture);
        std::shared_ptr<Palette> palette;
        if (picture.palette != nullptr) {
            palette = std::make_shared<Palette>(*picture.palette);
            own->palette = palette.get();
        }
        const std::size_t bytes = staging_.memory_bytes();
        std::shared_ptr<host::Source> rows = staging_.take();
        const OutputFormat format = options_.format;
        const std::string dir = job_.disc_dir;
        Progress& progress = progress_;
        scheduler_.submit_picture(bytes, [=, &progress] {
            encode_picture(format, dir, *own, *rows, *outcome, progress);
            (void)palette;  // kept alive until the file is written
        });
        return dir + picture.stem +
               file_extension(format == OutputFormat::kBmp ? FileForm::kBmp : FileForm::kPng);
    }

  private:
    ArchiveJob& job_;
    SpillStaging& staging_;
    Scheduler& scheduler_;
    const ArtOptions& options_;
    Progress& progress_;
};

void run_job(ArchiveJob& job, const RunOptions& run_options, const ArtOptions& options,
             Scheduler& scheduler, Progress& progress) {
    const Command& command = *job.command;
    const Disc& disc = *job.disc;
    progress.working_on("disc " + std::to_string(disc.number), command.english_name);
    disc::Result<std::unique_ptr<host::Source>> source =
        disc::open_on_disc(disc.given, archive_rel_path(command, disc.number));
    if (!source) {
        job.failure = source.problem().fault == disc::Fault::kNotFound
                          ? "cannot be read"
                          : disc_fault_text(source.problem());
        return;
    }
    host::InStream archive(std::move(*source));
    SpillStaging staging(host::temporary_directory(), kSpillLimit);
    QueueingWriter writer(job, staging, scheduler, options, progress);
    ConversionObserver quiet;
    ConversionContext context{run_options, disc.number, archive, staging, writer, quiet};
    try {
        command.converter(command.mode, context);
    } catch (const EndOfRange&) {
    } catch (const ConversionFailure& failure) {
        const std::uint64_t at = archive.tell() >= 32 ? archive.tell() - 32 : 0;
        job.failure = failure_text(failure, at);
        if (failure.fault == Fault::kBadHeader)
            job.failure += "; the pictures before it were written";
    } catch (const std::bad_alloc&) {
        job.failure = "out of memory";
    }
}

std::string join_dir(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == host::kSeparator ? dir + name : dir + host::kSeparator + name;
}

}  // namespace

int run_extract(const ArtOptions& options) {
    host::install_interrupt_handlers();
    const std::vector<Disc> discs = identify_discs(options.discs);
    int errors = 0;
    auto report = [&errors](const std::string& line) {
        host::write_stderr("vmxart: " + line + "\n");
        ++errors;
    };
    const std::string duplicate = duplicate_disc_numbers(discs);
    if (!duplicate.empty()) {
        report(duplicate + "; nothing was written");
        return 1;
    }

    RunOptions run_options;
    run_options.aspect = options.aspect ? 1 : 0;
    run_options.range_low = options.range_low;
    run_options.range_high = options.range_high;
    const std::vector<const Command*> rows = selected_commands(options.families);

    // The plan: every archive each disc holds, in disc and table order.
    std::vector<std::unique_ptr<ArchiveJob>> jobs;
    std::vector<std::string> disc_dirs(discs.size());
    std::vector<int> disc_errors(discs.size(), 0);
    for (std::size_t d = 0; d < discs.size(); ++d) {
        const Disc& disc = discs[d];
        if (!disc.error.empty()) {
            report(disc.given + ": not a disc of the set (" + disc.error + ")");
            ++disc_errors[d];
            continue;
        }
        disc_dirs[d] = join_dir(options.output_dir, "disc" + std::to_string(disc.number));
        for (const Command* command : rows) {
            const disc::Result<std::unique_ptr<host::Source>> opened =
                disc::open_on_disc(disc.given, archive_rel_path(*command, disc.number));
            if (!opened) {
                // An archive this disc does not hold is no error; one that damage hides is.
                if (opened.problem().fault != disc::Fault::kNotFound) {
                    report(disc.given + ": " + shown_archive_path(*command, disc.number) + ": " +
                           disc_fault_text(opened.problem()));
                    ++disc_errors[d];
                }
                continue;
            }
            auto job = std::make_unique<ArchiveJob>();
            job->disc = &disc;
            job->command = command;
            job->disc_dir = disc_dirs[d] + host::kSeparator;
            jobs.push_back(std::move(job));
        }
    }

    // The total for the progress line comes from walking every archive once without writing.
    const bool show_progress = !options.quiet && host::stderr_is_terminal();
    std::uint64_t total = 0;
    if (show_progress) {
        for (const auto& job : jobs) {
            bool absent = false;
            const ListedArchive listed =
                list_archive(*job->disc, *job->command, run_options, options.format, absent);
            for (const ListedPicture& p : listed.pictures) {
                if (!options.range_given ||
                    (p.number >= options.range_low && p.number <= options.range_high)) {
                    ++total;
                }
            }
        }
    }

    std::vector<bool> dir_ok(discs.size(), false);
    for (std::size_t d = 0; d < discs.size(); ++d) {
        if (!discs[d].error.empty()) continue;
        const bool has_jobs = std::any_of(jobs.begin(), jobs.end(),
                                          [&](const auto& j) { return j->disc == &discs[d]; });
        if (!has_jobs) continue;
        std::string reason;
        dir_ok[d] = host::make_directories(disc_dirs[d], reason);
        if (!dir_ok[d]) {
            report(discs[d].given + ": cannot write " + disc_dirs[d] + ": " + reason);
            ++disc_errors[d];
        }
    }

    const unsigned threads =
        std::min(options.jobs > 0 ? options.jobs : default_jobs(options.format), kMaxJobs);
    Progress progress(
        show_progress, total, host::stderr_columns(),
        [](const std::string& text) { host::write_stderr(text); },
        show_progress && host::stderr_takes_line_controls());
    Scheduler scheduler(threads, kQueuedPicturesPerJob * threads, kQueuedBytes);
    for (auto& job : jobs) {
        const std::size_t d = static_cast<std::size_t>(job->disc - discs.data());
        if (!dir_ok[d]) continue;
        ArchiveJob* j = job.get();
        scheduler.add_job([j, &run_options, &options, &scheduler, &progress] {
            run_job(*j, run_options, options, scheduler, progress);
        });
    }
    scheduler.run();
    progress.finish();

    std::string summary;
    for (std::size_t d = 0; d < discs.size(); ++d) {
        if (!discs[d].error.empty()) continue;
        int written = 0;
        for (const auto& job : jobs) {
            if (job->disc != &discs[d]) continue;
            const std::string where =
                discs[d].given + ": " + shown_archive_path(*job->command, discs[d].number) + ": ";
            for (const auto& p : job->pictures) {
                if (p->damaged) {
                    report(where + "picture " + std::to_string(p->number) + " at offset " +
                           std::to_string(p->offset) +
                           " is damaged (cut short or unreadable); written with the missing "
                           "bytes as 0");
                    ++disc_errors[d];
                }
                if (!p->error.empty()) {
                    report(discs[d].given + ": " + p->error);
                    ++disc_errors[d];
                }
                if (p->written) ++written;
            }
            if (!job->failure.empty()) {
                report(where + job->failure);
                ++disc_errors[d];
            }
        }
        summary += "disc " + std::to_string(discs[d].number) + " (" + discs[d].given +
                   "): " + std::to_string(written) + (written == 1 ? " picture" : " pictures") +
                   " written to " + disc_dirs[d] + ", " + std::to_string(disc_errors[d]) +
                   (disc_errors[d] == 1 ? " error\n" : " errors\n");
    }
    if (!options.quiet) host::write_stdout(summary);
    if (!host::flush_stdout()) return 1;
    return errors > 0 ? 1 : 0;
}

}  // namespace vmx::art
