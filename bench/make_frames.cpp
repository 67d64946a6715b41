// Writes a raw image of Mode 1 frames with their EDC and parity, for timing verify: FRAMES
// frames of pseudo-random user data (a volume descriptor at sector 16 so that the image is
// recognised), each at its own address. With --read, reads every frame of a CHD through the
// program's own reader instead, the floor a verify of it is measured against.
//   vmx_bench_make_frames OUT FRAMES
//   vmx_bench_make_frames --read CHD
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disc/cd_frame.hpp"
#include "disc/raw_image.hpp"

namespace {

int read_all(const char* path) {
    disc::Result<disc::RawImage> image = disc::open_raw_image(path, 6);
    if (!image || !(*image).chd) return 1;
    disc::chd::Image& chd = *(*image).chd;
    const std::uint32_t unit = chd.header().unit_bytes;
    const std::uint64_t units = chd.header().logical_bytes / unit;
    std::vector<std::uint8_t> buffer(std::size_t{448} * unit);
    for (std::uint64_t at = 0; at < units; at += 448) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(448, units - at));
        if (!chd.read_frames(at, buffer.data(), n)) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return read_all(argv[2]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: vmx_bench_make_frames OUT FRAMES\n");
        return 2;
    }
    const long frames = std::atol(argv[2]);
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || frames < 17) return 1;
    std::vector<std::uint8_t> data(disc::cd::kUserBytes);
    std::uint8_t frame[disc::cd::kFrameBytes];
    std::uint32_t x = 12345;
    for (long lba = 0; lba < frames; ++lba) {
        for (std::uint8_t& b : data) {
            x = x * 1103515245u + 12345u;
            // Eight letters: data a CHD's codecs compress about as much as a disc's.
            b = static_cast<std::uint8_t>('a' + (x >> 29));
        }
        if (lba < 16 || lba == 18) std::fill(data.begin(), data.end(), 0);
        if (lba == 16) {
            std::fill(data.begin(), data.end(), 0);
            data[0] = 1;
            std::memcpy(data.data() + 1, "CD001", 5);
            data[6] = 1;
            // The volume space size, both byte orders, and a root record of one sector.
            for (std::size_t i = 0; i < 4; ++i) {
                data[80 + i] = static_cast<std::uint8_t>(frames >> (8 * i));
                data[87 - i] = static_cast<std::uint8_t>(frames >> (8 * i));
            }
            data[156] = 34;
            data[158] = 18;
            data[166] = 0;
            data[167] = 8;
        }
        if (lba == 17) {
            std::fill(data.begin(), data.end(), 0);
            data[0] = 255;
            std::memcpy(data.data() + 1, "CD001", 5);
            data[6] = 1;
        }
        disc::cd::build_mode1(
            disc::cd::Frame(frame, sizeof frame), static_cast<std::int32_t>(lba),
            std::span<const std::uint8_t, disc::cd::kUserBytes>(data.data(), data.size()));
        if (std::fwrite(frame, 1, sizeof frame, out) != sizeof frame) return 1;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
