#include "disc/chd_image.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "disc/chd.hpp"
#include "host/bytes.hpp"
#include "host/terminal.hpp"

namespace disc {
namespace {

// The lambda holds its own copy of the shared pointer, so the file stays open as long as the
// callback exists.
chd::ReadAt read_of(const DataFile& data) {
    return [data](std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
        return data->read_at(offset, dst, n);
    };
}

// Pairs an image with the file beneath it; data_ is kept so that another() can reopen that file.
class ChdSectors final : public SectorReader {
  public:
    ChdSectors(std::unique_ptr<chd::Image> image, DataFile data)
        : image_(std::move(image)), data_(std::move(data)) {}

    // Sector by sector, so that a hunk that cannot be read costs only its own sectors.
    bool read(std::uint32_t lba, std::uint8_t* dst, std::uint32_t count,
              Unreadable& unreadable) override {
        bool all = true;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t* sector = dst + std::size_t{i} * kSectorSize;
            // Past 2^32 is past the track, not a wrap to sector 0.
            const std::uint64_t lsn = std::uint64_t{lba} + i;
            if (lsn > UINT32_MAX ||
                !image_->read_sectors(static_cast<std::uint32_t>(lsn), sector, 1)) {
                // A failed sector is zeroed and listed and the loop goes on, so dst is completely
                // filled even when the result is false.
                std::memset(sector, 0, kSectorSize);
                unreadable.push_back(static_cast<std::uint32_t>(lsn));
                all = false;
            }
        }
        return all;
    }
    std::uint32_t sector_count() const override { return image_->data_track().frames; }
    std::unique_ptr<SectorReader> another() const override {
        DataFile again = data_->reopen();
        if (again == nullptr) return nullptr;
        // The order in which the arguments are evaluated does not matter: std::move only casts,
        // and `again` is emptied inside the constructor, after read_of has copied it.
        return std::make_unique<ChdSectors>(image_->another(read_of(again)), std::move(again));
    }
    void reads_end_at(std::uint32_t end) override { image_->reads_end_at(end); }

  private:
    std::unique_ptr<chd::Image> image_;
    DataFile data_;
};

// Hunks are decompressed ahead on the processors the reader does not use, up to this many: LZMA
// decodes chdman's hunks at some 50 MB/s a processor, a converter reads many times faster. Past
// ten, the threads wait for the pool's lock more than they decode (vmxbmp n from a CHD of raw
// frames: 34 ms with 8 or 10 threads, 42 ms with 12 or 14; v: 195, 160 and 140 ms).
constexpr unsigned kMaxWorkers = 10;
std::atomic<unsigned> decoding_threads{0};  // 0: the default

unsigned workers_for_an_image() {
    const unsigned given = decoding_threads.load();
    return given != 0 ? given : std::min(std::max(host::processor_count(), 2U) - 1, kMaxWorkers);
}

Fault fault_of(chd::Fault fault) {
    switch (fault) {
        case chd::Fault::kOldVersion:
            return Fault::kChdOldVersion;
        case chd::Fault::kUnknownVersion:
            return Fault::kChdUnknownVersion;
        case chd::Fault::kNeedsParent:
            return Fault::kChdNeedsParent;
        case chd::Fault::kUnknownCodec:
            return Fault::kChdUnknownCodec;
        case chd::Fault::kNoTracks:
        case chd::Fault::kNoDataTrack:
            return Fault::kChdNoDataTrack;
        case chd::Fault::kTruncated:
            return Fault::kChdTruncated;
        case chd::Fault::kReadError:
            return Fault::kCannotOpen;
        // Faults of the CHD reader that have no case above are reported as damage.
        default:
            return Fault::kChdDamaged;
    }
}

std::uint64_t version_of(const ImageFile& file) {
    std::uint8_t field[4] = {};
    if (file.data->read_at(12, field, sizeof field) != sizeof field) return 0;
    return host::read_be32(field);
}

}  // namespace

std::optional<Opening> open_chd(const ImageFile& file, Problem& reason) {
    static constexpr char kMagic[] = "MComprHD";
    std::uint8_t magic[8] = {};
    // Compares sizeof magic, 8 bytes, which leaves out the terminating zero of kMagic.
    if (file.data->read_at(0, magic, sizeof magic) != sizeof magic ||
        std::memcmp(magic, kMagic, sizeof magic) != 0) {
        return std::nullopt;
    }
    DataFile data = file.data;
    chd::Reason why;
    std::unique_ptr<chd::Image> image =
        chd::Image::open(read_of(data), data->size(), why, workers_for_an_image());
    if (!image) {
        // place_of gives kNothing for an unknown codec, so that fault is tested by name below to
        // let its FourCC through.
        const Fault fault = fault_of(why.fault);
        // The version or the codec is what a user needs to hear of; a place only where damage is.
        const std::uint64_t at =
            fault == Fault::kChdOldVersion || fault == Fault::kChdUnknownVersion  ? version_of(file)
            : fault == Fault::kChdUnknownCodec || place_of(fault) == Place::kByte ? why.where
                                                                                  : 0;
        reason = Problem{fault, at, ""};
        return Opening(reason);
    }
    // data is copied here, so the image's callback and ChdSectors share one open file.
    return Opening(
        std::unique_ptr<SectorReader>(std::make_unique<ChdSectors>(std::move(image), data)));
}

void set_chd_decoding_threads(unsigned threads) {
    // The counter is atomic, so it may be set while another thread is opening an image.
    decoding_threads.store(threads);
}

void set_chd_idle_processors(unsigned idle) {
    chd::Pool::allow_decoders(idle);
}

}  // namespace disc
