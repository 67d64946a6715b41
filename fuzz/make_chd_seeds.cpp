// make_chd_seeds: hostile CHD files for fuzz_chd, each a valid file but for one point: a map of
// 2^21 one-frame hunks that are copies of the first in long repeats (with a map CRC that
// matches), a map cut short, a Huffman code of the map that is not complete, and header lengths
// one off either way.
//
//   make_chd_seeds OUT_DIR

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chd_writing.hpp"

namespace {

using chd_writing::BitWriter;
using chd_writing::crc16;
using chd_writing::put_be;

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kFrame = 2448;
constexpr std::size_t kHeaderBytes = 124;

struct Shape {
    std::uint32_t hunks = 8;
    bool repeats = false;     // hunk 0 stored, every later one a copy of it in long repeats
    bool incomplete = false;  // one symbol of the map's code left without a code
};

// One MODE1 track of one-frame hunks: the first stored (zero bytes), the others stored as well or
// copies of the first.
Bytes build(const Shape& shape) {
    Bytes file(kHeaderBytes, 0);
    std::memcpy(file.data(), "MComprHD", 8);
    put_be(file, 8, kHeaderBytes, 4);
    put_be(file, 12, 5, 4);
    put_be(file, 16, 0x7a6c6962, 4);  // "zlib"
    put_be(file, 32, std::uint64_t{shape.hunks} * kFrame, 8);
    put_be(file, 48, file.size(), 8);
    put_be(file, 56, kFrame, 4);
    put_be(file, 60, kFrame, 4);
    const std::string text =
        "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:" + std::to_string(shape.hunks) +
        " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
    Bytes meta(16, 0);
    put_be(meta, 0, 0x43485432, 4);  // "CHT2"
    meta[4] = 1;
    put_be(meta, 5, text.size() + 1, 3);
    meta.insert(meta.end(), text.begin(), text.end());
    meta.push_back(0);
    file.insert(file.end(), meta.begin(), meta.end());

    const std::size_t first = file.size();
    const Bytes zero(kFrame, 0);
    const std::uint16_t hunk_crc = crc16(zero.data(), zero.size());
    const std::uint32_t stored = shape.repeats ? 1 : shape.hunks;
    for (std::uint32_t h = 0; h < stored; ++h) file.insert(file.end(), zero.begin(), zero.end());

    BitWriter bits;
    for (int symbol = 0; symbol < 16; ++symbol)
        bits.put(shape.incomplete && symbol == 15 ? 0 : 4, 4);
    std::uint16_t map_crc = 0xffff;
    auto entry_crc = [&](std::uint8_t type, std::uint64_t length, std::uint64_t where,
                         std::uint16_t crc) {
        Bytes raw(12, 0);
        raw[0] = type;
        put_be(raw, 1, length, 3);
        put_be(raw, 4, where, 6);
        put_be(raw, 10, crc, 2);
        map_crc = crc16(raw.data(), raw.size(), map_crc);
    };
    if (shape.repeats) {
        // Stored, a copy of hunk 0, then long repeats of 274 copies each (the last one shorter).
        bits.put(4, 4);
        bits.put(5, 4);
        std::uint32_t left = shape.hunks - 2;
        while (left > 0) {
            if (left >= 274) {
                bits.put(8, 4);
                bits.put(15, 4);
                bits.put(15, 4);
                left -= 274;
            } else if (left >= 3) {
                const std::uint32_t n = std::min<std::uint32_t>(left, 18);
                bits.put(7, 4);
                bits.put(n - 3, 4);
                left -= n;
            } else {
                bits.put(9, 4);
                --left;
            }
        }
        bits.put(hunk_crc, 16);
        entry_crc(4, kFrame, first, hunk_crc);
        // The copies read no bits: self-reference bits are 0, so each names hunk 0.
        for (std::uint32_t h = 1; h < shape.hunks; ++h) entry_crc(5, 0, 0, 0);
    } else {
        for (std::uint32_t h = 0; h < shape.hunks; ++h) bits.put(4, 4);
        for (std::uint32_t h = 0; h < shape.hunks; ++h) {
            bits.put(hunk_crc, 16);
            entry_crc(4, kFrame, first + h * kFrame, hunk_crc);
        }
    }
    const std::size_t map_at = file.size();
    put_be(file, 40, map_at, 8);
    Bytes head(16, 0);
    put_be(head, 0, bits.bytes().size(), 4);
    put_be(head, 4, first, 6);
    put_be(head, 10, map_crc, 2);
    head[12] = 0;  // no codec hunks
    head[13] = 0;
    file.insert(file.end(), head.begin(), head.end());
    file.insert(file.end(), bits.bytes().begin(), bits.bytes().end());
    return file;
}

void write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "make_chd_seeds: cannot write %s\n", path.string().c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_chd_seeds OUT_DIR\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    write(out / "hostile-repeats.chd", build({std::uint32_t{1} << 21, true, false}));
    Bytes cut = build({64, false, false});
    cut.resize(cut.size() - 40);
    write(out / "hostile-cut-map.chd", cut);
    write(out / "hostile-incomplete-code.chd", build({8, false, true}));
    for (int off : {-1, 1}) {
        Bytes file = build({8, false, false});
        put_be(file, 8, static_cast<std::uint64_t>(static_cast<int>(kHeaderBytes) + off), 4);
        write(out / (off < 0 ? "hostile-header-short.chd" : "hostile-header-long.chd"), file);
    }
    return 0;
}
