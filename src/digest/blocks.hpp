// What the block hashes share: the buffering of a 64-byte block, the padding with the length
// in bits, the test for the processor's SHA instructions, and lowercase hex. Inside the digest
// library only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#if defined(__x86_64__) && defined(__GNUC__)
#define VMX_DIGEST_SHA_NI 1
#include <cpuid.h>
#endif

namespace vmx::digest::detail {

// The padding both hashes share: 0x80, zeros, and the length in bits in the last 8 bytes, in
// the hash's own byte order.
template <typename Compress>
inline void pad(std::array<std::uint8_t, 64>& block, std::size_t used, std::uint64_t length,
                bool big_endian, Compress compress) {
    const std::uint64_t bits = length * 8;
    block[used++] = 0x80;
    if (used > 56) {
        std::memset(block.data() + used, 0, 64 - used);
        compress(block.data());
        used = 0;
    }
    std::memset(block.data() + used, 0, 56 - used);
    for (std::size_t i = 0; i < 8; ++i) {
        block[56 + i] =
            static_cast<std::uint8_t>(big_endian ? bits >> (56 - 8 * i) : bits >> (8 * i));
    }
    compress(block.data());
}

// Feeds whole blocks straight from the caller's bytes and keeps the rest for later.
template <typename Compress>
inline void feed(std::array<std::uint8_t, 64>& block, std::size_t& used, std::uint64_t& length,
                 const std::uint8_t* data, std::size_t n, Compress compress) {
    // An empty buffer may have no bytes behind it, and memcpy may not be given a null pointer.
    if (n == 0) return;
    length += n;
    if (used > 0) {
        const std::size_t take = std::min(n, block.size() - used);
        std::memcpy(block.data() + used, data, take);
        used += take;
        data += take;
        n -= take;
        if (used < block.size()) return;
        compress(block.data(), 1);
        used = 0;
    }
    compress(data, n / 64);
    data += n / 64 * 64;
    n %= 64;
    if (n > 0) std::memcpy(block.data(), data, n);
    used = n;
}

#if VMX_DIGEST_SHA_NI
// The SHA extensions and the SSE levels their code needs.
inline bool has_sha_extensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_SSE4_1) == 0 || (c & bit_SSSE3) == 0)
        return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_SHA) != 0;
}
#endif

// Two lowercase hexadecimal digits a byte, as sha256sum and md5sum print them.
inline std::string hex_digits(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(2 * bytes.size(), '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return hex;
}

}  // namespace vmx::digest::detail
