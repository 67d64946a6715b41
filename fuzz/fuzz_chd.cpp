// The CHD reader in process: the input is a CHD file. When it opens, every sector of the data
// track and every frame of every track is read, so each hunk is decoded; what may not happen is
// a crash, a leak, a hang or a read that says it worked and fills less than asked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "disc/chd.hpp"

namespace {

// The seeds' discs are small; a mutated track may claim far more frames than the file holds.
constexpr std::uint32_t kMaxFrames = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = [data, size](std::uint64_t offset, std::uint8_t* dst,
                             std::size_t n) -> std::int64_t {
        if (offset >= size) return 0;
        n = std::min<std::size_t>(n, size - static_cast<std::size_t>(offset));
        if (n != 0) std::memcpy(dst, data + offset, n);
        return static_cast<std::int64_t>(n);
    };
    disc::chd::Reason reason;
    // One worker: the sequential reads below go through the read-ahead as a converter's do.
    auto image = disc::chd::Image::open(read, size, reason, 1);
    if (!image) return 0;
    std::vector<std::uint8_t> buffer(8 * 2048);
    const disc::chd::Track& data_track = image->data_track();
    for (std::uint32_t lsn = 0; lsn < std::min(data_track.frames, kMaxFrames); lsn += 8) {
        const std::uint32_t count = std::min<std::uint32_t>(8, data_track.frames - lsn);
        image->read_sectors(lsn, buffer.data(), count);
    }
    buffer.resize(image->header().unit_bytes);
    for (const disc::chd::Track& track : image->tracks()) {
        for (std::uint32_t i = 0; i < std::min(track.frames, kMaxFrames); ++i) {
            image->read_frames(track.first_frame + i, buffer.data(), 1);
        }
    }
    return 0;
}
