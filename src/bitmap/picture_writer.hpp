// Where a converted picture goes: a finished file in one form or another.
#pragma once

#include <string>

#include "bitmap/picture.hpp"
#include "host/stream.hpp"

namespace vmx {

class PictureWriter {
  public:
    virtual ~PictureWriter() = default;
    // Writes the staged picture as a complete file and returns its path. Throws
    // ConversionFailure (kCannotWrite with the path) when that fails; nothing is left under the
    // final name then.
    virtual std::string write(const PictureDescription& picture, host::Source& staged) = 0;
};

}  // namespace vmx
