// Where a converted picture goes: a finished file, a queue for another thread, a listing. Every
// form keeps one contract with the converters.
#pragma once

#include <cstdint>
#include <string>

#include "bitmap/picture.hpp"
#include "host/stream.hpp"

namespace vmx {

// What a walk that goes past damage tells its writer of each stretch it went past.
struct PassedOver {
    enum class Kind {
        // A record whose length is known (from its header or its number) met an unreadable
        // sector; the walk goes on with the next record.
        kDamagedRecord,
        // A record whose length is known and of which no byte could be read: no picture is
        // staged and the walk goes on with the next record. Such records one after another make
        // one lost stretch.
        kLostRecord,
        // A record header that cannot be read or that no picture has; the walk goes on at the
        // next sector boundary where the family's rules find a record, and numbers the records
        // from there as found.
        kLostHeader,
        // The same, where no record was found up to the end, or where the family has no rule that
        // tells a record start: the walk ends.
        kNotFound,
    };
    Kind kind = Kind::kDamagedRecord;
    std::uint64_t from = 0;  // the record's start
    std::uint64_t to = 0;    // where the walk goes on, or where the search met the end
    bool unreadable = false;
    std::uint64_t unreadable_at = 0;  // the first byte that could not be read, where one was met
    int number = 0;                   // the record's picture number
    bool searched = false;            // kNotFound: the family's rules were tried
    bool to_end = false;              // kLostRecord: the archive ends where the record does
};

class PictureWriter {
  public:
    // A writer's answer when a converter has read a record's header.
    enum class Answer {
        kTake,  // stage the picture and hand it to write()
        kPass,  // step over the record without staging a pixel, on to the next one
        kStop,  // end the walk here: the writer takes nothing more of this archive
    };

    virtual ~PictureWriter() = default;
    // Asked before any pixel of picture number is staged. A converter does as it is told; a
    // walk that only counts pictures passes every one and reads no more than their headers.
    virtual Answer offer(int number) {
        (void)number;
        return Answer::kTake;
    }
    // Takes the staged picture over and returns the path it has or will have. A writer that
    // writes the file at once throws ConversionFailure (kCannotWrite with the path) when that
    // fails, and nothing is left under the final name. A writer that hands the picture on
    // reports what becomes of it its own way, and answers kStop to the next offer once it can
    // take no more.
    virtual std::string write(const PictureDescription& picture, host::Source& staged) = 0;
    // Whether the walk goes past damage, as above; otherwise it ends at the first damage it
    // meets, as vmxbmp's always has.
    virtual bool walks_past_damage() const { return false; }
    // Told of each stretch a walk went past, or of the lost header that ended it.
    virtual void passed_over(const PassedOver& passed) { (void)passed; }
};

}  // namespace vmx
