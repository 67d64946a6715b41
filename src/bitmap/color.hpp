// Archive colours: 15-bit words, 5 bits per channel, stored high byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "host/stream.hpp"

namespace vmx {

// Bits 0-4 red, 5-9 green, 10-14 blue; bit 15 is ignored.
using Color15 = std::uint16_t;

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    constexpr bool operator==(const Rgb&) const = default;
};

// i * 255 / 31, rounded to the nearest integer.
inline constexpr std::array<std::uint8_t, 32> level5to8 = {
    0,   8,   16,  25,  33,  41,  49,  58,  66,  74,  82,  90,  99,  107, 115, 123,
    132, 140, 148, 156, 165, 173, 181, 189, 197, 206, 214, 222, 230, 239, 247, 255};

constexpr Rgb decode_color15(Color15 word) {
    return Rgb{level5to8[word & 31], level5to8[(word >> 5) & 31], level5to8[(word >> 10) & 31]};
}

using Palette = std::array<Rgb, 256>;

// The order of the three channels in a file form's pixels and colour tables.
enum class ChannelOrder { kRgb, kBgr };

// The colour table of a file form: the first count entries of pal, entry_bytes (3 or 4) apart,
// each its three channels in the given order and, with 4 bytes, a zero.
void write_color_table(const Palette& pal, ChannelOrder channels, std::size_t entry_bytes,
                       std::size_t count, std::uint8_t* dst);

// Reads 512 bytes of colour words. A byte past the end of the archive reads as the end-of-file
// value, whose low eight bits (0xFF) enter the word.
void read_palette15(host::InStream& archive, Palette& out);

}  // namespace vmx
