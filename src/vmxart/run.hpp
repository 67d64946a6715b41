// The two commands of vmxart and the steps they share. Each command returns the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/picture_file.hpp"
#include "convert/commands.hpp"
#include "messages/messages.hpp"
#include "vmxart/command_line.hpp"
#include "vmxart/report/listing.hpp"
#include "vmxart/set/disc_set.hpp"

namespace vmx::art {

// An argument, or a part of one, that stands for no disc (a packed file, a playlist that is none,
// a playlist's line that names nothing): list shows it among the discs, with its reason.
struct RefusedInput {
    std::size_t before = 0;  // how many of the discs come before it
    std::string subject;     // the file, or the playlist and its line
    std::string reason;
};
int run_list(const ArtOptions& options, const std::vector<RefusedInput>& refused = {});

// What an extraction leaves for its caller beyond the exit status: a drop tells its user from it.
struct ExtractOutcome {
    std::uint64_t written = 0;  // pictures whose files are complete
    std::string gallery;        // the page's path, when one was written
};
int run_extract(const ArtOptions& options, ExtractOutcome* outcome = nullptr);

// The writers of vmxart. Each counts the records it was offered, remembers whether the last
// picture it took was damaged, which the report of the walk needs, and walks past damage,
// keeping what it passed over; choose() and take() are the writer's own answers.
class ArtWriter : public PictureWriter {
  public:
    Answer offer(int number) final {
        ++offered_;
        last_offered_ = number;
        last_answer_ = choose(number);
        return last_answer_;
    }
    std::string write(const PictureDescription& picture, host::Source& staged) final {
        last_damaged_ = picture.damaged;
        return take(picture, staged);
    }
    bool walks_past_damage() const final { return true; }
    void passed_over(const PassedOver& passed) final;
    std::uint64_t offered() const { return offered_; }
    bool last_damaged() const { return last_damaged_; }
    // The stretches passed over, in archive order, for the report: damaged records only where
    // their picture was taken and shows the damage, records that could not be read at all where
    // they were asked for (those one after another as one stretch), every lost header.
    const std::vector<PassedRegion>& passed() const { return passed_; }
    // The lost header that ended the walk, if one did.
    const std::optional<PassedOver>& ended_at() const { return ended_at_; }

  private:
    virtual Answer choose(int /*number*/) { return Answer::kTake; }
    virtual std::string take(const PictureDescription& picture, host::Source& staged) = 0;
    // Told of each record offered of which no byte could be read, whatever the answer was.
    virtual void lost(int /*number*/) {}
    std::uint64_t offered_ = 0;
    int last_offered_ = 0;
    Answer last_answer_ = Answer::kTake;
    bool last_damaged_ = false;
    std::vector<PassedRegion> passed_;
    std::optional<PassedOver> ended_at_;
};

// Counts the placeholder records a walk passes.
class PlaceholderCounter final : public ConversionObserver {
  public:
    explicit PlaceholderCounter(std::uint64_t& count) : count_(count) {}
    void placeholder(std::uint64_t /*record_offset*/) override { ++count_; }

  private:
    std::uint64_t& count_;
};

// The report of a disc as far as the plan knows it: the disc, its number or why it could not be
// taken, the families it does not hold and the damage that hides several at once.
DiscListing listing_of(const DiscPlan& plan);

// Runs the converter of command over context.archive to its end and says what stopped it short,
// or why the archive gave no picture although the disc names it (empty, shorter than a header,
// unreadable): nothing when it was read whole. placeholders: the placeholder records it passed.
std::optional<ArchiveDamage> walk_archive(const Command& command, ConversionContext& context,
                                          const ArtWriter& writer,
                                          const std::uint64_t& placeholders);

// One archive of one disc walked by its converter with nothing written: every picture as
// extract would write it (in the output format's names) and the placeholders.
ListedArchive list_archive(const Disc& disc, const ArchiveJob& job, OutputFormat format);

// How many pictures of the archive an extraction with this range writes, from the record headers
// alone: one sector is read at a time and no pixel is staged.
std::uint64_t count_pictures(const Disc& disc, const ArchiveJob& job, int low, int high);

constexpr FileForm file_form(OutputFormat format) {
    return format == OutputFormat::kBmp ? FileForm::kBmp : FileForm::kPng;
}

// "disc2/Vmxec01.png": a picture's file below the output directory, with "/" on every host.
std::string output_name(int disc_number, const std::string& stem, OutputFormat format);

// Pictures larger than this are staged in a private file in the temporary directory.
inline constexpr std::size_t kSpillLimit = 4 << 20;

}  // namespace vmx::art
