// make_seeds: cuts the archives of a sample disc (tools/make_sample_disc) into small seed inputs
// for the fuzz targets: the first record, the first two, and the first two cut short in the
// middle, each behind the two bytes that the target reads first (its options, and the sector it
// makes unreadable, here none), and the first two with a sector of the second unreadable.
//
//   make_seeds SAMPLE_DISC OUT_DIR
//
// Writes OUT_DIR/eyecatch, OUT_DIR/background, OUT_DIR/event32k and OUT_DIR/minigame.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::size_t kSector = 2048;

// Rounds strictly upward: 2047 gives 2048, but 2048 gives 4096, so a length that already fills its
// last sector gains one more.
std::size_t next_sector_after(std::size_t p) {
    return (p / kSector + 1) * kSector;
}

// Bytes past the end read as 0, so the walkers can run over a short archive without checking each
// field themselves.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    if (at + 4 > b.size()) return 0;
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

// Where the record starting at `at` ends, by the format's own rules.
using Walker = std::function<std::size_t(const Bytes&, std::size_t at, int number)>;

// A record opening with the marker takes one sector, any other 37 sectors (75776 bytes).
std::size_t eyecatch_record(const Bytes& b, std::size_t at, int) {
    static const std::uint8_t kMarker[10] = {0x82, 0xA4, 0x82, 0xBB, 0x82,
                                             0xCC, 0x95, 0xC7, 0x8E, 0x86};
    bool placeholder = at + 10 <= b.size() && std::equal(kMarker, kMarker + 10, b.begin() + at);
    return at + (placeholder ? kSector : 37 * kSector);
}

// Both sides round up to whole 8 by 8 tiles of 64 bytes: 20 by 10 takes 3 * 2 tiles, 384 bytes.
std::size_t tile_bytes(std::int64_t w, std::int64_t h) {
    return static_cast<std::size_t>(64 * ((w + 7) / 8) * ((h + 7) / 8));
}

// Sums the header, tiles, gap, 512 bytes and the length in word 7. With 320 by 224, no gap and
// word 7 zero, that is 96 + 71680 + 512 = 72288, which ends at 73728.
std::size_t background_record(const Bytes& b, std::size_t at, int) {
    auto w = [&](int i) {
        return static_cast<std::int64_t>(static_cast<std::int32_t>(be32(b, at + 4 * i)));
    };
    // Signed 64-bit arithmetic lets a negative difference clamp to 0 instead of wrapping to a huge
    // length.
    std::int64_t gap = std::max<std::int64_t>(0, w(4) - w(1) - 32);
    return at + next_sector_after(96 + tile_bytes(w(2), w(3)) + gap + 512 + w(7));
}

// Like background_record, but with a 40-byte header, the fields two words later and no extra
// length at the end.
std::size_t ending_record(const Bytes& b, std::size_t at, int) {
    auto w = [&](int i) {
        return static_cast<std::int64_t>(static_cast<std::int32_t>(be32(b, at + 4 * i)));
    };
    std::int64_t gap = std::max<std::int64_t>(0, w(6) - w(3) - 32);
    return at + next_sector_after(40 + tile_bytes(w(4), w(5)) + gap + 512);
}

// Width 288 gives 82944 bytes, ending at 83968; width 576 gives exactly 81 sectors, so the record
// ends after 82.
std::size_t event32k_record(const Bytes&, std::size_t at, int number) {
    std::size_t width = number == 14 || number == 17 ? 576 : 288;
    return at + next_sector_after(144 * 2 * width);
}

// No length field is read: the highest tile index in two tables tells how far the tiles reach. If
// it is 99 in a record at 0, the tiles end at 20488 + 6400 = 26888, which rounds to 28672, and one
// further sector makes 30720.
std::size_t minigame_record(const Bytes& b, std::size_t at, int) {
    std::uint32_t highest = 0;
    for (std::size_t i = 0; i < 56 * 64; ++i)
        highest = std::max(highest, (be32(b, at + 4 * i) & 0xFFFF) / 2);
    for (std::size_t i = 0; i < 56 * 16; ++i) {
        highest = std::max(highest, (be32(b, at + 16384 + 4 * i) & 0xFFFF) / 2);
    }
    return next_sector_after(at + 20488 + 64 * (highest + 1)) + kSector;
}

Bytes read_all(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The caller keeps n within the archive's size, since the write does not check it.
void write_seed(const fs::path& path, std::uint8_t choice, std::uint8_t fault, const Bytes& archive,
                std::size_t n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.put(static_cast<char>(choice));
    f.put(static_cast<char>(fault));
    f.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(n));
    // A failed open or write leaves the stream failed, so one test covers the calls above.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

void cut(const fs::path& archive_path, const Walker& walk, const std::vector<std::uint8_t>& choices,
         const fs::path& dir, const std::string& stem) {
    const Bytes archive = read_all(archive_path);
    // The walkers may point past the end of a short archive; clamping keeps every length below
    // within the bytes read.
    const std::size_t first = std::min(walk(archive, 0, 1), archive.size());
    const std::size_t second = std::min(walk(archive, first, 2), archive.size());
    const std::size_t lengths[] = {first, second, first + (second - first) / 2};
    fs::create_directories(dir);
    for (std::uint8_t choice : choices) {
        for (std::size_t n : lengths) {
            char name[96];
            // The length is part of the name, so cuts of equal length, as when the archive ends
            // with its first record, share one file.
            std::snprintf(name, sizeof name, "%s-%02x-%zu", stem.c_str(), choice, n);
            write_seed(dir / name, choice, 0, archive, n);
        }
        // The second record with one sector of its middle unreadable.
        const auto sector = static_cast<std::uint8_t>(
            std::min<std::size_t>(254, (first + (second - first) / 2) / 2048));
        char name[96];
        std::snprintf(name, sizeof name, "%s-%02x-%zu-bad%u", stem.c_str(), choice, second,
                      static_cast<unsigned>(sector));
        write_seed(dir / name, choice, static_cast<std::uint8_t>(sector + 1), archive, second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds SAMPLE_DISC OUT_DIR\n");
        return 2;
    }
    try {
        const fs::path disc = argv[1];
        const fs::path out = argv[2];
        const fs::path v1 = disc / "velmor1";
        cut(v1 / "eyecatch.all", eyecatch_record, {0x00, 0x01}, out / "eyecatch", "eyecatch");
        // Bit 1 of the choice selects wallpaper mode in the eyecatch target; the separate stem
        // keeps these names apart in the shared directory.
        cut(v1 / "wpall2.all", eyecatch_record, {0x02, 0x03}, out / "eyecatch", "wallpaper");
        // Background layout plain, "-a" and pictures 2 to 3; ending and staff-roll layouts.
        cut(v1 / "nbgfile2.all", background_record, {0x00, 0x01, 0xB0}, out / "background", "nbg");
        cut(v1 / "eddata.all", ending_record, {0x02, 0x03}, out / "background", "ending");
        cut(v1 / "edstf.all", ending_record, {0x04, 0x0D}, out / "background", "staff");
        cut(v1 / "ebg32k.all", event32k_record, {0x00, 0x01}, out / "event32k", "event32k");
        cut(disc / "velmor3" / "moal.ab", minigame_record, {0x00, 0x01}, out / "minigame",
            "minigame");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
