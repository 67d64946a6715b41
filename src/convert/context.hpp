// What a converter works with: the options of the run, the disc, the archive it walks, where it
// stages pictures, where finished pictures go and who hears of its progress. Nothing else: two
// conversions with two contexts never share a byte of state.
#pragma once

#include <cstdint>
#include <string>

#include "bitmap/picture.hpp"
#include "bitmap/picture_writer.hpp"
#include "bitmap/staging.hpp"
#include "host/stream.hpp"

namespace vmx {

// The highest picture number a range can name: a range up to it has no upper end ("-n5-").
inline constexpr std::int16_t kNoUpperEnd = 1000;

struct RunOptions {
    std::int16_t aspect = 0;
    // Picture numbers to convert (commands n, d and s).
    std::int16_t range_low = 0;
    std::int16_t range_high = kNoUpperEnd;
};

enum class ConvertMode : std::int16_t {
    kEyecatch = 0,
    kBackground = 1,
    kWallpaper = 2,
    kEvent32k = 3,
    kEnding = 4,
    kStaffRoll = 5,
    kMinigame = 6,
};

// What a run shows while it converts. Every event does nothing unless a program says otherwise.
class ConversionObserver {
  public:
    virtual ~ConversionObserver() = default;
    // Commands n, d and s, before the first record: the range of picture numbers.
    virtual void range_announced(int /*low*/, int /*high*/) {}
    // Commands e and w: a placeholder record passed over, and the first real record (or the
    // end) after a run of them.
    virtual void placeholder(std::uint64_t /*record_offset*/) {}
    virtual void placeholders_ended() {}
    // A picture is complete under path.
    virtual void written(const PictureDescription& /*picture*/, const std::string& /*path*/) {}
};

struct ConversionContext {
    const RunOptions& options;
    int disc_number;
    host::InStream& archive;
    Staging& staging;
    PictureWriter& writer;
    ConversionObserver& observer;
};

// Walks the archive from its start and returns how many pictures it wrote. Damage it cannot go
// past throws ConversionFailure, after the pictures before it.
using Converter = int (*)(ConvertMode mode, ConversionContext& context);

// The staged picture to its writer, then to the observer.
void deliver_picture(ConversionContext& context, const PictureDescription& picture);

}  // namespace vmx
