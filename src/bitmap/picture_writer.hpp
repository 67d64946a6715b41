// Where a converted picture goes: a finished file, a queue for another thread, a listing. Every
// form keeps one contract with the converters.
#pragma once

#include <string>

#include "bitmap/picture.hpp"
#include "host/stream.hpp"

namespace vmx {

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
};

}  // namespace vmx
