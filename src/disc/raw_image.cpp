/*
 * Opens a disc image and describes its stored frames as tracks: file, frame size, first byte and
 * first LBA. open_raw_image looks for the CHD magic first and hands such a file to
 * open_chd_frames, which takes the tracks from the CHD itself. Other images go through open_image,
 * and the layout its reader found is turned into a single track. open_track_file skips that search
 * and takes the whole file as audio frames.
 */
#include "disc/raw_image.hpp"

#include <cstring>

#include "disc/image.hpp"
#include "host/image_file.hpp"

namespace disc {
namespace {

// Lets the disc code read a host file through ImageData. The path is kept because reopen() needs
// it to open the file a second time.
class HostBytes final : public ImageData {
  public:
    HostBytes(std::shared_ptr<host::ImageBytes> bytes, std::string path)
        : bytes_(std::move(bytes)), path_(std::move(path)) {}
    std::uint64_t size() const override { return bytes_->size(); }
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const override {
        return bytes_->read_at(offset, dst, n);
    }
    DataFile reopen() const override {
        std::shared_ptr<host::ImageBytes> again = host::ImageBytes::open(path_, true);
        return again ? std::make_shared<HostBytes>(std::move(again), path_) : nullptr;
    }
    std::string path() const override { return path_; }

  private:
    std::shared_ptr<host::ImageBytes> bytes_;
    std::string path_;
};

bool is_chd(const DataFile& data) {
    std::uint8_t magic[8] = {};
    // The count is compared too, so a file shorter than the magic, or a read error, is no CHD.
    return data->read_at(0, magic, sizeof magic) == sizeof magic &&
           std::memcmp(magic, "MComprHD", sizeof magic) == 0;
}

Result<RawImage> open_chd_frames(const std::string& path, DataFile data, unsigned workers) {
    // The reader of user data says why a CHD cannot be read, in the words of every other command.
    Opening sectors = open_image(path);
    if (!sectors) return sectors.problem();
    chd::Reason why;
    // The callback captures a shared pointer of its own, so the bytes live as long as the image
    // may read them, even after data has been moved into raw.
    DataFile held = data;
    std::unique_ptr<chd::Image> image =
        chd::Image::open([held](std::uint64_t offset, std::uint8_t* dst,
                                std::size_t n) { return held->read_at(offset, dst, n); },
                         data->size(), why, workers);
    if (!image) return Problem{Fault::kChdDamaged, why.where, ""};
    RawImage raw;
    raw.kind = RawImage::Kind::kChd;
    raw.data_path = path;
    raw.data = std::move(data);
    // Sector 0 is the first track's first frame after its pregap.
    std::int32_t lba =
        image->tracks().empty() ? 0 : -static_cast<std::int32_t>(image->tracks()[0].pregap_frames);
    int number = 1;
    for (const chd::Track& t : image->tracks()) {
        RawTrack track;
        track.number = number++;
        track.type = t.type;
        track.frame_size = t.sector_bytes;
        // A pregap the CHD holds is the track's, as a dump database's file of it has it.
        track.start = t.first_frame - t.pregap_frames;
        track.frames = t.frames + t.pregap_frames;
        track.first_lba = lba;
        track.audio = t.audio();
        // The next track starts where this one ends. With 150 pregap frames and 1000 others, the
        // first track has first_lba -150 and 1150 frames, and the second starts at 1000.
        lba += static_cast<std::int32_t>(track.frames);
        raw.tracks.push_back(track);
    }
    raw.chd = std::move(image);
    raw.sectors = std::move(*sectors);
    return raw;
}

}  // namespace

Result<RawImage> open_raw_image(const std::string& path, unsigned chd_workers) {
    std::shared_ptr<host::ImageBytes> bytes = host::ImageBytes::open(path, true);
    if (!bytes) return Problem{Fault::kCannotOpen, 0, ""};
    DataFile data = std::make_shared<HostBytes>(std::move(bytes), path);
    if (is_chd(data)) return open_chd_frames(path, std::move(data), chd_workers);
    Opening sectors = open_image(path);
    if (!sectors) return sectors.problem();
    // Only a FrameReader can say where its frames lie, so an image served by another kind of
    // reader is refused below.
    const auto* frames = dynamic_cast<const FrameReader*>(sectors->get());
    if (frames == nullptr) return Problem{Fault::kNotAnImage, 0, ""};
    RawImage raw;
    const Layout layout = frames->layout();
    raw.data = frames->file();
    // Taken from the reader's file, since path may name a sheet and not the file with the frames.
    raw.data_path = raw.data->path();
    raw.kind =
        layout.frame_size == kSectorSize ? RawImage::Kind::kUserData : RawImage::Kind::kFrames;
    RawTrack track;
    track.frame_size = layout.frame_size;
    // Frames kept in front of sector 0 (the pregap) have negative addresses.
    const std::uint64_t before = layout.start / layout.frame_size;
    track.start = layout.start % layout.frame_size;
    // At most 150 frames in front of sector 0 count as pregap, and the next step moves the start
    // past the rest. With 200 frames of 2352 bytes in front, first_lba is -150 and start is 50 *
    // 2352 = 117600.
    track.first_lba = -static_cast<std::int32_t>(std::min<std::uint64_t>(before, 150));
    track.start += (before - static_cast<std::uint64_t>(-track.first_lba)) * layout.frame_size;
    const std::uint64_t size = raw.data->size();
    // 0 when the file ends before the first frame, where the subtraction would wrap.
    const std::uint64_t body = size > track.start ? size - track.start : 0;
    track.frames =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(body / layout.frame_size, UINT32_MAX));
    track.tail_bytes = static_cast<std::uint32_t>(body % layout.frame_size);
    raw.tracks.push_back(track);
    raw.sectors = std::move(*sectors);
    return raw;
}

Result<RawImage> open_track_file(const std::string& path) {
    std::shared_ptr<host::ImageBytes> bytes = host::ImageBytes::open(path, false);
    if (!bytes) return Problem{Fault::kCannotOpen, 0, path};
    RawImage raw;
    raw.data = std::make_shared<HostBytes>(std::move(bytes), path);
    raw.data_path = path;
    RawTrack track;
    track.audio = true;
    // frame_size still has its default of 2352 here. raw.sectors stays null, so a caller must not
    // read user data from this image.
    track.frames = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(raw.data->size() / track.frame_size, UINT32_MAX));
    track.tail_bytes = static_cast<std::uint32_t>(raw.data->size() % track.frame_size);
    raw.tracks.push_back(track);
    return raw;
}

}  // namespace disc
