// What the tests and fuzz targets use to write CHD files of their own making: the map's bit
// stream, big-endian fields, and a CRC-16 computed bit by bit, apart from the reader's table.
// Test code only: no source of the programs includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace chd_writing {

using Bytes = std::vector<std::uint8_t>;

// Bits most significant first, as the compressed map reads them.
class BitWriter {
  public:
    void put(std::uint64_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            if (count_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i & 1) != 0)
                bytes_.back() |= static_cast<std::uint8_t>(0x80 >> count_ % 8);
            ++count_;
        }
    }
    const Bytes& bytes() const { return bytes_; }

  private:
    Bytes bytes_;
    std::size_t count_ = 0;
};

// value as `bytes` bytes at out[at], most significant first.
inline void put_be(Bytes& out, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[at + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
}

// The fewest bits that hold value.
inline unsigned bits_for(std::uint64_t value) {
    unsigned bits = 0;
    while (value >> bits != 0) ++bits;
    return bits;
}

// CRC-16/CCITT (initial 0xFFFF, polynomial 0x1021), the map's and each hunk's check.
inline std::uint16_t crc16(const std::uint8_t* data, std::size_t n, std::uint16_t crc = 0xffff) {
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

}  // namespace chd_writing
