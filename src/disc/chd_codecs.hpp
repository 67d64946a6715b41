// The hunk codecs of CHD version 5, each over the field's own library (zlib, liblzma, libzstd,
// libFLAC; `huff` is our own). Every decoder fills exactly one hunk or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace disc::chd {

constexpr std::uint32_t fourcc(const char (&code)[5]) {
    return std::uint32_t{static_cast<std::uint8_t>(code[0])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(code[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(code[2])} << 8 |
           std::uint32_t{static_cast<std::uint8_t>(code[3])};
}

enum class Codec : std::uint8_t {
    kZlib,
    kLzma,
    kHuff,
    kFlac,
    kZstd,
    kCdZlib,
    kCdLzma,
    kCdFlac,
    kCdZstd
};

// The codec a header's FourCC names; nothing for one this reader does not know.
std::optional<Codec> codec_of(std::uint32_t code);

// CD frames inside a hunk: the sector, then the subcode.
inline constexpr std::uint32_t kFrameBytes = 2448;
inline constexpr std::uint32_t kSectorBytes = 2352;
inline constexpr std::uint32_t kSubcodeBytes = 96;

// The decoders' state, kept for the hunks of one file. Not shared between threads.
class Decoders {
  public:
    Decoders();
    ~Decoders();
    Decoders(const Decoders&) = delete;
    Decoders& operator=(const Decoders&) = delete;

    // Decompresses src into all of hunk. False when the bytes do not decode to exactly one hunk.
    bool decode(Codec codec, std::span<const std::uint8_t> src, std::span<std::uint8_t> hunk);
    // Room for the compressed bytes of the hunk this thread decodes next: kept with the decoders
    // rather than with every cached hunk, which holds only the decompressed bytes.
    std::vector<std::uint8_t>& input();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// CRC-16 (CCITT, initial 0xffff) of the map's entries and of each decompressed hunk; crc carries
// on from an earlier part.
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0xffff);

}  // namespace disc::chd
