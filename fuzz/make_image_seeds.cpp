// make_image_seeds: turns a small ISO 9660 image (made from the sample disc by
// tools/fuzz-smoke.sh) into seed inputs for fuzz_image: the image itself, raw .bin images of
// 2352- and 2336-byte frames, a cue sheet with its .bin (with and without the pregap in the
// .bin), a cdrdao table of contents and a Nero image, each for the commands e and m. With
// DISC_DIR, also the seeds of the disc layer's own targets: DISC_DIR/disc_tree (the image),
// DISC_DIR/disc_sheets (the sheets) and DISC_DIR/disc_nero (the Nero image).
//
//   make_image_seeds IMAGE.iso OUT_DIR [DISC_DIR]

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kSector = 2048;

enum class Frame { kMode1, kMode2, kMode2Headerless };

std::uint8_t bcd(unsigned value) {
    return static_cast<std::uint8_t>((value / 10) << 4 | value % 10);
}

// Sync, address and mode (or the form 1 subheader), the data, EDC and ECC left zero.
Bytes to_frames(const Bytes& iso, Frame frame, unsigned pregap) {
    Bytes out;
    const std::size_t sectors = iso.size() / kSector;
    for (std::size_t lba = 0; lba < sectors + pregap; ++lba) {
        if (frame != Frame::kMode2Headerless) {
            out.push_back(0);
            out.insert(out.end(), 10, 0xFF);
            out.push_back(0);
            auto address = static_cast<unsigned>(lba + 150 - pregap);
            out.insert(out.end(), {bcd(address / 4500), bcd(address / 75 % 60), bcd(address % 75),
                                   static_cast<std::uint8_t>(frame == Frame::kMode1 ? 1 : 2)});
        }
        if (frame != Frame::kMode1) {
            for (int copy = 0; copy < 2; ++copy) out.insert(out.end(), {0, 0, 0x08, 0});
        }
        if (lba < pregap) {
            out.insert(out.end(), kSector, 0);
        } else {
            auto data = iso.begin() + static_cast<std::ptrdiff_t>((lba - pregap) * kSector);
            out.insert(out.end(), data, data + kSector);
        }
        out.insert(out.end(), frame == Frame::kMode1 ? 288 : 280, 0);
    }
    return out;
}

void put_be(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The image behind a pregap of seven sectors, with a Nero disc-at-once track table and footer.
Bytes nero_image(const Bytes& iso) {
    const std::uint64_t start = 7 * kSector;
    Bytes image(start, 0);
    image.insert(image.end(), iso.begin(), iso.end());
    const std::uint64_t list_at = image.size();
    image.insert(image.end(), {'D', 'A', 'O', 'X'});
    put_be(image, 22 + 42, 4);
    put_be(image, 22 + 42, 4);
    image.insert(image.end(), 16, 0);
    image.insert(image.end(), {1, 1});
    image.insert(image.end(), 12, 0);
    put_be(image, kSector, 2);
    image.insert(image.end(), 4, 0);
    put_be(image, 0, 8);
    put_be(image, start, 8);
    put_be(image, list_at, 8);
    image.insert(image.end(), {'E', 'N', 'D', '!', 0, 0, 0, 0, 'N', 'E', 'R', '5'});
    put_be(image, list_at, 8);
    return image;
}

// The input byte that chooses: the container in bits 0-1, the command's row in bits 2-4.
void write(const std::filesystem::path& path, unsigned command, unsigned container,
           const std::string& sheet, const Bytes& image) {
    std::ofstream out(path, std::ios::binary);
    out.put(static_cast<char>(command << 2 | container));
    if (!sheet.empty()) {
        out.put(static_cast<char>(sheet.size() & 0xFF));
        out.put(static_cast<char>(sheet.size() >> 8));
        out << sheet;
    }
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: make_image_seeds IMAGE.iso OUT_DIR [DISC_DIR]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const Bytes iso((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (iso.size() < 17 * kSector) {
        std::fprintf(stderr, "make_image_seeds: %s is no image\n", argv[1]);
        return 1;
    }
    const std::filesystem::path dir = argv[2];
    std::filesystem::create_directories(dir);
    const Bytes mode1 = to_frames(iso, Frame::kMode1, 0);
    const Bytes mode2 = to_frames(iso, Frame::kMode2, 0);
    const std::string cue =
        "FILE \"disc.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n"
        "    INDEX 01 00:00:00\r\n  TRACK 02 AUDIO\r\n    INDEX 01 00:30:00\r\n";
    const std::string pregap_cue =
        "\xEF\xBB\xBF"
        "FILE \"DISC.BIN\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 00 00:00:00\n"
        "    INDEX 01 00:00:10\n";
    const std::string toc = "CD_ROM\n// seed\nTRACK MODE1_RAW\nDATAFILE \"disc.bin\"\n";
    for (unsigned command : {0u, 6u}) {
        const std::string tag = command == 0 ? "-e" : "-m";
        write(dir / ("iso" + tag), command, 0, "", iso);
        write(dir / ("bin-mode1" + tag), command, 1, "", mode1);
        write(dir / ("bin-2336" + tag), command, 1, "", to_frames(iso, Frame::kMode2Headerless, 0));
        write(dir / ("cue-mode2" + tag), command, 2, cue, mode2);
        write(dir / ("cue-pregap" + tag), command, 2, pregap_cue,
              to_frames(iso, Frame::kMode1, 10));
        write(dir / ("toc-raw" + tag), command, 3, toc, mode1);
        write(dir / ("nrg" + tag), command, 0, "", nero_image(iso));
    }
    if (argc == 4) {
        const std::filesystem::path disc = argv[3];
        for (const char* target : {"disc_tree", "disc_sheets", "disc_nero"}) {
            std::filesystem::create_directories(disc / target);
        }
        // The tree target's first byte: bit 0 makes sector 3 unreadable.
        Bytes tree = {0};
        tree.insert(tree.end(), iso.begin(), iso.end());
        write_bytes(disc / "disc_tree" / "iso", tree);
        const std::string zero_toc =
            "CD_ROM\n\n// Track 1\nTRACK MODE1_RAW\nNO COPY\nZERO MODE1_RAW 00:02:00\n"
            "DATAFILE \"game.bin\" #23520 00:10:00 // length in bytes: 1764000\nSTART 00:02:00\n";
        const std::string ccd = "[CloneCD]\r\nVersion=3\r\n[Disc]\r\nTocEntries=4\r\n";
        int n = 0;
        for (const std::string& sheet : {cue, pregap_cue, toc, zero_toc, ccd}) {
            write_bytes(disc / "disc_sheets" / ("sheet" + std::to_string(++n)),
                        Bytes(sheet.begin(), sheet.end()));
        }
        write_bytes(disc / "disc_nero" / "nrg", nero_image(iso));
    }
    return 0;
}
