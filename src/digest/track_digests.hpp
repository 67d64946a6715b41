// MD5 (RFC 1321) and SHA-1 (FIPS 180-4), as dump databases list them for each track of a disc,
// and the CRC-32 they list beside them (zlib's). Incremental, so that one pass over a track's
// bytes feeds all three.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vmx::digest {

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;

class Md5 {
  public:
    void update(const std::uint8_t* data, std::size_t n);
    // The digest of everything given so far; the object is spent afterwards.
    Md5Digest finish();

  private:
    void compress(const std::uint8_t* data, std::size_t blocks);

    std::array<std::uint32_t, 4> state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::array<std::uint8_t, 64> block_{};
    std::size_t used_ = 0;
    std::uint64_t length_ = 0;
};

class Sha1 {
  public:
    // kPortable never takes the processor's SHA instructions, so that the C++ rounds are tested
    // on every machine.
    enum class Rounds { kFastest, kPortable };
    explicit Sha1(Rounds rounds = Rounds::kFastest) : rounds_(rounds) {}
    void update(const std::uint8_t* data, std::size_t n);
    Sha1Digest finish();

  private:
    void compress(const std::uint8_t* data, std::size_t blocks);

    std::array<std::uint32_t, 5> state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                           0xc3d2e1f0};
    std::array<std::uint8_t, 64> block_{};
    std::size_t used_ = 0;
    std::uint64_t length_ = 0;
    Rounds rounds_;
};

// The CRC-32 of zlib, gzip and PNG, carried on from an earlier part's crc.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// Lowercase hexadecimal digits, as md5sum and sha1sum print them.
std::string hex_of(std::span<const std::uint8_t> digest);
// Eight lowercase digits, as dats give a CRC-32.
std::string crc_hex(std::uint32_t crc);

}  // namespace vmx::digest
