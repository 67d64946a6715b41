// SHA-256 (FIPS 180-4), for the manifest's record of every file written: incremental, so that
// a file's digest is taken from its bytes as they go out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vmx::digest {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
  public:
    // kFastest takes the processor's SHA instructions where it has them; kPortable never does,
    // so that the rounds in C++ are tested on every machine.
    enum class Rounds { kFastest, kPortable };
    explicit Sha256(Rounds rounds = Rounds::kFastest) : rounds_(rounds) {}

    void update(const std::uint8_t* data, std::size_t n);
    void update(std::string_view text) {
        update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    // The digest of everything given so far; the object is spent afterwards.
    Sha256Digest finish();

  private:
    void compress(const std::uint8_t* data, std::size_t blocks);

    std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block_{};
    std::size_t used_ = 0;  // bytes waiting in block_
    std::uint64_t length_ = 0;
    Rounds rounds_;
};

// 64 lowercase hexadecimal digits, as sha256sum prints them.
std::string to_hex(const Sha256Digest& digest);

Sha256Digest sha256_of(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace vmx::digest
