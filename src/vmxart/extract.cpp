// vmxart extract: every archive of every disc through its converter, the pictures encoded and
// written on every core, the report in the order of the discs and the command table.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "bitmap/picture_file.hpp"
#include "digest/sha256.hpp"
#include "host/files.hpp"
#include "host/names.hpp"
#include "host/terminal.hpp"
#include "host/text.hpp"
#include "messages/messages.hpp"
#include "vmxart/insert/records.hpp"
#include "vmxart/report/gallery.hpp"
#include "vmxart/report/manifest.hpp"
#include "vmxart/report/palette_files.hpp"
#include "vmxart/run.hpp"
#include "vmxart/run/digest_sink.hpp"
#include "vmxart/run/output_files.hpp"
#include "vmxart/run/picture_records.hpp"
#include "vmxart/run/progress.hpp"
#include "vmxart/run/scheduler.hpp"
#include "vmxart/run/spill_staging.hpp"
#include "vmxart/texts.hpp"
#include "vmxart/verify/frame_marks.hpp"

namespace vmx::art {

namespace {

// Pictures waiting for a worker, beyond those being encoded: enough to keep every core busy
// while a converter stages the next one, few enough to keep memory small.
constexpr std::size_t kQueuedPicturesPerJob = 2;
constexpr std::size_t kQueuedBytes = 16 << 20;
// Pictures above the spill limit, waiting or being written, in the temporary directory; each job
// stages one more while it waits.
constexpr std::uint64_t kSpilledBytes = std::uint64_t{256} << 20;
// Named files in flight at most, where the file system makes none without a name: per thread
// the file being written and the staging it reads, the staging of the job it runs, and the
// queued pictures' stagings; and the run's file of picture records.
static_assert(host::kCleanupSlots >= kMaxJobs * (3 + kQueuedPicturesPerJob) + 1);

// BMP files cost the kernel about as much as the CPU: beyond about ten writers at once their
// creation in the few output directories only waits longer, and takes more CPU (one disc on 15
// processors: 0.13 s at 10 jobs, 0.15 s at 8, 0.14 s at 12 with a tenth more CPU). PNG keeps
// every core.
constexpr unsigned kBmpJobs = 10;

unsigned default_jobs(OutputFormat format) {
    const unsigned cores = host::processor_count();
    return format == OutputFormat::kBmp ? std::min(cores, kBmpJobs) : cores;
}

unsigned job_count(const ArtOptions& options) {
    return std::min(options.jobs > 0 ? options.jobs : default_jobs(options.format), kMaxJobs);
}

// Where one disc's files go, shared by every thread writing them. Once the directory refuses
// files (full, over quota, read-only), the disc stops: nothing more is staged or written.
struct DiscOutput {
    std::string dir;  // ending in the separator
    std::atomic<bool> refused{false};
    std::mutex mutex;
    std::string refusal;  // the reason, as first met
};

// What each thread keeps from picture to picture, so that nothing big is allocated per picture.
struct WorkerBuffers {
    std::vector<std::uint8_t> rows;  // a BMP file's rows, a band at a time
    PngScratch png;
};

// The memory of a run's pictures, kept from picture to picture: each thread's, and the staged
// rows', which travel between threads.
struct RunBuffers {
    explicit RunBuffers(unsigned threads)
        // Staged rows are held at most by each job's staging, the queue and the writing threads.
        : workers(threads), staged(threads * (2 + kQueuedPicturesPerJob)) {}
    std::vector<WorkerBuffers> workers;
    RowBuffers staged;
};

// One archive of one disc, and what became of each of its pictures (finished by whichever thread
// encodes it). A picture's name follows from the disc, the family and the number.
struct ExtractJob {
    ExtractJob(RecordSpill& spill, std::size_t palette_files) : pictures(spill, palette_files) {}
    const DiscPlan* plan = nullptr;
    const ArchiveJob* archive = nullptr;
    DiscOutput* output = nullptr;
    PictureRecords pictures;
    std::optional<ArchiveDamage> damage;
    std::vector<PassedRegion> passed;
    std::uint64_t in_range = 0;  // pictures of the range met, written or not
    std::uint64_t placeholders = 0;
    std::string where;  // "disc 1 eyecatch", for the progress line
};

// The pictures a run takes: the range given, else every picture of every family.
int range_low(const ArtOptions& options) {
    return options.range_given ? options.range_low : 1;
}
int range_high(const ArtOptions& options) {
    return options.range_given ? options.range_high : std::numeric_limits<int>::max();
}

// Why a write failed: the file error it left, else the fallback; and whether that is the
// directory refusing every file from now on.
struct WriteFailure {
    std::string reason;
    bool refuses = false;
};
WriteFailure take_write_failure(const std::string& fallback) {
    const int code = host::take_file_error();
    if (code == 0) return {fallback, false};
    return {host::error_text(code), host::refuses_more_files(code)};
}

// Whether a failed write means that the directory takes no file at all: the system says so (no
// space, over quota, read-only), or a new file cannot be made there either (permission, a folder
// that is no longer one), which costs a probe only on the first failure of each thread.
bool refuses_every_file(const DiscOutput& output, const WriteFailure& failure) {
    return failure.refuses || !can_create_files_in(output.dir);
}

// "disc1/Vmxec01.png": a picture's file below the output directory.
std::string output_of(const ExtractJob& job, int number, OutputFormat format) {
    const int disc = job.plan->disc.number;
    return output_name(disc, output_stem(*job.archive->command, disc, number), format);
}

// The disc's directory takes no more files: the first reason met is the one reported.
void refuse(DiscOutput& output, const std::string& reason) {
    std::lock_guard<std::mutex> lock(output.mutex);
    if (!output.refused.load()) output.refusal = reason;
    output.refused.store(true);
}

// "disc1/Vmxec01.act" beside "disc1/Vmxec01.png".
std::string beside(const std::string& output, PaletteFormat format) {
    return output.substr(0, output.rfind('.') + 1) + palette_extension(format);
}

// The palette files asked for, beside the picture; false once one cannot be written.
bool write_palette_files(const ArtOptions& options, DiscOutput& output,
                         const PictureDescription& picture, PictureOutcome& outcome) {
    for (PaletteFormat format : options.palettes) {
        const std::string text = palette_file(format, *picture.palette, picture.stem);
        const std::string name = picture.stem + "." + palette_extension(format);
        host::take_file_error();
        if (!write_complete_file(output.dir, name, text)) {
            const WriteFailure failure = take_write_failure(text::kUnknownReason);
            if (refuses_every_file(output, failure)) {
                refuse(output, failure.reason);
            } else {
                outcome.error = vmx::format(text::kCannotWrite, (output.dir + name).c_str(),
                                            failure.reason.c_str());
            }
            return false;
        }
        outcome.palettes[outcome.palette_count++] = {text.size(), digest::sha256_of(text)};
    }
    return true;
}

void encode_picture(const ArtOptions& options, DiscOutput& output, const ExtractJob& job,
                    const PictureDescription& picture, host::Source& staged,
                    PictureOutcome& outcome, Progress& progress, WorkerBuffers& buffers) {
    if (output.refused.load()) return;
    std::uint64_t bytes = 0;
    host::take_file_error();  // what an earlier picture of this thread left
    try {
        // The digest of the bytes as they go out, not of the file read again; only the manifest
        // needs it.
        Sha256Sink digest;
        PictureFileWriter writer(output.dir, file_form(options.format), ".vmxart-");
        if (options.gallery) writer.also_to(&digest);
        writer.put_rows_in(&buffers.rows);
        writer.keep_png_in(&buffers.png);
        writer.compact_png(options.compact);
        writer.write(picture, staged);
        bytes = writer.last_size();
        outcome.written = true;
        outcome.size = bytes;
        outcome.sha256 = digest.digest();
    } catch (const ConversionFailure& failure) {
        const WriteFailure why = take_write_failure(
            failure.reason.empty() ? "the staged picture cannot be read back" : failure.reason);
        if (refuses_every_file(output, why)) {
            refuse(output, why.reason);
            return;
        }
        outcome.error = vmx::format(text::kCannotWrite, failure.path.c_str(), why.reason.c_str());
    } catch (const std::bad_alloc&) {
        outcome.error = vmx::format(text::kCannotWrite, (output.dir + picture.stem).c_str(),
                                    text::kOutOfMemory);
    }
    if (outcome.written && picture.palette != nullptr && !options.palettes.empty() &&
        !write_palette_files(options, output, picture, outcome) && output.refused.load()) {
        return;
    }
    progress.picture_done(bytes, job.where);
    if (options.verbose && outcome.written) {
        progress.print_above(host::shown_name(output.dir + picture.stem +
                                              file_extension(file_form(options.format))) +
                             "\n");
    }
}

// Hands each staged picture of the range to the scheduler and answers with the path it will
// have; stops the walk once the disc's directory refuses files.
class QueueingWriter final : public ArtWriter {
  public:
    QueueingWriter(ExtractJob& job, SpillStaging& staging, Scheduler& scheduler, unsigned worker,
                   RunBuffers& buffers, const ArtOptions& options, Progress& progress)
        : job_(job),
          staging_(staging),
          scheduler_(scheduler),
          worker_(worker),
          buffers_(buffers),
          options_(options),
          progress_(progress) {}

  private:
    Answer choose(int number) override {
        if (job_.output->refused.load()) return Answer::kStop;
        if (number > range_high(options_)) return Answer::kStop;
        if (number < range_low(options_)) return Answer::kPass;
        ++job_.in_range;
        return Answer::kTake;
    }

    std::string take(const PictureDescription& picture, host::Source& /*staged*/) override {
        const OutputFormat format = options_.format;
        PictureOutcome taken;
        taken.number = picture.number;
        taken.width = picture.width;
        taken.height = picture.output_height();
        taken.direct = is_direct(picture.kind);
        taken.offset = picture.record_offset;
        taken.damaged = picture.damaged;
        record_digest_of(picture, taken);
        const PictureRecords::Slot slot = job_.pictures.add(taken);

        // The converter reuses its palette for the next record: the picture gets its own.
        auto own = std::make_shared<PictureDescription>(picture);
        std::shared_ptr<Palette> palette;
        if (picture.palette != nullptr) {
            palette = std::make_shared<Palette>(*picture.palette);
            own->palette = palette.get();
        }
        const std::size_t bytes = staging_.memory_bytes();
        const std::uint64_t disk_bytes = staging_.disk_bytes();
        std::shared_ptr<TakenRows> rows = staging_.take();
        DiscOutput& output = *job_.output;
        Progress& progress = progress_;
        const ArtOptions& options = options_;
        ExtractJob& job = job_;
        RunBuffers& buffers = buffers_;
        scheduler_.submit_picture(
            worker_, bytes,
            [=, &options, &output, &progress, &job, &buffers](unsigned worker) {
                PictureOutcome outcome = taken;
                encode_picture(options, output, job, *own, rows->rows(), outcome, progress,
                               buffers.workers[worker]);
                job.pictures.finish(slot, outcome);
                (void)palette;  // kept alive until the file is written
            },
            disk_bytes);
        return output.dir + picture.stem + file_extension(file_form(format));
    }

    // The digest of the record's bytes on the disc, by which insert knows the disc again; read
    // on the walk's own thread, from the archive's source beside the converter's stream.
    void record_digest_of(const PictureDescription& picture, PictureOutcome& taken) {
        if (!options_.gallery) return;  // no manifest to hold it
        host::Source& source = *job_.archive->source;
        const std::optional<insert::RecordLayout> layout =
            insert::record_layout(job_.archive->command->letter, picture.number, source,
                                  source.known_size(), picture.record_offset);
        if (!layout) return;
        if (const auto digest = insert::record_digest(source, *layout)) {
            taken.has_record = true;
            taken.record_sha256 = *digest;
        }
    }

    ExtractJob& job_;
    SpillStaging& staging_;
    Scheduler& scheduler_;
    unsigned worker_;  // the thread walking the archive
    RunBuffers& buffers_;
    const ArtOptions& options_;
    Progress& progress_;
};

void run_job(ExtractJob& job, const ArtOptions& options, Scheduler& scheduler, unsigned worker,
             RunBuffers& buffers, Progress& progress) {
    const Disc& disc = job.plan->disc;
    const Command& command = *job.archive->command;
    if (job.output->refused.load()) return;
    if (job.archive->source == nullptr) {
        job.damage = ArchiveDamage{0, 0, job.archive->error};
        return;
    }
    job.where = "disc " + std::to_string(disc.number) + " " + command.english_name;
    progress.working_on("disc " + std::to_string(disc.number), command.english_name);
    host::InStream archive(std::make_unique<SourceView>(*job.archive->source));
    SpillStaging staging(host::temporary_directory(), kSpillLimit, &buffers.staged);
    QueueingWriter writer(job, staging, scheduler, worker, buffers, options, progress);
    RunOptions run_options;
    run_options.aspect = options.aspect ? 1 : 0;
    PlaceholderCounter observer(job.placeholders);
    ConversionContext context{run_options, disc.number, archive, staging, writer, observer};
    job.damage = walk_archive(command, context, writer, job.placeholders);
    job.passed = writer.passed();
    // A walk the disc's refusal stopped has lost nothing of the archive: the refusal says it all.
    if (job.output->refused.load() && job.damage && job.damage->number == 0) job.damage.reset();
}

std::string join_dir(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == host::kSeparator ? dir + name : dir + host::kSeparator + name;
}

// The pictures of the report's discs and archives, each made from its outcome when it is read.
class JobPictures final : public RunPictures {
  public:
    JobPictures(const std::vector<std::vector<const ExtractJob*>>& jobs, OutputFormat format,
                const std::vector<PaletteFormat>& palettes)
        : jobs_(jobs), format_(format), palettes_(palettes) {}

    // Throws RecordsLost when the records cannot be read back.
    void each(std::size_t disc, std::size_t archive, const Visit& visit) const override {
        const ExtractJob& job = *jobs_[disc][archive];
        ListedPicture listed;
        PictureFiles files;
        job.pictures.each([&](const PictureOutcome& o) {
            listed = ListedPicture{o.number,  o.width,   o.height,
                                   o.direct,  o.offset,  output_of(job, o.number, format_),
                                   o.damaged, o.written, o.error};
            files.picture.reset();
            files.record_sha256 = o.has_record ? digest::to_hex(o.record_sha256) : std::string();
            if (o.written)
                files.picture = FileRecord{listed.output, o.size, digest::to_hex(o.sha256)};
            files.palettes.clear();
            for (std::size_t i = 0; i < o.palette_count; ++i) {
                files.palettes.push_back({beside(listed.output, palettes_[i]), o.palettes[i].size,
                                          digest::to_hex(o.palettes[i].sha256)});
            }
            visit(listed, &files);
        });
    }
    std::uint64_t count(std::size_t disc, std::size_t archive) const override {
        return jobs_[disc][archive]->pictures.count();
    }
    std::uint64_t damaged(std::size_t disc, std::size_t archive) const override {
        return jobs_[disc][archive]->pictures.damaged();
    }
    // Asked only for the pictures of an earlier manifest: the names are gathered then, once for
    // the page and the manifest both.
    bool has_files(const std::string& output) const override {
        std::call_once(outputs_gathered_, [this] {
            for (const auto& disc : jobs_) {
                for (const ExtractJob* job : disc) {
                    job->pictures.each([&](const PictureOutcome& o) {
                        outputs_.insert(output_of(*job, o.number, format_));
                    });
                }
            }
        });
        return outputs_.count(output) != 0;
    }

  private:
    const std::vector<std::vector<const ExtractJob*>>& jobs_;
    OutputFormat format_;
    const std::vector<PaletteFormat>& palettes_;
    mutable std::once_flag outputs_gathered_;
    mutable std::unordered_set<std::string> outputs_;
};

// The steps of one extraction, each over the whole run.
class Extraction {
  public:
    explicit Extraction(const ArtOptions& options) : options_(options) {}

    int run(ExtractOutcome& outcome) {
        host::install_interrupt_handlers();
        prepare_chd_reading(true);
        std::vector<std::string> clashes;
        plans_ = plan_discs(options_.discs, options_.families, job_count(options_), &clashes);
        if (!clashes.empty()) {
            for (const std::string& clash : clashes) print_error(clash);
            return 1;
        }
        forgive_absent_families();
        make_jobs();
        make_output_dirs();
        convert();
        report_ = make_report();
        // A sector whose EDC fails reads as it is: the pictures on it are named.
        for (std::size_t d = 0; d < report_.size(); ++d)
            add_frame_damage(plans_[d], report_[d], job_count(options_));
        pictures_.emplace(disc_jobs_, options_.format, options_.palettes);
        int errors = print_report();
        if (options_.gallery && !write_gallery()) ++errors;
        if (!options_.quiet) host::write_stdout(summary());
        for (std::size_t d = 0; d < report_.size(); ++d) outcome.written += written_on(d);
        outcome.gallery = gallery_;
        const bool flushed = host::flush_stdout();
        close_archives();
        if (!flushed) return 1;
        return errors > 0 ? 1 : 0;
    }

  private:
    // A disc that holds none of the families asked for is told so ("no e, n on this disc"), as
    // one that lacks some: only a disc that holds no archive of the set at all is an error.
    void forgive_absent_families() {
        if (options_.families.empty()) return;
        std::string others;
        for (const Command& c : commands()) {
            if (options_.families.find(c.letter) == std::string::npos) others += c.letter;
        }
        std::vector<std::size_t> suspects;
        std::vector<std::string> given;
        for (std::size_t d = 0; d < plans_.size(); ++d) {
            const std::vector<std::string>& errors = plans_[d].errors;
            if (std::find(errors.begin(), errors.end(), text::kNoArchives) == errors.end())
                continue;
            suspects.push_back(d);
            given.push_back(plans_[d].disc.given);
        }
        if (suspects.empty() || others.empty()) return;
        const std::vector<DiscPlan> rest = plan_discs(given, others, job_count(options_));
        for (std::size_t i = 0; i < suspects.size(); ++i) {
            const bool holds_others =
                !rest[i].archives.empty() ||
                std::any_of(rest[i].errors.begin(), rest[i].errors.end(),
                            [](const std::string& e) { return e != text::kNoArchives; });
            if (!holds_others) continue;
            std::vector<std::string>& errors = plans_[suspects[i]].errors;
            errors.erase(std::remove(errors.begin(), errors.end(), text::kNoArchives),
                         errors.end());
        }
    }

    // The archives' readers let go on every core: the caches of a set's CHD images are tens of
    // megabytes in thousands of pieces, each handed back by the allocator, which on one thread
    // took longer than writing the gallery.
    void close_archives() {
        std::vector<ArchiveJob*> archives;
        for (DiscPlan& plan : plans_) {
            for (ArchiveJob& archive : plan.archives) archives.push_back(&archive);
        }
        each_at_once(job_count(options_), archives.size(),
                     [&](std::size_t i) { archives[i]->source.reset(); });
    }

    void print_error(const std::string& line) {
        host::write_stderr(format(text::kErrorLine, host::shown_name(line).c_str()));
        problems_.push_back(line);
    }

    // index.html and manifest.json beside the disc folders, once a disc could take files: a run
    // refused at the start writes neither. False when they could not be written (said).
    bool write_gallery() {
        bool any_output = false;
        for (std::size_t d = 0; d < plans_.size(); ++d) {
            any_output = any_output || (outputs_[d] != nullptr && dir_errors_[d].empty() &&
                                        !plans_[d].archives.empty());
        }
        if (!any_output) return true;
        std::string note;
        std::string failed;
        try {
            std::vector<EarlierLoss> lost;
            const std::vector<EarlierPicture> earlier = kept_earlier_pictures(
                options_.output_dir,
                [this](const std::string& output) { return pictures_->has_files(output); }, note,
                lost);
            if (!note.empty())
                host::write_stderr(format(text::kErrorLine, host::shown_name(note).c_str()));
            tell_earlier_losses(lost);
            host::take_file_error();
            const RunSettings settings{options_.aspect, options_.compact,
                                       options_.format == OutputFormat::kBmp ? "bmp" : "png",
                                       VMXART_VERSION};
            if (write_gallery_files(options_.output_dir,
                                    {report_, *pictures_, earlier, problems_, &settings}, failed)) {
                gallery_ = path_below(options_.output_dir, kGalleryName);
                return true;
            }
        } catch (const RecordsLost& lost) {
            // Neither file is left half made: the page and the manifest are written whole or not.
            print_error(format(text::kCannotWrite,
                               path_below(options_.output_dir, kManifestName).c_str(),
                               lost.what()));
            return false;
        }
        print_error(format(text::kCannotWrite, failed.c_str(),
                           take_write_failure(text::kUnknownReason).reason.c_str()));
        return false;
    }

    // Told, and in the report of the page and the manifest, though no error of this run: each
    // picture, or once a disc folder that is gone with all of them.
    void tell_earlier_losses(const std::vector<EarlierLoss>& lost) {
        for (std::size_t i = 0; i < lost.size();) {
            std::string folder = host::directory_of(lost[i].path);
            while (!folder.empty() && host::ends_in_separator(folder)) folder.pop_back();
            std::size_t end = i + 1;
            if (lost[i].removed && !folder.empty() && !host::is_directory(folder)) {
                while (end < lost.size() && lost[end].removed &&
                       lost[end].path.compare(0, folder.size() + 1, folder + host::kSeparator) ==
                           0) {
                    ++end;
                }
            }
            if (end - i > 1) {
                print_error(format(text::kEarlierFolderRemoved, folder.c_str(),
                                   static_cast<unsigned long long>(end - i)));
            } else {
                print_error(format(lost[i].removed ? text::kEarlierRemoved : text::kEarlierChanged,
                                   lost[i].path.c_str()));
            }
            i = end;
        }
    }

    void make_jobs() {
        outputs_.resize(plans_.size());
        for (std::size_t d = 0; d < plans_.size(); ++d) {
            const DiscPlan& plan = plans_[d];
            if (!plan.disc.error.empty()) continue;
            outputs_[d] = std::make_unique<DiscOutput>();
            outputs_[d]->dir =
                join_dir(options_.output_dir, "disc" + std::to_string(plan.disc.number)) +
                host::kSeparator;
            for (const ArchiveJob& archive : plan.archives) {
                auto job = std::make_unique<ExtractJob>(spill_, options_.palettes.size());
                job->plan = &plan;
                job->archive = &archive;
                job->output = outputs_[d].get();
                jobs_.push_back(std::move(job));
            }
        }
    }

    // A disc whose directory cannot be made writes nothing; the others go on.
    void make_output_dirs() {
        dir_errors_.resize(plans_.size());
        for (std::size_t d = 0; d < plans_.size(); ++d) {
            if (outputs_[d] == nullptr || plans_[d].archives.empty()) continue;
            std::string dir = outputs_[d]->dir;
            dir.pop_back();
            // A folder of an earlier run may be there and take no file: the disc is said once.
            std::string reason;
            if (!host::make_directories(dir, reason) ||
                !can_create_files_in(outputs_[d]->dir, &reason)) {
                dir_errors_[d] = reason;
            }
        }
    }

    std::uint64_t planned_total() const {
        std::vector<std::uint64_t> counts(jobs_.size());
        each_at_once(job_count(options_), jobs_.size(), [&](std::size_t i) {
            counts[i] = count_pictures(jobs_[i]->plan->disc, *jobs_[i]->archive,
                                       range_low(options_), range_high(options_));
        });
        return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
    }

    void convert() {
        const bool show_progress = !options_.quiet && host::stderr_is_terminal();
        // The total comes from the record headers alone; the pixels are read once, below.
        const std::uint64_t total = show_progress ? planned_total() : 0;
        const unsigned threads = job_count(options_);
        Progress progress(
            show_progress, total, host::stderr_columns(),
            [](const std::string& text) { host::write_stderr(text); },
            show_progress && host::stderr_takes_line_controls());
        progress.note_interrupts(show_progress,
                                 options_.dropped ? text::kInterruptedDrop : text::kInterrupted);
        Scheduler scheduler(threads, kQueuedPicturesPerJob * threads, kQueuedBytes, kSpilledBytes);
        RunBuffers buffers(scheduler.threads());
        lend_idle_threads_to_chd(scheduler);
        for (auto& job : jobs_) {
            const std::size_t d = static_cast<std::size_t>(job->plan - plans_.data());
            if (!dir_errors_[d].empty()) continue;
            ExtractJob* j = job.get();
            // The archive's size says how long its walk takes.
            const host::Source* archive = j->archive->source.get();
            scheduler.add_job(
                [this, j, &scheduler, &buffers, &progress](unsigned worker) {
                    run_job(*j, options_, scheduler, worker, buffers, progress);
                },
                archive != nullptr ? archive->known_size() : 0);
        }
        // For the tests only: a job that throws while the others work, as a failure of the
        // program's own would, to see the run stop and the program end cleanly.
        if (const char* planted = std::getenv("VMXART_TEST_FAILURE")) {
            scheduler.add_job([failure = std::string(planted)](unsigned) {
                if (failure == "memory") throw std::bad_alloc();
                throw std::runtime_error(failure);
            });
        }
        scheduler.run();
        progress.finish();
    }

    // The discs and archives of the run; their pictures are left in the jobs (disc_jobs_).
    std::vector<DiscListing> make_report() {
        std::vector<DiscListing> report(plans_.size());
        disc_jobs_.assign(plans_.size(), {});
        for (std::size_t d = 0; d < plans_.size(); ++d) {
            DiscListing& disc = report[d];
            disc = listing_of(plans_[d]);
            if (outputs_[d] == nullptr) continue;
            disc.output_dir = outputs_[d]->dir;
            disc.output_dir.pop_back();
            for (const auto& job : jobs_) {
                if (job->plan != &plans_[d]) continue;
                ListedArchive archive;
                archive.letter = job->archive->command->letter;
                archive.family = job->archive->command->english_name;
                archive.archive = shown_archive_path(*job->archive->command, disc.number);
                archive.placeholders = job->placeholders;
                archive.damage = job->damage;
                archive.passed = job->passed;
                disc.archives.push_back(std::move(archive));
                disc_jobs_[d].push_back(job.get());
            }
            if (outputs_[d]->refused.load() || !dir_errors_[d].empty()) {
                const std::string& reason =
                    dir_errors_[d].empty() ? outputs_[d]->refusal : dir_errors_[d];
                const std::uint64_t written = written_on(d);
                std::uint64_t all = 0;
                for (const auto& job : jobs_) {
                    if (job->plan == &plans_[d]) {
                        all += count_pictures(plans_[d].disc, *job->archive, range_low(options_),
                                              range_high(options_));
                    }
                }
                disc.stopped =
                    format(text::kDiscStopped, disc.output_dir.c_str(), reason.c_str(),
                           static_cast<unsigned long long>(all > written ? all - written : 0));
            }
        }
        return report;
    }

    // The error lines, in disc and table order; returns how many.
    int print_report() {
        int errors = 0;
        disc_errors_.assign(report_.size(), 0);
        std::uint64_t in_range = 0;
        bool walked = false;
        for (const auto& job : jobs_) {
            in_range += job->in_range;
            walked = walked || job->archive->source != nullptr;
        }
        for (std::size_t d = 0; d < report_.size(); ++d) {
            const DiscListing& disc = report_[d];
            auto line = [&](const std::string& said) {
                print_error(text::about(disc.disc, said));
                ++disc_errors_[d];
                ++errors;
            };
            if (!disc.error.empty()) line(disc.error);
            for (const std::string& e : disc.errors) line(e);
            for (std::size_t i = 0; i < disc.archives.size(); ++i) {
                const ListedArchive& a = disc.archives[i];
                const std::string where = host_form(a.archive);
                // What the walk went past, in number order among the pictures: a damaged
                // record's with its picture, a lost header's or lost records' on a line of
                // their own.
                std::size_t next = 0;
                auto lost_before = [&](int number) {
                    for (; next < a.passed.size() && a.passed[next].picture < number; ++next) {
                        if (a.passed[next].own_line()) line(where + ": " + a.passed[next].message);
                    }
                };
                disc_jobs_[d][i]->pictures.each_notable([&](const PictureRecords::Notable& p) {
                    lost_before(p.number);
                    if (p.damaged) {
                        const bool passed = next < a.passed.size() &&
                                            a.passed[next].picture == p.number &&
                                            !a.passed[next].own_line();
                        line(where + ": " +
                             (passed ? a.passed[next++].message
                                     : format(text::kDamagedPicture, p.number,
                                              static_cast<unsigned long long>(p.offset))));
                    }
                    if (!p.error.empty()) line(p.error);
                });
                lost_before(std::numeric_limits<int>::max());
                if (a.damage) {
                    std::string message = a.damage->message;
                    if (a.damage->number > 0) message += text::kBeforeItWritten;
                    line(where + ": " + message);
                }
            }
            if (!disc.stopped.empty()) line(disc.stopped);
        }
        if (options_.range_given && walked && in_range == 0) {
            print_error(format(text::kNoPictureInRange, options_.range_low, options_.range_high));
            ++errors;
        }
        // Families that some disc lacks are no error, but a choice that no disc holds finds
        // nothing at all.
        bool read_any = false;
        bool holds_any = false;
        for (const DiscPlan& plan : plans_) {
            read_any = read_any || plan.disc.error.empty();
            holds_any = holds_any || !plan.archives.empty();
        }
        if (!options_.families.empty() && read_any && !holds_any) {
            print_error(format(text::kNoFamilyOnAnyDisc, family_list(options_.families).c_str()));
            ++errors;
        }
        return errors;
    }

    // The pictures of disc d whose files are complete.
    std::uint64_t written_on(std::size_t d) const {
        std::uint64_t written = 0;
        for (const ExtractJob* job : disc_jobs_[d]) written += job->pictures.written();
        return written;
    }

    std::string summary() const {
        std::string out;
        for (std::size_t d = 0; d < report_.size(); ++d) {
            const DiscListing& disc = report_[d];
            if (!disc.error.empty()) continue;
            const std::uint64_t written = written_on(d);
            const int errors = disc_errors_[d];
            out += format(text::kSummary, disc.number, host::shown_name(disc.disc).c_str(),
                          static_cast<unsigned long long>(written),
                          written == 1 ? "picture" : "pictures",
                          host::shown_name(disc.output_dir).c_str(), errors,
                          errors == 1 ? "error" : "errors");
            if (!disc.missing.empty())
                out += format(text::kMissingFamilies, family_list(disc.missing).c_str());
            out += "\n";
        }
        if (!gallery_.empty()) out += format(text::kGalleryLine, gallery_.c_str());
        return out;
    }

    const ArtOptions& options_;
    RecordSpill spill_{host::temporary_directory()};
    std::vector<DiscPlan> plans_;
    std::vector<std::unique_ptr<DiscOutput>> outputs_;
    std::vector<std::string> dir_errors_;
    std::vector<std::unique_ptr<ExtractJob>> jobs_;
    std::vector<DiscListing> report_;
    std::vector<std::vector<const ExtractJob*>> disc_jobs_;  // the report's archives
    std::optional<JobPictures> pictures_;
    std::vector<int> disc_errors_;
    std::vector<std::string> problems_;  // the error lines as printed, for the page
    std::string gallery_;                // the page's path, once written
};

}  // namespace

int run_extract(const ArtOptions& options, ExtractOutcome* outcome) {
    ExtractOutcome ignored;
    return Extraction(options).run(outcome != nullptr ? *outcome : ignored);
}

}  // namespace vmx::art
