// The discs of one call: each identified by its velmor5.inf, and the archives each holds, opened
// once for the whole run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "convert/commands.hpp"
#include "host/stream.hpp"

namespace vmx::art {

class Scheduler;

struct Disc {
    std::string given;  // as on the command line
    int number = 0;     // 1 to 9, from velmor5.inf
    std::string error;  // why the disc could not be taken, as printed after it; empty when taken
};

// A line for every number that more than one disc has ("sample/disc1 and disc1.iso are both
// disc 1: ..."), in the order of their first discs; empty when every number is its own.
std::vector<std::string> duplicate_disc_numbers(const std::vector<Disc>& discs);

// The rows of the command table for these letters (all when empty), in table order.
std::vector<const Command*> selected_commands(const std::string& letters);

// The archive's path on the disc as shown to people and in JSON, with "/" on every host:
// "velmor1/wpall2.all".
std::string shown_archive_path(const Command& command, int disc_number);

// One archive a disc's directory names, opened once: everything the run reads of it comes
// through source. error says why it could not be opened, when it could not.
struct ArchiveJob {
    const Command* command = nullptr;
    std::unique_ptr<host::Source> source;
    std::string error;
};

// One disc of the run: the archives of the families asked for that it holds, in table order,
// and the letters of those it does not hold.
struct DiscPlan {
    Disc disc;
    std::vector<ArchiveJob> archives;
    std::string missing;
    // Damage that hides several archives at once (a broken velmor1/), and a disc without any.
    std::vector<std::string> errors;
};

// Before the discs are opened: the CHD images of the run read with decoding threads and memory
// for jobs that read many archives at once, encoding what they read or not (a listing).
void prepare_chd_reading(bool encoding);
// The threads of an extraction's scheduler that have no work decode the CHD hunks its jobs read.
void lend_idle_threads_to_chd(Scheduler& scheduler);

// Identifies every disc and opens the archives of these families (all when empty) on each: up
// to threads discs at once, each opened once for all its files. With clashes, the clashes of
// disc numbers (duplicate_disc_numbers) are put there once every disc is identified, and when
// there is one no archive is opened.
std::vector<DiscPlan> plan_discs(const std::vector<std::string>& given, const std::string& letters,
                                 unsigned threads = 1, std::vector<std::string>* clashes = nullptr);

// A second reader of a source its owner keeps, for a stream that takes its source over.
class SourceView final : public host::Source {
  public:
    explicit SourceView(host::Source& inner) : inner_(inner) {}
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        return inner_.read_at(offset, dst, n);
    }
    std::uint64_t known_size() const override { return inner_.known_size(); }

  private:
    host::Source& inner_;
};

}  // namespace vmx::art
