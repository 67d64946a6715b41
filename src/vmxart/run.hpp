// The two commands of vmxart. Each returns the exit status.
#pragma once

#include <string>

#include "convert/commands.hpp"
#include "convert/context.hpp"
#include "messages/messages.hpp"
#include "vmxart/command_line.hpp"
#include "vmxart/disc_set.hpp"
#include "vmxart/listing.hpp"

namespace vmx::art {

int run_list(const ArtOptions& options);
int run_extract(const ArtOptions& options);

// One archive of one disc walked by its converter with nothing written: every picture as
// extract would write it (range and aspect as in options) and the placeholders. absent is set
// when the disc does not hold the archive.
ListedArchive list_archive(const Disc& disc, const Command& command, const RunOptions& options,
                           OutputFormat format, bool& absent);

// "disc2/Vmxec01.png": a picture's file below the output directory.
std::string output_name(int disc_number, const std::string& stem, OutputFormat format);

// Where damage stopped a converter, in words, from what it threw; offset is where the archive
// stood when it did. Empty for "no picture in the range", which is not damage.
std::string failure_text(const ConversionFailure& failure, std::uint64_t offset);

// Counts the placeholder records a converter passes.
class PlaceholderCounter final : public ConversionObserver {
  public:
    explicit PlaceholderCounter(ListedArchive& out) : out_(out) {}
    void placeholder(std::uint64_t /*record_offset*/) override { ++out_.placeholders; }

  private:
    ListedArchive& out_;
};

// Pictures larger than this are staged in a private file in the temporary directory.
inline constexpr std::size_t kSpillLimit = 4 << 20;

}  // namespace vmx::art
