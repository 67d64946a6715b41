/*
 * Turns the code lengths stored in a CHD bit stream into a table that decodes one symbol per
 * lookup. Both readers gather a length for each symbol and hand the list to HuffmanCode::build,
 * which refuses lengths that do not form a code; read_huffman_code first builds a small code the
 * same way and decodes the real lengths with it. BitReader gives zeros past its end, so both
 * readers check overflowed() before they accept a code.
 */
#include "disc/chd_huffman.hpp"

#include <algorithm>
#include <array>

namespace disc::chd {

bool HuffmanCode::build(std::span<const std::uint8_t> lengths, unsigned max_bits) {
    // An entry packs symbol << 5 | length into 16 bits. The length is at most 16, so the low five
    // bits are never 31 and no entry can equal kEmpty.
    if (max_bits == 0 || max_bits > 16 || lengths.empty() || lengths.size() > 2047) return false;
    std::array<std::uint32_t, 17> count{};
    std::size_t used = 0;
    for (std::uint8_t length : lengths) {
        if (length > max_bits) return false;
        ++count[length];
        if (length != 0) ++used;
    }
    if (used == 0) return false;
    // Walking up from the longest codes, every length must pair off exactly; a lone code of one
    // bit is the writer's form for a single symbol.
    std::array<std::uint32_t, 17> next{};
    std::uint32_t start = 0;
    // Lengths 1, 2, 2 with max_bits 2: at length 2 the total is 2 and the codes start at 0; half
    // of it, 1, is where length 1 starts, and its total is again 2. The symbols get 1, 00 and 01.
    for (unsigned length = max_bits; length >= 1; --length) {
        std::uint32_t total = start + count[length];
        if (length > 1 && total % 2 != 0) return false;
        if (length == 1 && total != 2 && !(total == 1 && used == 1)) return false;
        next[length] = start;
        start = total / 2;
    }
    max_bits_ = max_bits;
    table_.assign(std::size_t{1} << max_bits, kEmpty);
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        unsigned length = lengths[symbol];
        if (length == 0) continue;
        std::uint32_t code = next[length]++;
        // A short code owns every index that begins with it: code 1 of length 1 with max_bits 2
        // fills entries 2 and 3.
        std::size_t first = std::size_t{code} << (max_bits - length);
        std::size_t last = std::size_t{code + 1} << (max_bits - length);
        std::fill(table_.begin() + static_cast<std::ptrdiff_t>(first),
                  table_.begin() + static_cast<std::ptrdiff_t>(last),
                  static_cast<std::uint16_t>(symbol << 5 | length));
    }
    return true;
}

bool read_rle_code(BitReader& bits, std::size_t symbols, unsigned max_bits, HuffmanCode& code) {
    const unsigned field = max_bits >= 16 ? 5 : max_bits >= 8 ? 4 : 3;
    std::vector<std::uint8_t> lengths(symbols, 0);
    std::size_t at = 0;
    // Each pass adds at least one length or fails, so the loop also ends on input that was cut
    // short.
    while (at < symbols) {
        std::uint32_t length = bits.read(field);
        if (length != 1) {
            lengths[at++] = static_cast<std::uint8_t>(length);
            continue;
        }
        length = bits.read(field);
        if (length == 1) {
            lengths[at++] = 1;
            continue;
        }
        // With fields of 4 bits, 1, 0, 5 means eight lengths of 0.
        std::uint32_t repeat = bits.read(field) + 3;
        if (repeat > symbols - at) return false;
        std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(at), repeat,
                    static_cast<std::uint8_t>(length));
        at += repeat;
    }
    return !bits.overflowed() && code.build(lengths, max_bits);
}

bool read_huffman_code(BitReader& bits, HuffmanCode& code) {
    constexpr std::size_t kSymbols = 256;
    constexpr std::size_t kSmallSymbols = 24;
    std::array<std::uint8_t, kSmallSymbols> small_lengths{};
    small_lengths[0] = static_cast<std::uint8_t>(bits.read(3));
    // A value of 3 makes start 4: symbols 1 to 3 keep length 0 and symbol 4 is the next one read.
    std::uint32_t start = bits.read(3) + 1;
    std::uint32_t last_read = 0;
    // After the first 7 (which means 0), every later length is 0 without being sent.
    for (std::uint32_t i = 1; i < kSmallSymbols; ++i) {
        if (i < start || last_read == 7) continue;
        last_read = bits.read(3);
        small_lengths[i] = static_cast<std::uint8_t>(last_read == 7 ? 0 : last_read);
    }
    HuffmanCode small;
    if (!small.build(small_lengths, 6)) return false;

    // A run's length beyond 8 takes enough bits to reach the end of the table.
    unsigned run_bits = 0;
    // 247 takes 8 bits.
    for (std::size_t rest = kSymbols - 9; rest != 0; rest >>= 1) ++run_bits;
    std::vector<std::uint8_t> lengths(kSymbols, 0);
    std::uint8_t last = 0;
    std::size_t at = 0;
    while (at < kSymbols) {
        int value = small.decode(bits);
        if (value == HuffmanCode::kInvalid || bits.overflowed()) return false;
        if (value != 0) {
            // Lengths are sent plus one, because 0 marks a run of the last length.
            last = static_cast<std::uint8_t>(value - 1);
            lengths[at++] = last;
            continue;
        }
        std::size_t repeat = bits.read(3) + 2;
        if (repeat == 9) repeat += bits.read(run_bits);
        // A run that would pass the end of the table is cut there, not refused.
        for (; repeat != 0 && at < kSymbols; --repeat) lengths[at++] = last;
    }
    return !bits.overflowed() && code.build(lengths, 16);
}

}  // namespace disc::chd
