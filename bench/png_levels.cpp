// vmx_bench_png_levels: the time and the bytes of the PNG encoder at each compression level, on
// the pictures of BMP files (as vmxbmp or vmxart -f bmp write them) and on busy versions of the
// same pictures (grain added to every pixel), palette and RGB pictures apart.
//
//   vmx_bench_png_levels DIR...
//
// Each figure is the best of three passes over all pictures, so that other work on the machine
// counts as little as it can. zlib's rows are the streamed route at the same level.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bitmap/png_file.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One decoded picture held in memory, so that disk reads and BMP parsing stay out of the timings.
// The palette is filled only when indexed is true.
struct Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool indexed = false;
    vmx::Palette palette{};
    // Packed without padding: width bytes a row when indexed, three times that otherwise.
    Bytes rows;  // top-down, indices or red, green, blue
};

// Little-endian read. Each byte is widened to unsigned before its shift, so a top byte of 0x80 or
// more never lands in a sign bit. The caller must ensure that at + 3 is inside the buffer.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

// Returns false for a file that is not usable; p may be partly filled by then. A file that cannot
// be opened yields no bytes and fails the size test.
bool read_bmp(const std::filesystem::path& path, Picture& p) {
    std::ifstream in(path, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return false;
    p.width = static_cast<std::int32_t>(le32(b, 18));
    p.height = static_cast<std::int32_t>(le32(b, 22));
    const unsigned bits = b[28] | unsigned{b[29]} << 8;
    p.indexed = bits == 8;
    const std::size_t off = le32(b, 10);
    const std::size_t row = static_cast<std::size_t>(p.width) * (p.indexed ? 1 : 3);
    // BMP rows are padded to a multiple of four bytes: 10 RGB pixels take 30 bytes and a stride of
    // 32.
    const std::size_t stride = (row + 3) & ~std::size_t{3};
    // A negative height, which in BMP marks top-down rows, is rejected too, so the copy below can
    // assume bottom-up order.
    if (p.width <= 0 || p.height <= 0 ||
        off + stride * static_cast<std::size_t>(p.height) > b.size())
        return false;
    if (p.indexed) {
        for (std::size_t i = 0; i < 256; ++i)
            p.palette[i] = {b[54 + 4 * i + 2], b[54 + 4 * i + 1], b[54 + 4 * i]};
    }
    p.rows.resize(row * static_cast<std::size_t>(p.height));
    // The last stored row is the top of the picture, so y = 0 reads stored row height - 1. Padding
    // is left behind.
    for (std::int32_t y = 0; y < p.height; ++y) {
        const std::uint8_t* src =
            b.data() + off + stride * static_cast<std::size_t>(p.height - 1 - y);
        std::uint8_t* dst = p.rows.data() + row * static_cast<std::size_t>(y);
        for (std::size_t x = 0; x < row; ++x) dst[x] = src[x];
        if (!p.indexed) {
            // BMP stores blue first; swapping the outer two bytes gives red, green, blue.
            for (std::size_t x = 0; x + 2 < row; x += 3) std::swap(dst[x], dst[x + 2]);
        }
    }
    return true;
}

// Grain: every channel moved by up to 12 levels, every index to one of 8 neighbours.
Picture busy(Picture p) {
    // The fixed nonzero seed restarts for each picture, so runs compress identical data. A
    // xorshift state of zero would stay zero.
    std::uint32_t s = 2463534242u;
    for (auto& v : p.rows) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        if (p.indexed) {
            // Flipping only the low three bits keeps the index in its aligned group of eight: 45
            // becomes one of 40 to 47.
            v = static_cast<std::uint8_t>(v ^ (s & 7));
        } else {
            // s % 25 - 12 spans -12 to 12. The clamp stops wraparound: 250 + 12 gives 255, not 6.
            v = static_cast<std::uint8_t>(
                std::clamp(int{v} + static_cast<int>(s % 25) - 12, 0, 255));
        }
    }
    return p;
}

// Discards the encoded data, so the timings hold encoding and no file writes.
class CountingSink final : public host::ByteSink {
  public:
    void write(const std::uint8_t*, std::size_t n) override { bytes += n; }
    std::uint64_t bytes = 0;
};

struct Figure {
    double seconds = 0;
    std::uint64_t bytes = 0;
};

Figure measure(const std::vector<Picture>& pictures, int level, bool streamed) {
    // The huge starting time lets the first pass replace it.
    Figure best{1e9, 0};
    for (int pass = 0; pass < 3; ++pass) {
        // A fresh sink for each pass keeps the byte count to one run over the set.
        CountingSink sink;
        const auto start = std::chrono::steady_clock::now();
        for (const Picture& p : pictures) {
            // Constructing the encoder is inside the timed span, so its setup cost counts once per
            // picture. A whole-picture limit of 0 selects the streamed route.
            vmx::PngEncoder encoder(sink, {p.width, p.height, p.indexed, &p.palette,
                                           streamed ? 0 : vmx::kPngWholeLimit, level});
            encoder.write_rows(p.rows.data(), p.height);
            if (!encoder.finish()) std::fprintf(stderr, "encoder: %s\n", encoder.error().c_str());
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best.seconds) best = {s, sink.bytes};
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Picture> sets[2][2];  // [indexed][busy]
    for (int i = 1; i < argc; ++i) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
            if (entry.path().extension() != ".bmp") continue;
            Picture p;
            if (!read_bmp(entry.path(), p)) continue;
            // The busy copy is made first, because the next line moves the pixels out of p.
            sets[p.indexed][1].push_back(busy(p));
            sets[p.indexed][0].push_back(std::move(p));
        }
    }
    std::printf("%-8s %-5s %-11s %10s %12s %9s\n", "kind", "set", "encoder", "ms", "bytes",
                "vs zlib 9");
    for (int indexed = 1; indexed >= 0; --indexed) {
        for (int b = 0; b < 2; ++b) {
            const auto& pics = sets[indexed][b];
            // An empty set would give zero bytes and make the ratios below meaningless.
            if (pics.empty()) continue;
            const char* kind = indexed ? "palette" : "rgb";
            const char* set = b ? "busy" : "flat";
            // Baseline for both ratios, reused for the level 9 row, which therefore reads exactly
            // 1.000x.
            const Figure zlib9 = measure(pics, 9, true);
            for (int level : {6, 8, 9}) {
                const Figure f = level == 9 ? zlib9 : measure(pics, level, true);
                std::printf("%-8s %-5s zlib %-6d %10.1f %12llu %8.3fx\n", kind, set, level,
                            f.seconds * 1e3, static_cast<unsigned long long>(f.bytes),
                            static_cast<double>(f.bytes) / static_cast<double>(zlib9.bytes));
            }
            // libdeflate's levels go up to 12, where zlib's stop at 9. Under 1 means smaller in
            // the size ratio and faster in the time ratio.
            for (int level = 1; level <= 12; ++level) {
                const Figure f = measure(pics, level, false);
                std::printf("%-8s %-5s libdeflate %-2d %7.1f %12llu %8.3fx  time %.2fx\n", kind,
                            set, level, f.seconds * 1e3, static_cast<unsigned long long>(f.bytes),
                            static_cast<double>(f.bytes) / static_cast<double>(zlib9.bytes),
                            f.seconds / zlib9.seconds);
            }
        }
    }
    return 0;
}
