// make_raw_frames: an ISO image (2048-byte sectors) as a raw .bin of 2352-byte Mode 1 frames with
// their real sync, address, EDC and P and Q parity, and a cue sheet beside it, as a disc dumped
// frame by frame gives. Every frame carries its own address, so no two are alike.
//
//     make_raw_frames IMAGE.iso OUT.bin    (writes OUT.bin and OUT.cue)
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "disc/cd_frame.hpp"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

int fail(const std::string& why) {
    std::fprintf(stderr, "make_raw_frames: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: make_raw_frames IMAGE.iso OUT.bin");
    const std::string bin = argv[2];
    const std::size_t dot = bin.rfind('.');
    const std::size_t slash = bin.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return fail("the output needs an extension (OUT.bin)");
    File in(std::fopen(argv[1], "rb"));
    if (!in) return fail(std::string("cannot open ") + argv[1]);
    File out(std::fopen(bin.c_str(), "wb"));
    if (!out) return fail("cannot create " + bin);
    // A few hundred frames at a time: one write of about 1 MB.
    constexpr std::size_t kBatch = 448;
    std::vector<std::uint8_t> sectors(kBatch * disc::cd::kUserBytes);
    std::vector<std::uint8_t> frames(kBatch * disc::cd::kFrameBytes);
    std::int32_t lba = 0;
    for (;;) {
        const std::size_t got = std::fread(sectors.data(), 1, sectors.size(), in.get());
        if (got == 0) break;
        const std::size_t count = (got + disc::cd::kUserBytes - 1) / disc::cd::kUserBytes;
        std::fill(sectors.begin() + static_cast<std::ptrdiff_t>(got), sectors.end(), 0);
        for (std::size_t i = 0; i < count; ++i, ++lba) {
            const disc::cd::Frame frame(frames.data() + i * disc::cd::kFrameBytes,
                                        disc::cd::kFrameBytes);
            const std::span<const std::uint8_t, disc::cd::kUserBytes> data(
                sectors.data() + i * disc::cd::kUserBytes, disc::cd::kUserBytes);
            if (!disc::cd::build_mode1(frame, lba, data)) return fail("the image is too long");
        }
        if (std::fwrite(frames.data(), disc::cd::kFrameBytes, count, out.get()) != count)
            return fail("cannot write " + bin);
        if (got < sectors.size()) break;
    }
    if (std::ferror(in.get())) return fail(std::string("cannot read ") + argv[1]);
    if (std::fclose(out.release()) != 0) return fail("cannot write " + bin);
    const std::string cue = bin.substr(0, dot) + ".cue";
    File sheet(std::fopen(cue.c_str(), "w"));
    const std::string name = slash == std::string::npos ? bin : bin.substr(slash + 1);
    if (!sheet || std::fprintf(sheet.get(),
                               "FILE \"%s\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n",
                               name.c_str()) < 0)
        return fail("cannot write " + cue);
    if (std::fclose(sheet.release()) != 0) return fail("cannot write " + cue);
    return 0;
}
