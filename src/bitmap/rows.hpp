// The second pass every conversion makes: the staged rows read back, turned into output pixels
// and, where the kind says so, stretched 7 rows to 8. Which end comes first, the channel order
// and any row padding belong to the file form that asks for the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "bitmap/picture.hpp"
#include "host/stream.hpp"

namespace vmx {

// One channel of output row k (8 down to 1) of a group, from group rows k-1 (b) and k-2 (a).
constexpr std::uint8_t blend7to8(int k, std::uint8_t b, std::uint8_t a) {
    return static_cast<std::uint8_t>((b * (8 - k) + a * (k - 1)) / 7);
}

enum class RowOrder { kTopDown, kBottomUp };
enum class ChannelOrder { kRgb, kBgr };

// Receives output rows first to first + count - 1, top row first, each picture.row_bytes() long.
using RowBandSink =
    std::function<void(std::int32_t first, std::int32_t count, const std::uint8_t* rows)>;

// Hands every output row of the staged picture to sink, in bands that follow one another in the
// given order. Rows that cannot be read back count as zeros; false then.
bool emit_rows(host::Source& staged, const PictureDescription& picture, RowOrder order,
               ChannelOrder channels, const RowBandSink& sink);

// Where output rows go in memory: row y (top row 0) at first + y * step, picture.row_bytes()
// long. A negative step lays the rows out bottom-up.
struct RowLayout {
    std::uint8_t* first;
    std::ptrdiff_t step;
};

// The same rows, each converted straight into its place in memory, with no copy between.
bool emit_rows_to(host::Source& staged, const PictureDescription& picture, ChannelOrder channels,
                  const RowLayout& layout);

}  // namespace vmx
