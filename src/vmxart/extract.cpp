// vmxart extract: every archive of every disc through its converter, the pictures encoded and
// written on every core, the report in the order of the discs and the command table.
#include <algorithm>
#include <map>
#include <memory>
#include <new>

#include "bitmap/picture_file.hpp"
#include "disc/disc.hpp"
#include "host/files.hpp"
#include "host/terminal.hpp"
#include "host/text.hpp"
#include "messages/messages.hpp"
#include "vmxart/disc_faults.hpp"
#include "vmxart/manifest.hpp"
#include "vmxart/output_files.hpp"
#include "vmxart/progress.hpp"
#include "vmxart/run.hpp"
#include "vmxart/scheduler.hpp"
#include "vmxart/sha256.hpp"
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
    ListedPicture listed;  // for the page and the manifest, with the size of the file
    PictureFiles files;
};

// One archive of one disc.
struct ArchiveJob {
    const Disc* disc = nullptr;
    const Command* command = nullptr;
    std::string disc_dir;  // output directory of the disc, ending in the separator
    std::vector<std::unique_ptr<PictureOutcome>> pictures;
    std::string failure;   // what stopped the converter, if anything did
    ListedArchive listed;  // placeholders and damage; the pictures are in pictures
};

// The converter ran past the end of the range of a family that does not stop there itself.
struct EndOfRange {};

// "disc1/Vmxec01.act" beside "disc1/Vmxec01.png".
std::string beside(const std::string& output, PaletteFormat format) {
    return output.substr(0, output.rfind('.') + 1) + palette_extension(format);
}

FileForm form_of(OutputFormat format) {
    return format == OutputFormat::kBmp ? FileForm::kBmp : FileForm::kPng;
}

void encode_picture(const ArtOptions& options, const std::string& dir,
                    const PictureDescription& picture, host::Source& staged,
                    PictureOutcome& outcome, Progress& progress) {
    std::uint64_t bytes = 0;
    try {
        // The digest of the bytes as they go out, not of the file read again.
        Sha256Sink digest;
        PictureFileWriter writer(dir, form_of(options.format), ".vmxart-");
        writer.also_to(&digest);
        writer.write(picture, staged);
        bytes = writer.last_size();
        outcome.files.picture = FileRecord{outcome.listed.output, bytes, digest.hex()};
        outcome.written = true;
        if (picture.palette != nullptr) {
            for (PaletteFormat format : options.palettes) {
                const std::string text = palette_file(format, *picture.palette, picture.stem);
                const std::string name = picture.stem + "." + palette_extension(format);
                if (!write_complete_file(dir, name, text)) {
                    outcome.error = "cannot write " + dir + name;
                    break;
                }
                outcome.files.palettes.push_back(
                    {beside(outcome.listed.output, format), text.size(), sha256_hex(text)});
            }
        }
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
        outcome->listed = {
            picture.number,          picture.width,
            picture.output_height(), is_direct(picture.kind),
            picture.record_offset,   output_name(job_.disc->number, picture.stem, options_.format),
            picture.damaged};

        // The converter reuses its palette for the next record: the picture gets its own.
        auto own = std::make_shared<PictureDescription>(picture);
        std::shared_ptr<Palette> palette;
        if (picture.palette != nullptr) {
            palette = std::make_shared<Palette>(*picture.palette);
            own->palette = palette.get();
        }
        const std::size_t bytes = staging_.memory_bytes();
        std::shared_ptr<host::Source> rows = staging_.take();
        const std::string dir = job_.disc_dir;
        const ArtOptions& options = options_;
        Progress& progress = progress_;
        scheduler_.submit_picture(bytes, [=, &options, &progress] {
            encode_picture(options, dir, *own, *rows, *outcome, progress);
            (void)palette;  // kept alive until the file is written
        });
        return dir + picture.stem + file_extension(form_of(options_.format));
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
        job.listed.damage = ArchiveDamage{0, 0, job.failure};
        return;
    }
    host::InStream archive(std::move(*source));
    SpillStaging staging(host::temporary_directory(), kSpillLimit);
    QueueingWriter writer(job, staging, scheduler, options, progress);
    PlaceholderCounter counter(job.listed);
    ConversionContext context{run_options, disc.number, archive, staging, writer, counter};
    try {
        command.converter(command.mode, context);
    } catch (const EndOfRange&) {
    } catch (const ConversionFailure& failure) {
        const std::uint64_t at = archive.tell() >= 32 ? archive.tell() - 32 : 0;
        job.failure = failure_text(failure, at);
        if (!job.failure.empty())
            job.listed.damage = ArchiveDamage{failure.number, at, job.failure};
        if (failure.fault == Fault::kBadHeader)
            job.failure += "; the pictures before it were written";
    } catch (const std::bad_alloc&) {
        job.failure = "out of memory";
        job.listed.damage = ArchiveDamage{0, archive.tell(), job.failure};
    }
}

// What the run found on one disc and wrote of it, in the schema of vmxart list; the files
// written go into files.
DiscListing listing_of(const Disc& disc, const std::vector<std::unique_ptr<ArchiveJob>>& jobs,
                       std::map<std::string, PictureFiles>& files) {
    DiscListing listing;
    listing.disc = disc.given;
    listing.number = disc.number;
    if (!disc.error.empty()) {
        listing.error = "not a disc of the set (" + disc.error + ")";
        return listing;
    }
    for (const auto& job : jobs) {
        if (job->disc != &disc) continue;
        ListedArchive archive = job->listed;
        for (const auto& p : job->pictures) {
            archive.pictures.push_back(p->listed);
            files[p->listed.output] = p->files;
        }
        listing.archives.push_back(std::move(archive));
    }
    return listing;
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
    RunRecord record;
    auto report = [&errors, &record](const std::string& line) {
        host::write_stderr("vmxart: " + line + "\n");
        record.problems.push_back(line);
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
            job->listed.letter = command->letter;
            job->listed.family = command->english_name;
            job->listed.archive = shown_archive_path(*command, disc.number);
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
        record.discs.push_back(listing_of(discs[d], jobs, record.files));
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
    // The page and the manifest, once something was written: a run refused at the start
    // writes neither.
    if (options.gallery && std::find(dir_ok.begin(), dir_ok.end(), true) != dir_ok.end()) {
        std::string note;
        record.earlier = kept_earlier_pictures(options.output_dir, record, note);
        if (!note.empty()) host::write_stderr("vmxart: " + note + "\n");
        std::string failed;
        if (!write_gallery_files(options.output_dir, record, failed))
            report("cannot write " + failed);
    }
    if (!options.quiet) host::write_stdout(summary);
    if (!host::flush_stdout()) return 1;
    return errors > 0 ? 1 : 0;
}

}  // namespace vmx::art
