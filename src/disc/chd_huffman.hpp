// The bit stream and the canonical Huffman codes of CHD files: the compressed hunk map and the
// `huff` codec. Pure functions over bytes; a table that does not form a code is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace disc::chd {

// Bits read most significant first. Reads past the end give zeros; overflowed() tells.
class BitReader {
  public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // The next bits (up to 32) without consuming them.
    std::uint32_t peek(unsigned bits) const {
        if (bits == 0) return 0;
        std::uint64_t byte = pos_ >> 3;
        std::uint64_t window = 0;
        for (std::uint64_t i = 0; i < 5; ++i) {
            window <<= 8;
            if (byte + i < size_) window |= data_[byte + i];
        }
        // 40 bits loaded; the wanted ones start (pos mod 8) bits in.
        return static_cast<std::uint32_t>((window >> (40 - (pos_ & 7) - bits)) &
                                          ((std::uint64_t{1} << bits) - 1));
    }
    void skip(unsigned bits) { pos_ += bits; }
    std::uint32_t read(unsigned bits) {
        std::uint32_t value = peek(bits);
        skip(bits);
        return value;
    }
    bool overflowed() const { return pos_ > std::uint64_t{size_} * 8; }
    // Bytes consumed, counting a partly read byte.
    std::uint64_t byte_offset() const { return (pos_ + 7) / 8; }

  private:
    const std::uint8_t* data_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
};

// A canonical code as CHD assigns it: codes handed out from the longest length down, in symbol
// order within a length.
class HuffmanCode {
  public:
    static constexpr int kInvalid = -1;

    // False unless the lengths (0: symbol unused) form a complete prefix code of at most
    // max_bits, or give one symbol a single bit (what the writer does when only one occurs).
    bool build(std::span<const std::uint8_t> lengths, unsigned max_bits);
    // A symbol, or kInvalid for a code that names none.
    int decode(BitReader& bits) const {
        std::uint16_t entry = table_[bits.peek(max_bits_)];
        if (entry == kEmpty) return kInvalid;
        bits.skip(entry & 0x1f);
        return entry >> 5;
    }

  private:
    static constexpr std::uint16_t kEmpty = 0xffff;
    std::vector<std::uint16_t> table_;  // symbol << 5 | length, indexed by max_bits of input
    unsigned max_bits_ = 0;
};

// The code lengths in the map's form: 4 bits each (3 or 5 for other sizes), 1 escaping either
// a length of 1 or a run of one length.
bool read_rle_code(BitReader& bits, std::size_t symbols, unsigned max_bits, HuffmanCode& code);
// The code lengths of the `huff` codec (256 symbols, up to 16 bits), themselves coded with a
// small code of 24 symbols.
bool read_huffman_code(BitReader& bits, HuffmanCode& code);

}  // namespace disc::chd
