// vmxart list, and the walks every command makes: converters run with writers that record,
// count or hand pictures on.
#include <algorithm>
#include <new>

#include "host/files.hpp"
#include "host/names.hpp"
#include "host/terminal.hpp"
#include "host/text.hpp"
#include "messages/messages.hpp"
#include "vmxart/run.hpp"
#include "vmxart/run/scheduler.hpp"
#include "vmxart/run/spill_staging.hpp"
#include "vmxart/texts.hpp"
#include "vmxart/verify/frame_marks.hpp"

namespace vmx::art {

namespace {

// The shortest record header of any family: a background's 32 bytes.
constexpr std::uint64_t kShortestHeader = 32;

// Notes each picture in the listing and ignores its staged pixels. It holds a reference to the
// listing, which must outlive it.
class RecordingWriter final : public ArtWriter {
  public:
    RecordingWriter(ListedArchive& out, int disc_number, OutputFormat format)
        : out_(out), disc_number_(disc_number), format_(format) {}

  private:
    std::string take(const PictureDescription& p, host::Source& /*staged*/) override {
        out_.pictures.push_back({p.number,
                                 p.width,
                                 p.height,
                                 is_direct(p.kind),
                                 p.record_offset,
                                 output_name(disc_number_, p.stem, format_),
                                 p.damaged,
                                 false,
                                 {}});
        return {};
    }

    ListedArchive& out_;
    int disc_number_;
    OutputFormat format_;
};

// Passes every record, counting those in the range.
class CountingWriter final : public ArtWriter {
  public:
    // Both ends of the range are included.
    CountingWriter(int low, int high) : low_(low), high_(high) {}
    std::uint64_t count() const { return count_; }

  private:
    // Stopping at the first number above the range relies on numbers that rise along the archive.
    // The count goes up before it is known whether the record can be read; lost takes it back.
    Answer choose(int number) override {
        if (number > high_) return Answer::kStop;
        if (number >= low_) ++count_;
        return Answer::kPass;
    }
    std::string take(const PictureDescription&, host::Source&) override { return {}; }
    // A record of which nothing could be read gives no picture: the extraction will not count it.
    void lost(int number) override {
        // Makes the same range test as choose, because passed_over reports lost records outside
        // the range too. With range 3 to 5 and record 4 lost, three are counted and one is taken
        // back, leaving 2. The count is unsigned, so a number must have gone through choose before
        // it is lost.
        if (number >= low_ && number <= high_) --count_;
    }

    int low_;
    int high_;
    std::uint64_t count_ = 0;
};

// Needs job.command even when the job has no source, so that an unreadable archive is still listed
// by name.
ListedArchive listed_of(const Disc& disc, const ArchiveJob& job) {
    ListedArchive listed;
    listed.letter = job.command->letter;
    listed.family = job.command->english_name;
    listed.archive = shown_archive_path(*job.command, disc.number);
    return listed;
}

}  // namespace

// The extension brings its own dot, and the separator is a slash whatever the platform.
std::string output_name(int disc_number, const std::string& stem, OutputFormat format) {
    return "disc" + std::to_string(disc_number) + "/" + stem + file_extension(file_form(format));
}

// Leaves archives empty; run_list sizes it before any job writes there.
DiscListing listing_of(const DiscPlan& plan) {
    DiscListing listing;
    listing.disc = plan.disc.given;
    listing.number = plan.disc.number;
    listing.error = plan.disc.error;
    listing.missing = plan.missing;
    listing.errors = plan.errors;
    return listing;
}

// Turns one report of skipped bytes into what the walk tells later: an end of the walk goes to
// ended_at_, which walk_archive reads, and the rest becomes regions in passed_. Damaged and lost
// records are matched against the last record offered and the answer it got, so a report must
// arrive before the next record is offered.
void ArtWriter::passed_over(const PassedOver& p) {
    const auto from = static_cast<unsigned long long>(p.from);
    const auto to = static_cast<unsigned long long>(p.to);
    switch (p.kind) {
        case PassedOver::Kind::kNotFound:
            ended_at_ = p;
            return;
        case PassedOver::Kind::kDamagedRecord:
            // A record the range passed over, or whose picture came out whole, lost nothing.
            if (last_offered_ != p.number || last_answer_ != Answer::kTake || !last_damaged_)
                return;
            passed_.push_back(
                {p.from, p.to, p.number, false, p.unreadable_at,
                 format(text::kDamagedPicture, p.number, from) +
                     format(text::kWentOn, static_cast<unsigned long long>(p.unreadable_at), to)});
            return;
        case PassedOver::Kind::kLostRecord: {
            // Comes before the range test, because CountingWriter answers kPass and would
            // otherwise never hear of the loss.
            lost(p.number);
            // A record the range passed over was not asked for.
            if (last_offered_ != p.number || last_answer_ != Answer::kTake) return;
            // Neighbours become one region only if both the numbers and the bytes follow on.
            // Picture 7 lost from 10240 to 12288 and picture 8 from 12288 to 14336 give one region
            // for 7 to 8, from 10240 to 14336.
            const bool joins = !passed_.empty() && passed_.back().last_picture == p.number - 1 &&
                               passed_.back().end == p.from;
            if (!joins) passed_.push_back({p.from, p.to, p.number, false, p.from, {}, p.number});
            PassedRegion& r = passed_.back();
            r.end = p.to;
            r.last_picture = p.number;
            // The message is built anew each time the region grows, from the region's own start
            // and not from p.from, so that it covers all the records joined so far.
            const auto start = static_cast<unsigned long long>(r.offset);
            r.message = r.picture == r.last_picture
                            ? format(text::kRecordLost, r.picture, start, text::kReadError)
                            : format(text::kRecordsLost, r.picture, r.last_picture, start,
                                     text::kReadError);
            r.message += p.to_end ? format(text::kRestNotRead,
                                           static_cast<unsigned long long>(r.end - r.offset), start)
                                  : format(text::kWentOnAt, to);
            return;
        }
        case PassedOver::Kind::kLostHeader:
            // Reported whatever the last answer was, unlike the two kinds above. The offset of the
            // unreadable byte is set only for a read error; a header that was read but makes no
            // sense has none.
            passed_.push_back(
                {p.from, p.to, p.number, true,
                 p.unreadable ? std::optional<std::uint64_t>(p.unreadable_at) : std::nullopt,
                 format(p.unreadable ? text::kHeaderUnreadable : text::kBadHeader, p.number, from) +
                     format(text::kFoundNext, to)});
            return;
    }
}

namespace {

// The walk ended at a record whose start it lost for good: what it was, and how much of the
// archive it did not read.
ArchiveDamage lost_for_good(const Command& command, const PassedOver& p, std::uint64_t size) {
    // The number is filled in only after a search that began at a readable but bad header; in the
    // other cases it stays 0, not known. The message is put together in two parts: why the walk
    // ended, then how much was left unread.
    const auto from = static_cast<unsigned long long>(p.from);
    ArchiveDamage damage;
    damage.offset = p.from;
    if (p.searched) {
        // The family's rules were tried on every sector boundary to the end.
        damage.number = p.unreadable ? 0 : p.number;
        damage.message =
            format(p.unreadable ? text::kHeaderUnreadable : text::kBadHeader, p.number, from) +
            text::kNoneFound;
    } else if (command.mode == ConvertMode::kMinigame) {
        damage.message = format(text::kMapsUnreadable, p.number, from);
    } else {
        damage.message = format(text::kUnreadableAt, from, text::kReadError) + text::kNoRule;
    }
    // A size of 0 means that the archive's length is not known, so no amount can be given.
    if (size > 0) {
        // A start at or past the end leaves 0 unread; the unsigned subtraction would wrap.
        damage.unread = size > p.from ? size - p.from : 0;
        damage.message +=
            format(text::kRestNotRead, static_cast<unsigned long long>(*damage.unread), from);
    } else {
        damage.message += format(text::kRestNotReadUnknown, from);
    }
    return damage;
}

}  // namespace

// Runs the converter to its end and reduces the outcome to one damage, or nothing when at least
// one picture was offered and nothing stopped the walk. The checks go from the most specific cause
// to the vaguest. placeholders must be the counter that the context's observer raises: it is a
// reference because its value is read only after the converter has run.
std::optional<ArchiveDamage> walk_archive(const Command& command, ConversionContext& context,
                                          const ArtWriter& writer,
                                          const std::uint64_t& placeholders) {
    host::InStream& archive = context.archive;
    try {
        command.converter(command.mode, context);
    } catch (const ConversionFailure& failure) {
        // What passed_over stored says more than the exception, so it wins, except over a failed
        // write, which is not damage to the archive.
        if (failure.fault != Fault::kCannotWrite && writer.ended_at())
            return lost_for_good(command, *writer.ended_at(), archive.known_size());
        // The subtraction is guarded, as a position below 32 would wrap to a huge offset.
        if (failure.fault == Fault::kBadHeader) {
            // A bad header is met just after its 32 bytes were read.
            const std::uint64_t at = archive.tell() >= 32 ? archive.tell() - 32 : 0;
            return ArchiveDamage{
                failure.number, at,
                format(text::kBadHeader, failure.number, static_cast<unsigned long long>(at))};
        }
        if (failure.fault == Fault::kCannotWrite) {
            // Taken before anything else can touch the stored file error; 0 means that none was
            // recorded.
            const int code = host::take_file_error();
            return ArchiveDamage{
                0, archive.tell(),
                format(text::kCannotWrite, failure.path.c_str(),
                       code != 0 ? host::error_text(code).c_str() : text::kUnknownReason)};
        }
        // No picture at all: told below, with the reason.
    } catch (const std::bad_alloc&) {
        return ArchiveDamage{0, archive.tell(), text::kOutOfMemory};
    }
    // The same report as in the handler above, for a converter that returned normally after losing
    // its place.
    if (writer.ended_at()) return lost_for_good(command, *writer.ended_at(), archive.known_size());
    // A damaged last picture already tells of the read error that ended the walk.
    if (archive.error() && !writer.last_damaged()) {
        const std::uint64_t at = archive.error_offset();
        return ArchiveDamage{
            0, at,
            format(text::kUnreadableAt, static_cast<unsigned long long>(at), text::kReadError)};
    }
    // From here on no record was offered at all, and the checks look for the reason.
    if (writer.offered() > 0) return std::nullopt;
    const std::uint64_t size = archive.tell();
    // Goes before the size checks, since an archive of placeholders alone is not damaged in its
    // length.
    if (placeholders > 0) {
        return ArchiveDamage{
            0, 0, format(text::kOnlyPlaceholders, static_cast<unsigned long long>(placeholders))};
    }
    if (size == 0) return ArchiveDamage{0, 0, text::kEmptyArchive};
    if (size < kShortestHeader) {
        return ArchiveDamage{0, 0,
                             format(text::kShortArchive, static_cast<unsigned long long>(size))};
    }
    return ArchiveDamage{0, 0, text::kNoPictureAtAll};
}

// Walks one archive with a writer that only takes notes. The writer and the observer both write
// into listed, so the pictures and placeholders met before any damage are kept.
ListedArchive list_archive(const Disc& disc, const ArchiveJob& job, OutputFormat format) {
    ListedArchive listed = listed_of(disc, job);
    if (job.source == nullptr) {
        // The disc plan could not open this archive; its reason stands in for the walk's damage.
        listed.damage = ArchiveDamage{0, 0, job.error};
        return listed;
    }
    host::InStream archive(std::make_unique<SourceView>(*job.source));
    SpillStaging staging(host::temporary_directory(), kSpillLimit);
    RecordingWriter writer(listed, disc.number, format);
    PlaceholderCounter observer(listed.placeholders);
    const RunOptions options;
    ConversionContext context{options, disc.number, archive, staging, writer, observer};
    listed.damage = walk_archive(*job.command, context, writer, listed.placeholders);
    // The regions are complete only once the walk has ended.
    listed.passed = writer.passed();
    return listed;
}

// Gives the number of pictures between low and high, both included, that an extraction can expect.
// The writer stands outside the try block, so a walk cut short still returns what was counted up
// to there; an archive without a source counts as 0.
std::uint64_t count_pictures(const Disc& disc, const ArchiveJob& job, int low, int high) {
    if (job.source == nullptr) return 0;
    host::InStream archive(std::make_unique<SourceView>(*job.source), host::InStream::kSectorSize);
    MemoryStaging staging;  // never used: every record is passed
    CountingWriter writer(low, high);
    ConversionObserver quiet;
    const RunOptions options;
    ConversionContext context{options, disc.number, archive, staging, writer, quiet};
    try {
        job.command->converter(job.command->mode, context);
    } catch (const ConversionFailure&) {
        // The count stands at the damage, as the extraction will.
    } catch (const std::bad_alloc&) {
    }
    return writer.count();
}

// Lists every archive of every disc in parallel, then adds what needs the finished lists and
// prints them in the order given. Returns 1 when a disc could not be read, anything was damaged or
// the output failed, and 0 otherwise.
int run_list(const ArtOptions& options, const std::vector<RefusedInput>& refused) {
    host::install_interrupt_handlers();
    // A jobs option of 0 or less asks for one job per processor; either way kMaxJobs is the
    // ceiling.
    const unsigned jobs =
        std::min(options.jobs > 0 ? options.jobs : host::processor_count(), kMaxJobs);
    prepare_chd_reading(false);
    const std::vector<DiscPlan> plans = plan_discs(options.discs, "", jobs);
    std::vector<DiscListing> listings(plans.size());
    Scheduler scheduler(jobs, 1, 0);
    for (std::size_t d = 0; d < plans.size(); ++d) {
        DiscListing& listing = listings[d];
        listing = listing_of(plans[d]);
        // Sized before the jobs are added, because they write into these elements by index and a
        // later resize would move them.
        listing.archives.resize(plans[d].archives.size());
        for (std::size_t a = 0; a < plans[d].archives.size(); ++a) {
            // d and a are captured by value, as they change while the jobs wait; the rest is
            // captured by reference and lives until run returns. Each job writes only its own
            // element, so no lock is needed.
            scheduler.add_job([&, d, a](unsigned) {
                listings[d].archives[a] =
                    list_archive(plans[d].disc, plans[d].archives[a], options.format);
            });
        }
    }
    scheduler.run();
    // A sector whose EDC fails reads as it is: the pictures on it are named.
    for (std::size_t d = 0; d < plans.size(); ++d) add_frame_damage(plans[d], listings[d], jobs);
    // The inputs that stand for no disc among the discs, in the order given.
    for (auto r = refused.rbegin(); r != refused.rend(); ++r) {
        DiscListing entry;
        entry.disc = r->subject;
        entry.error = r->reason;
        listings.insert(
            listings.begin() + static_cast<std::ptrdiff_t>(std::min(r->before, listings.size())),
            std::move(entry));
    }

    // On a terminal the list itself shows every error: standard error would show each again.
    const bool shown_once = host::stdout_is_terminal() && host::stderr_is_terminal();
    bool trouble = false;
    for (const DiscListing& listing : listings) {
        // Only errors of whole discs go to standard error; damage inside an archive shows in the
        // list and, through damaged_count, in the exit code.
        if (!listing.error.empty()) {
            if (!shown_once) {
                host::write_stderr(
                    format(text::kErrorLine,
                           host::shown_name(text::about(listing.disc, listing.error)).c_str()));
            }
            trouble = true;
        }
        if (listing.damaged_count() > 0) trouble = true;
    }
    const std::string out = options.json ? listing_json(listings) : listing_text(listings);
    host::write_stdout(out);
    // A list that could not be written out in full is a failure even when every disc was sound.
    if (!host::flush_stdout()) return 1;
    return trouble ? 1 : 0;
}

}  // namespace vmx::art
